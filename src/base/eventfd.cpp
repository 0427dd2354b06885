// eventfd(2) as the threads here use it (see eventfd.hpp).
#include "base/eventfd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace base {

Result<Fd> NewEventFd(const char* what) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(Errorf("{}: eventfd: {}", what, std::strerror(errno)));
  return Fd(fd);
}

void WakeEventFd(int eventfd) {
  uint64_t one = 1;
  // Only an interrupted write is retried; any other failure ends the loop unreported.
  while (::write(eventfd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void DrainEventFd(int eventfd) {
  uint64_t v;
  // One read takes the whole count, so three wakes need one drain. With the count at 0, a
  // non-blocking read fails with EAGAIN and the loop ends.
  while (::read(eventfd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

}  // namespace base
