// The D-Bus client layer over sd-bus (see dbus.hpp for the threading model).
#include "monitor/dbus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/exec.hpp"

namespace dbus {
namespace {

// The process's one environment lock (see base::EnvironmentMutex): the
// address stored here must not move the environ array while the daemon loop
// hands it to a spawned openrgb or LookPath walks PATH.
std::mutex& EnvMutex() { return base::EnvironmentMutex(); }

// dbus-launch normally answers at once; this only keeps a stuck one from
// holding the watcher for good.
constexpr std::chrono::milliseconds kLaunchTimeout{30000};

std::string Strerror(int err) { return std::strerror(err); }

// "NAME: MESSAGE" of an error reply (just NAME when it has no message).
base::Error ReplyError(const sd_bus_error* e) {
  std::string name = e && e->name ? e->name : "org.freedesktop.DBus.Error.Failed";
  if (e && e->message && *e->message) return base::Error(name + ": " + e->message);
  return base::Error(name);
}

base::Error ClosedError() { return base::Error("dbus: connection closed"); }

// The whole content of a file, opened close-on-exec like every descriptor of
// this program; none when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Reads one fixed-size basic value, as sd-bus stores it on the wire (`Wire`),
// into a.value as `Stored`.
template <typename Wire, typename Stored>
int ReadBasic(sd_bus_message* m, char type, Arg* a) {
  Wire v{};
  int r = sd_bus_message_read_basic(m, type, &v);
  a->value = static_cast<Stored>(v);
  return r;
}

// The arguments of m from its start. Descriptors ('h') are duplicated into
// *fds when fds is given; without it they carry no value.
std::vector<Arg> ReadArgs(sd_bus_message* m, std::vector<base::Fd>* fds) {
  std::vector<Arg> args;
  if (sd_bus_message_rewind(m, 1) < 0) return args;
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) break;
    Arg a;
    int r = 0;
    switch (type) {
      case 'b':
        r = ReadBasic<int, bool>(m, type, &a);
        break;
      case 'y':
        r = ReadBasic<uint8_t, int64_t>(m, type, &a);
        break;
      case 'n':
        r = ReadBasic<int16_t, int64_t>(m, type, &a);
        break;
      case 'q':
        r = ReadBasic<uint16_t, uint64_t>(m, type, &a);
        break;
      case 'i':
        r = ReadBasic<int32_t, int64_t>(m, type, &a);
        break;
      case 'u':
        r = ReadBasic<uint32_t, uint64_t>(m, type, &a);
        break;
      case 'x':
        r = ReadBasic<int64_t, int64_t>(m, type, &a);
        break;
      case 't':
        r = ReadBasic<uint64_t, uint64_t>(m, type, &a);
        break;
      case 'd':
        r = ReadBasic<double, double>(m, type, &a);
        break;
      case 's':
      case 'o':
      case 'g': {
        const char* v = nullptr;
        r = sd_bus_message_read_basic(m, type, &v);
        a.value = std::string(v ? v : "");
        break;
      }
      case 'h': {
        int v = -1;
        r = sd_bus_message_read_basic(m, type, &v);
        if (r >= 0 && fds) {
          int dup = ::fcntl(v, F_DUPFD_CLOEXEC, 3);
          if (dup >= 0) {
            a.value = static_cast<int64_t>(fds->size());
            fds->emplace_back(dup);
          }
        }
        break;
      }
      default:
        break;
    }
    switch (type) {
      case 'a':
        a.type = std::string("a") + (contents ? contents : "");
        break;
      case 'r':
        a.type = std::string("(") + (contents ? contents : "") + ")";
        break;
      case 'e':
        a.type = std::string("{") + (contents ? contents : "") + "}";
        break;
      default:
        a.type = std::string(1, type);
    }
    if (type == 'a' || type == 'r' || type == 'e' || type == 'v')
      r = sd_bus_message_skip(m, nullptr);
    if (r < 0) break;
    args.push_back(std::move(a));
  }
  return args;
}

}  // namespace

std::string GetEnv(const char* name, bool* isSet) {
  std::lock_guard lock(EnvMutex());
  const char* v = ::getenv(name);
  if (isSet) *isSet = v != nullptr;
  return v ? v : "";
}

void SetEnv(const std::string& name, const std::string& value) {
  std::lock_guard lock(EnvMutex());
  ::setenv(name.c_str(), value.c_str(), 1);
}

// A method call handed to the reading thread, and its outcome.
struct PendingCall {
  MethodCall call;
  uint64_t timeoutUsec = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Result<Reply> result = base::Fail(ClosedError());

  void Complete(base::Result<Reply> r) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      result = std::move(r);
      done = true;
    }
    cv.notify_all();
  }
};

// Moves the signals for one registered queue from the reading thread into
// the queue, holding them (unbounded) while the queue is full.
struct Forwarder {
  std::shared_ptr<SignalQueue> queue;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Signal> held;
  bool stop = false;
  std::thread thread;

  void Push(const Signal& s) {
    {
      std::lock_guard lock(mu);
      if (stop) return;
      held.push_back(s);
    }
    cv.notify_one();
  }

  void Run() {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stop || !held.empty(); });
      if (stop) return;
      Signal s = std::move(held.front());
      held.pop_front();
      lock.unlock();
      if (!queue->Send(std::move(s))) return;
    }
  }

  // Gives up what is held and closes the queue, which also ends a Send that
  // is waiting for room.
  void Stop() {
    {
      std::lock_guard lock(mu);
      stop = true;
      held.clear();
    }
    cv.notify_one();
    queue->Close();
  }
};

struct Connection::Impl {
  std::string address;
  sd_bus* bus = nullptr;  // touched only by the reading thread once it runs
  base::Fd wake;          // eventfd: a call was submitted, or close was asked for
  std::thread reader;

  mutable std::mutex mu;  // guards the fields below
  bool closeRequested = false;
  bool closed = false;
  std::deque<std::shared_ptr<PendingCall>> submitted;
  std::vector<std::shared_ptr<Forwarder>> forwarders;

  std::mutex joinMu;  // serialises the joins of Close
  bool joined = false;

  // Reading thread only.
  std::map<PendingCall*, std::shared_ptr<PendingCall>> inflight;
  bool lost = false;

  ~Impl() {
    if (bus) sd_bus_close_unref(bus);
  }

  void Wake() {
    uint64_t one = 1;
    while (::write(wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // userdata is the call; inflight keeps it alive until it is done.
    auto* pc = static_cast<PendingCall*>(userdata);
    if (sd_bus_message_is_method_error(m, nullptr)) {
      pc->Complete(base::Fail(ReplyError(sd_bus_message_get_error(m))));
    } else {
      Reply reply;
      reply.args = ReadArgs(m, &reply.fds);
      pc->Complete(std::move(reply));
    }
    return 1;
  }

  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_SIGNAL) return 0;
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
      const char* path = sd_bus_message_get_path(m);
      if (path && std::strcmp(path, "/org/freedesktop/DBus/Local") == 0) {
        self->lost = true;
        return 0;
      }
    }
    std::vector<std::shared_ptr<Forwarder>> fwd;
    {
      std::lock_guard lock(self->mu);
      if (self->forwarders.empty()) return 0;
      fwd = self->forwarders;
    }
    auto str = [](const char* s) { return std::string(s ? s : ""); };
    Signal s{str(sd_bus_message_get_sender(m)), str(sd_bus_message_get_path(m)),
             str(sd_bus_message_get_interface(m)), str(sd_bus_message_get_member(m)),
             ReadArgs(m, nullptr)};
    for (auto& f : fwd) f->Push(s);
    return 0;
  }

  void Send(const std::shared_ptr<PendingCall>& pc) {
    sd_bus_message* m = nullptr;
    const MethodCall& c = pc->call;
    int r = sd_bus_message_new_method_call(bus, &m, c.destination.c_str(), c.path.c_str(),
                                           c.interface.c_str(), c.member.c_str());
    for (size_t i = 0; r >= 0 && i < c.args.size(); ++i) {
      r = sd_bus_message_append_basic(m, 's', c.args[i].c_str());
    }
    if (r >= 0) {
      inflight[pc.get()] = pc;
      r = sd_bus_call_async(bus, nullptr, m, &Impl::OnReply, pc.get(), pc->timeoutUsec);
      if (r < 0) inflight.erase(pc.get());
    }
    sd_bus_message_unref(m);
    if (r < 0) {
      pc->Complete(base::Fail(base::Error(
          fmt::format("dbus: call {}.{}: {}", c.interface, c.member, Strerror(-r)), -r)));
    }
  }

  void DropCompleted() {
    for (auto it = inflight.begin(); it != inflight.end();) {
      bool done;
      {
        std::lock_guard lock(it->second->mu);
        done = it->second->done;
      }
      it = done ? inflight.erase(it) : std::next(it);
    }
  }

  // Sends submitted calls, processes until idle, then polls the bus and the
  // eventfd (without a timeout unless sd-bus has one pending). Returns when
  // the connection is to close: asked for, or lost.
  void Loop() {
    for (;;) {
      std::deque<std::shared_ptr<PendingCall>> calls;
      {
        std::lock_guard lock(mu);
        if (closeRequested) return;
        calls.swap(submitted);
      }
      for (auto& pc : calls) Send(pc);

      int r = sd_bus_process(bus, nullptr);
      if (r < 0 || lost) return;
      if (!inflight.empty()) DropCompleted();
      if (r > 0) continue;

      int fd = sd_bus_get_fd(bus);
      int events = sd_bus_get_events(bus);
      if (fd < 0 || events < 0) return;
      uint64_t until = UINT64_MAX;
      if (sd_bus_get_timeout(bus, &until) < 0) until = UINT64_MAX;
      int timeoutMs = -1;
      if (until != UINT64_MAX) {
        struct timespec ts {};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
        uint64_t left = until > now ? until - now : 0;
        timeoutMs = static_cast<int>(std::min<uint64_t>((left + 999) / 1000, 24 * 3600 * 1000));
      }
      struct pollfd p[2] = {{fd, static_cast<short>(events), 0}, {wake.Get(), POLLIN, 0}};
      if (::poll(p, 2, timeoutMs) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake.Get(), &v, sizeof v);
      }
      if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // Deliver what is still readable, then the connection is gone.
        while ((r = sd_bus_process(bus, nullptr)) > 0 && !lost) {
        }
        return;
      }
    }
  }

  // Runs on the reading thread when the loop ends.
  void Shutdown() {
    std::vector<std::shared_ptr<Forwarder>> fwd;
    std::deque<std::shared_ptr<PendingCall>> calls;
    {
      std::lock_guard lock(mu);
      closed = true;
      fwd.swap(forwarders);
      calls.swap(submitted);
    }
    sd_bus_close(bus);
    sd_bus_close_unref(bus);  // also frees the floating reply slots, unrun
    bus = nullptr;
    for (auto& [p, pc] : inflight) pc->Complete(base::Fail(ClosedError()));
    inflight.clear();
    for (auto& pc : calls) pc->Complete(base::Fail(ClosedError()));
    for (auto& f : fwd) f->Stop();
    // The forwarders' threads are joined by Close; keep them reachable.
    std::lock_guard lock(mu);
    stopped.insert(stopped.end(), fwd.begin(), fwd.end());
  }

  std::vector<std::shared_ptr<Forwarder>> stopped;  // guarded by mu
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() { Close(); }

bool Connection::Closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

void Connection::Close() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    d.closeRequested = true;
  }
  d.Wake();
  if (std::this_thread::get_id() == d.reader.get_id()) return;
  std::lock_guard join(d.joinMu);
  if (d.joined) return;
  if (d.reader.joinable()) d.reader.join();
  std::vector<std::shared_ptr<Forwarder>> fwd;
  {
    std::lock_guard lock(d.mu);
    fwd = d.stopped;
  }
  for (auto& f : fwd) {
    if (f->thread.joinable()) f->thread.join();
  }
  d.joined = true;
}

base::Result<Reply> Connection::Call(const MethodCall& call, uint64_t timeoutUsec) {
  auto pc = std::make_shared<PendingCall>();
  pc->call = call;
  pc->timeoutUsec = timeoutUsec;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || impl_->closeRequested) return base::Fail(ClosedError());
    impl_->submitted.push_back(pc);
  }
  impl_->Wake();
  std::unique_lock lock(pc->mu);
  pc->cv.wait(lock, [&] { return pc->done; });
  return std::move(pc->result);
}

base::Result<void> Connection::AddMatch(const std::string& rule) {
  auto r = Call(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch", {rule}},
      kNoTimeout);
  if (!r) return base::Fail(r.error());
  return {};
}

void Connection::RegisterSignals(std::shared_ptr<SignalQueue> q) {
  auto f = std::make_shared<Forwarder>();
  f->queue = q;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->closed) {
      f->thread = std::thread([f] { f->Run(); });
      impl_->forwarders.push_back(f);
      return;
    }
  }
  q->Close();
}

base::Result<std::unique_ptr<Connection>> Connect(const std::string& address) {
  auto impl = std::make_unique<Connection::Impl>();
  impl->address = address;
  auto fail = [&](std::string_view what, int err) {
    return base::Fail(
        base::Error(fmt::format("dbus: {} {}: {}", what, address, Strerror(err)), err));
  };
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return fail("eventfd for", errno);
  impl->wake.Reset(efd);

  int r;
  {
    // sd-bus reads the environment while it sets up; keep it apart from our
    // own environment writes.
    std::lock_guard lock(EnvMutex());
    r = sd_bus_new(&impl->bus);
    if (r >= 0) r = sd_bus_set_address(impl->bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(impl->bus, 1);
    if (r >= 0) r = sd_bus_start(impl->bus);
  }
  if (r < 0) return fail("connect", -r);
  // sd_bus_start returns before authentication and Hello are done; asking
  // for the unique name drives the connection until it runs or fails.
  const char* unique = nullptr;
  r = sd_bus_get_unique_name(impl->bus, &unique);
  if (r < 0) return fail("authenticate and Hello with", -r);

  auto conn = std::unique_ptr<Connection>(new Connection(std::move(impl)));
  conn->uniqueName_ = unique ? unique : "";
  Connection::Impl* d = conn->impl_.get();
  r = sd_bus_add_filter(d->bus, nullptr, &Connection::Impl::OnMessage, d);
  if (r < 0) return fail("add filter on", -r);
  d->reader = std::thread([d] {
    d->Loop();
    d->Shutdown();
  });
  return conn;
}

std::string SystemBusAddress() {
  std::string v = GetEnv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!v.empty()) return v;
  return "unix:path=/var/run/dbus/system_bus_socket";
}

base::Result<std::string> SessionBusAddress(std::string_view runtimeDir) {
  std::string v = GetEnv("DBUS_SESSION_BUS_ADDRESS");
  if (!v.empty() && v != "autolaunch:") return v;

  std::string dir =
      runtimeDir.empty() ? fmt::format("/run/user/{}", ::getuid()) : std::string(runtimeDir);
  std::string sock = dir + "/bus";
  struct stat st {};
  if (::stat(sock.c_str(), &st) == 0) return "unix:path=" + sock;

  if (std::optional<std::string> text = ReadWholeFile(dir + "/dbus-session")) {
    const std::string& s = *text;
    constexpr std::string_view kPrefix = "DBUS_SESSION_BUS_ADDRESS=";
    if (s.starts_with(kPrefix)) {
      std::string addr = s.substr(kPrefix.size(), s.find('\n') == std::string::npos
                                                      ? std::string::npos
                                                      : s.find('\n') - kPrefix.size());
      if (!addr.empty()) {
        SetEnv("DBUS_SESSION_BUS_ADDRESS", addr);
        return addr;
      }
    }
  }

  // Last resort: dbus-launch starts a bus and prints "NAME=value" lines.
  auto path = base::LookPath("dbus-launch");
  if (!path) return base::Fail(base::Wrapf(path.error(), "dbus: {}", path.error()));
  base::RunOutput out = base::RunProgram(*path, {"dbus-launch", "--close-stderr"}, kLaunchTimeout);
  if (out.error) return base::Fail(base::Wrapf(*out.error, "dbus: dbus-launch: {}", *out.error));
  size_t eq = out.output.find('=');
  size_t nl = out.output.find('\n');
  if (eq == std::string::npos || nl == std::string::npos || eq > nl) {
    return base::Fail(base::Error("dbus: couldn't determine address of session bus"));
  }
  std::string addr = out.output.substr(eq + 1, nl - eq - 1);
  SetEnv(out.output.substr(0, eq), addr);
  return addr;
}

base::Result<std::unique_ptr<Connection>> ConnectSystemBus() { return Connect(SystemBusAddress()); }

base::Result<std::unique_ptr<Connection>> ConnectSessionBus() {
  auto addr = SessionBusAddress();
  if (!addr) return base::Fail(addr.error());
  return Connect(*addr);
}

}  // namespace dbus
