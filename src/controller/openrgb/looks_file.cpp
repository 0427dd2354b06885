// The looks file on disk: where it lives, reading it, and replacing it at
// once (a temporary file in the same folder, synced, then renamed over the
// old one) so that a crash or a power cut leaves either the old file or the
// new one, never half of one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/exec.hpp"
#include "base/fd.hpp"
#include "base/format.hpp"
#include "controller/openrgb/looks.hpp"

namespace openrgb::looks {

namespace {

// A file of looks is a few kilobytes per device; anything past this is not one.
constexpr size_t kMaxFileSize = 16 << 20;

// DefaultPath's "" names no file: refused rather than taken as a name in
// the working folder.
base::Result<void> CheckPath(const std::string& path) {
  if (!path.empty()) return {};
  return base::Fail(base::Error(
      "nowhere to keep the looks: neither XDG_STATE_HOME nor HOME is an absolute path"));
}

}  // namespace

std::string DefaultPath() {
  std::string dir = base::XdgDir("XDG_STATE_HOME", ".local/state");
  return dir.empty() ? "" : dir + "/lumenwatch/looks";
}

base::Result<std::vector<Look>> Load(const std::string& path) {
  if (auto ok = CheckPath(path); !ok) return base::Fail(ok.error());
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    // No file, or no folder for it: nothing was recorded there.
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<Look>{};
    return base::Fail(base::PathError("open", path, errno));
  }
  std::string data;
  char buf[65536];
  while (data.size() <= kMaxFileSize) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (n == 0) {
      auto looks = Read(data);
      if (!looks) return base::Fail(base::Wrap(looks.error(), path));
      return looks;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return base::Fail(base::Errorf("{}: larger than 16 MiB", path));
}

base::Result<void> Save(const std::string& path, const std::vector<Look>& looks) {
  if (auto ok = CheckPath(path); !ok) return ok;
  if (looks.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return base::Fail(base::PathError("remove", path, errno));
    }
    return {};
  }
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // The folder and the one above it (~/.local/state), as a first run finds
  // neither; only the last is made private.
  if (size_t up = dir.rfind('/'); up != std::string::npos && up > 0) {
    ::mkdir(dir.substr(0, up).c_str(), 0700);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::PathError("create folder", dir, errno));
  }
  std::string tmp = fmt::format("{}.tmp.{}", path, ::getpid());
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Fail(base::PathError("create", tmp, errno));
  std::string text = Write(looks);
  std::string_view left = text;
  auto failed = [&](std::string_view what, int err) {
    ::unlink(tmp.c_str());
    return base::Fail(base::PathError(what, tmp, err));
  };
  while (!left.empty()) {
    ssize_t n = ::write(fd.Get(), left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write", errno);
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.Get()) != 0) return failed("sync", errno);
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::PathError("rename", tmp, err));
  }
  return {};
}

}  // namespace openrgb::looks
