// The stand-in OpenRGB SDK server (see the header). One thread polls the
// listener, an eventfd (stop, and wake-ups from the test thread) and every
// connection. Each connection keeps a queue of output steps (sends, pauses,
// held payloads, a close, a stream without end) and takes its next request
// only when that queue is empty, so requests are handled strictly in order as
// the real server does. Everything is guarded by one mutex, released only
// while polling (and after each MiB of a stream, so that a stream never
// holds it for long).
//
// This file holds the listener, the connections (accepting, reading, pumping
// their output queue), the serving loop and the public calls; the other parts
// are listed in fake_openrgb_server_internal.hpp.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/fake_openrgb_server_internal.hpp"

namespace testsupport {

void FakeOpenRGBServer::Impl::Wake() {
  uint64_t one = 1;
  (void)!::write(wake.Get(), &one, sizeof one);
}

void FakeOpenRGBServer::Impl::Anomaly(const Conn& c, const sdk::Request& r, std::string what) {
  state.anomalies.push_back(fmt::format("connection {}: packet {} for device {}: {}", c.number,
                                        r.id, r.deviceIndex, what));
}

void FakeOpenRGBServer::Impl::Close(Conn& c) {
  if (!c.open) return;
  c.open = false;
  c.fd.Reset();
  c.out.clear();
  c.in.clear();
  state.connections[size_t(c.number)].open = false;
}

void FakeOpenRGBServer::Impl::Push(Conn& c, std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  Item it;
  it.bytes = std::move(bytes);
  c.out.push_back(std::move(it));
}

void FakeOpenRGBServer::Impl::PushNotify(Conn& c) {
  Push(c, Header("ORGB", 0, sdk::kDeviceListUpdated, 0));
}

// A rescan: every device made again in its default look (the list as it
// was last given), and every connection told.
void FakeOpenRGBServer::Impl::RecreateDevices() {
  state.devices = defaults;
  state.hardware = state.devices;
  for (auto& c : conns)
    if (c->open) PushNotify(*c);
}

// Does what connection c can do now: writes, waits, handles requests.
void FakeOpenRGBServer::Impl::Pump(Conn& c) {
  size_t streamed = 0;  // by a stream in this round
  while (c.open) {
    if (c.out.empty()) {
      if (c.in.size() >= kHeaderSize) {
        uint32_t size = U32At(c.in, 12);
        if (c.in.size() - kHeaderSize >= size) {
          if (std::memcmp(c.in.data(), "ORGB", 4) != 0) {
            sdk::Request bad{c.number, U32At(c.in, 4), U32At(c.in, 8), {}, Clock::now()};
            Anomaly(c, bad, "wrong magic");  // the real server reads it as a header anyway
          }
          sdk::Request r;
          r.connection = c.number;
          r.deviceIndex = U32At(c.in, 4);
          r.id = U32At(c.in, 8);
          r.payload.assign(c.in.begin() + kHeaderSize, c.in.begin() + long(kHeaderSize + size));
          r.received = Clock::now();
          c.in.erase(c.in.begin(), c.in.begin() + long(kHeaderSize + size));
          Receive(c, std::move(r));
          changed.notify_all();
          continue;
        }
      }
      if (c.peerClosed) Close(c);
      return;
    }
    Item& it = c.out.front();
    switch (it.type) {
      case Item::Type::Bytes:
      case Item::Type::Stream: {
        if (c.sendFailed) {
          if (options.sigpipe) return DieOfSigpipe();
          c.out.pop_front();
          break;
        }
        ssize_t n = ::send(c.fd.Get(), it.bytes.data() + it.sent, it.bytes.size() - it.sent,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
          if (options.sigpipe) return DieOfSigpipe();
          c.sendFailed = true;
          break;
        }
        it.sent += size_t(n);
        if (it.type == Item::Type::Bytes) {
          if (it.sent == it.bytes.size()) c.out.pop_front();
          break;
        }
        // A stream makes its next piece once one is sent, without end.
        streamed += size_t(n);
        if (it.sent == it.bytes.size()) {
          it.bytes = it.next(it.made++);
          it.sent = 0;
        }
        // Back to the poll now and then, so that the lock is let go.
        if (streamed >= (size_t(1) << 20)) return;
        break;
      }
      case Item::Type::WaitUntil:
        if (!c.sendFailed && Clock::now() < it.until) return;
        c.out.pop_front();
        break;
      case Item::Type::WaitRelease:
        if (!c.sendFailed && releaseEpoch <= it.epoch) return;
        c.out.pop_front();
        break;
      case Item::Type::Close:
        Close(c);
        return;
      case Item::Type::Handle: {
        Item h = std::move(it);
        c.out.pop_front();
        Handle(c, h.request, h.faults);
        changed.notify_all();
        break;
      }
    }
  }
}

// Reads what the peer has sent. The end of the input, or a reset, does not
// close the connection yet: as the real server does, every request read
// before it is handled first.
void FakeOpenRGBServer::Impl::Read(Conn& c) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::recv(c.fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.in.insert(c.in.end(), buf, buf + n);
      continue;
    }
    if (n == 0) {
      c.peerClosed = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) c.peerClosed = c.sendFailed = true;
    return;
  }
}

void FakeOpenRGBServer::Impl::Accept() {
  for (;;) {
    int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN, or an aborted connection: nothing to take
    }
    int one = 1;
    if (!options.nagle) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int noDelay = 0;
    socklen_t len = sizeof noDelay;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len);
    auto c = std::make_unique<Conn>();
    c->number = int(state.connections.size());
    c->fd.Reset(fd);
    state.connections.push_back({});
    state.connections.back().noDelay = noDelay != 0;
    conns.push_back(std::move(c));
    changed.notify_all();
  }
}

FakeOpenRGBServer::FakeOpenRGBServer(sdk::Options options) : impl_(std::make_unique<Impl>()) {
  if (options.protocol < 0 || options.protocol > sdk::kMaxProtocol)
    throw std::runtime_error(
        fmt::format("stand-in OpenRGB server: protocol {} is not 0-5", options.protocol));
  int family = options.ipv6 ? AF_INET6 : AF_INET;
  host_ = options.ipv6 ? "::1" : "127.0.0.1";
  auto fail = [&](const char* op) {
    throw std::runtime_error(
        fmt::format("stand-in OpenRGB server: {} {}: {}", op, host_, std::strerror(errno)));
  };
  base::Fd l(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l) fail("socket");
  sockaddr_storage ss{};
  socklen_t len;
  if (options.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (options.ipv6) {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(options.port);
  } else {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(options.port);
  }
  // A server started again on the same port finds it free while the last
  // one's connections wait out TIME_WAIT.
  int reuse = 1;
  ::setsockopt(l.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(l.Get(), reinterpret_cast<sockaddr*>(&ss), len) < 0) fail("bind");
  if (::listen(l.Get(), 64) < 0) fail("listen");
  if (::getsockname(l.Get(), reinterpret_cast<sockaddr*>(&ss), &len) < 0) fail("getsockname");
  port_ = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) fail("eventfd for");

  impl_->listener = std::move(l);
  impl_->wake = std::move(wake);
  impl_->state.devices = std::move(options.devices);
  impl_->state.hardware = impl_->state.devices;
  impl_->defaults = impl_->state.devices;
  impl_->state.profiles = std::move(options.profiles);
  for (sdk::Fault& f : options.faults) impl_->faults.push_back({std::move(f), 0});
  options.faults.clear();
  impl_->options = std::move(options);
  thread_ = std::thread([this] { Serve(); });
}

FakeOpenRGBServer::~FakeOpenRGBServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  // The thread may be asleep in poll without a timeout, where it would not notice `stop` by
  // itself.
  impl_->Wake();
  thread_.join();
}

void FakeOpenRGBServer::Serve() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  while (!s.stop) {
    for (auto& c : s.conns) s.Pump(*c);
    std::erase_if(s.conns, [](const std::unique_ptr<Conn>& c) { return !c->open; });
    s.changed.notify_all();

    fds.assign({{s.wake.Get(), POLLIN, 0}});
    if (s.listener) fds.push_back({s.listener.Get(), POLLIN, 0});
    size_t first = fds.size();
    polled.clear();
    int timeout = -1;
    auto now = Clock::now();
    for (auto& c : s.conns) {
      short events = 0;
      if (c->out.empty()) {
        events = POLLIN;
      } else if (c->out.front().type == Item::Type::Bytes ||
                 c->out.front().type == Item::Type::Stream) {
        events = POLLOUT;
      } else if (c->out.front().type == Item::Type::WaitUntil) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(c->out.front().until - now);
        int t = int(std::max<long>(ms.count(), 0));
        timeout = timeout < 0 ? t : std::min(timeout, t);
      }
      fds.push_back({c->fd.Get(), events, 0});
      polled.push_back(c.get());
    }

    lock.unlock();
    int n = ::poll(fds.data(), fds.size(), timeout);
    lock.lock();
    if (n < 0) continue;  // EINTR

    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(s.wake.Get(), &v, sizeof v);
    }
    if (first > 1 && (fds[1].revents & POLLIN) && s.listener) s.Accept();
    for (size_t i = 0; i < polled.size(); ++i) {
      Conn& c = *polled[i];
      short re = fds[first + i].revents;
      if (!c.open || re == 0) continue;
      if (re & (POLLERR | POLLHUP)) c.sendFailed = true;
      if (re & (POLLIN | POLLERR | POLLHUP)) s.Read(c);
    }
  }
  for (auto& c : s.conns) s.Close(*c);
  s.conns.clear();
  s.changed.notify_all();
}

sdk::State FakeOpenRGBServer::Snapshot() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

// pred runs with mu held, so it must use only the state it is given; calling a method of this
// server that locks would deadlock. On a timeout the result is that of one last check.
bool FakeOpenRGBServer::WaitFor(const std::function<bool(const sdk::State&)>& pred,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->state); });
}

std::vector<sdk::Device> FakeOpenRGBServer::Devices() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.devices;
}

std::vector<sdk::Request> FakeOpenRGBServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.requests;
}

bool FakeOpenRGBServer::Crashed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.crashed;
}

bool FakeOpenRGBServer::KilledBySigpipe() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state.killedBySigpipe;
}

// Only the list is emptied. The counts of nth faults go on from where they were.
void FakeOpenRGBServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->state.requests.clear();
}

void FakeOpenRGBServer::SetDevices(std::vector<sdk::Device> devices, bool notify) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->state.devices = std::move(devices);
    impl_->state.hardware = impl_->state.devices;
    impl_->defaults = impl_->state.devices;
    if (notify)
      for (auto& c : impl_->conns)
        if (c->open) impl_->PushNotify(*c);
    impl_->changed.notify_all();
  }
  impl_->Wake();
}

void FakeOpenRGBServer::Rescan(std::optional<std::vector<sdk::Device>> defaults) {
  {
    std::lock_guard lock(impl_->mu);
    if (defaults) impl_->defaults = std::move(*defaults);
    impl_->RecreateDevices();
    impl_->changed.notify_all();
  }
  impl_->Wake();
}

void FakeOpenRGBServer::DropConnections() {
  {
    std::lock_guard lock(impl_->mu);
    for (auto& c : impl_->conns) impl_->Close(*c);
    impl_->changed.notify_all();
  }
  impl_->Wake();
}

void FakeOpenRGBServer::Announce(int times) {
  {
    std::lock_guard lock(impl_->mu);
    for (auto& c : impl_->conns)
      if (c->open)
        for (int i = 0; i < times; ++i) impl_->PushNotify(*c);
  }
  impl_->Wake();
}

// Applies to requests received from now on, counting from 0; one already waiting out a delay is
// not affected.
void FakeOpenRGBServer::AddFault(sdk::Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({std::move(fault), 0});
}

void FakeOpenRGBServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// Frees every payload held so far, on all connections. If the counter was 0, steps queued at 0 go
// on when it becomes 1, and those queued later wait for the next call.
void FakeOpenRGBServer::ReleaseHeld() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releaseEpoch;
  }
  impl_->Wake();
}

}  // namespace testsupport
