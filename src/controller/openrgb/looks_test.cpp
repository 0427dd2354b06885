// The looks file: its text written and read back, each kind of damage as one
// error naming the line, and the file on disk (mode, folder, replacement).
#include "controller/openrgb/looks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <iostream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/cancel.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_wait.hpp"

namespace openrgb::looks {
namespace {

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Writes `text` to `path` with exactly `mode`.
void WriteMode(const std::string& path, const std::string& text, mode_t mode) {
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  ASSERT_TRUE(fd);
  ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd.Get(), text.data(), text.size()));
  ASSERT_EQ(0, ::fchmod(fd.Get(), mode));
}

std::vector<Look> TwoLooks() {
  Look keyboard;
  keyboard.name = "Keyboard \"K70\"";
  keyboard.location = "HID: /dev/hidraw3";
  keyboard.serial = "K70-0042";
  keyboard.zones = {3, 1};
  keyboard.index = 0;
  keyboard.mode.name = "Direct";
  keyboard.mode.flags = 32;
  keyboard.mode.colorMode = sdk::kColorModePerLED;
  keyboard.colors = {sdk::Color(0xFF, 0, 0), sdk::Color(0, 0xFF, 0), sdk::Color(0, 0, 0xFF),
                     sdk::Color(0x12, 0x34, 0x56)};
  Look light;
  light.name = "Light";
  light.location = "IP: 192.168.1.20";
  light.zones = {1};
  light.index = 4;
  light.mode = {"Ocean\tscene\u00e9\x01",
                -3,
                81,
                1,
                200,
                10,
                100,
                1,
                2,
                150,
                40,
                1,
                2,
                {sdk::Color(0x33, 0x66, 0x99), sdk::Color(0xAB, 0xCD, 0xEF)}};
  light.putBack = true;
  return {keyboard, light};
}

const std::string kTwoLooks =
    "lumenwatch-looks 2\n"
    "device \"Keyboard \\\"K70\\\"\" \"HID: /dev/hidraw3\" \"K70-0042\"\n"
    "zones 3 1\n"
    "mode 0 \"Direct\" 0 32 0 0 0 0 0 0 0 0 0 1\n"
    "modecolors\n"
    "colors FF0000 00FF00 0000FF 123456\n"
    "state recorded\n"
    "end\n"
    "device \"Light\" \"IP: 192.168.1.20\" \"\"\n"
    "zones 1\n"
    "mode 4 \"Ocean\\tscene\u00e9\\x01\" -3 81 1 200 10 100 1 2 150 40 1 2\n"
    "modecolors 336699 ABCDEF\n"
    "colors\n"
    "state put-back\n"
    "end\n";

TEST(LooksTest, WrittenAndReadBack) {
  EXPECT_EQ(kTwoLooks, Write(TwoLooks()));
  auto back = Read(kTwoLooks);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(TwoLooks(), *back);
  // Comments and blank lines are skipped; escapes of every form are read.
  auto commented = Read(
      "# looks\n\nlumenwatch-looks 1\ndevice \"\\u00e9\\U0001F600\\x41\" \"\" \"\"\nzones\n"
      "mode 0 \"\" 0 0 0 0 0 0 0 0 0 0 0 0\nmodecolors\ncolors\nend\n");
  ASSERT_TRUE(commented) << commented.error().Message();
  ASSERT_EQ(1u, commented->size());
  EXPECT_EQ("\u00e9\U0001F600A", (*commented)[0].name);
  auto none = Read("lumenwatch-looks 1\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(std::vector<Look>{}, *none);
  // Format 1 has no state lines: every look in it is a recorded one.
  std::string v1 = kTwoLooks;
  v1.replace(v1.find(" 2\n"), 3, " 1\n");
  for (std::string line : {"state recorded\n", "state put-back\n"})
    v1.erase(v1.find(line), line.size());
  auto old = Read(v1);
  ASSERT_TRUE(old) << old.error().Message();
  std::vector<Look> recorded = TwoLooks();
  recorded[1].putBack = false;
  EXPECT_EQ(recorded, *old);
}

TEST(LooksTest, DamageIsOneErrorNamingTheLine) {
  const std::string device = "device \"a\" \"b\" \"c\"\n";
  const std::string mode = "mode 0 \"Direct\" 0 32 0 0 0 0 0 0 0 0 0 1\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "empty file"},
      {"looks 1\n", "line 1: not a looks file (want \"lumenwatch-looks\" and a version)"},
      {"lumenwatch-looks x\n", "line 1: bad format version"},
      {"lumenwatch-looks 0\n", "line 1: bad format version"},
      {"lumenwatch-looks 3\n", "format version 3 is newer than this program reads (2)"},
      {"lumenwatch-looks 1\nzones 1\n", "line 2: want \"device\""},
      {"lumenwatch-looks 1\ndevice \"a\" \"b\"\n",
       "line 2: want \"device\" with name, location and serial in quotes"},
      {"lumenwatch-looks 1\ndevice \"a\" \"b\" c\n",
       "line 2: want \"device\" with name, location and serial in quotes"},
      {"lumenwatch-looks 1\ndevice \"a\" \"b\" \"c\n", "line 2: string without its closing quote"},
      {"lumenwatch-looks 1\ndevice \"a\\q\" \"b\" \"c\"\n", "line 2: bad escape \\q in a string"},
      {"lumenwatch-looks 1\ndevice \"\\uD800\" \"b\" \"c\"\n",
       "line 2: bad escape \\u in a string"},
      {"lumenwatch-looks 1\ndevice \"a\"\"b\" \"c\"\n", "line 2: no space after a string"},
      {"lumenwatch-looks 1\n" + device, "line 2: want \"zones\""},
      {"lumenwatch-looks 1\n" + device + "zones -1\n", "line 3: bad number \"-1\""},
      {"lumenwatch-looks 1\n" + device + "zones 4294967296\n", "line 3: bad number \"4294967296\""},
      {"lumenwatch-looks 1\n" + device + "zones 01\n", "line 3: bad number \"01\""},
      {"lumenwatch-looks 1\n" + device + "zones 1\nmode 0 \"Direct\" 0\n",
       "line 4: want \"mode\" with an index, a name in quotes and 12 numbers"},
      {"lumenwatch-looks 1\n" + device + "zones 1\nmode -1 \"D\" 0 0 0 0 0 0 0 0 0 0 0 0\n",
       "line 4: mode index -1 is negative"},
      {"lumenwatch-looks 1\n" + device + "zones 1\n" + mode + "modecolors fff\n",
       "line 5: bad colour \"fff\""},
      {"lumenwatch-looks 1\n" + device + "zones 1\n" + mode + "modecolors\ncolors ff0000\n",
       "line 6: bad colour \"ff0000\""},
      {"lumenwatch-looks 1\n" + device + "zones 1\n" + mode + "modecolors\ncolors\n",
       "line 6: want \"end\""},
      {"lumenwatch-looks 1\n" + device + "zones 1\n" + mode + "modecolors\ncolors\nend x\n",
       "line 7: nothing may follow \"end\""},
      {"lumenwatch-looks 1\n" + device + "zones 1\n" + mode +
           "modecolors\ncolors\nstate recorded\n",
       "line 7: want \"end\""},
      {"lumenwatch-looks 2\n" + device + "zones 1\n" + mode + "modecolors\ncolors\nend\n",
       "line 7: want \"state\""},
      {"lumenwatch-looks 2\n" + device + "zones 1\n" + mode + "modecolors\ncolors\n",
       "line 6: want \"state\""},
      {"lumenwatch-looks 2\n" + device + "zones 1\n" + mode + "modecolors\ncolors\nstate back\n",
       "line 7: want \"state\" with \"recorded\" or \"put-back\""},
      {"lumenwatch-looks 1\n" + device + "zones 1\n" + mode + "modecolorsx\n",
       "line 5: want \"modecolors\""},
      {"lumenwatch-looks 1\n" + device + "zones 1\n" + mode + "modecolors \"FF0000\"\n",
       "line 5: bad colour \"\\\"FF0000\\\"\""},
      {"lumenwatch-looks 1\n" + device + "zones 1\n" + mode + "modecolors" +
           [] {
             std::string many;
             for (int i = 0; i < 65536; ++i) many += " 000000";
             return many;
           }() +
           "\n",
       "line 5: more than 65535 colours"},
      // A line past 1 MiB ends the reading before it is split, wherever it is.
      {std::string(1 << 20, '#') + "x\n", "line 1: longer than 1 MiB"},
      {"lumenwatch-looks 1\n" + device + "zones 1\n" + mode + "colors" + std::string(1 << 20, ' ') +
           "\n",
       "line 5: longer than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Read(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(c.error, r.error().Message());
  }
}

TEST(LooksTest, TheFileOnDisk) {
  TempDir tmp;
  const std::string path = tmp.Path() + "/state/lumenwatch/looks";
  auto none = Load(path);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(std::vector<Look>{}, *none);

  ASSERT_TRUE(Save(path, TwoLooks()));
  EXPECT_EQ(kTwoLooks, ReadFile(path));
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  ASSERT_EQ(0, ::stat((tmp.Path() + "/state/lumenwatch").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(TwoLooks(), *back);
  ASSERT_EQ(0, ::stat(path.c_str(), &st));

  // Replaced whole, by a new file (an open reader keeps the old one).
  const ino_t before = st.st_ino;
  ASSERT_TRUE(Save(path, {TwoLooks()[1]}));
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_NE(before, st.st_ino);
  EXPECT_EQ(Write({TwoLooks()[1]}), ReadFile(path));

  // No looks left: no file.
  ASSERT_TRUE(Save(path, {}));
  EXPECT_NE(0, ::stat(path.c_str(), &st));
  EXPECT_TRUE(Save(path, {})) << "nothing to remove is no error";

  const std::string damaged = tmp.Write("damaged", "lumenwatch-looks 1\nzones 1\n", 0600);
  auto bad = Load(damaged);
  ASSERT_FALSE(bad);
  EXPECT_EQ(damaged + ": line 2: want \"device\"", bad.error().Message());
  const std::string file = tmp.Write("file", "");
  auto unwritable = Save(file + "/lumenwatch/looks", TwoLooks());
  ASSERT_FALSE(unwritable);
  EXPECT_EQ("create folder " + file + "/lumenwatch: Not a directory", unwritable.error().Message());
}

// A home where nothing is made yet: every folder down to the file's, each
// private to the user whatever the umask.
TEST(LooksTest, FreshHomeGetsEveryFolder) {
  TempDir tmp;
  const std::string home = tmp.Path() + "/home";
  ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
  ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  ScopedEnv homeVar("HOME", home);
  const std::string path = DefaultPath();
  ASSERT_EQ(home + "/.local/state/lumenwatch/looks", path);
  const mode_t mask = ::umask(0);
  auto saved = Save(path, TwoLooks());
  ::umask(mask);
  ASSERT_TRUE(saved) << saved.error().Message();
  for (std::string dir : {"/.local", "/.local/state", "/.local/state/lumenwatch"}) {
    struct stat st;
    ASSERT_EQ(0, ::stat((home + dir).c_str(), &st)) << dir;
    EXPECT_EQ(0700u, st.st_mode & 07777) << dir;
  }
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(TwoLooks(), *back);
}

// Only the user's own regular file, in the user's own folder that no one
// else may write, is read or replaced; anything else is one error naming the
// path and why, and is left as it is.
TEST(LooksTest, OnlyTheUsersOwnFileAndFolder) {
  // Someone else: nobody, unless that is who runs the test.
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  const std::string notMine = ": owned by user " + std::to_string(other) + ", not by this user (" +
                              std::to_string(::geteuid()) + ")";
  // Giving a file to another user takes the right to (root, CAP_CHOWN).
  bool canChown = false;
  {
    TempDir probe;
    const std::string f = probe.Write("probe", "");
    canChown = ::chown(f.c_str(), other, other) == 0;
  }
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& file)> plant;
    std::function<std::string(const std::string& dir, const std::string& file)> error;
    bool chowns = false;
  } cases[] = {
      {"a FIFO", [](auto&, auto& f) { ASSERT_EQ(0, ::mkfifo(f.c_str(), 0600)); },
       [](auto&, auto& f) { return f + ": a FIFO, not a regular file"; }},
      {"a folder", [](auto&, auto& f) { ASSERT_EQ(0, ::mkdir(f.c_str(), 0700)); },
       [](auto&, auto& f) { return f + ": a folder, not a regular file"; }},
      {"a symbolic link",
       [](auto& d, auto& f) { ASSERT_EQ(0, ::symlink((d + "/elsewhere").c_str(), f.c_str())); },
       [](auto&, auto& f) { return f + ": a symbolic link, not a regular file"; }},
      {"another user's file",
       [&](auto&, auto& f) {
         WriteMode(f, kTwoLooks, 0600);
         ASSERT_EQ(0, ::chown(f.c_str(), other, other));
       },
       [&](auto&, auto& f) { return f + notMine; }, true},
      {"a group-writable file", [](auto&, auto& f) { WriteMode(f, kTwoLooks, 0620); },
       [](auto&, auto& f) { return f + ": writable by others (mode 0620)"; }},
      {"a group-writable folder", [](auto& d, auto&) { ASSERT_EQ(0, ::chmod(d.c_str(), 0770)); },
       [](auto& d, auto&) { return d + ": writable by others (mode 0770)"; }},
      {"another user's folder",
       [&](auto& d, auto&) { ASSERT_EQ(0, ::chown(d.c_str(), other, other)); },
       [&](auto& d, auto&) { return d + notMine; }, true},
      {"a folder that is a symbolic link",
       [](auto& d, auto&) {
         ASSERT_EQ(0, ::rename(d.c_str(), (d + ".real").c_str()));
         ASSERT_EQ(0, ::symlink((d + ".real").c_str(), d.c_str()));
       },
       [](auto& d, auto&) { return d + ": a symbolic link, not a folder"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chowns && !canChown) {
      std::cout << "[ SKIPPED  ] " << c.name << ": this user cannot give a file to another\n";
      continue;
    }
    TempDir tmp;
    const std::string dir = tmp.Path() + "/lumenwatch";
    const std::string file = dir + "/looks";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
    c.plant(dir, file);
    struct stat before;
    const bool had = ::lstat(file.c_str(), &before) == 0;
    for (bool create : {false, true}) {
      auto f = File::Open(file, create, std::chrono::milliseconds(0));
      ASSERT_FALSE(f) << "create " << create;
      EXPECT_EQ(c.error(dir, file), f.error().Message());
    }
    auto saved = Save(file, TwoLooks());
    ASSERT_FALSE(saved);
    EXPECT_EQ(c.error(dir, file), saved.error().Message());
    struct stat after;
    ASSERT_EQ(had, ::lstat(file.c_str(), &after) == 0) << "not written there";
    if (had) {
      EXPECT_EQ(before.st_ino, after.st_ino);
      EXPECT_EQ(before.st_mode, after.st_mode);
    }
  }
}

// The temporary file is always a new one: one planted under its name (or
// left by a run that died) is removed, never written through.
TEST(LooksTest, NewTemporaryFileEveryTime) {
  TempDir tmp;
  const std::string file = tmp.Path() + "/looks";
  const std::string planted = file + ".tmp." + std::to_string(::getpid());
  const std::string outside = tmp.Write("outside", "keep me", 0666);
  ASSERT_EQ(0, ::symlink(outside.c_str(), planted.c_str()));
  const std::string leftover = tmp.Write("looks.tmp.1", "half a record", 0666);
  const mode_t mask = ::umask(0);
  auto saved = Save(file, TwoLooks());
  ::umask(mask);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ("keep me", ReadFile(outside));
  struct stat st;
  EXPECT_NE(0, ::lstat(planted.c_str(), &st));
  EXPECT_NE(0, ::lstat(leftover.c_str(), &st));
  ASSERT_EQ(0, ::lstat(file.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(::geteuid(), st.st_uid);
  EXPECT_EQ(kTwoLooks, ReadFile(file));
}

// One reader and writer at a time: a second Open waits for the lock as long
// as it is told (named in the error, as every time limit is), and gets it once
// the first lets go.
TEST(LooksTest, OneWriterAtATime) {
  using std::chrono::milliseconds;
  TempDir tmp;
  const std::string file = tmp.Path() + "/looks";
  auto first = File::Open(file, true, milliseconds(0));
  ASSERT_TRUE(first) << first.error().Message();
  auto second = File::Open(file, true, milliseconds(50));
  ASSERT_FALSE(second);
  EXPECT_EQ("lock " + tmp.Path() + ": held by another process for 50ms", second.error().Message());
  EXPECT_TRUE(second.error().Is(EWOULDBLOCK));
  // The second writer waits while the first one saves, then sees its looks.
  std::optional<base::Result<std::vector<Look>>> seen;
  std::thread t([&] {
    auto f = File::Open(file, true, std::chrono::seconds(10));
    if (!f) return seen.emplace(base::Fail(f.error())), void();
    seen.emplace(f->Load());
  });
  ASSERT_TRUE(first->Save(TwoLooks()));
  std::optional<File> done(std::move(*first));
  done.reset();
  t.join();
  ASSERT_TRUE(seen && *seen) << (seen ? seen->error().Message() : "");
  EXPECT_EQ(TwoLooks(), **seen);
}

// A stop request ends the wait for the lock at once: with an hour left to
// wait, the call comes back cut short while the lock is still held.
TEST(LooksTest, StopRequestEndsTheLockWait) {
  TempDir tmp;
  const std::string file = tmp.Path() + "/looks";
  auto holder = File::Open(file, true, std::chrono::milliseconds(0));
  ASSERT_TRUE(holder) << holder.error().Message();
  std::stop_source stop;
  std::atomic<pid_t> waiter = 0;
  std::optional<base::Result<File>> got;
  std::thread t([&] {
    waiter = testsupport::ThisThreadId();
    got.emplace(File::Open(file, true, std::chrono::hours(1), stop.get_token()));
  });
  // Asleep between two tries of the lock.
  ASSERT_TRUE(
      testsupport::Eventually([&] { return waiter != 0 && testsupport::SleepsInFutex(waiter); }));
  stop.request_stop();
  t.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(base::IsCancelled(got->error()));
  EXPECT_EQ("lock " + tmp.Path() + ": cut short", got->error().Message());
  // Still held: another try fails at once.
  auto again = File::Open(file, true, std::chrono::milliseconds(0));
  ASSERT_FALSE(again);
  EXPECT_EQ("lock " + tmp.Path() + ": held by another process for 0s", again.error().Message());
}

// The bytes this process has read so far (its I/O accounting), or nullopt
// where the kernel keeps none.
std::optional<uint64_t> BytesRead() {
  std::string io = ReadFile("/proc/self/io");
  const size_t at = io.find("rchar: ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(io.substr(at + 7));
}

// A file past the bound is refused by its size: the error says how large it
// is, and not a block of it is read (nor kept); one at the bound reads.
TEST(LooksTest, FileOverTheBoundIsNotRead) {
  TempDir tmp;
  const std::string file = tmp.Path() + "/looks";
  {
    base::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(0, ::ftruncate(fd.Get(), 100 << 20));  // sparse: costs no disk
  }
  {
    auto f = File::Open(file, false, std::chrono::milliseconds(0));
    ASSERT_TRUE(f) << f.error().Message();
    const std::optional<uint64_t> before = BytesRead();
    auto looks = f->Load();
    const std::optional<uint64_t> after = BytesRead();
    ASSERT_FALSE(looks);
    EXPECT_EQ(file + ": larger than 16 MiB (104857600 bytes)", looks.error().Message());
    if (before && after) {
      EXPECT_LT(*after - *before, 1u << 20) << "read " << *after - *before;
    }
  }

  // At the bound: read whole, and refused for what it holds.
  ASSERT_EQ(0, ::truncate(file.c_str(), 16 << 20));
  auto bound = File::Open(file, false, std::chrono::milliseconds(0));
  ASSERT_TRUE(bound) << bound.error().Message();
  auto zeros = bound->Load();
  ASSERT_FALSE(zeros);
  EXPECT_EQ(file + ": line 1: longer than 1 MiB", zeros.error().Message());
}

// A record fits the device only as the server describes it now: each value
// of the mode block changed to one out of its range is named.
TEST(LooksTest, MismatchNamesWhatDoesNotFit) {
  sdk::Controller c;
  c.name = "Light";
  c.zones = {sdk::Zone{}};
  c.zones[0].ledsCount = 1;
  c.colors = {0};
  sdk::Mode direct;
  direct.name = "Direct";
  direct.flags = 32;
  direct.colorMode = sdk::kColorModePerLED;
  sdk::Mode ocean = TwoLooks()[1].mode;  // speed 1-200, brightness 10-100, 1-2 colours
  ocean.name = "Ocean";
  ocean.flags = sdk::kModeFlagHasSpeed | sdk::kModeFlagHasDirectionLR |
                sdk::kModeFlagHasBrightness | sdk::kModeFlagHasModeSpecificColor;
  c.modes = {direct, ocean};
  c.activeMode = 0;
  Look good;
  good.name = "Light";
  good.zones = {1};
  good.index = 1;
  good.mode = ocean;
  ASSERT_EQ(std::nullopt, Mismatch(good, c));
  struct Case {
    std::function<void(Look&)> change;
    std::string why;
  } cases[] = {
      {[](Look& l) { l.zones = {2}; }, "its zones changed"},
      {[](Look& l) { l.index = 2; }, "it has no mode 2 now"},
      {[](Look& l) { l.mode.name = "Sea"; }, "its mode 1 is \"Ocean\" now, not \"Sea\""},
      {[](Look& l) { l.mode.value = INT32_MIN; },
       "mode \"Ocean\": its value is -3 now, not -2147483648"},
      {[](Look& l) { l.mode.flags |= sdk::kModeFlagHasRandomColor; },
       "mode \"Ocean\": its flags are 83 now, not 211"},
      {[](Look& l) { l.mode.speedMax = 0xFFFFFFFF; },
       "mode \"Ocean\": its speed maximum is 200 now, not 4294967295"},
      {[](Look& l) { l.mode.colorsMax = 65535; },
       "mode \"Ocean\": its colour maximum is 2 now, not 65535"},
      {[](Look& l) { l.mode.speed = 0xFFFFFFFF; },
       "mode \"Ocean\": speed 4294967295 outside 1-200"},
      {[](Look& l) { l.mode.brightness = 0xFFFFFFFF; },
       "mode \"Ocean\": brightness 4294967295 outside 10-100"},
      {[](Look& l) { l.mode.direction = 0xFFFFFFFF; },
       "mode \"Ocean\": direction 4294967295 is not one it takes"},
      {[](Look& l) { l.mode.direction = 2; }, "mode \"Ocean\": direction 2 is not one it takes"},
      {[](Look& l) { l.mode.colorMode = 3; }, "mode \"Ocean\": colour mode 3 is not one it takes"},
      {[](Look& l) { l.mode.colors.assign(65535, 0); },
       "mode \"Ocean\": 65535 mode colours outside 1-2"},
      {[](Look& l) { l.mode.colors.clear(); }, "mode \"Ocean\": 0 mode colours outside 1-2"},
      // A setting the mode has no flag for must be what the server shows.
      {[](Look& l) {
         l.index = 0;
         l.mode = TwoLooks()[0].mode;
         l.mode.speed = 7;
         l.colors = {0};
       },
       "mode \"Direct\": speed 7 where the mode has no speed setting"},
      {[](Look& l) {
         l.index = 0;
         l.mode = TwoLooks()[0].mode;
         l.colors = {0, 0};
       },
       "its LED count changed"},
      {[](Look& l) {
         l.index = 0;
         l.mode = TwoLooks()[0].mode;
         l.mode.colors = {0};
         l.colors = {0};
       },
       "mode \"Direct\": 1 mode colours where it has 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Look l = good;
    k.change(l);
    EXPECT_EQ(k.why, Mismatch(l, c).value_or("fits"));
  }
  // Speeds that run the other way (minimum above maximum) are ranges too.
  c.modes[1].speedMin = 200;
  c.modes[1].speedMax = 1;
  good.mode.speedMin = 200;
  good.mode.speedMax = 1;
  EXPECT_EQ(std::nullopt, Mismatch(good, c));
}

TEST(LooksTest, DefaultPath) {
  struct Case {
    std::optional<std::string> state, home;
    std::string want;
  } cases[] = {
      {"/xdg/state", "/home/u", "/xdg/state/lumenwatch/looks"},
      {std::nullopt, "/home/u", "/home/u/.local/state/lumenwatch/looks"},
      {"relative", "/home/u", "/home/u/.local/state/lumenwatch/looks"},
      {std::nullopt, std::nullopt, ""},
  };
  // Both variables are given for each case, so the result does not depend on the environment the
  // test runs in. The relative path is passed over in favour of HOME.
  for (const Case& c : cases) {
    ScopedEnv state("XDG_STATE_HOME", c.state);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(c.want, DefaultPath());
  }
}

}  // namespace
}  // namespace openrgb::looks
