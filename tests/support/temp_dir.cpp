/*
 * Creates a uniquely named directory, writes files below it and removes the tree on destruction,
 * with exceptions for failed creation or writing but silence for failed removal or reading.
 */
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lumenwatch-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view name, std::string_view content, int mode) const {
  std::string path = path_ + "/" + std::string(name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The umask can clear bits of mode here, and an existing file keeps its old ones; the fchmod
  // below sets them exactly.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may change errno.
      int err = errno;
      ::close(fd);
      throw std::runtime_error("write " + path + ": " + std::strerror(err));
    }
    // A write may take only part: if 4 of 10 bytes went out, the loop goes on with the other 6.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport
