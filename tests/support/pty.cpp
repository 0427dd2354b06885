#include "support/pty.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testsupport {

Pty::Pty() {
  char name[256] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return;
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  termios raw{};
  ::tcgetattr(master_, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(master_, TCSANOW, &raw);
  path_ = name;
}

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

std::vector<uint8_t> Pty::Read(size_t n, std::chrono::milliseconds quiet) {
  std::vector<uint8_t> got;
  while (n == 0 || got.size() < n) {
    pollfd p{master_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(quiet.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    uint8_t buf[64];
    ssize_t r = ::read(master_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

std::string Pty::ReadHex(size_t want, std::chrono::milliseconds timeout) {
  std::string bytes;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (bytes.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[64];
    ssize_t r = ::read(master_, buf, std::min(sizeof buf, want - bytes.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    bytes.append(buf, static_cast<size_t>(r));
  }
  std::string hex;
  for (unsigned char c : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += fmt::format("{:02X}", c);
  }
  return hex;
}

size_t Pty::Stall() {
  // A descriptor of its own, so that the non-blocking mode does not reach
  // slave_ or the program under test.
  int fd = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open " << path_ << ": " << std::strerror(errno);
    return 0;
  }
  // Large writes first, then smaller ones down to single bytes, so that no
  // room is left even for a short frame; again whenever the kernel makes
  // room by moving bytes on to the master's side, until it has stopped.
  const std::vector<char> block(4096, 'x');
  size_t total = 0;
  for (;;) {
    for (size_t size = block.size(); size > 0;) {
      ssize_t n = ::write(fd, block.data(), size);
      if (n > 0) {
        total += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        size /= 2;
      } else if (n < 0 && errno != EINTR) {
        ADD_FAILURE() << "write " << path_ << ": " << std::strerror(errno);
        break;
      }
    }
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, 200);
    if (ready == 0) break;
    if (ready < 0 && errno != EINTR) {
      ADD_FAILURE() << "poll " << path_ << ": " << std::strerror(errno);
      break;
    }
  }
  ::close(fd);
  return total;
}

}  // namespace testsupport
