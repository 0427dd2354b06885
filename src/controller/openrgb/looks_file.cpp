// The looks file on disk: where it lives, which file and folder are trusted,
// the lock that lets one run at a time read and replace it, and replacing it
// at once (a new temporary file in the same folder, synced, then renamed over
// the old one, and the folder synced) so that a crash or a power cut leaves
// either the old file or the new one, never half of one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/cancel.hpp"
#include "base/env.hpp"
#include "base/format.hpp"
#include "base/io.hpp"
#include "controller/openrgb/looks.hpp"

namespace openrgb::looks {

namespace {

using Clock = std::chrono::steady_clock;

// A file of looks is a few kilobytes per device; anything past this is not one.
constexpr size_t kMaxFileSize = 16 << 20;
// How often a held lock is tried again.
constexpr auto kLockPoll = std::chrono::milliseconds(5);

// DefaultPath's "" names no file: refused rather than taken as a name in
// the working folder.
base::Result<void> CheckPath(const std::string& path) {
  if (!path.empty()) return {};
  return base::Fail(base::Error(
      "nowhere to keep the looks: neither XDG_STATE_HOME nor HOME is an absolute path"));
}

std::string Kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Whether what `st` describes is the user's own and no one else may write it.
base::Result<void> Owned(const struct stat& st, const std::string& path) {
  if (st.st_uid != ::geteuid()) {
    return base::Fail(
        base::Errorf("{}: owned by user {}, not by this user ({})", path, st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(
        base::Errorf("{}: writable by others (mode {:04o})", path, st.st_mode & 07777));
  }
  return {};
}

// Makes `dir` and every missing folder above it, each 0700 (the XDG rule for
// a state folder, and nothing of it is for anyone else).
base::Result<void> MakeFolders(const std::string& dir) {
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("create folder", part, errno));
    }
    if (at == std::string::npos) return {};
  }
}

}  // namespace

std::string DefaultPath() {
  std::string dir = base::XdgDir("XDG_STATE_HOME", ".local/state");
  return dir.empty() ? "" : dir + "/lumenwatch/looks";
}

base::Result<File> File::Open(const std::string& path, bool create, std::chrono::milliseconds wait,
                              std::stop_token stop) {
  if (auto ok = CheckPath(path); !ok) return base::Fail(ok.error());
  File f;
  f.path_ = path;
  size_t slash = path.rfind('/');
  f.dirPath_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  f.name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (create && path[0] == '/') {
    if (auto ok = MakeFolders(f.dirPath_); !ok) return base::Fail(ok.error());
  }
  f.dir_.Reset(::open(f.dirPath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.dir_) {
    int err = errno;
    struct stat st;
    if (::lstat(f.dirPath_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return base::Fail(base::Errorf("{}: {}, not a folder", f.dirPath_, Kind(st.st_mode)));
    }
    // No folder: nothing was recorded there.
    if (!create && (err == ENOENT || err == ENOTDIR)) return f;
    return base::Fail(base::PathError("open", f.dirPath_, err));
  }
  struct stat st;
  if (::fstat(f.dir_.Get(), &st) != 0)
    return base::Fail(base::PathError("stat", f.dirPath_, errno));
  if (auto ok = Owned(st, f.dirPath_); !ok) return base::Fail(ok.error());

  // flock has no time limit of its own: the lock is tried again every
  // kLockPoll until `wait` is over, each pause a wait that a stop request ends.
  const Clock::time_point deadline = Clock::now() + wait;
  while (::flock(f.dir_.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::Fail(base::PathError("lock", f.dirPath_, errno));
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      return base::Fail(base::Error(fmt::format("lock {}: held by another process for {}",
                                                f.dirPath_, base::FormatDuration(wait)),
                                    EWOULDBLOCK));
    }
    const auto pause = std::min<Clock::duration>(kLockPoll, deadline - now);
    if (!base::SleepFor(std::chrono::ceil<std::chrono::milliseconds>(pause), stop)) {
      return base::Fail(base::Wrap(base::Cancelled(), fmt::format("lock {}", f.dirPath_)));
    }
  }

  // O_NONBLOCK: a FIFO put there opens at once (and is then refused).
  f.file_.Reset(
      ::openat(f.dir_.Get(), f.name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!f.file_) {
    int err = errno;
    if (err == ENOENT) return f;
    if (err == ELOOP)
      return base::Fail(base::Errorf("{}: a symbolic link, not a regular file", path));
    return base::Fail(base::PathError("open", path, err));
  }
  if (::fstat(f.file_.Get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Errorf("{}: {}, not a regular file", path, Kind(st.st_mode)));
  }
  if (auto ok = Owned(st, path); !ok) return base::Fail(ok.error());
  return f;
}

base::Result<std::vector<Look>> File::Load() const {
  if (!file_) return std::vector<Look>{};
  // A file past the bound is refused by its size, before a byte of it is read
  // (the read below still stops at the bound should it grow meanwhile).
  struct stat st;
  if (::fstat(file_.Get(), &st) != 0) return base::Fail(base::PathError("stat", path_, errno));
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    return base::Fail(base::Errorf("{}: larger than 16 MiB ({} bytes)", path_, st.st_size));
  }
  auto data = base::ReadAll(file_.Get(), path_, kMaxFileSize, "16 MiB");
  if (!data) return base::Fail(data.error());
  auto looks = Read(*data);
  if (!looks) return base::Fail(base::Wrap(looks.error(), path_));
  return looks;
}

base::Result<void> File::Save(const std::vector<Look>& looks) const {
  if (!dir_) return base::Fail(base::PathError("open", dirPath_, ENOENT));
  const int dir = dir_.Get();
  auto syncDir = [&]() -> base::Result<void> {
    if (::fsync(dir) != 0) return base::Fail(base::PathError("sync", dirPath_, errno));
    return {};
  };
  if (looks.empty()) {
    if (::unlinkat(dir, name_.c_str(), 0) != 0) {
      if (errno == ENOENT) return {};
      return base::Fail(base::PathError("remove", path_, errno));
    }
    return syncDir();
  }

  // With the lock held, a temporary file is what a run that died left.
  const std::string prefix = name_ + ".tmp.";
  if (DIR* d = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0)); d != nullptr) {
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(prefix)) ::unlinkat(dir, e->d_name, 0);
    }
    ::closedir(d);
  }

  std::string tmp;
  base::Fd fd;
  for (int n = 0; !fd; ++n) {
    tmp = n == 0 ? fmt::format("{}{}", prefix, ::getpid())
                 : fmt::format("{}{}.{}", prefix, ::getpid(), n);
    fd.Reset(
        ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && (errno != EEXIST || n == 100)) {
      return base::Fail(base::PathError("create", dirPath_ + "/" + tmp, errno));
    }
  }
  const std::string tmpPath = dirPath_ + "/" + tmp;
  auto failed = [&](std::string_view what, int err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return base::Fail(base::PathError(what, tmpPath, err));
  };
  // 0600 whatever the umask took away or a default ACL added.
  if (::fchmod(fd.Get(), 0600) != 0) return failed("chmod", errno);
  if (auto ok = base::WriteAllOrFail(fd.Get(), Write(looks)); !ok) {
    return failed("write", ok.error().Errno());
  }
  if (::fsync(fd.Get()) != 0) return failed("sync", errno);
  fd.Reset();
  if (::renameat(dir, tmp.c_str(), dir, name_.c_str()) != 0) return failed("rename", errno);
  return syncDir();
}

base::Result<std::vector<Look>> Load(const std::string& path) {
  auto f = File::Open(path, false, std::chrono::seconds(1));
  if (!f) return base::Fail(f.error());
  return f->Load();
}

base::Result<void> Save(const std::string& path, const std::vector<Look>& looks) {
  auto f = File::Open(path, true, std::chrono::seconds(1));
  if (!f) return base::Fail(f.error());
  return f->Save(looks);
}

}  // namespace openrgb::looks
