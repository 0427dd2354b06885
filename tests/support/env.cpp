/*
 * Changes environment variables for a scope and builds changed copies of the environment for child
 * processes. ScopedEnv records a variable before touching it and its destructor puts the record
 * back; EnvironWith leaves this process's environment alone.
 */
#include "support/env.hpp"

#include <cstdlib>

extern char** environ;

namespace testsupport {

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    Set(name, *value);
  } else {
    Unset(name);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::Save(const std::string& name) {
  // Only the first value counts: after A=1, Set to 2 and Set to 3, the destructor must restore 1,
  // not 2.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Save(name);
  ::unsetenv(name.c_str());
}

std::vector<std::string> EnvironWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv = *e;
    // Changed names are left out here and added below if they have a value, so none appears twice.
    if (changes.count(kv.substr(0, kv.find('='))) == 0) out.push_back(kv);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

}  // namespace testsupport
