/*
 * Runs child programs and private D-Bus daemons for tests and talks to them over sd-bus. Child
 * owns one spawned process: its pid stays set until the exit status is collected, and its output
 * goes to a file in a temporary directory of its own. TestBus writes a configuration, starts
 * dbus-daemon as a Child and publishes the address once the daemon has printed it; the Dbusmock
 * helpers then run programs against that address. Peer instead holds a connection inside the test
 * process, which WaitForName uses to poll for a name's owner.
 */
#include "support/test_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace testsupport {
namespace {

// Spawns argv (PATH search) with stdin /dev/null and stdout+stderr into
// outPath. Gives the pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv,
            const std::map<std::string, std::optional<std::string>>& env,
            const std::string& outPath) {
  // envp and argvp hold pointers into these strings, so each string vector is complete before its
  // pointers are taken and lives until posix_spawnp has returned.
  std::vector<std::string> envStrings = EnvironWith(env);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argvp;
  for (auto& s : args) argvp.push_back(s.data());
  argvp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in the order added, so descriptor 1 is opened before it is duplicated to 2.
  // Both then share one open file, and stdout and stderr land in it as they are written.
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A spawned program inherits blocked and ignored signals. The empty mask and the default actions
  // let Child::Kill's SIGTERM reach it even when the test blocks or ignores that signal.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGHUP);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int r = posix_spawnp(&pid, argvp[0], &fa, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return r == 0 ? pid : -1;
}

// waitpid with a timeout (polling with WNOHANG). True when reaped.
bool WaitFor(pid_t pid, int* status, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // waitpid gives 0 while the child runs. It is asked before the deadline is looked at, so even
    // a timeout of 0 makes one check.
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not ours any more
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace

Child::Child(const std::vector<std::string>& argv,
             const std::map<std::string, std::optional<std::string>>& env)
    : dir_(std::make_unique<TempDir>()) {
  pid_ = Spawn(argv, env, dir_->Path() + "/output");
}

// The source keeps pid -1 and no directory: its destructor signals nothing and its Output is
// empty, so one object alone reaps the process.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), dir_(std::move(other.dir_)) {}

Child::~Child() {
  if (pid_ > 0) Kill(SIGTERM);
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // This call reaps a child that has ended, and a status can be fetched just once. It is kept for
  // a later Wait, and pid_ is cleared so that no signal goes to a pid the system has since given
  // to another process.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    pid_ = -1;
    return false;
  }
  return true;
}

std::string Child::Output() const { return dir_ ? ReadFile(dir_->Path() + "/output") : ""; }

void Child::Kill(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  int status = 0;
  if (!WaitFor(pid_, &status, 10s)) {
    ::kill(pid_, SIGKILL);
    WaitFor(pid_, &status, 10s);
  }
  status_ = status;
  pid_ = -1;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  // Already reaped, or never started. A stored status of 0x0300 gives 3; 15 (ended by SIGTERM)
  // gives -1, and so does the initial -1, which does not count as a normal exit.
  if (pid_ <= 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  int status = 0;
  if (!WaitFor(pid_, &status, timeout)) return -1;
  status_ = status;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunResult Run(const std::vector<std::string>& argv,
              const std::map<std::string, std::optional<std::string>>& env) {
  Child c(argv, env);
  RunResult r;
  if (!c.Started()) return r;
  r.status = c.Wait(20s);
  // -1 stands for a timeout as well as for an end by signal. Running tells them apart, since a
  // reaped child has no pid left.
  if (r.status == -1 && c.Running()) c.Kill(SIGKILL);
  r.output = c.Output();
  return r;
}

TestBus::TestBus(BusType type, const std::map<std::string, int>& limits, const std::string& auth)
    : type_(type), limits_(limits), auth_(auth) {
  WriteConfig("bus");
  // Ok tests only address_, so a failed start shows as an empty address, with the reason in
  // error_.
  if (StartDaemon("bus")) address_ = "unix:path=" + dir_.Path() + "/bus.sock";
}

void TestBus::WriteConfig(const std::string& name) const {
  // The stream closes on return, so the file is complete before StartDaemon hands it to
  // dbus-daemon. The policy lets any peer own any name, which is how a mock can take
  // org.freedesktop.login1.
  std::ofstream out(dir_.Path() + "/" + name + ".conf");
  out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
      << "  <type>" << (type_ == BusType::System ? "system" : "session") << "</type>\n"
      << "  <listen>unix:path=" << dir_.Path() << "/" << name << ".sock</listen>\n"
      << "  <auth>" << auth_ << "</auth>\n"
      << "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n";
  for (const auto& [key, value] : limits_) {
    out << "  <limit name=\"" << key << "\">" << value << "</limit>\n";
  }
  out << "</busconfig>\n";
}

bool TestBus::StartDaemon(const std::string& name) {
  std::string conf = dir_.Path() + "/" + name + ".conf";
  daemon_ = std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--config-file=" + conf,
                                                             "--nofork", "--print-address=1"});
  if (!daemon_->Started()) {
    error_ = "cannot start dbus-daemon";
    return false;
  }
  // The printed address lands in the output file and marks the daemon as ready. The wait also ends
  // when the daemon has exited, hence the second look at Running below; the output then carries
  // its error text.
  bool ready = Eventually([&] {
    if (!daemon_->Running()) return true;
    return daemon_->Output().find("unix:") != std::string::npos;
  });
  if (!ready || !daemon_->Running()) {
    error_ = "dbus-daemon did not start: " + daemon_->Output();
    return false;
  }
  return true;
}

bool TestBus::Restart(const std::function<void(const std::string& address)>& beforeOpen) {
  if (daemon_) daemon_->Kill(SIGTERM);
  const std::string sock = dir_.Path() + "/bus.sock";
  ::unlink(sock.c_str());
  if (!beforeOpen) return StartDaemon("bus");
  // Up on a socket of its own first, moved into place afterwards.
  WriteConfig("next");
  // While beforeOpen runs, nothing exists at bus.sock, so clients using address_ cannot connect
  // yet. A listening Unix socket stays reachable under its new name after the rename, and
  // connections made through next.sock stay up.
  if (!StartDaemon("next")) return false;
  beforeOpen("unix:path=" + dir_.Path() + "/next.sock");
  if (::rename((dir_.Path() + "/next.sock").c_str(), sock.c_str()) != 0) {
    error_ = std::string("rename the socket: ") + std::strerror(errno);
    return false;
  }
  return true;
}

TestBus::~TestBus() {
  if (daemon_) daemon_->Kill(SIGTERM);
}

const char* TestBus::EnvName() const {
  return type_ == BusType::System ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
}

const char* TestBus::BusFlag() const { return type_ == BusType::System ? "--system" : "--session"; }

void TestBus::Kill(int sig) {
  if (daemon_) daemon_->Kill(sig);
}

RunResult TestBus::Run(const std::vector<std::string>& argv) const {
  return testsupport::Run(argv, {{EnvName(), address_}});
}

Child StartDbusmock(const TestBus& bus, const std::vector<std::string>& args,
                    const std::string& address) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock"};
  if (bus.Type() == BusType::System) argv.push_back("--system");
  argv.insert(argv.end(), args.begin(), args.end());
  return Child(argv, {{bus.EnvName(), address.empty() ? bus.Address() : address}});
}

// Address and bus-client mode have to be set before the start; in bus-client mode sd-bus sends
// Hello, which is what earns the unique name. The first failing step skips the rest, and the
// half-made connection is closed.
sd_bus* ConnectPeer(const std::string& address) {
  sd_bus* b = nullptr;
  if (sd_bus_new(&b) < 0) return nullptr;
  const char* unique = nullptr;
  // sd_bus_start returns before Hello is answered; asking for the unique
  // name waits for it, so a refused connection fails here.
  if (sd_bus_set_address(b, address.c_str()) < 0 || sd_bus_set_bus_client(b, 1) < 0 ||
      sd_bus_start(b) < 0 || sd_bus_get_unique_name(b, &unique) < 0) {
    sd_bus_close_unref(b);
    return nullptr;
  }
  return b;
}

// A match rule with sender org.freedesktop.login1 lets this signal through only when `bus` owns
// that name, so request it first to stand in for logind.
bool SendPrepareForSleep(sd_bus* bus, bool preparing, const std::string& destination, bool flush) {
  return SendSignal(bus, flush, destination, "/org/freedesktop/login1",
                    "org.freedesktop.login1.Manager", "PrepareForSleep", "b", preparing ? 1 : 0);
}

bool SendPrepareForShutdown(sd_bus* bus, bool preparing, const std::string& destination,
                            bool flush) {
  return SendSignal(bus, flush, destination, "/org/freedesktop/login1",
                    "org.freedesktop.login1.Manager", "PrepareForShutdown", "b", preparing ? 1 : 0);
}

RunResult DbusmockPrepareForSleep(const TestBus& bus, const char* signature, const char* args) {
  return bus.Run({"gdbus", "call", bus.BusFlag(), "-d", "org.freedesktop.login1", "-o",
                  "/org/freedesktop/login1", "-m", "org.freedesktop.DBus.Mock.EmitSignal",
                  "org.freedesktop.login1.Manager", "PrepareForSleep", signature, args});
}

RunResult DbusmockPrepareForSleep(const TestBus& bus, bool preparing) {
  // EmitSignal takes its arguments as an array of variants, hence the brackets around the boolean.
  return DbusmockPrepareForSleep(bus, "b", preparing ? "[<true>]" : "[<false>]");
}

RunResult DbusmockPrepareForShutdown(const TestBus& bus, bool preparing) {
  return bus.Run({"gdbus", "call", bus.BusFlag(), "-d", "org.freedesktop.login1", "-o",
                  "/org/freedesktop/login1", "-m", "org.freedesktop.DBus.Mock.EmitSignal",
                  "org.freedesktop.login1.Manager", "PrepareForShutdown", "b",
                  preparing ? "[<true>]" : "[<false>]"});
}

RunResult DbusmockAddInhibitDelayMax(const TestBus& bus, uint64_t usec) {
  // For 5000000 the last argument is <uint64 5000000>. Without the type word gdbus would read the
  // number as a signed 32-bit integer.
  return bus.Run({"gdbus", "call", bus.BusFlag(), "-d", "org.freedesktop.login1", "-o",
                  "/org/freedesktop/login1", "-m", "org.freedesktop.DBus.Mock.AddProperty",
                  "org.freedesktop.login1.Manager", "InhibitDelayMaxUSec",
                  "<uint64 " + std::to_string(usec) + ">"});
}

RunResult DbusmockLogindCall(const TestBus& bus, const std::string& path, const std::string& method,
                             const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"gdbus", "call", bus.BusFlag(), "-d",  "org.freedesktop.login1",
                                   "-o",    path,   "-m",          method};
  argv.insert(argv.end(), args.begin(), args.end());
  return bus.Run(argv);
}

// ret is a fixed path, so the mock names c1 for whatever id is asked, "auto" included. When the
// first call fails, its result is returned and the second is not made.
RunResult DbusmockAddUserSession(const TestBus& bus) {
  RunResult r =
      DbusmockLogindCall(bus, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
                         {"c1", "seat0", "1000", "user", "true"});
  if (r.status != 0) return r;
  return DbusmockLogindCall(bus, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddMethod",
                            {"org.freedesktop.login1.Manager", "GetSession", "s", "o",
                             "ret = '/org/freedesktop/login1/session/c1'"});
}

std::string MatchRules(const TestBus& bus) {
  return bus
      .Run({"gdbus", "call", bus.BusFlag(), "-d", "org.freedesktop.DBus", "-o",
            "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.Debug.Stats.GetAllMatchRules"})
      .output;
}

bool FollowsSession(const TestBus& bus, const std::string& sessionPath) {
  // This compares the daemon's own text of a rule, so keys, order and quotes must match exactly.
  // One such rule from any connection is enough; the error text of a failed call does not hold it
  // and gives false.
  return MatchRules(bus).find("path='" + sessionPath +
                              "',sender='org.freedesktop.login1',arg0='org.freedesktop."
                              "login1.Session'") != std::string::npos;
}

Peer::Peer(const std::string& address) : bus_(ConnectPeer(address)) {}

Peer::~Peer() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

std::string Peer::UniqueName() const {
  const char* unique = nullptr;
  if (!bus_ || sd_bus_get_unique_name(bus_, &unique) < 0 || !unique) return "";
  return unique;
}

bool Peer::RequestName(const std::string& name) {
  // Flags 0 neither queue nor replace: a name another connection owns gives false, and so does one
  // this connection already has.
  return bus_ && sd_bus_request_name(bus_, name.c_str(), 0) >= 0;
}

bool Peer::NameHasOwner(const std::string& name) {
  if (!bus_) return false;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // sd-bus stores a boolean in an int. It stays 0 when the call fails, so false means no owner or
  // no answer.
  int has = 0;
  int r =
      sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", name.c_str());
  if (r >= 0) sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return has != 0;
}

bool Peer::Ping(const std::string& destination) {
  if (!bus_) return false;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, destination.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping",
                             &error, &reply, "");
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return r >= 0;
}

std::vector<std::string> Peer::ListNames() {
  std::vector<std::string> names;
  if (!bus_) return names;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ListNames", &error, &reply, "");
  if (r >= 0 && sd_bus_message_enter_container(reply, 'a', "s") >= 0) {
    // s points into the reply, so each name is copied before the message is released. Unique names
    // such as :1.5 are listed along with well-known ones.
    const char* s = nullptr;
    while (sd_bus_message_read_basic(reply, 's', &s) > 0) names.emplace_back(s);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return names;
}

bool WaitForName(const TestBus& bus, const std::string& name, std::chrono::milliseconds timeout) {
  return WaitForName(bus.Address(), name, timeout);
}

bool WaitForName(const std::string& address, const std::string& name,
                 std::chrono::milliseconds timeout) {
  // One connection serves the whole poll. If it cannot be made, the result is false at once, not
  // after the timeout.
  Peer peer(address);
  if (!peer.Ok()) return false;
  return Eventually([&] { return peer.NameHasOwner(name); }, timeout);
}

}  // namespace testsupport
