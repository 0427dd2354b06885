// lumenwatchctl: the control program of the daemon's bus service
// (io.github.lumenwatch.Lumenwatch1 on the session bus). Its command line,
// the status it reads from the service's properties and the three forms it
// prints them in, and Main, which runs a command against the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace ctl {

// Exit statuses besides a paused command's own.
inline constexpr int kExitFailed = 1;    // the daemon refused or the switch failed
inline constexpr int kExitUsage = 2;     // a usage error
inline constexpr int kExitNoDaemon = 3;  // no daemon answers on the session bus

struct Args {
  enum class Command { kStatus, kOn, kOff, kPause, kHelp, kVersion } command = Command::kStatus;
  bool json = false;
  bool follow = false;
  std::optional<std::string> who, why;
  std::vector<std::string> program;  // pause's COMMAND and its arguments
};

// The command line after argv[0]; an error is a usage error's message.
base::Result<Args> Parse(const std::vector<std::string>& args);

extern const char kUsage[];

struct Output {
  std::string name;
  bool ok = true;
  std::string error;
};

// The service's properties.
struct Status {
  std::string lights, reason;
  uint64_t sinceUsec = 0;
  std::vector<Output> outputs;
  std::vector<std::string> locks;
  bool paused = false;
  std::vector<std::pair<std::string, std::string>> pauses;  // who, why
};

// A few lines for a person: the lights, why and since when, each output,
// the locks and the pauses.
std::string HumanStatus(const Status& s);
// The same on one line (what --follow prints).
std::string StatusLine(const Status& s);
// One JSON object: the properties and, for a status bar, "text", "alt",
// "class" and "tooltip".
std::string JsonStatus(const Status& s);
// A JSON string literal.
std::string JsonString(std::string_view text);

// Runs lumenwatchctl with argv; returns the exit status.
int Main(int argc, char** argv, const char* version);

}  // namespace ctl
