// Whole writes through a pipe whose reader is slower than the writer, and
// whole-file reads: a file, a link to one, a missing one, one at the size
// limit, and what is not a regular file (a FIFO, a device, a directory).
#include "base/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace base {
namespace {

TEST(IoTest, WriteAllGoesOnAfterShortWrites) {
  int fds[2];
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
  // Four times a pipe's default buffer: the writes block and come back short.
  std::string text(256 * 1024, 'x');
  for (size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  WriteAll(fds[1], text);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(text, got);
}

TEST(IoTest, ReadFile) {
  testsupport::TempDir dir;
  EXPECT_EQ("a\nb\n", ReadFile(dir.Write("small", "a\nb\n")).value());
  const std::string limit(kMaxReadFile, 'x');
  EXPECT_EQ(limit, ReadFile(dir.Write("limit", limit)).value());

  auto missing = ReadFile(dir.Path() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ("open " + dir.Path() + "/missing: No such file or directory",
            missing.error().Message());
  EXPECT_TRUE(missing.error().Is(ENOENT));

  auto over = ReadFile(dir.Write("over", limit + "x"));
  ASSERT_FALSE(over);
  EXPECT_EQ(dir.Path() + "/over: larger than 1 MiB", over.error().Message());

  // A symbolic link to a regular file is read; nothing else is, and nothing
  // waits: a FIFO without a writer is refused at once.
  ASSERT_EQ(0, ::symlink((dir.Path() + "/small").c_str(), (dir.Path() + "/link").c_str()));
  EXPECT_EQ("a\nb\n", ReadFile(dir.Path() + "/link").value());
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  struct Case {
    std::string path;
    std::string want;
    int err;
  };
  const Case cases[] = {
      {fifo, fifo + ": a FIFO, not a regular file", EINVAL},
      {"/dev/zero", "/dev/zero: a character device, not a regular file", EINVAL},
      {dir.Path(), dir.Path() + ": a directory, not a regular file", EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFile(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(c.want, got.error().Message());
    EXPECT_TRUE(got.error().Is(c.err));
  }
}

}  // namespace
}  // namespace base
