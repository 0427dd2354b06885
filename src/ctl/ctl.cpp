// lumenwatchctl's command line, its status texts (the JSON writer is our
// own: one flat object with two short arrays needs nothing more than string
// escaping), and the client: one connection to the session bus, on an
// sd-event loop driven until the command's answer is in.
#include "ctl/ctl.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "base/exec.hpp"
#include "base/fd.hpp"
#include "base/format.hpp"
#include "base/io.hpp"
#include "dbus/bus_address.hpp"
#include "dbus/dbus.hpp"

// Handed to posix_spawn, so the paused-for program gets our environment unchanged.
extern char** environ;

namespace ctl {

// Printed on stdout for --help only; a usage error just points to it. Options and exit statuses
// changed in the code must be changed here too.
const char kUsage[] =
    "usage: lumenwatchctl [status] [--json] [--follow]\n"
    "       lumenwatchctl on|off\n"
    "       lumenwatchctl pause [--who TEXT] [--why TEXT] [COMMAND [ARG...]]\n"
    "       lumenwatchctl --help | --version\n"
    "\n"
    "Asks and tells the running lumenwatch daemon on the session bus.\n"
    "  status      the lights, why and since when, each output, the delay locks, the pauses\n"
    "    --json    one JSON object\n"
    "    --follow  one line (or object) now and at every change, until interrupted\n"
    "  on, off     switch the lights now; exits 1 with the error when the switch fails\n"
    "  pause       hold the lights as they are against display events while COMMAND\n"
    "              runs (exiting with its status), or until SIGINT or SIGTERM\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 usage error, 3 no daemon on the session bus.\n";

namespace {

constexpr char kName[] = "io.github.lumenwatch.Lumenwatch1";
constexpr char kPath[] = "/io/github/lumenwatch/Lumenwatch1";
constexpr char kInterface[] = "io.github.lumenwatch.Lumenwatch1";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
// A switch waits for OpenRGB's tries; a daemon that does not answer within
// this long is taken as gone.
constexpr uint64_t kSwitchTimeoutUsec = 120'000'000;
// For calls that do not wait for a switch: GetAll and Pause.
constexpr uint64_t kCallTimeoutUsec = 10'000'000;

// Takes microseconds since the epoch and drops the fraction: 1'500'000 is second 1. A result that
// does not fit the buffer comes back empty, since strftime then returns 0.
std::string LocalTime(uint64_t usec, const char* format) {
  time_t t = static_cast<time_t>(usec / 1'000'000);
  tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  size_t n = ::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// Gives "who (why)", or just "who" when no reason was given.
std::string PauseText(const std::pair<std::string, std::string>& p) {
  return p.second.empty() ? p.first : fmt::format("{} ({})", p.first, p.second);
}

}  // namespace

// Reads in two stages. Until the word pause, options and the command may come in any order; after
// it, the branch at the top of the loop takes over, and the first argument that is not one of
// pause's options starts the program.
base::Result<Args> Parse(const std::vector<std::string>& args) {
  Args a;
  bool commandSeen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The word pause itself is handled further down, so only what follows it gets here. That is
    // why "pause --help" is an unknown option, while "pause make --help" hands --help to make.
    if (a.command == Args::Command::kPause && commandSeen) {
      if (arg == "--who" || arg == "--why") {
        // The next argument is taken as it stands, even with a leading dash: "--who --why" sets
        // who to "--why".
        if (i + 1 == args.size()) return base::Fail(base::Errorf("{} needs a text", arg));
        (arg == "--who" ? a.who : a.why) = args[++i];
        continue;
      }
      if (arg.starts_with("--who=")) {
        a.who = arg.substr(6);
        continue;
      }
      if (arg.starts_with("--why=")) {
        a.why = arg.substr(6);
        continue;
      }
      // Steps past "--" while arg still refers to it, so the next check lets a program name with a
      // leading dash through: "pause -- -x" runs "-x". With nothing after "--" the program stays
      // empty and the pause lasts until a signal.
      if (arg == "--") ++i;
      if (i < args.size() && args[i].starts_with("-") && args[i] != "-" && arg != "--") {
        return base::Fail(base::Errorf("unknown option {} for pause", args[i]));
      }
      // Everything from here on is the program's, including words that look like our options:
      // "pause make --who x" gives make, --who, x.
      a.program.assign(args.begin() + static_cast<ptrdiff_t>(std::min(i, args.size())), args.end());
      return a;
    }
    // Returns at once, so later arguments are not checked.
    if (arg == "-h" || arg == "--help") {
      a.command = Args::Command::kHelp;
      return a;
    }
    if (arg == "--version") {
      a.command = Args::Command::kVersion;
      return a;
    }
    if (arg == "--json") {
      a.json = true;
    } else if (arg == "--follow" || arg == "-f") {
      a.follow = true;
    } else if (!commandSeen && (arg == "status" || arg == "on" || arg == "off" || arg == "pause")) {
      // Only the first command word counts; in "on off" the second falls through to "unexpected
      // argument".
      commandSeen = true;
      a.command = arg == "status" ? Args::Command::kStatus
                  : arg == "on"   ? Args::Command::kOn
                  : arg == "off"  ? Args::Command::kOff
                                  : Args::Command::kPause;
    } else if (arg.starts_with("-")) {
      return base::Fail(base::Errorf("unknown option {}", arg));
    } else {
      if (commandSeen) return base::Fail(base::Errorf("unexpected argument {}", base::Quote(arg)));
      return base::Fail(base::Errorf("unknown command {}", base::Quote(arg)));
    }
  }
  // Checked after the loop because the options may stand before the command: "--json on" is
  // refused here, while "--json" alone means status.
  if ((a.json || a.follow) && a.command != Args::Command::kStatus) {
    return base::Fail(base::Error("--json and --follow go with status only"));
  }
  return a;
}

// Several lines, the last with its newline, so Print adds none.
std::string HumanStatus(const Status& s) {
  std::string out = fmt::format("lights: {} since {} ({})\n", s.lights,
                                LocalTime(s.sinceUsec, "%Y-%m-%d %H:%M:%S"), s.reason);
  for (const Output& o : s.outputs) {
    out +=
        o.ok ? fmt::format("{}: ok\n", o.name) : fmt::format("{}: failed: {}\n", o.name, o.error);
  }
  out += fmt::format("locks: {}\n", s.locks.empty() ? "none" : Joined(s.locks, ", "));
  if (!s.paused) {
    out += "paused: no\n";
  } else {
    std::vector<std::string> by;
    for (const auto& p : s.pauses) by.push_back(PauseText(p));
    out += fmt::format("paused: yes, by {}\n", Joined(by, "; "));
  }
  return out;
}

// One line without a newline: the callers add it, and JsonStatus uses the same text as its
// tooltip. Locks and pauses are left out when there are none, and the time has no date.
std::string StatusLine(const Status& s) {
  std::string out =
      fmt::format("{} ({} since {})", s.lights, s.reason, LocalTime(s.sinceUsec, "%H:%M:%S"));
  for (const Output& o : s.outputs) {
    out += o.ok ? fmt::format("; {} ok", o.name) : fmt::format("; {} failed: {}", o.name, o.error);
  }
  if (!s.locks.empty()) out += fmt::format("; locks: {}", Joined(s.locks, ", "));
  if (s.paused) {
    std::vector<std::string> by;
    for (const auto& p : s.pauses) by.push_back(PauseText(p));
    out += fmt::format("; paused by {}", Joined(by, "; "));
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // As a signed char, a byte above 0x7F would be negative and be taken for a control character.
    // Unsigned, it passes through unchanged and UTF-8 text stays whole.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

// Builds the three lists first, then fills one object; the doubled braces are fmt's way to write a
// single one. "since" stays a number in microseconds, and every text goes through JsonString.
std::string JsonStatus(const Status& s) {
  std::string outputs, locks, pauses;
  for (const Output& o : s.outputs) {
    if (!outputs.empty()) outputs += ",";
    outputs += fmt::format("{{\"name\":{},\"ok\":{},\"error\":{}}}", JsonString(o.name),
                           o.ok ? "true" : "false", JsonString(o.error));
  }
  for (const std::string& l : s.locks) {
    if (!locks.empty()) locks += ",";
    locks += JsonString(l);
  }
  for (const auto& [who, why] : s.pauses) {
    if (!pauses.empty()) pauses += ",";
    pauses += fmt::format("{{\"who\":{},\"why\":{}}}", JsonString(who), JsonString(why));
  }
  // A pause hides the lights in "alt" and "class" only: with lights "on" and a pause held, those
  // two say "paused" while "lights" and "text" still say "on".
  const std::string state = s.paused ? "paused" : s.lights;
  return fmt::format(
      "{{\"lights\":{},\"reason\":{},\"since\":{},\"outputs\":[{}],\"locks\":[{}],"
      "\"paused\":{},\"pauses\":[{}],\"text\":{},\"alt\":{},\"class\":{},\"tooltip\":{}}}",
      JsonString(s.lights), JsonString(s.reason), s.sinceUsec, outputs, locks,
      s.paused ? "true" : "false", pauses, JsonString(s.lights), JsonString(state),
      JsonString(state), JsonString(StatusLine(s)));
}

namespace {

// Reads GetAll's a{sv} of the service's properties.
base::Result<Status> ReadStatus(sd_bus_message* m) {
  Status s;
  // sd-bus calls return a negative errno, so the sign is turned for strerror.
  auto bad = [](int r) {
    return base::Fail(base::Errorf("unexpected reply to GetAll: {}", std::strerror(-r)));
  };
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return bad(r);
  // Returns 1 for each dictionary entry, 0 at the end of the array and a negative value on error;
  // the last two are told apart after the loop.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    if ((r = sd_bus_message_read(m, "s", &name)) < 0) return bad(r);
    const std::string_view n = name;
    const char* str = nullptr;
    if (n == "Lights" || n == "Reason") {
      r = sd_bus_message_read(m, "v", "s", &str);
      if (r >= 0) (n == "Lights" ? s.lights : s.reason) = str;
    } else if (n == "Since") {
      r = sd_bus_message_read(m, "v", "t", &s.sinceUsec);
    } else if (n == "Paused") {
      // sd-bus stores a 'b' as an int, so reading straight into a bool would write past it.
      int b = 0;
      r = sd_bus_message_read(m, "v", "b", &b);
      s.paused = b != 0;
    } else if (n == "Locks") {
      // The variant and the array inside it are entered one after the other, so two exits follow.
      // The read loop stops with r at 0 at the array's end; a negative r skips the remaining steps
      // and is reported below.
      r = sd_bus_message_enter_container(m, 'v', "as");
      if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "s");
      while (r >= 0 && (r = sd_bus_message_read(m, "s", &str)) > 0) s.locks.emplace_back(str);
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r >= 0) r = sd_bus_message_exit_container(m);
    } else if (n == "Outputs") {
      r = sd_bus_message_enter_container(m, 'v', "a(sbs)");
      if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(sbs)");
      const char* err = nullptr;
      int ok = 0;
      while (r >= 0 && (r = sd_bus_message_read(m, "(sbs)", &str, &ok, &err)) > 0) {
        // str and err point into the message; the Output keeps copies, since Status outlives the
        // message.
        s.outputs.push_back({str, ok != 0, err});
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r >= 0) r = sd_bus_message_exit_container(m);
    } else if (n == "Pauses") {
      r = sd_bus_message_enter_container(m, 'v', "a(ss)");
      if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "(ss)");
      const char* why = nullptr;
      while (r >= 0 && (r = sd_bus_message_read(m, "(ss)", &str, &why)) > 0) {
        s.pauses.emplace_back(str, why);
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r >= 0) r = sd_bus_message_exit_container(m);
    } else {
      // An unknown property is stepped over, so a daemon that offers more can still be read. One
      // that is absent leaves the field at its initial value.
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0) return bad(r);
    // Leaving the entry fails unless its value was read to the end, so each branch above must use
    // up the whole variant.
    if ((r = sd_bus_message_exit_container(m)) < 0) return bad(r);
  }
  if (r < 0) return bad(r);
  return s;
}

// An error that means nobody serves the name (or the daemon went away).
bool NoDaemon(const base::Error& e) {
  // Goes by the start of the text, where the D-Bus error name stands; an error made here that
  // should count as no daemon must begin with such a name.
  const std::string& m = e.Message();
  for (const char* name :
       {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
        "org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.UnknownObject",
        "org.freedesktop.DBus.Error.Disconnected"}) {
    if (m.starts_with(name)) return true;
  }
  return false;
}

// Messages go to stderr, so stdout carries only the requested output. A failed write is ignored.
void Say(const std::string& line) {
  base::WriteAll(STDERR_FILENO, "lumenwatchctl: " + line + "\n");
}

// The client: one connection, a loop driven until `done`.
class Client {
 public:
  // Connects; the exit status on failure.
  std::optional<int> Open() {
    auto loop = dbus::EventLoop::New();
    if (!loop) {
      Say(loop.error().Message());
      return kExitFailed;
    }
    loop_.emplace(std::move(*loop));
    auto addr = dbus::SessionBusAddressWithoutLaunch();
    if (!addr) {
      Say("no lumenwatch daemon: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
      return kExitNoDaemon;
    }
    std::optional<base::Result<void>> ready;
    conn_ = dbus::Connect(loop_->Get(), *addr, [&ready](base::Result<void> r) { ready = r; });
    RunUntil([&] { return ready.has_value(); });
    if (!*ready) {
      Say(fmt::format("no lumenwatch daemon: {}", ready->error()));
      return kExitNoDaemon;
    }
    return std::nullopt;
  }

  // Calls and waits for the outcome; the reply goes to `onReply` while valid.
  base::Result<void> Call(const dbus::MethodCall& c, uint64_t timeout,
                          const std::function<base::Result<void>(const dbus::Message&)>& onReply) {
    std::optional<base::Result<void>> out;
    dbus::Slot slot = conn_->Call(c, timeout, [&](base::Result<dbus::Message> r) {
      if (!r) {
        out = base::Fail(r.error());
      } else {
        // With no onReply, as from RunSwitch, any reply that is not an error is success.
        out = onReply ? onReply(*r) : base::Result<void>{};
      }
    });
    // A closed connection ends the wait too, as no answer can come any more.
    RunUntil([&] { return out.has_value() || conn_->Closed(); });
    // Begins with the D-Bus name that NoDaemon looks for, so a lost bus exits with 3.
    if (!out) return base::Fail(base::Error("org.freedesktop.DBus.Error.Disconnected: bus lost"));
    return *out;
  }

  // There are two separate failures: r says whether the call was answered, status whether the
  // answer could be read.
  base::Result<Status> GetStatus() {
    base::Result<Status> status = base::Fail(base::Error("no reply"));
    auto r = Call({kName, kPath, kProperties, "GetAll", {kInterface}}, kCallTimeoutUsec,
                  [&](const dbus::Message& m) -> base::Result<void> {
                    // Parsed inside the callback, because the message is valid only there.
                    status = ReadStatus(m.Raw());
                    return {};
                  });
    if (!r) return base::Fail(r.error());
    return status;
  }

  // The condition is tested before each turn, so one that already holds does not block. A failing
  // loop returns with it unmet, which Call then sees as an empty outcome.
  void RunUntil(const std::function<bool()>& done) {
    while (!done()) {
      if (sd_event_run(loop_->Get(), UINT64_MAX) < 0) return;
    }
  }

  dbus::Connection& Conn() { return *conn_; }
  sd_event* Loop() { return loop_->Get(); }
  void Close() { conn_.reset(); }

 private:
  // Declared before conn_ so that it is destroyed after it: the connection is attached to this
  // loop.
  std::optional<dbus::EventLoop> loop_;
  std::unique_ptr<dbus::Connection> conn_;
};

// A failed call's exit: 3 when no daemon answered, else 1.
int CallFailed(const base::Error& e) {
  if (NoDaemon(e)) {
    Say(fmt::format("no lumenwatch daemon on the session bus ({})", e));
    return kExitNoDaemon;
  }
  Say(e.Message());
  return kExitFailed;
}

int Print(const Status& s, bool json, bool line) {
  std::string text = json ? JsonStatus(s) + "\n" : line ? StatusLine(s) + "\n" : HumanStatus(s);
  return base::WriteAllOrFail(STDOUT_FILENO, text) ? 0 : kExitFailed;
}

// Without --follow this is one GetAll and one print. With it, signals only mark the state as
// changed and the state is read afresh, so the text never depends on what a signal carries.
int RunStatus(Client& c, const Args& a) {
  if (!a.follow) {
    auto s = c.GetStatus();
    if (!s) return CallFailed(s.error());
    return Print(*s, a.json, false);
  }
  // The signals first, then the state: no change falls between.
  bool changed = false, gone = false, ruleDone = false;
  std::optional<base::Error> ruleError;
  std::string owner;
  // The handler sets flags and nothing more; the calls they lead to are made from the loop below,
  // outside the callback.
  c.Conn().OnSignal([&](const dbus::Message& m) {
    if (m.Member() == "PropertiesChanged" && m.Path() == kPath) changed = true;
    // Only the bus's own signal counts, and only an empty new owner: a name passed straight to
    // another owner does not end the run.
    if (auto o = m.NameOwnerChange();
        o && o->name == kName && m.Sender() == "org.freedesktop.DBus" && o->newOwner.empty()) {
      gone = true;
    }
  });
  const std::string rules[] = {
      fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='PropertiesChanged'",
                  kName, kPath, kProperties),
      fmt::format("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
                  kName),
  };
  for (const std::string& rule : rules) {
    // Reset for each rule, so the wait is for this rule's answer and not the one before.
    ruleDone = false;
    dbus::Slot slot = c.Conn().AddMatch(rule, [&](base::Result<void> r) {
      if (!r) ruleError = r.error();
      ruleDone = true;
    });
    c.RunUntil([&] { return ruleDone || c.Conn().Closed(); });
    if (ruleError) return CallFailed(*ruleError);
  }
  // SIGINT and SIGTERM end the loop through a signalfd.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // With SIGPIPE blocked, writing to a closed pipe fails with EPIPE and does not kill us; the
  // pending signal also ends the loop.
  sigaddset(&set, SIGPIPE);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  bool interrupted = false;
  sd_event_source* sources[3] = {};
  int i = 0;
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
    // sd-event takes a signal only if it is already blocked, hence the sigprocmask first.
    sd_event_add_signal(
        c.Loop(), &sources[i++], sig,
        [](sd_event_source*, const signalfd_siginfo*, void* userdata) {
          *static_cast<bool*>(userdata) = true;
          return 0;
        },
        &interrupted);
  }
  std::string last;
  int status = 0;
  // Starting as changed prints the current state before any signal has come.
  for (changed = true; !interrupted;) {
    // Tested before changed, so a daemon that has left is not asked again.
    if (gone) {
      Say("the lumenwatch daemon left the session bus");
      status = kExitNoDaemon;
      break;
    }
    if (changed) {
      // Cleared before the call, not after: GetStatus runs the loop, and a change arriving
      // meanwhile sets the flag again and leads to another read.
      changed = false;
      auto s = c.GetStatus();
      if (!s) {
        status = CallFailed(s.error());
        break;
      }
      std::string text = a.json ? JsonStatus(*s) : StatusLine(*s);
      // Signals that leave the text as it was print nothing.
      if (text != last) {
        if (!base::WriteAllOrFail(STDOUT_FILENO, text + "\n")) break;
        last = std::move(text);
      }
      // Back to the flags without waiting: GetStatus may have handled the very event that set one,
      // and sd_event_run would then sleep with work pending.
      continue;
    }
    if (c.Conn().Closed()) {
      Say("the session bus connection ended");
      status = kExitNoDaemon;
      break;
    }
    if (sd_event_run(c.Loop(), UINT64_MAX) < 0) break;
  }
  // The sources point at the local interrupted, so they must go before this returns. Entries never
  // filled are null, which the call accepts.
  for (sd_event_source* s : sources) sd_event_source_disable_unref(s);
  return status;
}

// The outcome is the reply itself: an error reply is printed by CallFailed and becomes the exit
// status.
int RunSwitch(Client& c, bool on) {
  auto r = c.Call({kName, kPath, kInterface, on ? "SwitchOn" : "SwitchOff", {}}, kSwitchTimeoutUsec,
                  nullptr);
  if (!r) return CallFailed(r.error());
  return 0;
}

// Waits for SIGINT or SIGTERM (blocked already).
void AwaitSignal(const sigset_t& set) {
  // The set RunPause passes holds SIGHUP too, so a closing terminal also ends the pause.
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
}

// Runs the program with the terminal's stdin, stdout and stderr, the
// default signal mask and dispositions, and waits for it; SIGTERM and SIGHUP
// sent to us (not the terminal's, which reach the program themselves) are
// passed on. Returns its exit status, 128+N for a signal N.
int RunProgram(const std::vector<std::string>& program, const sigset_t& blocked) {
  auto path = base::LookPath(program[0]);
  if (!path) {
    Say(path.error().Message());
    // 127 for a program not found and 126 below for one that cannot be started, as shells do.
    return 127;
  }
  std::vector<char*> argv;
  // The pointers refer to the strings in program, which must outlive the spawn; the list ends with
  // a null pointer.
  for (const std::string& a : program) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  // These calls return the error number and leave errno alone, so err carries the first failure
  // and skips the rest.
  int err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // RunPause has blocked signals and a child inherits the mask; without an empty one, Ctrl-C would
  // not stop the program.
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = -1;
  if (err == 0) err = ::posix_spawn(&pid, path->c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    Say(fmt::format("fork/exec {}: {}", *path, std::strerror(err)));
    return 126;
  }
  base::Fd sigs(::signalfd(-1, &blocked, SFD_CLOEXEC));
  int status = 0;
  for (;;) {
    // Without a signalfd this simply blocks until the program ends, and no signal is passed on.
    pid_t w = ::waitpid(pid, &status, sigs ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return kExitFailed;
    if (!sigs) continue;
    // The child's end shows as SIGCHLD, which is not blocked: poll wakes
    // with EINTR, or within a short while.
    pollfd p{sigs.Get(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      signalfd_siginfo si{};
      // SI_USER marks a signal sent with kill(). One from the terminal has another code and
      // reaches the program directly, so passing it on would deliver it twice. A signal the
      // program sent us is not returned to it.
      if (::read(sigs.Get(), &si, sizeof si) == sizeof si && si.ssi_code == SI_USER &&
          static_cast<pid_t>(si.ssi_pid) != pid) {
        ::kill(pid, static_cast<int>(si.ssi_signo));
      }
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a program ended by SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kExitFailed;
}

// Blocks the signals, obtains the descriptor that holds the pause, drops the bus and then waits
// for a signal or the program. Returning closes the descriptor, so it must stay in this frame
// until the wait is over.
int RunPause(Client& c, const Args& a) {
  const std::string who = a.who.value_or(a.program.empty() ? "lumenwatchctl" : a.program[0]);
  std::string why = a.why.value_or("");
  // Tests whether --why was given, not whether it is empty: --why "" stays empty. Otherwise the
  // command line is the reason, as in "make -j4".
  if (!a.why) {
    for (const std::string& p : a.program) why += (why.empty() ? "" : " ") + p;
  }
  // Blocked before the pause is held: a signal now waits for its turn.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  std::optional<base::Fd> held;
  auto r = c.Call({kName, kPath, kInterface, "Pause", {who, why}}, kCallTimeoutUsec,
                  [&held](const dbus::Message& m) -> base::Result<void> {
                    // Moved out of the reply, which is gone once the callback returns.
                    held = m.Fd();
                    if (!held) return base::Fail(base::Error("Pause reply holds no descriptor"));
                    return {};
                  });
  if (!r) return CallFailed(r.error());
  // The pause lasts as long as the descriptor, not the connection.
  c.Close();
  if (a.program.empty()) {
    AwaitSignal(set);
    return 0;
  }
  return RunProgram(a.program, set);
}

}  // namespace

int Main(int argc, char** argv, const char* version) {
  // With argc 0 there is no program name to skip, and the range stays empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto a = Parse(args);
  if (!a) {
    Say(fmt::format("{} (see lumenwatchctl --help)", a.error()));
    return kExitUsage;
  }
  // Help and version are answered before connecting, so they work without a bus or a daemon.
  switch (a->command) {
    case Args::Command::kHelp:
      return base::WriteAllOrFail(STDOUT_FILENO, kUsage) ? 0 : kExitFailed;
    case Args::Command::kVersion:
      return base::WriteAllOrFail(STDOUT_FILENO, fmt::format("lumenwatchctl {}\n", version))
                 ? 0
                 : kExitFailed;
    default:
      break;
  }
  Client c;
  // Open gives a status only on failure, and has already printed why.
  if (auto failed = c.Open()) return *failed;
  switch (a->command) {
    case Args::Command::kOn:
      return RunSwitch(c, true);
    case Args::Command::kOff:
      return RunSwitch(c, false);
    case Args::Command::kPause:
      return RunPause(c, *a);
    // Help and version have returned above, so what remains is status.
    default:
      return RunStatus(c, *a);
  }
}

}  // namespace ctl
