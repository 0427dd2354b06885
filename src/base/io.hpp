// Whole reads and writes of descriptors and small files: a write that goes
// on after a short write or a signal, and a read of a text file of ours (the
// configuration, the hosts file) that refuses to grow without bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Writes all of `s` to `fd`, again after a short write or EINTR; gives up
// silently on any other error (its callers, the logger and the entry's
// messages, have nowhere left to report one).
void WriteAll(int fd, std::string_view s);
// The same, giving the error that stopped it (strerror, carrying errno).
Result<void> WriteAllOrFail(int fd, std::string_view s);

// The most ReadFile reads: the files it is for are a few kilobytes; past
// this a file is not one of them (a device such as /dev/zero, a wrong file).
inline constexpr size_t kMaxReadFile = 1 << 20;

// Reads the regular file at `path` (a symbolic link to one is followed) to
// its end. It is opened close-on-exec and non-blocking, so a FIFO without a
// writer cannot hold the caller up. Errors: "open PATH: MSG", "read PATH:
// MSG" (both carrying errno), "PATH: KIND, not a regular file" for anything
// else (KIND "a FIFO", "a character device", "a block device", "a socket",
// "a directory"; the last carrying EISDIR, the others EINVAL), not read,
// and "PATH: larger than 1 MiB" for a longer file, not read further.
Result<std::string> ReadFile(const std::string& path);
// Reads `fd` to its end, at most `max` bytes; `path` names it in the errors:
// "read PATH: MSG", "PATH: larger than LIMIT" (LIMIT as `limitText` says).
Result<std::string> ReadAll(int fd, const std::string& path, size_t max,
                            std::string_view limitText);

}  // namespace base
