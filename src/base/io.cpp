// Whole writes and bounded whole-file reads, retried on EINTR.
#include "base/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.hpp"

namespace base {

void WriteAll(int fd, std::string_view s) { (void)WriteAllOrFail(fd, s); }

Result<void> WriteAllOrFail(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  return ReadAll(fd.Get(), path, kMaxReadFile, "1 MiB");
}

Result<std::string> ReadAll(int fd, const std::string& path, size_t max,
                            std::string_view limitText) {
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(std::min(static_cast<size_t>(st.st_size), max + 1));
  }
  char buf[65536];
  while (data.size() <= max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max + 1 - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
  return Fail(Errorf("{}: larger than {}", path, limitText));
}

}  // namespace base
