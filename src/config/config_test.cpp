// Tests of config::Load on real files in a temporary directory: the TOML 1.1
// forms that fill the records, the errors with their whole messages, and the
// read failures that are (and are not) a missing file.
#include "config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace {

// The loaded values, for the message of a failed comparison. Comparisons use
// Config's defaulted operator==, so a field left out here still counts; it is
// only missing from the message.
std::string Show(const config::Config& c) {
  // The 22 arguments fill the 22 placeholders by position alone, so a field added here needs its
  // placeholder and its argument at the same place in both lists. The label enabled stands twice:
  // the first is OpenRGB's, the second the relay's. locked prints the look as its enum number with
  // the colour joined directly to it, and a list that was not given prints as unset, which keeps
  // it apart from one given empty.
  return fmt::format(
      "host={} port={} enabled={} transport={} color={} profile={} restore={} devices={} "
      "exclude={} device={} channel={} baud={} enabled={} method={} screensavers={} shutdown={} "
      "idle_timeout={} wait_for_unlock={} locked={}{} dim={} locked_for={}",
      c.OpenRGB.Host, c.OpenRGB.Port, c.OpenRGB.Enabled,
      c.OpenRGB.Transport == config::OpenRGBTransport::kSdk ? "sdk" : "cli", c.OpenRGB.Color,
      c.OpenRGB.Profile, c.OpenRGB.Restore,
      c.OpenRGB.Devices ? base::FormatList(*c.OpenRGB.Devices) : "unset",
      c.OpenRGB.Exclude ? base::FormatList(*c.OpenRGB.Exclude) : "unset", c.Relay.Device,
      c.Relay.Channel, c.Relay.Baud, c.Relay.Enabled, c.Monitor.Method,
      base::FormatList(c.Monitor.Screensavers), c.Monitor.Shutdown, c.Monitor.IdleTimeout,
      c.Monitor.WaitForUnlock, static_cast<int>(c.OpenRGB.Locked.look), c.OpenRGB.Locked.color,
      c.OpenRGB.Dim, c.OpenRGB.LockedFor);
}

// Each test has a directory of its own for the files it loads.
class ConfigLoad : public ::testing::Test {
 protected:
  // Returns the path that the tests hand on to Load. The table loops call this with the default
  // name once for each row, so they rely on a second write replacing the first file's content; a
  // test that wants two files side by side must pass a name.
  std::string Write(const std::string& content, const std::string& name = "config.toml") {
    return tmp_.Write(name, content);
  }

  testsupport::TempDir tmp_;
  // Initialised from tmp_, and members are initialised in the order of their declaration, so this
  // must stay below tmp_. GoogleTest builds a new fixture object for each TEST_F, so no test sees
  // files another one left.
  const std::string dir_ = tmp_.Path();
};

TEST_F(ConfigLoad, DefaultsWhenThereIsNoFile) {
  const config::Config defaults;
  // Two defaults are spelt out here because the other comparisons start from a default-constructed
  // Config: if a default changed by mistake, both sides of those would change together and still
  // agree.
  EXPECT_EQ("localhost", defaults.OpenRGB.Host);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces, which the preprocessor does not treat as grouping.
  EXPECT_EQ((std::vector<std::string>{"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}),
            defaults.Monitor.Screensavers);
  // Opening a link whose target does not exist fails with ENOENT, the same error as for an absent
  // file or an absent parent directory. All three paths below therefore have to give the defaults
  // and no error.
  ASSERT_EQ(0, ::symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()));
  for (const std::string& path :
       {dir_ + "/missing.toml", dir_ + "/no/such/dir/config.toml", dir_ + "/dangling"}) {
    auto cfg = config::Load(path);
    ASSERT_TRUE(cfg) << path << ": " << cfg.error().Message();
    // Compared with EXPECT_TRUE and operator==, since the readable text of a mismatch comes from
    // Show; the expected side needs no printing because it is the plain defaults.
    EXPECT_TRUE(*cfg == defaults) << Show(*cfg);
  }
}

// One row of the table below: a document and what it changes. want edits a Config that already
// holds the defaults, so a row names only the fields its document moves, and an empty lambda
// claims that the document leaves everything at its default.
struct DecodeCase {
  const char* name;
  std::string content;
  std::function<void(config::Config&)> want;  // changes to the defaults
};

// Loads each document through a real file and compares the whole record, so a key that leaks into
// a wrong field fails as surely as one that is not read. No warnings are asked for here: several
// rows hold values that would give some, and these rows pin only what is loaded.
TEST_F(ConfigLoad, FormsThatFillTheRecords) {
  const DecodeCase cases[] = {
      {"empty file", "", [](config::Config&) {}},
      {"comments only", "# nothing\n   # here\n", [](config::Config&) {}},
      {"empty tables", "[openrgb]\n[relay]\n[monitor]\n", [](config::Config&) {}},
      {"every key",
       "[openrgb]\nhost = \"rgb.lan\"\nport = 6743\nenabled = false\ntransport = \"sdk\"\n"
       "[relay]\ndevice = '/dev/ttyACM0'\nchannel = 2\nbaud = 115200\nenabled = false\n"
       "[monitor]\nmethod = \"logind\"\nshutdown = false\n",
       [](config::Config& c) {
         // Filled by position: host, port, enabled, transport. Members after the last one given
         // keep the defaults of the record, so reordering the members of OpenRGBConfig would
         // silently change what this row expects, or stop it compiling.
         c.OpenRGB = {"rgb.lan", 6743, false, config::OpenRGBTransport::kSdk};
         c.Relay = {"/dev/ttyACM0", 2, 115200, false};
         c.Monitor.Method = "logind";
         c.Monitor.Shutdown = false;
       }},
      {"shutdown folded", "monitor = { Shutdown = false }\n",
       [](config::Config& c) { c.Monitor.Shutdown = false; }},
      {"shutdown true", "[monitor]\nshutdown = true\n", [](config::Config&) {}},
      {"only relay.enabled", "[relay]\nenabled = false\n",
       [](config::Config& c) { c.Relay.Enabled = false; }},
      {"hexadecimal port", "[openrgb]\nport = 0x1A57\n",
       [](config::Config& c) { c.OpenRGB.Port = 6743; }},
      {"octal, binary, underscores", "[relay]\nchannel = 0o17\nbaud = 0b1\n[openrgb]\nport = 6_743",
       [](config::Config& c) {
         // 0o17 is 1 * 8 + 7 = 15, 0b1 is 1, and the underscore in 6_743 only separates digits.
         // The document also ends without a newline, so the last value has to be complete at the
         // end of the file.
         c.Relay.Channel = 15;
         c.Relay.Baud = 1;
         c.OpenRGB.Port = 6743;
       }},
      {"inline table with newline and trailing comma",
       "openrgb = {\n  port = 6743, # comment\n  host = \"::1\",\n}\n",
       [](config::Config& c) {
         // A newline, a comment and a trailing comma inside an inline table are allowed from TOML
         // 1.1 on; a parser that keeps to 1.0 refuses this document.
         c.OpenRGB.Port = 6743;
         c.OpenRGB.Host = "::1";
       }},
      {"dotted keys", "openrgb.port = 6743\nrelay.device = \"/dev/ttyUSB1\"\n",
       [](config::Config& c) {
         c.OpenRGB.Port = 6743;
         c.Relay.Device = "/dev/ttyUSB1";
       }},
      {"case folding of tables and keys", "[OpenRGB]\nPORT = 6743\n[RELAY]\nBaud = 19200\n",
       [](config::Config& c) {
         // To TOML, [OpenRGB] and [openrgb] are different tables, as keys are case-sensitive
         // there. The folding onto the record's names happens after parsing, which is why two
         // spellings in one document are no duplicate key and need a rule for which one counts.
         c.OpenRGB.Port = 6743;
         c.Relay.Baud = 19200;
       }},
      {"the later of two spellings wins", "[relay]\nenabled = false\nEnabled = true\n",
       [](config::Config& c) { c.Relay.Enabled = true; }},
      {"byte-order mark", "\xEF\xBB\xBF[monitor]\nmethod = \"screensaver\"\n",
       [](config::Config& c) { c.Monitor.Method = "screensaver"; }},
      {"TOML 1.1 escapes", "[relay]\ndevice = \"\\x2Fdev\\x2Fx\\e\"\n",
       [](config::Config& c) { c.Relay.Device = "/dev/x\x1B"; }},
      {"multi-line strings",
       "[openrgb]\nhost = \"\"\"\nrgb\\\n  .lan\"\"\"\n[monitor]\nmethod = '''\nall'''",
       [](config::Config& c) { c.OpenRGB.Host = "rgb.lan"; }},
      {"unknown keys and tables skipped",
       "unused = 1\n[relay]\ncolour = \"red\"\nchannel = 3\n[extra]\nport = \"x\"\n[[more]]\n",
       [](config::Config& c) { c.Relay.Channel = 3; }},
      // Simple case folding: LONG S folds onto s; dotless i, dotted capital I
      // and Cyrillic look-alikes fold onto nothing ASCII.
      {"non-ASCII keys",
       "[relay]\n\"chännel\" = 9\n[\"mon\xC4\xB1tor\"]\nmethod = \"x\"\n"
       "[\"MON\xC4\xB0TOR\"]\nmethod = \"y\"\n[openrgb]\n\"ho\xD1\x95t\" = \"z\"\n"
       "\"ho\xC5\xBFt\" = \"folded\"\n",
       [](config::Config& c) { c.OpenRGB.Host = "folded"; }},
      {"ranges are not checked",
       "[openrgb]\nport = -1\n[relay]\nchannel = 300\nbaud = 1200\n[monitor]\nmethod = \"none\"",
       [](config::Config& c) {
         // Out-of-range numbers and an unknown method load exactly as written and do not fail. The
         // complaints about them come as warnings, which the table of warnings further down
         // covers, so code that uses these fields cannot assume a value in range.
         c.OpenRGB.Port = -1;
         c.Relay.Channel = 300;
         c.Relay.Baud = 1200;
         c.Monitor.Method = "none";
       }},
      {"screensavers over several lines, trailing comma",
       "[monitor]\nscreensavers = [\n  \"org.cinnamon.ScreenSaver\", # Mint\n"
       "  'org.xfce.ScreenSaver',\n]\n",
       [](config::Config& c) {
         // The list given replaces the default names and is not added to them: neither of the two
         // default interfaces is expected here.
         c.Monitor.Screensavers = {"org.cinnamon.ScreenSaver", "org.xfce.ScreenSaver"};
       }},
      {"idle timeout", "[monitor]\nmethod = \"idle\"\nidle_timeout = 300\n",
       [](config::Config& c) {
         c.Monitor.Method = "idle";
         c.Monitor.IdleTimeout = 300;
       }},
      {"wait for unlock", "[monitor]\nidle_timeout = 300\nwait_for_unlock = true\n",
       [](config::Config& c) {
         c.Monitor.IdleTimeout = 300;
         c.Monitor.WaitForUnlock = true;
       }},
      {"screensavers empty", "monitor = { ScreenSavers = [] }\n",
       [](config::Config& c) { c.Monitor.Screensavers.clear(); }},
      {"transport folded", "openrgb = { Transport = 'sdk' }\n",
       [](config::Config& c) { c.OpenRGB.Transport = config::OpenRGBTransport::kSdk; }},
      {"transport cli", "openrgb.transport = \"cli\"\n", [](config::Config&) {}},
      {"colour in lower case kept upper-case, profile",
       "[openrgb]\ncolor = \"ffa0c8\"\nprofile = \"Evening glow\"\n",
       [](config::Config& c) {
         // The colour is normalised to upper case on loading, ffa0c8 to FFA0C8, so that two
         // spellings of one colour compare equal. The profile is a name and keeps its letters as
         // they are written.
         c.OpenRGB.Color = "FFA0C8";
         c.OpenRGB.Profile = "Evening glow";
       }},
      {"restore with the SDK transport, either order",
       "[openrgb]\nRestore = true\ntransport = \"sdk\"\ncolor = '00ff7F'\n",
       [](config::Config& c) {
         // restore stands before the transport it depends on, so the rule that ties them can only
         // be applied once both have been read. Checking it at the line of restore would refuse
         // this document, because the transport would still be the default cli.
         c.OpenRGB.Restore = true;
         c.OpenRGB.Transport = config::OpenRGBTransport::kSdk;
         c.OpenRGB.Color = "00FF7F";
       }},
      {"restore off needs no transport", "openrgb.restore = false\n", [](config::Config&) {}},
      {"device patterns, with either transport",
       "[openrgb]\ndevices = [\n  \"*Keyboard*\", # the one to type on\n  'Fan ?',\n]\n"
       "Exclude = [\"* [K70]\"]\ntransport = \"sdk\"\n",
       [](config::Config& c) {
         c.OpenRGB.Devices = std::vector<std::string>{"*Keyboard*", "Fan ?"};
         c.OpenRGB.Exclude = std::vector<std::string>{"* [K70]"};
         c.OpenRGB.Transport = config::OpenRGBTransport::kSdk;
       }},
      // Given empty, devices chooses none; exclude leaves none out.
      {"empty pattern lists", "openrgb = { devices = [], exclude = [] }\n",
       [](config::Config& c) {
         // The type is spelt out because assigning a bare {} to an optional empties the optional.
         // That would mean not given, whereas a list given empty is a present value with no
         // elements, and the two compare as different.
         c.OpenRGB.Devices = std::vector<std::string>{};
         c.OpenRGB.Exclude = std::vector<std::string>{};
       }},
      {"restore, then the transport in a table spelt another way",
       "[openrgb]\nrestore = true\n[OpenRGB]\ntransport = \"sdk\"\n",
       [](config::Config& c) {
         // The two headers are separate tables in the document but fill one record, so what the
         // first set must survive the reading of the second. The rule for restore is met by a
         // transport that comes from the other table.
         c.OpenRGB.Restore = true;
         c.OpenRGB.Transport = config::OpenRGBTransport::kSdk;
       }},
      {"the lock screen dimmed, at its bounds",
       "[openrgb]\nlocked = \"dim\"\ndim = 1\nlocked_for = 0\n",
       [](config::Config& c) {
         // A look is held with its colour. For dim the colour is the empty string, and only a look
         // of kind kColor carries digits; a colour left behind from somewhere else would make this
         // comparison fail.
         c.OpenRGB.Locked = {config::LockedLook::kDim, ""};
         c.OpenRGB.Dim = 1;
         c.OpenRGB.LockedFor = 0;
       }},
      {"the lock screen in a colour, kept upper-case, folded keys",
       "openrgb = { Locked = '20a0ff', DIM = 99, Locked_For = 4294967 }\n",
       [](config::Config& c) {
         // The value 20a0ff is no keyword, so it is taken as a colour and stored upper-case as
         // 20A0FF. Bare keys are folded here too, with the underscore of Locked_For kept as part
         // of the name.
         c.OpenRGB.Locked = {config::LockedLook::kColor, "20A0FF"};
         c.OpenRGB.Dim = 99;
         c.OpenRGB.LockedFor = 4294967;
       }},
      {"the lock screen off, as by default", "[openrgb]\nlocked = \"off\"\nlocked_for = 30\n",
       [](config::Config&) {}},
      {"a colour, then off: the later wins",
       "[openrgb]\nlocked = \"FFFFFF\"\n[OpenRGB]\nLOCKED = \"off\"\n", [](config::Config&) {}},
      {"int64 extremes",
       "[openrgb]\nport = 9223372036854775807\n[relay]\nchannel = -9223372036854775808\n",
       [](config::Config& c) {
         // The two ends of a signed 64-bit integer, the range TOML asks a parser to keep without
         // loss. The fields must be as wide, or these values would be cut and the comparison fail.
         // A number past the range is an error, as the row with twenty nines in ParseErrors shows.
         c.OpenRGB.Port = INT64_MAX;
         c.Relay.Channel = INT64_MIN;
       }},
  };
  for (const DecodeCase& c : cases) {
    auto cfg = config::Load(Write(c.content));
    // ASSERT, not EXPECT, because *cfg below may only be read when a value is there. A row that
    // does not load therefore ends the whole test and later rows are not tried; a row that loads
    // wrong values is reported and the loop goes on.
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Message();
    // Built anew for each row, so the changes of one row cannot show up in the expectation of the
    // next.
    config::Config want;
    c.want(want);
    EXPECT_TRUE(*cfg == want) << c.name << ": " << Show(*cfg);
  }
}

struct ErrorCase {
  // A std::string, because the last row holds NUL bytes: it is UTF-16 text with its byte-order
  // mark, built with an explicit length of 18. Made from the plain literal, it would end at the
  // first NUL, after three bytes.
  std::string content;
  // The whole message. It has to stay a plain character pointer: the loop adds a length to it to
  // step over the prefix, which does not compile for a std::string.
  const char* want;
};

TEST_F(ConfigLoad, ParseErrors) {
  const ErrorCase cases[] = {
      {"[openrgb]\nport = \"6742\"\n",
       "parse config: toml: line 2 (last key \"openrgb.port\"): incompatible types: TOML value has "
       "type string; destination has type integer"},
      {"# c\n[openrgb]\nhost = \"h\"\n\nport = 6742.0\n",
       "parse config: toml: line 5 (last key \"openrgb.port\"): incompatible types: TOML value has "
       "type float; destination has type integer"},
      {"[OpenRGB]\nEnabled = 1\n",
       "parse config: toml: line 2 (last key \"OpenRGB.Enabled\"): incompatible types: TOML value "
       "has type integer; destination has type boolean"},
      {"[relay]\nenabled = \"true\"\n",
       "parse config: toml: line 2 (last key \"relay.enabled\"): incompatible types: TOML value "
       "has "
       "type string; destination has type boolean"},
      {"[relay]\nbaud = [9600]\n",
       "parse config: toml: line 2 (last key \"relay.baud\"): incompatible types: TOML value has "
       "type array; destination has type integer"},
      {"[relay]\nchannel = 2024-01-01\n",
       "parse config: toml: line 2 (last key \"relay.channel\"): incompatible types: TOML value "
       "has "
       "type local date; destination has type integer"},
      {"[monitor]\nshutdown = \"no\"\n",
       "parse config: toml: line 2 (last key \"monitor.shutdown\"): incompatible types: TOML value "
       "has type string; destination has type boolean"},
      {"[monitor]\nwait_for_unlock = 1\n",
       "parse config: toml: line 2 (last key \"monitor.wait_for_unlock\"): incompatible types: "
       "TOML value has type integer; destination has type boolean"},
      {"[monitor]\nidle_timeout = \"300\"\n",
       "parse config: toml: line 2 (last key \"monitor.idle_timeout\"): incompatible types: TOML "
       "value has type string; destination has type integer"},
      {"[monitor]\nmethod = 1\n",
       "parse config: toml: line 2 (last key \"monitor.method\"): incompatible types: TOML value "
       "has type integer; destination has type string"},
      {"openrgb = {\n  port = 1,\n  host = 2,\n}\n",
       "parse config: toml: line 3 (last key \"openrgb.host\"): incompatible types: TOML value has "
       "type integer; destination has type string"},
      {"relay.enabled = true\nrelay.device = false\n",
       "parse config: toml: line 2 (last key \"relay.device\"): incompatible types: TOML value has "
       "type boolean; destination has type string"},
      {"[monitor]\nscreensavers = \"org.xfce.ScreenSaver\"\n",
       "parse config: toml: line 2 (last key \"monitor.screensavers\"): incompatible types: TOML "
       "value has type string; destination has type array of strings"},
      {"[monitor]\nmethod = \"all\"\nscreensavers = [\n  \"org.gnome.ScreenSaver\",\n  1,\n]\n",
       "parse config: toml: line 3 (last key \"monitor.screensavers\"): incompatible types: TOML "
       "value has type array with an element of type integer; destination has type array of "
       "strings"},
      {"[openrgb]\ndevices = \"Keyboard\"\n",
       "parse config: toml: line 2 (last key \"openrgb.devices\"): incompatible types: TOML "
       "value has type string; destination has type array of strings"},
      {"openrgb.exclude = { name = \"Fan\" }\n",
       "parse config: toml: line 1 (last key \"openrgb.exclude\"): incompatible types: TOML "
       "value has type table; destination has type array of strings"},
      {"[monitor]\nscreensavers = [[\"org.gnome.ScreenSaver\"]]\n",
       "parse config: toml: line 2 (last key \"monitor.screensavers\"): incompatible types: TOML "
       "value has type array with an element of type array; destination has type array of "
       "strings"},
      {"[[monitor.screensavers]]\n",
       "parse config: toml: line 1 (last key \"monitor.screensavers\"): incompatible types: TOML "
       "value has type array of tables; destination has type array of strings"},
      // The transport is one of two words, exactly.
      {"[openrgb]\nhost = \"::1\"\ntransport = \"usb\"\n",
       "parse config: toml: line 3 (last key \"openrgb.transport\"): unknown transport \"usb\": "
       "want \"cli\" or \"sdk\""},
      {"[OpenRGB]\nTransport = \"SDK\"\n",
       "parse config: toml: line 2 (last key \"OpenRGB.Transport\"): unknown transport \"SDK\": "
       "want \"cli\" or \"sdk\""},
      {"openrgb.transport = \"\"\n",
       "parse config: toml: line 1 (last key \"openrgb.transport\"): unknown transport \"\": want "
       "\"cli\" or \"sdk\""},
      {"[openrgb]\ntransport = 1\n",
       "parse config: toml: line 2 (last key \"openrgb.transport\"): incompatible types: TOML "
       "value has type integer; destination has type string"},
      {"[openrgb]\ntransport = [\"sdk\"]\n",
       "parse config: toml: line 2 (last key \"openrgb.transport\"): incompatible types: TOML "
       "value has type array; destination has type string"},
      // The colour is six hexadecimal digits, nothing else.
      {"[openrgb]\ncolor = \"#FFFFFF\"\n",
       "parse config: toml: line 2 (last key \"openrgb.color\"): colour \"#FFFFFF\" is not six "
       "hexadecimal digits (RRGGBB, e.g. \"FFA000\")"},
      {"[openrgb]\nhost = \"x\"\nColor = \"FFF\"\n",
       "parse config: toml: line 3 (last key \"openrgb.Color\"): colour \"FFF\" is not six "
       "hexadecimal digits (RRGGBB, e.g. \"FFA000\")"},
      {"openrgb.color = \"GGHHII\"\n",
       "parse config: toml: line 1 (last key \"openrgb.color\"): colour \"GGHHII\" is not six "
       "hexadecimal digits (RRGGBB, e.g. \"FFA000\")"},
      {"[openrgb]\ncolor = 0xFFFFFF\n",
       "parse config: toml: line 2 (last key \"openrgb.color\"): incompatible types: TOML value "
       "has type integer; destination has type string"},
      {"[openrgb]\nprofile = 1\n",
       "parse config: toml: line 2 (last key \"openrgb.profile\"): incompatible types: TOML value "
       "has type integer; destination has type string"},
      // The lock screen's keys are checked for their kinds as every key is.
      {"[openrgb]\nlocked = false\n",
       "parse config: toml: line 2 (last key \"openrgb.locked\"): incompatible types: TOML value "
       "has type boolean; destination has type string"},
      {"openrgb.dim = \"20\"\n",
       "parse config: toml: line 1 (last key \"openrgb.dim\"): incompatible types: TOML value has "
       "type string; destination has type integer"},
      {"[openrgb]\nlocked_for = 1.5\n",
       "parse config: toml: line 2 (last key \"openrgb.locked_for\"): incompatible types: TOML "
       "value has type float; destination has type integer"},
      // Looks can only come back over the SDK transport.
      {"[openrgb]\nhost = \"x\"\nrestore = true\n",
       "parse config: toml: line 3 (last key \"openrgb.restore\"): restore needs transport "
       "\"sdk\": only the SDK client can read the devices' looks"},
      {"[openrgb]\nrestore = true\ntransport = \"cli\"\nRestore = true\n",
       "parse config: toml: line 4 (last key \"openrgb.Restore\"): restore needs transport "
       "\"sdk\": only the SDK client can read the devices' looks"},
      // The rule holds for the values that stay, whichever table set them.
      {"[openrgb]\ntransport = \"sdk\"\nrestore = true\n[OpenRGB]\ntransport = \"cli\"\n",
       "parse config: toml: line 3 (last key \"openrgb.restore\"): restore needs transport "
       "\"sdk\": only the SDK client can read the devices' looks"},
      {"[OpenRGB]\ntransport = \"cli\"\n[openrgb]\nrestore = true\n",
       "parse config: toml: line 4 (last key \"openrgb.restore\"): restore needs transport "
       "\"sdk\": only the SDK client can read the devices' looks"},
      {"[openrgb]\nrestore = \"yes\"\ntransport = \"sdk\"\n",
       "parse config: toml: line 2 (last key \"openrgb.restore\"): incompatible types: TOML value "
       "has type string; destination has type boolean"},
      // A table is required under the three record names.
      {"openrgb = 1\n",
       "parse config: toml: line 1 (last key \"openrgb\"): incompatible types: TOML value has type "
       "integer; destination OpenRGBConfig expects a table"},
      {"# relays\n\n[[relay]]\ndevice = \"/dev/ttyUSB0\"\n",
       "parse config: toml: line 3 (last key \"relay\"): incompatible types: TOML value has type "
       "array of tables; destination RelayConfig expects a table"},
      {"Monitor = \"all\"\n",
       "parse config: toml: line 1 (last key \"Monitor\"): incompatible types: TOML value has type "
       "string; destination MonitorConfig expects a table"},
      // Invalid TOML.
      {"[relay]\nchannel = 1\nchannel = 2\n",
       "parse config: toml: line 3 (last key \"relay.channel\"): key \"relay.channel\" is already "
       "defined"},
      {"[relay]\ndevice = \"/dev/\\ttyUSB0\\z\"\n",
       "parse config: toml: line 2 (last key \"relay.device\"): invalid escape sequence \\z"},
      {"[openrgb]\nport = 99999999999999999999\n",
       "parse config: toml: line 2 (last key \"openrgb.port\"): integer 99999999999999999999 is "
       "out "
       "of range"},
      {std::string("\xFF\xFE[\0r\0e\0l\0a\0y\0]\0\n\0", 18),
       "parse config: toml: line 1: invalid UTF-8 (byte 0xff)"},
  };
  for (const ErrorCase& c : cases) {
    auto cfg = config::Load(Write(c.content));
    ASSERT_FALSE(cfg) << c.content;
    EXPECT_EQ(c.want, cfg.error().Message()) << c.content;
    // Stops before the dereference below when an error carries no cause.
    ASSERT_NE(nullptr, cfg.error().Cause());
    // The error wraps the decoder's own, and the outer message is the prefix followed by the inner
    // one. Skipping the 14 characters of the prefix leaves the text from "toml: " on, so each
    // expected message is written once and checked at both levels.
    EXPECT_EQ(c.want + std::string_view("parse config: ").size(), cfg.error().Cause()->Message());
  }
}

// One row of the table of warnings. want is compared as a whole list, so a warning too many, one
// missing or two exchanged all fail. used shows that a warning is advice only: the value
// complained about is expected as written, except where the text says that it is left out or that
// a default is used.
struct WarningCase {
  const char* name;
  std::string content;
  std::vector<std::string> want;              // each after "config: PATH:"
  std::function<void(config::Config&)> used;  // the values loaded, as changes to the defaults
};

// Warnings name the file and line of what the program will not use as
// written; the values are loaded exactly as without them.
TEST_F(ConfigLoad, WarningsNameFileAndLineAndChangeNothing) {
  // The rows check each limit from both sides: 1 and 65535 pass as ports, 0 and 70000 warn. The
  // channel in the message is the low byte of the number: 300 - 256 = 44, 256 gives 0, and -1
  // gives 255. Channel 0 fits in a byte but lies outside 1-255, so it warns too. An unknown table
  // is named once, at the first unknown part of its path, so [x.relay] is reported as x.
  const WarningCase cases[] = {
      {"clean file with every key",
       "[openrgb]\nhost = \"rgb.lan\"\nport = 1\nenabled = true\n"
       "[relay]\ndevice = \"/dev/ttyACM0\"\nchannel = 255\nbaud = 115200\nenabled = true\n"
       "[monitor]\nmethod = \"screensaver\"\nscreensavers = []\nidle_timeout = 4294967\n",
       {},
       [](config::Config& c) {
         c.OpenRGB = {"rgb.lan", 1, true};
         c.Relay = {"/dev/ttyACM0", 255, 115200, true};
         // By position: method, screensavers, shutdown, idle timeout. The inner {} is the list the
         // file gives empty, and true repeats the default of shutdown, which the file does not
         // mention, because a braced list has no way to skip a member in the middle.
         c.Monitor = {"screensaver", {}, true, 4294967};
       }},
      {"any-case matches, and the transport key",
       "[OpenRGB]\nPORT = 65535\nTransport = \"sdk\"\n[RELAY]\nChannel = 1\nBAUD = 57600\n"
       "[Monitor]\nMETHOD = \"logind\"\n",
       {},
       [](config::Config& c) {
         // Channel = 1 is in the document but not in this list, since it equals the default. Port
         // 65535 and channel 1 sit exactly on their limits and must give no warning.
         c.OpenRGB.Port = 65535;
         c.OpenRGB.Transport = config::OpenRGBTransport::kSdk;
         c.Relay.Baud = 57600;
         c.Monitor.Method = "logind";
       }},
      {"good values in inline and dotted tables",
       "relay = { baud = 19200 }\nmonitor.method = \"all\"\n[x.relay]\n",
       {"3: unknown table x (ignored)"},
       [](config::Config& c) { c.Relay.Baud = 19200; }},
      {"unknown keys and tables",
       "unused = 1\n[relay]\ndevcie = \"/dev/ttyUSB1\"\n\"dev ice\" = 2\n[realy]\ndevice = \"x\"\n"
       "[relay.extra]\n[[more]]\n[[more]]\n[monitor]\nscreensaver = [\"a\"]\n",
       {"1: unknown key unused (ignored)",
        "3: unknown key relay.devcie (ignored; did you mean relay.device?)",
        "4: unknown key relay.\"dev ice\" (ignored; did you mean relay.device?)",
        "5: unknown table realy (ignored; did you mean relay?)",
        "7: unknown table relay.extra (ignored)", "8: unknown table more (ignored)",
        "11: unknown key monitor.screensaver (ignored; did you mean monitor.screensavers?)"},
       [](config::Config&) {}},
      {"dotted keys and inline tables",
       "relay.devcie = 1\nrealy.device = 2\nopenrgb = {\n  prot = 3,\n  port = 6743,\n}\n",
       {"1: unknown key relay.devcie (ignored; did you mean relay.device?)",
        "2: unknown table realy (ignored; did you mean relay?)",
        "4: unknown key openrgb.prot (ignored; did you mean openrgb.port?)"},
       [](config::Config& c) { c.OpenRGB.Port = 6743; }},
      {"channels the frame cannot carry",
       "[relay]\nchannel = 300\n",
       {"2: relay.channel 300 is outside 1-255: the relay frame will carry channel 44"},
       [](config::Config& c) { c.Relay.Channel = 300; }},
      {"channel 0, spelt in capitals",
       "[RELAY]\nCHANNEL = 0\n",
       {"2: RELAY.CHANNEL 0 is outside 1-255: the relay frame will carry channel 0"},
       [](config::Config& c) { c.Relay.Channel = 0; }},
      {"negative channel",
       "relay.channel = -1\n",
       {"1: relay.channel -1 is outside 1-255: the relay frame will carry channel 255"},
       [](config::Config& c) { c.Relay.Channel = -1; }},
      {"ports",
       "[openrgb]\nport = 70000\n",
       {"2: openrgb.port 70000 is outside 1-65535"},
       [](config::Config& c) { c.OpenRGB.Port = 70000; }},
      {"port 0",
       "openrgb = { port = 0 }\n",
       {"1: openrgb.port 0 is outside 1-65535"},
       [](config::Config& c) { c.OpenRGB.Port = 0; }},
      {"speeds",
       "[relay]\n\nbaud = 12345\n",
       {"3: relay.baud 12345 is not one of 9600, 19200, 38400, 57600, 115200: every relay switch "
        "will fail"},
       [](config::Config& c) { c.Relay.Baud = 12345; }},
      {"an idle timeout below what the compositor can be asked for",
       "[monitor]\nidle_timeout = -1\nmethod = \"idle\"\n",
       {"2: monitor.idle_timeout -1 is outside 0-4294967: idle is not watched"},
       [](config::Config& c) {
         c.Monitor.Method = "idle";
         // The negative value is kept in the record although the warning says that idle is not
         // watched. Code that reads IdleTimeout has to cope with numbers outside 0-4294967 itself.
         c.Monitor.IdleTimeout = -1;
       }},
      {"an idle timeout above what the compositor can be asked for",
       "[monitor]\nmethod = \"idle\"\n[Monitor]\nIdle_Timeout = 4294968\n",
       {"4: Monitor.Idle_Timeout 4294968 is outside 0-4294967: idle is not watched"},
       [](config::Config& c) {
         c.Monitor.Method = "idle";
         // One above the upper limit, which the clean file at the top of the table uses without a
         // warning. The timeout comes from a table spelt [Monitor], and the warning repeats that
         // spelling, so that it can be searched for in the file.
         c.Monitor.IdleTimeout = 4294968;
       }},
      {"waiting for an unlock that no watcher follows",
       "[monitor]\nmethod = \"idle\"\nidle_timeout = 60\nwait_for_unlock = true\n",
       {"4: monitor.wait_for_unlock is true, but method \"idle\" does not follow the session's "
        "lock: it changes nothing"},
       [](config::Config& c) {
         c.Monitor.Method = "idle";
         c.Monitor.IdleTimeout = 60;
         // The flag stays true in the record. The warning comes from looking at two values
         // together, wait_for_unlock and method, and it is placed at the line of the flag, the
         // value that has no effect.
         c.Monitor.WaitForUnlock = true;
       }},
      {"methods are case-sensitive",
       "[monitor]\nmethod = \"All\"\n",
       {"2: monitor.method \"All\" watches nothing: the methods are \"all\", \"screensaver\", "
        "\"logind\" and \"idle\""},
       [](config::Config& c) { c.Monitor.Method = "All"; }},
      {"method that names no watcher",
       "[monitor]\nmethod = \"screen-saver\"\n",
       {"2: monitor.method \"screen-saver\" watches nothing: the methods are \"all\", "
        "\"screensaver\", \"logind\" and \"idle\""},
       [](config::Config& c) { c.Monitor.Method = "screen-saver"; }},
      // Two spellings of one key: only the value that stays is checked.
      {"a later good value",
       "[relay]\nchannel = 300\nChannel = 3\n",
       {"2: relay.channel is ignored: relay.Channel on line 3 is the same key, and its value is "
        "used"},
       [](config::Config& c) { c.Relay.Channel = 3; }},
      {"a later bad value",
       "[relay]\nchannel = 3\nCHANNEL = 256\n",
       {"2: relay.channel is ignored: relay.CHANNEL on line 3 is the same key, and its value is "
        "used",
        "3: relay.CHANNEL 256 is outside 1-255: the relay frame will carry channel 0"},
       [](config::Config& c) { c.Relay.Channel = 256; }},
      // The same key through two spellings of its table, and three spellings
      // of one key: every one but the value that stays is named.
      {"two spellings of a table",
       "[relay]\nbaud = 9600\n[RELAY]\nBAUD = 1\n",
       {"2: relay.baud is ignored: RELAY.BAUD on line 4 is the same key, and its value is used",
        "4: RELAY.BAUD 1 is not one of 9600, 19200, 38400, 57600, 115200: every relay switch "
        "will fail"},
       [](config::Config& c) { c.Relay.Baud = 1; }},
      // A table first made by a sub-table's header is read before one that
      // is first written later: the value read last is the one used, and the
      // warning says which that is.
      {"the value read last, not the last line",
       "[relay.sub]\n[RELAY]\nBAUD = 19200\n[relay]\nbaud = 57600\n",
       {"1: unknown table relay.sub (ignored)",
        "5: relay.baud is ignored: RELAY.BAUD on line 3 is the same key, and its value is used"},
       [](config::Config& c) { c.Relay.Baud = 19200; }},
      {"three spellings of a key",
       "[monitor]\nmethod = \"x\"\nMethod = \"y\"\nMETHOD = \"logind\"\n",
       {"2: monitor.method is ignored: monitor.METHOD on line 4 is the same key, and its value is "
        "used",
        "3: monitor.Method is ignored: monitor.METHOD on line 4 is the same key, and its value is "
        "used"},
       [](config::Config& c) { c.Monitor.Method = "logind"; }},
      // Values that can never work with the rest of the file.
      {"empty host and device of enabled outputs",
       "[openrgb]\nhost = \"\"\n[relay]\ndevice = ''\nenabled = true\n",
       {"2: openrgb.host is empty: it names no server",
        "4: relay.device is empty: every relay switch will fail"},
       [](config::Config& c) {
         // Both values are loaded empty, so the warning is the only notice before the outputs are
         // used. enabled = true for the relay is the default and so is not listed as a change.
         c.OpenRGB.Host = "";
         c.Relay.Device = "";
       }},
      {"empty host and device of disabled outputs",
       "[openrgb]\nhost = \"\"\nenabled = false\n[relay]\ndevice = ''\nenabled = false\n",
       {},
       [](config::Config& c) {
         // The same empty values as in the row before, but without a warning, because the outputs
         // that would use them are off. enabled follows host and device in the file, so the check
         // has to wait until the whole record is known.
         c.OpenRGB.Host = "";
         c.OpenRGB.Enabled = false;
         c.Relay.Device = "";
         c.Relay.Enabled = false;
       }},
      {"IPv6 host with the default transport",
       "[OpenRGB]\nHost = \"::1\"\n",
       {"2: OpenRGB.Host \"::1\" is an IPv6 address, which the openrgb program aborts on: with "
        "transport \"cli\" give a host name or an IPv4 address, or use transport \"sdk\""},
       [](config::Config& c) { c.OpenRGB.Host = "::1"; }},
      {"IPv6 host with transport cli given after it",
       "openrgb.host = \"fe80::1%eth0\"\nopenrgb.transport = \"cli\"\n",
       {"1: openrgb.host \"fe80::1%eth0\" is an IPv6 address, which the openrgb program aborts "
        "on: with transport \"cli\" give a host name or an IPv4 address, or use transport "
        "\"sdk\""},
       [](config::Config& c) { c.OpenRGB.Host = "fe80::1%eth0"; }},
      {"IPv6 host with transport sdk",
       "[openrgb]\nhost = \"::1\"\ntransport = \"sdk\"\n",
       {},
       [](config::Config& c) {
         // The IPv6 warning depends on the transport that stays, not on the host alone: the two
         // rows above, with cli by default and with cli given, warn about such an address, while
         // sdk, given after the host, keeps it silent.
         c.OpenRGB.Host = "::1";
         c.OpenRGB.Transport = config::OpenRGBTransport::kSdk;
       }},
      // Screen-saver entries that are not D-Bus interface names are left out.
      {"screensavers that are not interface names",
       "[monitor]\nscreensavers = [\n  \"org.gnome.ScreenSaver\",\n  \"org gnome\",\n"
       "  \"org.xfce.\", \".org.x\",\n  \"org.1x.ScreenSaver\",\n  \"ScreenSaver\",\n"
       "  \"org.free-desktop.ScreenSaver\",\n  \"\",\n  \"_a.B_2\",\n  \"a." +
           std::string(254, 'b') + "\",\n  \"a." + std::string(253, 'b') + "\",\n]\n",
       {"4: monitor.screensavers entry \"org gnome\" is not a D-Bus interface name (left out)",
        "5: monitor.screensavers entry \"org.xfce.\" is not a D-Bus interface name (left out)",
        "5: monitor.screensavers entry \".org.x\" is not a D-Bus interface name (left out)",
        "6: monitor.screensavers entry \"org.1x.ScreenSaver\" is not a D-Bus interface name "
        "(left out)",
        "7: monitor.screensavers entry \"ScreenSaver\" is not a D-Bus interface name (left out)",
        "8: monitor.screensavers entry \"org.free-desktop.ScreenSaver\" is not a D-Bus interface "
        "name (left out)",
        "9: monitor.screensavers entry \"\" is not a D-Bus interface name (left out)",
        "11: monitor.screensavers entry \"a." + std::string(254, 'b') +
            "\" is not a D-Bus interface name (left out)"},
       [](config::Config& c) {
         // What is left after the filter, in the order of the file. A D-Bus interface name has at
         // least two elements joined by dots, each of letters, digits and underscores and not
         // starting with a digit, and at most 255 characters in all: "a." with 253 letters is
         // exactly 255 and stays, with 254 it is 256 and goes. Two bad entries on one line give
         // two warnings with the same line number.
         c.Monitor.Screensavers = {"org.gnome.ScreenSaver", "_a.B_2", "a." + std::string(253, 'b')};
       }},
      // Patterns that are empty or not strings are left out; a devices list
      // left with none still chooses none.
      {"device patterns that are empty or not strings",
       "[openrgb]\ndevices = [\n  \"Keyboard\",\n  \"\",\n  3, { a = 1 },\n  [\"Fan\"],\n]\n"
       "exclude = ['']\n",
       {"4: openrgb.devices entry \"\" is empty: it matches no device (left out)",
        "5: openrgb.devices entry of type integer is not a pattern (left out)",
        "5: openrgb.devices entry of type table is not a pattern (left out)",
        "6: openrgb.devices entry of type array is not a pattern (left out)",
        "8: openrgb.exclude entry \"\" is empty: it matches no device (left out)"},
       [](config::Config& c) {
         c.OpenRGB.Devices = std::vector<std::string>{"Keyboard"};
         // The only entry was dropped, yet the list counts as given: an empty list, not an unset
         // one.
         c.OpenRGB.Exclude = std::vector<std::string>{};
       }},
      {"device patterns all left out",
       "[OpenRGB]\nDevices = [false]\n",
       {"2: OpenRGB.Devices entry of type boolean is not a pattern (left out)"},
       [](config::Config& c) { c.OpenRGB.Devices = std::vector<std::string>{}; }},
      // The lock screen's keys keep their defaults when they cannot be used.
      {"lock screen values that cannot be used",
       "[openrgb]\nlocked = \"Dim\"\ndim = 0\nlocked_for = -1\n",
       {"2: openrgb.locked \"Dim\" is not \"off\", \"dim\" or a colour RRGGBB (e.g. "
        "\"202020\"): the default \"off\" is used",
        "3: openrgb.dim 0 is outside 1-99: the default 20 is used",
        "4: openrgb.locked_for -1 is outside 0-4294967: the default 30 is used"},
       [](config::Config&) {}},
      {"lock screen values past their upper bounds, after good ones",
       "[openrgb]\nlocked = \"dim\"\nLOCKED = \"FFF\"\ndim = 100\nLocked_For = 4294968\n",
       {"2: openrgb.locked is ignored: openrgb.LOCKED on line 3 is the same key, and its value is "
        "used",
        "3: openrgb.LOCKED \"FFF\" is not \"off\", \"dim\" or a colour RRGGBB (e.g. \"202020\"): "
        "the default \"off\" is used",
        "4: openrgb.dim 100 is outside 1-99: the default 20 is used",
        "5: openrgb.Locked_For 4294968 is outside 0-4294967: the default 30 is used"},
       [](config::Config&) {}},
      {"a bad dim before a good one",
       "[openrgb]\ndim = 150\n[OpenRGB]\nDim = 50\n",
       {"2: openrgb.dim is ignored: OpenRGB.Dim on line 4 is the same key, and its value is used"},
       [](config::Config& c) { c.OpenRGB.Dim = 50; }},
      {"several, in line order",
       "monitor.method = \"x\"\n[openrgb]\nport = -1\n[relay]\nbaud = 1200\ncolour = 1\n"
       "[openrgb.sub]\n",
       {"1: monitor.method \"x\" watches nothing: the methods are \"all\", \"screensaver\", "
        "\"logind\" and \"idle\"",
        "3: openrgb.port -1 is outside 1-65535",
        "5: relay.baud 1200 is not one of 9600, 19200, 38400, 57600, 115200: every relay switch "
        "will fail",
        "6: unknown key relay.colour (ignored)", "7: unknown table openrgb.sub (ignored)"},
       [](config::Config& c) {
         // These values and the warnings for them come from different checks: method, port and
         // speed are judged by value, colour and the sub-table by name. The list must still follow
         // the lines of the file and not the order in which the checks run.
         c.Monitor.Method = "x";
         c.OpenRGB.Port = -1;
         c.Relay.Baud = 1200;
       }},
  };
  for (const WarningCase& c : cases) {
    // Names the row in any failure up to the end of this pass, which the bare assertions below
    // would not do.
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.content);
    // Starts with an entry that no load produces. It must be gone afterwards, which shows that
    // Load replaces the content of the caller's list and does not append to it.
    std::vector<std::string> warnings = {"left over"};
    auto cfg = config::Load(path, &warnings);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    std::vector<std::string> want;
    // Puts the path in front, as each expected text begins with its line number. For a file at
    // PATH, the text "2: openrgb.port 70000 is outside 1-65535" becomes "config: PATH:2:
    // openrgb.port 70000 is outside 1-65535".
    for (const std::string& w : c.want) want.push_back("config: " + path + ":" + w);
    EXPECT_EQ(want, warnings);
    config::Config used;
    c.used(used);
    EXPECT_TRUE(*cfg == used) << Show(*cfg);
  }
}

// An unknown key or table close to a known one names it: the same but for
// letter case and '-' for '_', or one edit away (two for names of five
// letters and more), an exchange of neighbouring letters counting as one.
// The path before the last key stays as the file spells it.
TEST(ConfigSuggestions, UnknownKeysNameTheKeyMeant) {
  // Worked distances: hots becomes host by one exchange, colours becomes color by removing two
  // letters, and pots is two edits from both host and port, too many for names of four letters.
  // Only names that belong at the same place are tried: colour is corrected under openrgb, but not
  // under relay or at the top level.
  struct Case {
    std::string document;
    std::string want;
  } cases[] = {
      {"openrgb.colour = 1", "unknown key openrgb.colour (ignored; did you mean openrgb.color?)"},
      {"[OpenRGB]\nColour = 1",
       "unknown key OpenRGB.Colour (ignored; did you mean OpenRGB.color?)"},
      {"monitor.idle-timeout = 1",
       "unknown key monitor.idle-timeout (ignored; did you mean monitor.idle_timeout?)"},
      {"monitor.IDLE-TIMEOUT = 1",
       "unknown key monitor.IDLE-TIMEOUT (ignored; did you mean monitor.idle_timeout?)"},
      {"monitor.idletimeout = 1",
       "unknown key monitor.idletimeout (ignored; did you mean monitor.idle_timeout?)"},
      {"relay.chanel = 1", "unknown key relay.chanel (ignored; did you mean relay.channel?)"},
      {"relay.devcie = 1", "unknown key relay.devcie (ignored; did you mean relay.device?)"},
      {"openrgb.enable = 1", "unknown key openrgb.enable (ignored; did you mean openrgb.enabled?)"},
      {"openrgb.colours = 1", "unknown key openrgb.colours (ignored; did you mean openrgb.color?)"},
      {"openrgb.hots = 1", "unknown key openrgb.hots (ignored; did you mean openrgb.host?)"},
      {"[open-rgb]", "unknown table open-rgb (ignored; did you mean openrgb?)"},
      {"[Realy]", "unknown table Realy (ignored; did you mean relay?)"},
      {"[monitor.screensaver]",
       "unknown table monitor.screensaver (ignored; did you mean monitor.screensavers?)"},
      // Too far from every known name: no suggestion.
      {"openrgb.pots = 1", "unknown key openrgb.pots (ignored)"},
      {"relay.colour = 1", "unknown key relay.colour (ignored)"},
      {"relay.baudrate = 1", "unknown key relay.baudrate (ignored)"},
      {"monitor.timeout = 1", "unknown key monitor.timeout (ignored)"},
      {"[lights]", "unknown table lights (ignored)"},
      {"colour = 1", "unknown key colour (ignored)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    // Decode takes the text itself and hands back pairs of line and text, so there is no file and
    // no path prefix here, unlike in the lists Load fills.
    std::vector<config::Warning> warnings;
    // The rows leave out the final newline and it is added here. That keeps the test for a newline
    // below simple: one found in the document itself means that a table header comes first.
    ASSERT_TRUE(config::Decode(c.document + "\n", &warnings));
    EXPECT_EQ((std::vector<config::Warning>{
                  {c.document.find('\n') == std::string::npos ? 1 : 2, c.want}}),
              warnings);
  }
}

// Warnings come only with a file: none for a missing one (unless asked
// for), nor for one that is no TOML document.
TEST_F(ConfigLoad, NoWarningsWithoutALoadedFile) {
  // The list is not empty at the start, so the check below fails if Load returns early for a
  // missing file without clearing it.
  std::vector<std::string> warnings = {"left over"};
  ASSERT_TRUE(config::Load(dir_ + "/missing.toml", &warnings));
  EXPECT_TRUE(warnings.empty());
  // Filled again, since the first call has emptied it and the second must be seen to clear it by
  // itself.
  warnings = {"left over"};
  auto cfg = config::Load(Write("[relay]\ndevcie = 1\n[monitor\n"), &warnings);
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(warnings.empty());
  std::vector<config::Warning> decoded;
  ASSERT_TRUE(config::Decode("[relay]\nchannel = 0\n[x]\n", &decoded));
  // The same kinds of warning from Decode, as plain pairs: the line is a number of its own here,
  // and becomes part of the text only when Load builds its message.
  EXPECT_EQ((std::vector<config::Warning>{
                {2, "relay.channel 0 is outside 1-255: the relay frame will carry channel 0"},
                {3, "unknown table x (ignored)"}}),
            decoded);
}

// A value that stops the load still comes with every warning of the file,
// before it or after it, in any table: the load's error is the first value
// that cannot be used. A check of one value against another is left out when
// a value it reads could not be used.
TEST_F(ConfigLoad, AFileThatDoesNotLoadGivesEveryWarning) {
  // Like WarningCase, but with the error instead of the loaded values, since a failed load has no
  // values to compare.
  struct Case {
    const char* name;
    std::string content;
    std::string err;                // after "parse config: toml: "
    std::vector<std::string> want;  // each after "config: PATH:"
  };
  // In the first row the misspelt trasnport leaves the transport at cli, so the warning explains
  // the error about restore. Where two values are unusable, only the first in the file is named,
  // and the second is not turned into a warning. In the last row, the transport cannot be used, so
  // nothing is said about the IPv6 host, whose check reads it; the empty device has nothing to do
  // with it and still warns.
  const Case cases[] = {
      {"a misspelt key before a value checked against it",
       "[openrgb]\ntrasnport = \"sdk\"\nrestore = true\n",
       "line 3 (last key \"openrgb.restore\"): restore needs transport \"sdk\": only the SDK "
       "client can read the devices' looks",
       {"2: unknown key openrgb.trasnport (ignored; did you mean openrgb.transport?)"}},
      {"warnings after the error, in its table and in later ones",
       "[relay]\nchannel = \"x\"\ndevcie = \"/dev/ttyUSB1\"\n[monitor]\nmethod = \"none\"\n"
       "[lights]\n",
       "line 2 (last key \"relay.channel\"): incompatible types: TOML value has type string; "
       "destination has type integer",
       {"3: unknown key relay.devcie (ignored; did you mean relay.device?)",
        "5: monitor.method \"none\" watches nothing: the methods are \"all\", \"screensaver\", "
        "\"logind\" and \"idle\"",
        "6: unknown table lights (ignored)"}},
      {"two errors: the first is named, the warnings around both are given",
       "[openrgb]\ncolor = \"#FFF\"\nprot = 1\n[relay]\nbaud = \"fast\"\nchannel = 300\n",
       "line 2 (last key \"openrgb.color\"): colour \"#FFF\" is not six hexadecimal digits "
       "(RRGGBB, e.g. \"FFA000\")",
       {"3: unknown key openrgb.prot (ignored; did you mean openrgb.port?)",
        "6: relay.channel 300 is outside 1-255: the relay frame will carry channel 44"}},
      {"a record that is no table, then a table that warns",
       "openrgb = 1\n[relay]\nbaud = 12345\nBaud = 9600\n",
       "line 1 (last key \"openrgb\"): incompatible types: TOML value has type integer; "
       "destination OpenRGBConfig expects a table",
       {"3: relay.baud is ignored: relay.Baud on line 4 is the same key, and its value is used"}},
      {"a check that reads a value that could not be used is left out; one that does not stays",
       "[openrgb]\nhost = \"::1\"\ntransport = \"usb\"\n[relay]\ndevice = \"\"\n",
       "line 3 (last key \"openrgb.transport\"): unknown transport \"usb\": want \"cli\" or "
       "\"sdk\"",
       {"5: relay.device is empty: every relay switch will fail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.content);
    std::vector<std::string> warnings = {"left over"};
    auto cfg = config::Load(path, &warnings);
    ASSERT_FALSE(cfg);
    // Only the message of the first unusable value is expected. Joining further errors onto it, or
    // reporting a later one first, would fail here.
    EXPECT_EQ("parse config: toml: " + c.err, cfg.error().Message());
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back("config: " + path + ":" + w);
    // Exact equality again: the warnings on both sides of the error are there in line order, and
    // the error itself is not repeated among them.
    EXPECT_EQ(want, warnings);
  }
}

// A missing file named on the command line is worth the one warning; the
// defaults are loaded as for any missing file. A file that is there loads as
// always.
TEST_F(ConfigLoad, MissingFileWarnsWhenAskedTo) {
  // The link itself exists, only its target does not. It has to count as a missing file here too,
  // with the path of the link in the warning and not that of the target.
  ASSERT_EQ(0, ::symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()));
  for (const std::string& path : {dir_ + "/missing.toml", dir_ + "/dangling"}) {
    std::vector<std::string> warnings;
    // The third argument changes only what is reported: the load still succeeds with the defaults,
    // as the next checks show. Without it, a missing file gives an empty list of warnings.
    auto cfg = config::Load(path, &warnings, config::Missing::kWarn);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_TRUE(*cfg == config::Config{}) << Show(*cfg);
    // No line number follows the path, as there is no file to have lines, so this text is built
    // apart from the "PATH:LINE: " form of the other warnings.
    EXPECT_EQ(std::vector<std::string>{"config: " + path +
                                       ": file does not exist, using the built-in defaults"},
              warnings);
  }
  std::vector<std::string> warnings;
  ASSERT_TRUE(config::Load(Write("[relay]\nchannel = 2\n"), &warnings, config::Missing::kWarn));
  EXPECT_TRUE(warnings.empty());
}

// Without --config: the user's file under $XDG_CONFIG_HOME (only an absolute
// one counts), else under ~/.config, when it exists; else the system's.
TEST(ConfigDefaultPath, UserFileFirstThenTheSystemFile) {
  // Two separate directories, so that the path returned tells which variable it came from. They
  // are shared by all rows, which is why each pass clears them first.
  testsupport::TempDir home, xdg;
  const std::string homeFile = home.Path() + "/.config/lumenwatch/config.toml";
  const std::string xdgFile = xdg.Path() + "/lumenwatch/config.toml";
  const std::string system = "/etc/lumenwatch/config.toml";
  struct Case {
    const char* name;
    // No value means that the variable is not set at all, which is a different case from one set
    // to the empty string; the rows cover both for XDG_CONFIG_HOME.
    std::optional<std::string> xdg, home;
    std::vector<std::string> files;  // made under home or xdg, relative to each
    std::string want;
  };
  // An absolute XDG_CONFIG_HOME replaces ~/.config even if it holds no file: the second row has a
  // file under home and still expects the system's. An empty or relative one counts as unset. A
  // directory in the file's place is chosen, so that loading it can report the mistake, while a
  // link without a target is passed over as not existing.
  const Case cases[] = {
      {"XDG_CONFIG_HOME's file", xdg.Path(), home.Path(), {"xdg", "home"}, xdgFile},
      {"XDG_CONFIG_HOME set, no file there", xdg.Path(), home.Path(), {"home"}, system},
      {"XDG_CONFIG_HOME unset", std::nullopt, home.Path(), {"xdg", "home"}, homeFile},
      {"XDG_CONFIG_HOME empty", "", home.Path(), {"home"}, homeFile},
      {"XDG_CONFIG_HOME relative", "lumenwatch-rel", home.Path(), {"home"}, homeFile},
      {"no user file", std::nullopt, home.Path(), {}, system},
      {"no HOME", std::nullopt, std::nullopt, {"home"}, system},
      {"relative HOME", std::nullopt, "home", {"home"}, system},
      {"dangling link", xdg.Path(), home.Path(), {"xdg-dangling"}, system},
      {"a directory where the file would be", xdg.Path(), home.Path(), {"xdg-dir"}, xdgFile},
      {"~/.config is a file", std::nullopt, home.Path(), {"home-config-file"}, system},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away what the row before made. remove_all copes with each kind of leftover, a tree, a
    // plain file named .config or a link, and a path that is not there is no error, so the first
    // pass needs no special case.
    std::filesystem::remove_all(home.Path() + "/.config");
    std::filesystem::remove_all(xdg.Path() + "/lumenwatch");
    for (const std::string& f : c.files) {
      // The files are written empty: the choice of path depends on something being there and not
      // on what it says.
      if (f == "xdg") xdg.Write("lumenwatch/config.toml", "");
      if (f == "home") home.Write(".config/lumenwatch/config.toml", "");
      // Makes config.toml itself a directory, together with its parents.
      if (f == "xdg-dir") std::filesystem::create_directories(xdgFile);
      if (f == "home-config-file") home.Write(".config", "");
      if (f == "xdg-dangling") {
        // create_symlink does not make parent directories, so the one that is to hold the link has
        // to come first.
        std::filesystem::create_directories(xdg.Path() + "/lumenwatch");
        std::filesystem::create_symlink(xdg.Path() + "/nowhere", xdgFile);
      }
    }
    testsupport::ScopedEnv env("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home.value_or(""));
    if (!c.home) env.Unset("HOME");
    EXPECT_EQ(c.want, config::DefaultPath());
  }
}

TEST_F(ConfigLoad, ReadFailures) {
  // A plain file, used as if it were a directory in the second row: opening a path below it fails
  // with ENOTDIR.
  std::string file = Write("[relay]\n");
  struct Case {
    std::string path;
    // The errno value that the error must still answer to through Is, so that callers can tell the
    // failures apart without reading the message.
    int err;
    std::string want;
  };
  const Case cases[] = {
      {dir_, EISDIR, "read config: " + dir_ + ": a directory, not a regular file"},
      {file + "/config.toml", ENOTDIR,
       "read config: open " + file + "/config.toml: Not a directory"},
  };
  for (const Case& c : cases) {
    auto cfg = config::Load(c.path);
    ASSERT_FALSE(cfg) << c.path;
    EXPECT_EQ(c.want, cfg.error().Message());
    EXPECT_TRUE(cfg.error().Is(c.err));
    // ENOENT is the one failure that stands for a missing file and leads to the defaults. ENOTDIR
    // is close to it, as no file can exist at such a path either, but it is a broken path and has
    // to be reported as an error.
    EXPECT_FALSE(cfg.error().Is(ENOENT));
  }
}

// A file of up to 1 MiB is read whole (here a small configuration padded
// with a comment); one byte more is refused unread.
TEST_F(ConfigLoad, FilesUpTo1MiB) {
  // Builds a document of exactly size bytes. The settings and the # take 21 bytes and the final
  // newline one, so for 1048576 bytes it adds 1048554 letters. size must be at least 22: below
  // that the unsigned subtraction wraps round to a huge count.
  auto padded = [](size_t size) {
    std::string s = "[relay]\nchannel = 3\n#";
    s.append(size - s.size() - 1, 'x');
    return s + "\n";
  };
  std::string path = Write(padded(size_t{1} << 20));
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  config::Config want;
  // The expected channel shows that the settings were really read from the padded file, since the
  // plain defaults would not compare equal.
  want.Relay.Channel = 3;
  EXPECT_TRUE(*cfg == want) << Show(*cfg);

  path = Write(padded((size_t{1} << 20) + 1), "big.toml");
  cfg = config::Load(path);
  ASSERT_FALSE(cfg);
  // The limit is reported as a read error with the path and without a line, as the text never gets
  // as far as the parser.
  EXPECT_EQ("read config: " + path + ": larger than 1 MiB", cfg.error().Message());
}

// A FIFO is refused without waiting for a writer (none comes here).
TEST_F(ConfigLoad, RefusesAFifoAtOnce) {
  const std::string path = dir_ + "/fifo";
  // A plain open of a FIFO for reading blocks until some process opens it for writing. If Load
  // went back to that, this test would hang instead of failing, so a run that stops here points at
  // how the file is opened.
  ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
  auto cfg = config::Load(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ("read config: " + path + ": a FIFO, not a regular file", cfg.error().Message());
  // A FIFO is something that is there, so it must not be taken for a missing file and answered
  // with the defaults.
  EXPECT_FALSE(cfg.error().Is(ENOENT));
}

// A symbolic link to the file (dotfiles kept in a repository of their own)
// reads as the file.
TEST_F(ConfigLoad, FollowsALinkToARegularFile) {
  const std::string target = Write("[relay]\nchannel = 5\n");
  // The counterpart of the dangling links above: the kind of file that counts is the target's and
  // not the link's, so a check that refuses whatever is not a regular file must look through the
  // link.
  const std::string link = dir_ + "/link.toml";
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  auto cfg = config::Load(link);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  config::Config want;
  want.Relay.Channel = 5;
  EXPECT_TRUE(*cfg == want) << Show(*cfg);
}

TEST_F(ConfigLoad, UnreadableFile) {
  // Permission bits do not stop root from reading, so as root the load would succeed and the
  // checks below would fail for no fault of the code. Test runs in containers are often run as
  // root.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without permission";
  std::string file = Write("[relay]\n");
  // Mode 0 takes away the owner's right to read as well, and the owner is the user running the
  // test.
  ASSERT_EQ(0, ::chmod(file.c_str(), 0));
  auto cfg = config::Load(file);
  ASSERT_FALSE(cfg);
  EXPECT_EQ("read config: open " + file + ": Permission denied", cfg.error().Message());
  // A file that exists but cannot be read is an error and not a reason for the defaults: the
  // user's settings would otherwise be dropped without a word.
  EXPECT_TRUE(cfg.error().Is(EACCES));
}

}  // namespace
