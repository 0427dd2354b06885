// Whole writes and bounded whole-file reads, retried on EINTR.
#include "base/io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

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

namespace {

// What a file that is not a regular one is, for the error that refuses it.
std::string_view KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer (or a device that waits
  // for a carrier) cannot hold the open up; O_NOCTTY, so that a terminal
  // named here never becomes ours. Nothing but a regular file (also through
  // a symbolic link) is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(fmt::format("{}: {}, not a regular file", path, KindOf(st.st_mode)),
                      S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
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
