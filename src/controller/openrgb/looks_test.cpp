// The looks file: its text written and read back, each kind of damage as one
// error naming the line, and the file on disk (mode, folder, replacement).
#include "controller/openrgb/looks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace openrgb::looks {
namespace {

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Checks the writer, the reader and the file functions against one shared sample: TwoLooks builds
// two looks and kTwoLooks is their exact text, so a change to one needs the same change in the
// other. The keyboard has LED colours and no mode colours, the light the reverse, so both lists
// are seen filled and empty. The light's mode fields differ from their neighbours, so two swapped
// ones would show. The first two tests use strings alone, the third works in a temporary folder,
// and the last sets environment variables.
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
  return {keyboard, light};
}

const std::string kTwoLooks =
    "lumenwatch-looks 1\n"
    "device \"Keyboard \\\"K70\\\"\" \"HID: /dev/hidraw3\" \"K70-0042\"\n"
    "zones 3 1\n"
    "mode 0 \"Direct\" 0 32 0 0 0 0 0 0 0 0 0 1\n"
    "modecolors\n"
    "colors FF0000 00FF00 0000FF 123456\n"
    "end\n"
    "device \"Light\" \"IP: 192.168.1.20\" \"\"\n"
    "zones 1\n"
    "mode 4 \"Ocean\\tscene\u00e9\\x01\" -3 81 1 200 10 100 1 2 150 40 1 2\n"
    "modecolors 336699 ABCDEF\n"
    "colors\n"
    "end\n";

// Writing and reading are each compared with the fixed text, so matching mistakes in the two
// cannot cancel out as they could in a plain round trip.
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
  // A header without devices is a valid file, not an error.
  auto none = Read("lumenwatch-looks 1\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(std::vector<Look>{}, *none);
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
      {"lumenwatch-looks 2\n", "format version 2 is newer than this program reads (1)"},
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
  };
  for (const Case& c : cases) {
    // Puts the case's text into the failure output. An input that is wrongly accepted stops the
    // test at the ASSERT below, so later cases do not run.
    SCOPED_TRACE(c.text);
    auto r = Read(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(c.error, r.error().Message());
  }
}

// The steps build on each other: each works with the file the one before left behind, so their
// order matters.
TEST(LooksTest, TheFileOnDisk) {
  TempDir tmp;
  // Neither state nor lumenwatch exists yet, so the first Save has to create two levels of folder.
  const std::string path = tmp.Path() + "/state/lumenwatch/looks";
  auto none = Load(path);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(std::vector<Look>{}, *none);

  ASSERT_TRUE(Save(path, TwoLooks()));
  EXPECT_EQ(kTwoLooks, ReadFile(path));
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // The mask drops the file type bits and keeps the permission bits, along with setuid, setgid and
  // sticky.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  ASSERT_EQ(0, ::stat((tmp.Path() + "/state/lumenwatch").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(TwoLooks(), *back);
  // st holds the folder's data at this point, so the file is looked up again before its inode is
  // noted.
  ASSERT_EQ(0, ::stat(path.c_str(), &st));

  // Replaced whole, by a new file (an open reader keeps the old one).
  const ino_t before = st.st_ino;
  ASSERT_TRUE(Save(path, {TwoLooks()[1]}));
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // The temporary file exists beside the old one until the rename, so the two cannot share an
  // inode number. An equal number would mean the old file was written in place.
  EXPECT_NE(before, st.st_ino);
  // Only the light is left, which shows that Save replaces the list and does not add to it.
  EXPECT_EQ(Write({TwoLooks()[1]}), ReadFile(path));

  // No looks left: no file.
  ASSERT_TRUE(Save(path, {}));
  EXPECT_NE(0, ::stat(path.c_str(), &st));
  EXPECT_TRUE(Save(path, {})) << "nothing to remove is no error";

  const std::string damaged = tmp.Write("damaged", "lumenwatch-looks 1\nzones 1\n");
  auto bad = Load(damaged);
  ASSERT_FALSE(bad);
  EXPECT_EQ(damaged + ": line 2: want \"device\"", bad.error().Message());
  // A folder can be opened for reading, and only the read fails, hence "read" and not "open" in
  // the message.
  auto dir = Load(tmp.Path());
  ASSERT_FALSE(dir);
  EXPECT_EQ("read " + tmp.Path() + ": Is a directory", dir.error().Message());
  // A regular file stands where a folder is needed. Save ignores the failed mkdir of the upper
  // level, and the error comes from the one below it.
  const std::string file = tmp.Write("file", "");
  auto unwritable = Save(file + "/lumenwatch/looks", TwoLooks());
  ASSERT_FALSE(unwritable);
  EXPECT_EQ("create folder " + file + "/lumenwatch: Not a directory", unwritable.error().Message());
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
