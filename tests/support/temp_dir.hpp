// Temporary directories and the files in them.
//
// TempDir: a fresh directory from mkdtemp under $TMPDIR (or /tmp), removed with its
// contents by the destructor. Failing to make it throws std::runtime_error
// (GoogleTest reports that as a failure of the test), so no test runs on
// with a path that is not its own.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

  // Writes `name` (relative to the directory, parent directories made as
  // needed) with `content` and `mode`; gives its full path. Throws
  // std::runtime_error when the file cannot be written.
  std::string Write(std::string_view name, std::string_view content, int mode = 0644) const;

 private:
  std::string path_;
};

// The whole content of the file at `path` ("" when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace testsupport
