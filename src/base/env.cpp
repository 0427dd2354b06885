// This process's environment under one lock (see env.hpp).
#include "base/env.hpp"

#include <cstdlib>

namespace base {

std::mutex& EnvironmentMutex() {
  // Built on first use, so static initialisers elsewhere can lock it. It is not recursive: a
  // holder must not call the functions below.
  static std::mutex m;
  return m;
}

std::string GetEnv(const char* name, bool* isSet) {
  std::lock_guard lock(EnvironmentMutex());
  const char* v = ::getenv(name);
  if (isSet) *isSet = v != nullptr;
  // The string is copied before the lock is released, since a later setenv may invalidate v.
  return v ? v : "";
}

void SetEnv(const std::string& name, const std::string& value) {
  std::lock_guard lock(EnvironmentMutex());
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::string XdgDir(const char* var, const char* fallback) {
  std::lock_guard lock(EnvironmentMutex());
  // Plain getenv, because GetEnv would lock the mutex already held here.
  const char* dir = ::getenv(var);
  if (dir != nullptr && dir[0] == '/') return dir;
  const char* home = ::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/" + fallback;
  return "";
}

}  // namespace base
