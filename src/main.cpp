// lumenwatch: switches the desktop's LED lighting with the display.
//
// The entry: parses the one option, loads the configuration (before the
// command word is looked at, so a bad configuration stops every command),
// then runs the one-shot command `on` or `off` or hands over to the daemon.
//
//   lumenwatch [--config path] [on|off|daemon]
//   lumenwatch --version
//
// Exit statuses: 0 success, option listing, version or daemon stopped by a signal;
// 1 a fatal message or an unknown command word; 2 an option error.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/flags.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "base/signals.hpp"
#include "config/config.hpp"
#include "controller/controller.hpp"
#include "controller/openrgb/sdk_drain.hpp"
#include "daemon.hpp"

namespace {

constexpr char kUsage[] = "usage: lumenwatch [--config path] [on|off|daemon]\n";

struct CommandLine {
  std::string configPath;         // as given, or the file found by config::DefaultPath
  bool configGiven = false;       // named on the command line
  std::vector<std::string> args;  // what remains after the options
};

// The argument vector as strings. An empty vector (which Linux 5.18 and later
// never pass, turning it into {""}) is taken as the bare program name.
std::vector<std::string> Arguments(int argc, char** argv) {
  if (argc < 1) return {"lumenwatch"};
  return std::vector<std::string>(argv, argv + argc);
}

// Parses the options; on -h/-help or an option error writes the listing (and
// the error) to standard error and exits with status 0 or 2; on -version
// writes "lumenwatch VERSION" to standard output and exits with status 0.
CommandLine ParseCommandLine(const std::vector<std::string>& argv) {
  CommandLine cl;
  base::FlagSet flags(argv[0]);
  // The listing shows the system-wide file; without the option the user's own
  // file is looked for first.
  flags.String("config", &cl.configPath, config::kSystemPath, "path to config file");
  flags.Action("version", "print the version and exit");
  switch (flags.Parse(std::span(argv).subspan(1))) {
    case base::FlagSet::Outcome::kOk:
      cl.args = flags.Args();
      cl.configGiven = flags.Given("config");
      if (!cl.configGiven) cl.configPath = config::DefaultPath();
      return cl;
    case base::FlagSet::Outcome::kHelp:
      base::WriteAll(STDERR_FILENO, flags.Usage());
      ::_exit(0);
    case base::FlagSet::Outcome::kAction:  // -version, the one action
      base::WriteAll(STDOUT_FILENO, "lumenwatch " LUMENWATCH_VERSION "\n");
      ::_exit(0);
    case base::FlagSet::Outcome::kError:
      base::WriteAll(STDERR_FILENO, flags.Message() + "\n" + flags.Usage());
      ::_exit(2);
  }
  ::_exit(2);
}

// Loads the configuration and logs what in it will not be used as written,
// once, whatever the command, and before the error of a file that does not
// load; also that a file named on the command line does not exist.
config::Config LoadConfig(const CommandLine& cl) {
  std::vector<std::string> warnings;
  base::Result<config::Config> cfg = config::Load(
      cl.configPath, &warnings, cl.configGiven ? config::Missing::kWarn : config::Missing::kQuiet);
  for (const std::string& w : warnings) base::LogWarning(w);
  if (!cfg) base::Fatalf("failed to load config: {}", cfg.error());
  return *std::move(cfg);
}

// While it lives, SIGINT, SIGTERM and SIGHUP no longer end the process at
// once: the first one requests stop on Token(), which cuts the OpenRGB step
// short as the daemon's next event does, so that the command can end by
// that signal once the SDK connections still owed replies are drained
// (closing them would kill OpenRGB 0.9 and 1.0rc3). Must be made while the
// calling thread is the only one; lives until the process ends.
class CutBySignal {
 public:
  CutBySignal() {
    const sigset_t set = base::DaemonSignalSet();
    if (int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
      base::Fatalf("block SIGINT, SIGTERM and SIGHUP: {}", std::strerror(err));
    }
    std::thread([this, set] {
      int sig = 0;
      while (::sigwait(&set, &sig) != 0) {
      }
      signal_.store(sig);
      source_.request_stop();
    }).detach();
  }
  CutBySignal(const CutBySignal&) = delete;
  CutBySignal& operator=(const CutBySignal&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  // Ends the process by the signal that came, with its default effect (no
  // message), if one came.
  void EndIfSignalled() const {
    const int sig = signal_.load();
    if (sig != 0) base::EndBySignal(sig);
  }

 private:
  std::atomic<int> signal_{0};
  std::stop_source source_;
};

// `lumenwatch on` / `lumenwatch off`: switches every enabled output once.
[[noreturn]] void RunOneShot(const config::Config& cfg, const std::string& word) {
  static CutBySignal cut;
  // The probe's connection serves the switch: the command connects once.
  openrgb::Options options;
  options.keepProbe = true;
  controller::Controller ctl = controller::New(cfg, options);
  openrgb::Budget budget;
  budget.stop = cut.Token();
  base::Result<void> r = ctl.Switch(word == "on", {.budget = budget}).Joined();
  // A step cut short ends on its own thread; then the process's end would
  // close a connection still owed replies.
  ctl.Close();
  openrgb::AwaitDrains();
  cut.EndIfSignalled();
  if (!r) base::Fatalf("failed to set LEDs {}: {}", word, r.error());
  base::WriteAll(STDOUT_FILENO, "LEDs turned " + word + "\n");
  ctl.Close();
  ::_exit(0);
}

// A SIGCHLD disposition of "ignore" survives exec, so whoever started us may
// have left it set; the kernel would then reap every child itself and no run
// of openrgb could report its exit status. Take the default back first.
void RestoreChildSignal() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGCHLD, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  RestoreChildSignal();
  // Before any thread exists: whether standard error is systemd's journal.
  base::InitLog();
  const std::vector<std::string> arguments = Arguments(argc, argv);
  const CommandLine cl = ParseCommandLine(arguments);
  // Owned here for the rest of the process; the one-shot commands' controller
  // keeps a reference to it (the daemon takes a copy of its own).
  static const config::Config cfg = LoadConfig(cl);

  const std::string command = cl.args.empty() ? "daemon" : cl.args.front();
  if (command == "daemon") RunDaemon(cfg, ConfigSource{cl.configGiven, cl.configPath});
  if (command == "on" || command == "off") RunOneShot(cfg, command);
  base::WriteAll(STDERR_FILENO, kUsage);
  return 1;
}
