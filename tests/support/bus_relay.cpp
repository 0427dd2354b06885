/*
 * Runs the relay on one accept thread plus one pump thread per connection. The constructor binds
 * the socket and starts AcceptLoop, which opens a bus connection for each client and hands both
 * descriptors to Pump. The threads share stopFd_, an eventfd that is written once and never read,
 * so it stays readable and wakes every one of them.
 */
#include "support/bus_relay.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace testsupport {
namespace {

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send may take only part of the data, so the loop moves on by w. MSG_NOSIGNAL turns a
    // vanished peer into an error return instead of a SIGPIPE that would end the test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

BusRelay::BusRelay(const TestBus& bus, std::string pattern, std::string replacement)
    : busPath_(bus.Address().substr(std::string("unix:path=").size())),
      pattern_(std::move(pattern)),
      replacement_(std::move(replacement)) {
  std::string path = bus.Dir() + "/relay.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  // Unequal lengths leave by the same exit as a failed bind or listen: listenFd_ stays -1, and no
  // thread or eventfd exists for the destructor to end.
  if (pattern_.size() != replacement_.size() ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 8) < 0) {
    ::close(fd);
    return;
  }
  listenFd_ = fd;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  address_ = "unix:path=" + path;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

BusRelay::~BusRelay() {
  if (listenFd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // The acceptor is joined first because it alone appends to pumps_; after that the vector can't
  // change under the loop below.
  acceptor_.join();
  for (auto& t : pumps_) t.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

void BusRelay::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = ConnectUnix(busPath_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    pumps_.emplace_back([this, client, server] { Pump(client, server); });
  }
}

void BusRelay::Pump(int client, int server) {
  char buf[65536];
  for (;;) {
    pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents) break;
    bool done = false;
    // Index 0 is the client, index 1 the bus. End of stream or an error on either one ends both
    // directions.
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        done = true;
        break;
      }
      std::string chunk(buf, static_cast<size_t>(n));
      // A message is written in one piece and arrives in one read here.
      if (i == 0 && !replaced_) {
        size_t at = chunk.find(pattern_);
        if (at != std::string::npos) {
          chunk.replace(at, pattern_.size(), replacement_);
          replaced_ = true;
        }
      }
      if (!WriteAll(i == 0 ? server : client, chunk.data(), chunk.size())) done = true;
    }
    if (done) break;
  }
  ::close(client);
  ::close(server);
}

}  // namespace testsupport
