// The command line and the one-shot commands, run as a user would run the
// built binary: whole stdout, stderr and exit status compared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/fake_openrgb.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"

namespace testsupport {
namespace {

const std::string kListingBody =
    "  -config string\n"
    "    \tpath to config file (default \"/etc/lumenwatch/config.toml\")\n"
    "  -version\n"
    "    \tprint the version and exit\n";

std::string Listing(const std::string& argv0) { return "Usage of " + argv0 + ":\n" + kListingBody; }

const std::string kUsage = "usage: lumenwatch [--config path] [on|off|daemon]\n";

// A configuration with both outputs off, so nothing can switch;
// `relayDevice` still shows in the daemon's first line.
std::string QuietConfig(const std::string& relayDevice = "/dev/null/relay") {
  return "[openrgb]\nenabled = false\n"
         "[relay]\nenabled = false\ndevice = \"" +
         relayDevice + "\"\n";
}

// The monitor table that starts no watcher, so a daemon cannot listen either;
// the loader warns about it.
const std::string kNoWatcher = "[monitor]\nmethod = \"none\"\n";

// Options and command words that never reach a switch get an environment in
// which a switch could not succeed either: no openrgb on PATH, a relay that
// does not exist.
class CliTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string quiet = dir.Write("quiet.toml", QuietConfig());
  // Outputs on, but the relay a pty whose bytes we watch: shows that an
  // option error or usage error switches nothing.
  Pty pty;
  std::string live = dir.Write(
      "live.toml", "[openrgb]\nenabled = false\n[relay]\ndevice = \"" + pty.Path() + "\"\n");

  Command Cmd(std::vector<std::string> argv) {
    Command c;
    c.argv = std::move(argv);
    c.env["PATH"] = dir.Path();
    return c;
  }
};

TEST_F(CliTest, HelpPrintsTheListingWithArgv0AsGiven) {
  const std::vector<std::vector<std::string>> cases = {
      {"lumenwatch", "-h"},
      {"./some dir/lw", "--help"},
      {"lumenwatch", "-h=x"},
      {"", "-help="},
      {"lumenwatch", "--config", live, "--help", "on"},
      {"lumenwatch", "-h", "-bogus"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    Outcome o = RunToEnd(Cmd(argv));
    EXPECT_EQ("", o.out);
    EXPECT_EQ(Listing(argv[0]), o.err);
    EXPECT_EQ(0, o.exitCode);
  }
  EXPECT_EQ("", pty.ReadHex(1, 100ms));
}

// The version goes to standard output, and nothing is loaded or switched.
TEST_F(CliTest, VersionPrintsTheProjectVersion) {
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"-version"},
      {"-version=", "on"},
      {"--config", dir.Path(), "--version", "-bogus"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> argv = {"lumenwatch"};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o = RunToEnd(Cmd(argv));
    EXPECT_EQ("lumenwatch " LUMENWATCH_VERSION "\n", o.out);
    EXPECT_EQ("", o.err);
    EXPECT_EQ(0, o.exitCode);
  }
  EXPECT_EQ("", pty.ReadHex(1, 100ms));
}

TEST_F(CliTest, OptionErrorsPrintMessageAndListingWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--bogus", "on"}, "flag provided but not defined: -bogus"},
      {{"--config", live, "-Config=x", "on"}, "flag provided but not defined: -Config"},
      {{"---config", live, "on"}, "bad flag syntax: ---config"},
      {{"-=on"}, "bad flag syntax: -=on"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-config", live, "-config"}, "flag needs an argument: -config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {"lw"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome o = RunToEnd(Cmd(argv));
    EXPECT_EQ("", o.out);
    EXPECT_EQ(c.message + "\n" + Listing("lw"), o.err);
    EXPECT_EQ(2, o.exitCode);
  }
  EXPECT_EQ("", pty.ReadHex(1, 100ms));
}

TEST_F(CliTest, UnknownCommandWordPrintsUsageWithStatus1) {
  const std::vector<std::vector<std::string>> cases = {
      {"--config", live, "ON"},
      {"--config", live, "-"},
      {"-config=" + live, "", "on"},
      {"--config", live, "bogus", "on"},
      // "--" ends the options, so "--config" is the command word (and the
      // built-in default path is the configuration).
      {"--", "--config", live},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> argv = {"lumenwatch"};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o = RunToEnd(Cmd(argv));
    EXPECT_EQ("", o.out);
    EXPECT_EQ(kUsage, o.err);
    EXPECT_EQ(1, o.exitCode);
  }
  EXPECT_EQ("", pty.ReadHex(1, 100ms));
}

TEST_F(CliTest, ConfigThatCannotLoadWinsOverABadCommandWord) {
  const std::string wrongKind = dir.Write("kind.toml", "[relay]\nchannel = \"one\"\n");
  std::string parts = "a", shown = "a";
  for (int i = 1; i < 250'000; ++i) parts += ".a";
  for (int i = 1; i < 256; ++i) shown += ".a";
  const std::string deep = dir.Write("deep.toml", "[" + parts + "]\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      // A directory cannot be read as a file.
      {{"--config", dir.Path(), "ON"},
       "read config: " + dir.Path() + ": a directory, not a regular file"},
      {{"--config", wrongKind, "bogus"},
       "parse config: toml: line 2 (last key \"relay.channel\"): incompatible types: TOML value "
       "has type string; destination has type integer"},
      {{"--config", wrongKind, "on"},
       "parse config: toml: line 2 (last key \"relay.channel\"): incompatible types: TOML value "
       "has type string; destination has type integer"},
      // A device is refused unread (it might never end), and a table name
      // 250,000 keys deep costs no more than a bounded parse.
      {{"--config", "/dev/zero", "off"},
       "read config: /dev/zero: a character device, not a regular file"},
      {{"--config", deep, "off"},
       "parse config: toml: line 1 (last key \"" + shown + "\"): keys nested more than 256 deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {"lumenwatch"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome o = RunToEnd(Cmd(argv));
    EXPECT_EQ("", o.out);
    EXPECT_EQ("LOG failed to load config: " + c.message + "\n", MaskLogPrefix(o.err));
    EXPECT_EQ(1, o.exitCode);
  }
}

// A file that does not load: its warnings come first, wherever they stand in
// it, then the fatal error; nothing is switched.
TEST_F(CliTest, ConfigWarningsComeBeforeTheFatalError) {
  const std::string cfg = dir.Write(
      "restore.toml", "[openrgb]\ntrasnport = \"sdk\"\nrestore = true\n[relay]\ndevice = \"" +
                          pty.Path() + "\"\ndevcie = \"/dev/ttyUSB1\"\n");
  Outcome o = RunToEnd(Cmd({"lumenwatch", "--config", cfg, "on"}));
  EXPECT_EQ("", o.out);
  EXPECT_EQ("LOG config: " + cfg +
                ":2: unknown key openrgb.trasnport (ignored; did you mean openrgb.transport?)\n"
                "LOG config: " +
                cfg +
                ":6: unknown key relay.devcie (ignored; did you mean relay.device?)\n"
                "LOG failed to load config: parse config: toml: line 3 (last key "
                "\"openrgb.restore\"): restore needs transport \"sdk\": only the SDK client can "
                "read the devices' looks\n",
            MaskLogPrefix(o.err));
  EXPECT_EQ(1, o.exitCode);
  EXPECT_EQ("", pty.ReadHex(1, 100ms));
}

// A configuration given as a shell's process substitution is a pipe, not a
// regular file: refused like a FIFO, which could hold the start (or a
// reload) up for good.
TEST_F(CliTest, ConfigFromAProcessSubstitutionIsRefused) {
  Command c = Cmd({"bash", "-c",
                   "exec \"$0\" --config <(printf '[openrgb]\\nenabled = false\\n'; "
                   "printf '[relay]\\nenabled = false\\n') off",
                   LUMENWATCH_BINARY});
  c.path = "/bin/bash";
  Outcome o = RunToEnd(c);
  EXPECT_EQ("", o.out);
  EXPECT_THAT(MaskLogPrefix(o.err),
              ::testing::MatchesRegex("LOG failed to load config: read config: /dev/fd/[0-9]+: a "
                                      "FIFO, not a regular file\n"));
  EXPECT_EQ(1, o.exitCode);
}

// A FIFO at the configuration path: refused at once, with the path, at the
// start of the daemon and of a one-shot command alike (no writer ever comes).
TEST_F(CliTest, ConfigThatIsAFifoIsRefusedAtOnce) {
  const std::string fifo = dir.Path() + "/fifo.toml";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"lumenwatch", "--config", fifo},
        std::vector<std::string>{"lumenwatch", "--config", fifo, "off"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome o = RunToEnd(Cmd(args));
    EXPECT_EQ("", o.out);
    EXPECT_EQ("LOG failed to load config: read config: " + fifo + ": a FIFO, not a regular file\n",
              MaskLogPrefix(o.err));
    EXPECT_EQ(1, o.exitCode);
  }
}

TEST_F(CliTest, OneShotWithBothOutputsDisabledPrintsOnlyTheResultLine) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
  };
  const std::vector<Case> cases = {
      {{"--config", quiet, "on"}, "on"},
      {{"-config", quiet, "off"}, "off"},
      {{"--config=" + quiet, "on"}, "on"},
      {{"-config=" + quiet, "off", "further", "words"}, "off"},
      {{"-config", live, "--config", quiet, "--", "on"}, "on"},
      // Options after the command word are not parsed: neither the bad
      // option nor the second path (which would switch the pty) counts.
      {{"--config", quiet, "off", "--config", live, "-bogus"}, "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {"lumenwatch"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome o = RunToEnd(Cmd(argv));
    EXPECT_EQ("LEDs turned " + c.word + "\n", o.out);
    EXPECT_EQ("", o.err);
    EXPECT_EQ(0, o.exitCode);
  }
  EXPECT_EQ("", pty.ReadHex(1, 100ms));
}

TEST_F(CliTest, FailedSwitchIsFatalWithoutTheResultLine) {
  std::string missing = dir.Path() + "/no-such-tty";
  // A relay that takes no more bytes: the switch gives up after its time limit.
  Pty stalled;
  ASSERT_GT(stalled.Stall(), 0u);
  struct Case {
    std::string device;
    std::string error;
  } cases[] = {
      {missing, "relay open " + missing + ": open " + missing + ": No such file or directory"},
      {stalled.Path(), "relay write " + stalled.Path() + ": timed out after 1s"},
  };
  for (const Case& c : cases) {
    std::string cfg =
        dir.Write("c.toml", "[openrgb]\nenabled = false\n[relay]\ndevice = \"" + c.device + "\"\n");
    Outcome o = RunToEnd(Cmd({"lumenwatch", "--config", cfg, "off"}));
    EXPECT_EQ("", o.out);
    EXPECT_EQ("LOG relay: configured on " + c.device +
                  " channel 1\n"
                  "LOG failed to set LEDs off: [relay: " +
                  c.error + "]\n",
              MaskLogPrefix(o.err));
    EXPECT_EQ(1, o.exitCode);
  }
}

// The real relay on a pty and the stand-in openrgb, switched on and off,
// on with the configured colour (upper-case) or profile.
TEST_F(CliTest, SwitchesRelayAndOpenRGB) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string word, look;
    Args args;
    std::string frame;
  };
  const std::string server = "[::1]:7000";
  for (const Case& c : {
           Case{"on", "", ColorArgs(server, "FFFFFF"), "A0 03 01 A4"},
           Case{"off", "", ColorArgs(server, "000000"), "A0 03 00 A3"},
           Case{"on", "color = \"ffa00c\"\n", ColorArgs(server, "FFA00C"), "A0 03 01 A4"},
           Case{"off", "color = \"ffa00c\"\n", ColorArgs(server, "000000"), "A0 03 00 A3"},
           Case{"on", "profile = \"Evening glow\"\n",
                Args{"--client", server, "--profile", "Evening glow"}, "A0 03 01 A4"},
       }) {
    SCOPED_TRACE(c.word + " " + c.look);
    std::string cfg = dir.Write("c.toml", "[openrgb]\nhost = \"::1\"\nport = 7000\n" + c.look +
                                              "[relay]\ndevice = \"" + pty.Path() +
                                              "\"\nchannel = 3\nbaud = 115200\n");
    FakeOpenRGB openrgb;
    Command cmd = Cmd({"lumenwatch", "--config", cfg, c.word});
    cmd.env["PATH"] = openrgb.Dir();
    Outcome o = RunToEnd(cmd);
    EXPECT_EQ("LEDs turned " + c.word + "\n", o.out);
    // The address goes to openrgb in brackets, as it is given; the loader
    // warns that the real program aborts on it.
    EXPECT_EQ("LOG config: " + cfg +
                  ":2: openrgb.host \"::1\" is an IPv6 address, which the openrgb program aborts "
                  "on: with transport \"cli\" give a host name or an IPv4 address, or use "
                  "transport \"sdk\"\n"
                  "LOG openrgb: connected via CLI\nLOG relay: configured on " +
                  pty.Path() + " channel 3\n",
              MaskLogPrefix(o.err));
    EXPECT_EQ(0, o.exitCode);
    EXPECT_EQ(c.frame, pty.ReadHex(4));
    EXPECT_EQ((std::vector<Args>{ProbeArgs(server), c.args}), openrgb.Calls());
  }
}

// Only the devices the configuration chooses are switched, by number; the
// others keep their looks. A pattern that matches nothing, and one that is
// empty, are told with the file and line or the server's devices.
TEST_F(CliTest, SwitchesOnlyTheChosenDevices) {
  std::string cfg =
      dir.Write("c.toml",
                "[openrgb]\ndevices = [\"*\", \"Mouse\"]\nexclude = [\"*FAN*\", \"\"]\n"
                "[relay]\nenabled = false\n");
  FakeOpenRGB openrgb;
  openrgb.Devices({"Keyboard", "Case fan 1", "Strip", "Case fan 2"});
  Command cmd = Cmd({"lumenwatch", "--config", cfg, "off"});
  cmd.env["PATH"] = openrgb.Dir();
  Outcome o = RunToEnd(cmd);
  EXPECT_EQ("LEDs turned off\n", o.out);
  EXPECT_EQ("LOG config: " + cfg +
                ":3: openrgb.exclude entry \"\" is empty: it matches no device (left out)\n"
                "LOG openrgb: connected via CLI\n"
                "LOG warning: openrgb: [openrgb] devices pattern \"Mouse\" matches no device (the "
                "server has \"Keyboard\", \"Case fan 1\", \"Strip\", \"Case fan 2\")\n",
            MaskLogPrefix(o.err));
  EXPECT_EQ(0, o.exitCode);
  const std::string server = "localhost:6742";
  EXPECT_EQ((std::vector<std::vector<std::string>>{
                ProbeArgs(server),
                {"--client", server, "--device", "0", "--mode", "static", "--color", "000000",
                 "--device", "2", "--mode", "static", "--color", "000000"}}),
            openrgb.Calls());
  EXPECT_EQ(
      (std::vector<std::string>{"static 000000\n", kUntouched, "static 000000\n", kUntouched}),
      openrgb.Looks());
}

// A profile the stand-in cannot load: `openrgb` says so and exits 0, as the
// real one does; `lumenwatch on` fails, naming the profile, after one run.
TEST_F(CliTest, ProfileThatDoesNotLoadFailsTheSwitch) {
  std::string cfg = dir.Write(
      "c.toml", "[openrgb]\nprofile = \"Night\"\n[relay]\ndevice = \"" + pty.Path() + "\"\n");
  FakeOpenRGB openrgb;
  openrgb.Script({"exit 0", "echo 'Profile failed to load'"});
  Command cmd = Cmd({"lumenwatch", "--config", cfg, "on"});
  cmd.env["PATH"] = openrgb.Dir();
  Outcome o = RunToEnd(cmd);
  EXPECT_EQ("", o.out);
  EXPECT_EQ("LOG openrgb: connected via CLI\nLOG relay: configured on " + pty.Path() +
                " channel 1\nLOG failed to set LEDs on: [openrgb: openrgb [--profile Night]: "
                "profile \"Night\" did not load (openrgb looks for \"Night.orp\", or "
                "\"profiles/Night.json\" on newer OpenRGB, in its own configuration "
                "folder)\nProfile failed to load\n]\n",
            MaskLogPrefix(o.err));
  EXPECT_EQ(1, o.exitCode);
  EXPECT_EQ("A0 01 01 A2", pty.ReadHex(4));
  EXPECT_EQ(2u, openrgb.Calls().size()) << "the probe and one run";
}

// One output fails (the probe, whose output is carried into the messages on
// lines of their own, without the log prefix, and which is tried as often as
// a failing command: four runs, 3 s apart); the other still switches. The
// second row is started with SIGCHLD ignored: whoever starts us may leave it
// so (it survives exec), the kernel would then reap openrgb itself and a
// failing run would pass for a success. The failure must still be seen:
// fatal line, status 1.
TEST_F(CliTest, OpenRGBFailureIsFatalAndTheRelayStillSwitches) {
  struct Case {
    std::string name;
    bool ignoreSigchld;
    std::string script, word, probeOutput, frame;
  };
  const Case cases[] = {
      {"output on both streams", false, "echo no server; echo second line >&2; exit 3", "on",
       "no server\nsecond line\n", "A0 01 01 A2"},
      {"SIGCHLD ignored by the parent", true, "echo no server; exit 3", "off", "no server\n",
       "A0 01 00 A1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenRGB openrgb;
    openrgb.Script({c.script});
    std::string cfg = dir.Write("c.toml", "[relay]\ndevice = \"" + pty.Path() + "\"\n");
    Command cmd = Cmd({"lumenwatch", "--config", cfg, c.word});
    if (c.ignoreSigchld) {
      cmd = Cmd({"env", "--ignore-signal=CHLD", LUMENWATCH_BINARY, "--config", cfg, c.word});
      cmd.path = "/usr/bin/env";
    }
    cmd.env["PATH"] = openrgb.Dir();
    Outcome o = RunToEnd(cmd);
    const std::string probe =
        "openrgb client connect to localhost:6742 failed: exit status 3\n" + c.probeOutput;
    std::string retries;
    for (int i = 1; i <= 3; ++i) {
      retries += "LOG openrgb command failed (attempt " + std::to_string(i) +
                 "/4), retrying in 3s: " + probe;
    }
    EXPECT_EQ("", o.out);
    EXPECT_EQ("LOG warning: openrgb unavailable: " + probe + "LOG relay: configured on " +
                  pty.Path() + " channel 1\n" + retries + "LOG failed to set LEDs " + c.word +
                  ": [openrgb: " + probe + "]\n",
              MaskLogPrefix(o.err));
    EXPECT_EQ(1, o.exitCode);
    EXPECT_EQ(c.frame, pty.ReadHex(4));
    EXPECT_EQ(std::vector<std::vector<std::string>>(5, ProbeArgs("localhost:6742")),
              openrgb.Calls());
  }
}

// SIGINT and SIGTERM during a one-shot command end the process by their
// default effect: no message, no result line.
TEST_F(CliTest, SignalDuringOneShotKillsByDefault) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    FakeOpenRGB slow;
    slow.Script({"exit 0", "echo $$ > \"$d/pid\"; exec sleep 30"});
    std::string cfg = dir.Write("c.toml", "[relay]\ndevice = \"" + pty.Path() + "\"\n");
    Command cmd = Cmd({"lumenwatch", "--config", cfg, "on"});
    cmd.env["PATH"] = slow.Dir();
    Process p(cmd);
    // Signalled once the colour command runs for certain (its number is
    // written), so that the cut meets a running program.
    pid_t child = 0;
    ASSERT_TRUE(Eventually([&] {
      return slow.Calls().size() == 2 && bool(std::ifstream(slow.Dir() + "/pid") >> child);
    })) << p.Err();
    // The relay does not wait for OpenRGB: it switched while openrgb runs.
    EXPECT_EQ("A0 01 01 A2", pty.ReadHex(4));
    p.Signal(sig);
    Outcome o = p.Wait();
    EXPECT_EQ(sig, o.signal);
    EXPECT_EQ("", o.out);
    EXPECT_EQ(
        "LOG openrgb: connected via CLI\nLOG relay: configured on " + pty.Path() + " channel 1\n",
        MaskLogPrefix(o.err));
    // The cut kills the running openrgb, unless the process ended first; end
    // it here in that case.
    ::kill(child, SIGKILL);
  }
}

// "--config on" takes "on" as the path; no command word remains, so the
// daemon runs (with nothing to switch or watch, until SIGTERM).
TEST_F(CliTest, ConfigNamedOnRunsTheDaemon) {
  dir.Write("on", QuietConfig("/dev/by-config-on") + kNoWatcher);
  Command cmd = Cmd({"lumenwatch", "--config", "on"});
  cmd.cwd = dir.Path();
  Process p(cmd);
  ASSERT_TRUE(p.WaitForErr("daemon running, waiting for display events\n")) << p.Err();
  p.Signal(SIGTERM);
  Outcome o = p.Wait();
  EXPECT_EQ("", o.out);
  EXPECT_EQ(
      "LOG config: on:7: monitor.method \"none\" watches nothing: the methods are \"all\", "
      "\"screensaver\", \"logind\" and \"idle\"\n"
      "LOG lumenwatch starting (relay=/dev/by-config-on)\n"
      "LOG startup \u2014 enabling LEDs\n"
      "LOG daemon running, waiting for display events\n"
      "LOG received terminated, shutting down\n",
      MaskLogPrefix(o.err));
  EXPECT_EQ(0, o.exitCode);
}

// Without --config the user's own file is read: $XDG_CONFIG_HOME's, else
// ~/.config's; an explicit --config always wins. A clean file gives nothing on
// standard error.
TEST_F(CliTest, UserConfigIsReadUnlessConfigIsGiven) {
  TempDir home, xdg;
  // The user's files drive the pty relay, each on its own channel, so the
  // frame shows which file was read.
  auto relayOn = [&](int channel) {
    return "[openrgb]\nenabled = false\n[relay]\ndevice = \"" + pty.Path() +
           "\"\nchannel = " + std::to_string(channel) + "\n";
  };
  xdg.Write("lumenwatch/config.toml", relayOn(2));
  home.Write(".config/lumenwatch/config.toml", relayOn(3));
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::vector<std::string> args;
    std::string err, frame;
  };
  const std::string relayLine = "LOG relay: configured on " + pty.Path();
  const Case cases[] = {
      {"XDG_CONFIG_HOME", xdg.Path(), {"on"}, relayLine + " channel 2\n", "A0 02 01 A3"},
      {"~/.config", std::nullopt, {"off"}, relayLine + " channel 3\n", "A0 03 00 A3"},
      {"relative XDG_CONFIG_HOME", ".", {"on"}, relayLine + " channel 3\n", "A0 03 01 A4"},
      {"--config wins", xdg.Path(), {"--config", quiet, "on"}, "", ""},
      {"--config= wins", std::nullopt, {"--config=" + quiet, "off"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"lumenwatch"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Command cmd = Cmd(argv);
    cmd.env["HOME"] = home.Path();
    cmd.env["XDG_CONFIG_HOME"] = c.xdg;
    cmd.cwd = xdg.Path();  // where the relative XDG_CONFIG_HOME would lead
    Outcome o = RunToEnd(cmd);
    EXPECT_EQ("LEDs turned " + c.args.back() + "\n", o.out);
    EXPECT_EQ(c.err, MaskLogPrefix(o.err));
    EXPECT_EQ(0, o.exitCode);
    if (c.frame.empty()) {
      EXPECT_EQ("", pty.ReadHex(1, 100ms));
    } else {
      EXPECT_EQ(c.frame, pty.ReadHex(4));
    }
  }
}

// The warnings come once, before anything else, whatever the command; the
// values are used as written (channel 300 goes out as 44).
TEST_F(CliTest, ConfigWarningsAreLoggedOnceForEveryCommand) {
  const std::string cfg = dir.Write(
      "warn.toml", "[openrgb]\nenabled = false\n[relay]\ndevcie = \"/dev/ttyUSB1\"\ndevice = \"" +
                       pty.Path() + "\"\nchannel = 300\n[monitor]\nmethod = \"none\"\n");
  const std::string warnings =
      "LOG config: " + cfg +
      ":4: unknown key relay.devcie (ignored; did you mean relay.device?)\n" +
      "LOG config: " + cfg +
      ":6: relay.channel 300 is outside 1-255: the relay frame will carry channel 44\n" +
      "LOG config: " + cfg +
      ":8: monitor.method \"none\" watches nothing: the methods are \"all\", \"screensaver\", "
      "\"logind\" and \"idle\"\n";
  Outcome on = RunToEnd(Cmd({"lumenwatch", "--config", cfg, "on"}));
  EXPECT_EQ("LEDs turned on\n", on.out);
  EXPECT_EQ(warnings + "LOG relay: configured on " + pty.Path() + " channel 300\n",
            MaskLogPrefix(on.err));
  EXPECT_EQ(0, on.exitCode);
  EXPECT_EQ("A0 2C 01 CD", pty.ReadHex(4));

  Outcome bad = RunToEnd(Cmd({"lumenwatch", "--config", cfg, "bogus"}));
  EXPECT_EQ(warnings + kUsage, MaskLogPrefix(bad.err));
  EXPECT_EQ(1, bad.exitCode);

  Process daemon(Cmd({"lumenwatch", "--config", cfg, "daemon"}));
  ASSERT_TRUE(daemon.WaitForErr("daemon running, waiting for display events\n")) << daemon.Err();
  daemon.Signal(SIGTERM);
  Outcome d = daemon.Wait();
  EXPECT_EQ(warnings + "LOG lumenwatch starting (relay=" + pty.Path() +
                ")\n"
                "LOG relay: configured on " +
                pty.Path() +
                " channel 300\n"
                "LOG startup \u2014 enabling LEDs\n"
                "LOG daemon running, waiting for display events\n"
                "LOG received terminated, shutting down\n",
            MaskLogPrefix(d.err));
  EXPECT_EQ(0, d.exitCode);
}

// A file named with --config that does not exist is one warning; the
// defaults are then used as for any missing file.
TEST_F(CliTest, MissingConfigFileNamedOnTheCommandLineIsAWarning) {
  const std::string missing = dir.Path() + "/missing.toml";
  struct Case {
    std::vector<std::string> args;
    std::string path;  // as named
  } cases[] = {
      {{"--config", missing, "bogus"}, missing},
      {{"-config=lumenwatch.toml", "bogus"}, "lumenwatch.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {"lumenwatch"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Command cmd = Cmd(argv);
    cmd.cwd = dir.Path();
    Outcome o = RunToEnd(cmd);
    EXPECT_EQ("", o.out);
    EXPECT_EQ(
        "LOG config: " + c.path + ": file does not exist, using the built-in defaults\n" + kUsage,
        MaskLogPrefix(o.err));
    EXPECT_EQ(1, o.exitCode);
  }
}

// Under systemd: standard error a file (here) whose device and inode
// JOURNAL_STREAM names; the log lines carry their priority and no date. With
// JOURNAL_STREAM naming another file, the log is the plain one.
TEST_F(CliTest, JournalFormWhenStandardErrorIsTheJournalStream) {
  const std::string other = dir.Write("other", "");
  const std::string missing = dir.Path() + "/missing.toml";
  // sh sets JOURNAL_STREAM from the file it points standard error at (or
  // from another one), then runs the binary with the remaining arguments.
  auto underJournal = [&](const std::string& stderrFile, const std::string& streamOf,
                          std::vector<std::string> args) {
    Command cmd = Cmd({"sh", "-c",
                       "exec 2>\"$1\"; JOURNAL_STREAM=$(stat -L -c %d:%i \"$2\") || exit 99; "
                       "export JOURNAL_STREAM; shift 2; exec \"$@\"",
                       "sh", stderrFile, streamOf, LUMENWATCH_BINARY, "--config"});
    cmd.path = "/bin/sh";
    cmd.env["PATH"] = "/usr/bin:/bin";
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    return RunToEnd(cmd);
  };
  const std::string log = dir.Path() + "/journal";
  Outcome o = underJournal(log, log, {missing, "bogus"});
  EXPECT_EQ(1, o.exitCode);
  EXPECT_EQ(
      "<4>config: " + missing + ": file does not exist, using the built-in defaults\n" + kUsage,
      ReadFile(log));
  o = underJournal(log, log, {dir.Path(), "on"});
  EXPECT_EQ(1, o.exitCode);
  EXPECT_EQ("<3>failed to load config: read config: " + dir.Path() +
                ": a directory, not a regular file\n",
            ReadFile(log));
  o = underJournal(log, other, {dir.Path(), "on"});
  EXPECT_EQ(1, o.exitCode);
  EXPECT_EQ("LOG failed to load config: read config: " + dir.Path() +
                ": a directory, not a regular file\n",
            MaskLogPrefix(ReadFile(log)));
}

}  // namespace
}  // namespace testsupport
