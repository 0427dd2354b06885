// This process's environment: reads and writes of its variables under one
// lock, and the XDG base-directory folders that come from it.
#pragma once

#include <mutex>
#include <string>

namespace base {

// The lock for this process's environment. setenv may move the environ array
// that RunProgram hands to the new program and that getenv walks, so code that
// changes variables while other threads may run programs holds it around the
// change; LookPath and RunProgram hold it while they read the environment.
std::mutex& EnvironmentMutex();

// Reads and writes of the environment go through these, under
// EnvironmentMutex: "" when `name` is not set (isSet, when given, says
// which).
std::string GetEnv(const char* name, bool* isSet = nullptr);
void SetEnv(const std::string& name, const std::string& value);

// A folder of the XDG base-directory kind: $VAR when it is an absolute path,
// else $HOME/FALLBACK when HOME is one (e.g. XdgDir("XDG_STATE_HOME",
// ".local/state")), else "".
std::string XdgDir(const char* var, const char* fallback);

}  // namespace base
