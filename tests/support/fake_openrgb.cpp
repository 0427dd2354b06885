// Stand-in openrgb script, environment scope and log capture for tests.
#include "support/fake_openrgb.hpp"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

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
  script.replace(script.find("@DIR@"), 5, Dir());
  WriteFile(Bin(), script);
  ::chmod(Bin().c_str(), 0755);
  WriteFile(Dir() + "/calls", "");
  Script({});
}

void FakeOpenRGB::Script(const std::vector<std::string>& actions) {
  for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
    if (entry.path().filename().string().starts_with("action.")) {
      std::filesystem::remove(entry.path());
    }
  }
  for (size_t i = 0; i < actions.size(); ++i) {
    WriteFile(Dir() + "/action." + std::to_string(i + 1), actions[i] + "\n");
  }
  WriteFile(Dir() + "/action.last", (actions.empty() ? "exit 0" : actions.back()) + "\n");
  WriteFile(Dir() + "/count", "0\n");
}

std::vector<std::vector<std::string>> FakeOpenRGB::Calls() const {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> args;
  std::string arg;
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

StderrCapture::StderrCapture() {
  path_ = dir_.Path() + "/stderr";
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path_);
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() { Restore(); }

void StderrCapture::Restore() {
  if (saved_ < 0) return;
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

std::vector<std::string> StderrCapture::Messages() {
  Restore();
  // POSIX regex rather than std::regex, which trips GCC 12's
  // maybe-uninitialized warning under the sanitizers.
  regex_t prefix;
  if (::regcomp(&prefix, "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ",
                REG_EXTENDED | REG_NOSUB) != 0) {
    throw std::runtime_error("bad prefix pattern");
  }
  std::vector<std::string> messages;
  std::string text = ReadFile(path_);
  if (text.empty()) {
    ::regfree(&prefix);
    return messages;
  }
  if (text.back() == '\n') text.pop_back();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (::regexec(&prefix, line.c_str(), 0, nullptr, 0) == 0) {
      messages.push_back(line.substr(20));
    } else if (messages.empty()) {
      messages.push_back("<no log prefix> " + line);
    } else {
      messages.back() += "\n" + line;
    }
  }
  ::regfree(&prefix);
  return messages;
}

}  // namespace testsupport
