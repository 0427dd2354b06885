// The drain thread: one poll over an eventfd (a new socket, new limits) and
// every socket handed over, each read and dropped until the server closes it
// or its bound ends it (sdk_drain.hpp). The thread starts on the first
// hand-over and lives as long as the process; in a forked child (the
// tests') it is started anew.
#include "controller/openrgb/sdk_drain.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/deadline.hpp"

namespace openrgb {
namespace {

using Clock = std::chrono::steady_clock;

struct Drained {
  base::Fd fd;
  Clock::time_point until;
  size_t left = 0;  // bytes it may still bring
};

struct Drainer {
  std::mutex mu;
  std::condition_variable idle;  // the list became empty
  std::vector<Drained> list;     // oldest first
  DrainLimits limits;
  size_t cutOff = 0;
  base::Fd wake;     // eventfd
  pid_t owner = -1;  // the process whose thread serves the list
};

Drainer& TheDrainer() {
  static Drainer* d = new Drainer;  // never destroyed: the thread may outlive main
  return *d;
}

void Wake(Drainer& d) {
  uint64_t one = 1;
  (void)!::write(d.wake.Get(), &one, sizeof one);
}

// Reads what the socket has: false once it is to be closed (the server
// closed it, an error, or its byte allowance is used up).
bool ReadSome(Drained& s, size_t& cutOff) {
  char buf[64 * 1024];
  for (;;) {
    // A server with Nagle's algorithm on (OpenRGB 0.9) holds each payload
    // until its header is acknowledged: acknowledge at once.
    int one = 1;
    ::setsockopt(s.fd.Get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    ssize_t n = ::recv(s.fd.Get(), buf, std::min(sizeof buf, s.left), MSG_DONTWAIT);
    if (n > 0) {
      s.left -= static_cast<size_t>(n);
      if (s.left == 0) {
        ++cutOff;
        return false;
      }
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void Serve(Drainer& d) {
  std::vector<pollfd> fds;
  std::unique_lock lock(d.mu);
  for (;;) {
    Clock::time_point now = Clock::now();
    std::erase_if(d.list, [&](const Drained& s) {
      if (s.until > now) return false;
      ++d.cutOff;
      return true;
    });
    if (d.list.empty()) d.idle.notify_all();
    fds.assign({{d.wake.Get(), POLLIN, 0}});
    Clock::time_point next = Clock::time_point::max();
    for (const Drained& s : d.list) {
      fds.push_back({s.fd.Get(), POLLIN, 0});
      next = std::min(next, s.until);
    }
    const size_t polled = d.list.size();
    lock.unlock();
    int n = ::poll(fds.data(), fds.size(),
                   next == Clock::time_point::max() ? -1 : base::PollTimeout(next));
    lock.lock();
    if (n < 0) continue;  // EINTR
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(d.wake.Get(), &v, sizeof v);
    }
    // Only the sockets polled are read: the list's first `polled` entries
    // are those (new ones are added at its end, the oldest dropped only
    // here).
    std::vector<Drained> kept;
    kept.reserve(d.list.size());
    for (size_t i = 0; i < d.list.size(); ++i) {
      if (i < polled && fds[i + 1].revents != 0 && !ReadSome(d.list[i], d.cutOff)) continue;
      kept.push_back(std::move(d.list[i]));
    }
    d.list = std::move(kept);
  }
}

}  // namespace

void Drain(base::Fd fd) {
  if (!fd) return;
  // The server reads the end of input after what it was asked and closes its
  // side once it has answered; a connection already reset fails here, which
  // changes nothing.
  ::shutdown(fd.Get(), SHUT_WR);
  Drainer& d = TheDrainer();
  std::lock_guard lock(d.mu);
  if (d.owner != ::getpid()) {
    // The first hand-over of this process (a forked child inherits the list
    // but not the thread).
    d.list.clear();
    d.wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!d.wake) return;  // no thread without it: the socket is closed as before
    d.owner = ::getpid();
    std::thread([&d] { Serve(d); }).detach();
  }
  if (d.limits.sockets == 0) return;  // closed here
  // Over the limit, the oldest socket's time is up: the thread closes it on
  // its next pass (the thread alone removes entries, so the list it polls
  // keeps its order).
  const Clock::time_point now = Clock::now();
  size_t live = 0;
  for (const Drained& s : d.list) live += s.until > now ? 1 : 0;
  for (Drained& s : d.list) {
    if (live < d.limits.sockets) break;
    if (s.until <= now) continue;
    s.until = now;
    --live;
  }
  d.list.push_back({std::move(fd), now + d.limits.time, d.limits.bytes});
  Wake(d);
}

void AwaitDrains(std::chrono::milliseconds limit) {
  Drainer& d = TheDrainer();
  std::unique_lock lock(d.mu);
  if (d.owner != ::getpid()) return;
  d.idle.wait_for(lock, limit, [&] { return d.list.empty(); });
}

size_t Draining() {
  Drainer& d = TheDrainer();
  std::lock_guard lock(d.mu);
  return d.owner == ::getpid() ? d.list.size() : 0;
}

size_t DrainsCutOff() {
  Drainer& d = TheDrainer();
  std::lock_guard lock(d.mu);
  return d.cutOff;
}

DrainLimits SetDrainLimits(DrainLimits limits) {
  Drainer& d = TheDrainer();
  std::lock_guard lock(d.mu);
  std::swap(d.limits, limits);
  return limits;
}

}  // namespace openrgb
