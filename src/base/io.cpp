// Whole writes and bounded whole-file reads, retried on EINTR.
#include "base/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.hpp"

namespace base {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // After a short write only the unwritten tail remains for the next round.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  std::string data;
  struct stat st;
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The reported size only saves reallocations; the loop below decides where the file ends.
    data.reserve(std::min(static_cast<size_t>(st.st_size), kMaxReadFile + 1));
  }
  char buf[65536];
  while (data.size() <= kMaxReadFile) {
    // Asking for at most one byte beyond the limit tells the cases apart: a file of exactly
    // kMaxReadFile bytes gets another read that returns 0, while one more byte ends the loop.
    ssize_t n = ::read(fd.Get(), buf, std::min(sizeof buf, kMaxReadFile + 1 - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
  return Fail(Errorf("{}: larger than 1 MiB", path));
}

}  // namespace base
