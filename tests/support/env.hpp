// Changes to this process's environment for one scope, undone by the destructor,
// and the environment a test hands to a program it spawns.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value`, or unsets it when `value` is nullopt.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Save(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// This process's environment with `changes` applied (a value sets, nullopt
// unsets), as "NAME=value" strings for posix_spawn's envp.
std::vector<std::string> EnvironWith(
    const std::map<std::string, std::optional<std::string>>& changes);

}  // namespace testsupport
