// Stand-in openrgb script for tests.
#include "support/fake_openrgb.hpp"

#include <filesystem>

namespace testsupport {
namespace {

// Records the call with \037 after each argument and \036 after the call,
// counts it, picks this call's action and runs it. Builtins only, so a call
// costs one process.
constexpr const char* kScript = R"(#!/bin/sh
d='@DIR@'
read -r n < "$d/count"
n=$((n + 1))
echo "$n" > "$d/count"
{ for a in "$@"; do printf '%s\037' "$a"; done; printf '\036'; } >> "$d/calls"
PATH="${PATH:+$PATH:}/usr/bin:/bin"
if [ -f "$d/action.$n" ]; then read -r a < "$d/action.$n"; else read -r a < "$d/action.last"; fi
eval "$a"
)";

}  // namespace

FakeOpenRGB::FakeOpenRGB() {
  std::string script = kScript;
  // The script must hold the real path before it is written, because a run of it learns the
  // directory from nowhere else.
  script.replace(script.find("@DIR@"), 5, Dir());
  dir_.Write("openrgb", script, 0755);
  dir_.Write("calls", "");
  Script({});
}

// Old action files go first, or a shorter list would leave stale ones behind. With two actions,
// call 1 reads action.1, call 2 action.2 and call 3 onwards action.last. The count restarts at 0,
// but the recorded calls are kept.
void FakeOpenRGB::Script(const std::vector<std::string>& actions) {
  for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
    if (entry.path().filename().string().starts_with("action.")) {
      std::filesystem::remove(entry.path());
    }
  }
  for (size_t i = 0; i < actions.size(); ++i) {
    dir_.Write("action." + std::to_string(i + 1), actions[i] + "\n");
  }
  dir_.Write("action.last", (actions.empty() ? "exit 0" : actions.back()) + "\n");
  dir_.Write("count", "0\n");
}

std::vector<std::vector<std::string>> FakeOpenRGB::Calls() const {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> args;
  std::string arg;
  // Each separator ends an item instead of standing between two, so empty arguments survive: a,
  // \037, \037, \036 gives one call with "a" and "". A call whose \036 is not written yet is left
  // out.
  for (char c : ReadFile(Dir() + "/calls")) {
    if (c == '\037') {
      args.push_back(std::move(arg));
      arg.clear();
    } else if (c == '\036') {
      calls.push_back(std::move(args));
      args.clear();
    } else {
      arg.push_back(c);
    }
  }
  return calls;
}

std::vector<std::string> ColorArgs(const std::string& server, const std::string& color) {
  return {"--client", server, "--mode", "static", "--color", color};
}

std::vector<std::string> ProbeArgs(const std::string& server) {
  return {"--client", server, "--list-devices"};
}

}  // namespace testsupport
