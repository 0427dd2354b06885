// lumenwatchctl's command line and its status texts.
#include "ctl/ctl.hpp"

#include <gtest/gtest.h>

namespace ctl {
namespace {

// Runs a table of command lines through Parse, flattening each result to one string so that a
// whole Args is compared at once, and then renders one Status in all three forms against exact
// texts. An accepted command line and a rejected one share the same expected field, a rejection
// being marked by the prefix "error: ".
TEST(CtlParse, CommandsAndOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // command json follow who why program, or the error
  } cases[] = {
      {{}, "status - -   "},
      {{"status", "--json", "--follow"}, "status json follow   "},
      {{"--json", "status"}, "status json -   "},
      {{"on"}, "on - -   "},
      {{"off"}, "off - -   "},
      {{"pause"}, "pause - -   "},
      {{"pause", "--why", "a film", "mpv", "--fs", "film.mkv"},
       "pause - -  a film mpv --fs film.mkv"},
      {{"pause", "--who=me", "--why=x", "--", "-cmd"}, "pause - - me x -cmd"},
      {{"pause", "mpv", "--why", "x"}, "pause - -   mpv --why x"},
      {{"--help", "bogus"}, "help - -   "},
      {{"--version"}, "version - -   "},
      {{"bogus"}, "error: unknown command \"bogus\""},
      {{"on", "off"}, "error: unexpected argument \"off\""},
      {{"--bogus"}, "error: unknown option --bogus"},
      {{"pause", "--fs"}, "error: unknown option --fs for pause"},
      {{"pause", "--who"}, "error: --who needs a text"},
      {{"off", "--follow"}, "error: --json and --follow go with status only"},
  };
  // Indexed by the value of Args::Command, so the order must match the enum's; a new command needs
  // its name at the same position.
  const char* names[] = {"status", "on", "off", "pause", "help", "version"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto a = Parse(c.args);
    if (!a) {
      EXPECT_EQ(c.want, "error: " + a.error().Message());
      continue;
    }
    // An option not given and one given empty look alike here: {"on"} yields "on - - " and two
    // more spaces, for the empty who and why.
    std::string got = std::string(names[static_cast<int>(a->command)]) + " " +
                      (a->json ? "json" : "-") + " " + (a->follow ? "follow" : "-") + " " +
                      a->who.value_or("") + " " + a->why.value_or("") + " ";
    // Joining with spaces loses the argument boundaries, so this shows the order of the words, not
    // how they were split.
    for (size_t i = 0; i < a->program.size(); ++i) got += (i ? " " : "") + a->program[i];
    EXPECT_EQ(c.want, got);
  }
}

TEST(CtlStatus, TheThreeForms) {
  // Covers a failed and a working output, and a pause with and without a reason. Time 0 prints as
  // the epoch only because TZ is set to UTC before anything is rendered.
  Status s{.lights = "off",
           .reason = "lock",
           .sinceUsec = 0,
           .outputs = {{"openrgb", false, "openrgb: exit status 1"}, {"relay", true, ""}},
           .locks = {"sleep", "shutdown"},
           .paused = true,
           .pauses = {{"mpv", "film \"x\"\n"}, {"game", ""}}};
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(
      "lights: off since 1970-01-01 00:00:00 (lock)\n"
      "openrgb: failed: openrgb: exit status 1\n"
      "relay: ok\n"
      "locks: sleep, shutdown\n"
      "paused: yes, by mpv (film \"x\"\n); game\n",
      HumanStatus(s));
  // The line break in mpv's reason passes through unescaped, so this form can span two lines.
  EXPECT_EQ(
      "off (lock since 00:00:00); openrgb failed: openrgb: exit status 1; relay ok; locks: sleep, "
      "shutdown; paused by mpv (film \"x\"\n); game",
      StatusLine(s));
  // The tooltip is the StatusLine text, escaped; "alt" and "class" say paused while "text" keeps
  // the lights' state.
  EXPECT_EQ(
      "{\"lights\":\"off\",\"reason\":\"lock\",\"since\":0,\"outputs\":[{\"name\":\"openrgb\","
      "\"ok\":false,\"error\":\"openrgb: exit status 1\"},{\"name\":\"relay\",\"ok\":true,"
      "\"error\":\"\"}],\"locks\":[\"sleep\",\"shutdown\"],\"paused\":true,\"pauses\":[{\"who\":"
      "\"mpv\",\"why\":\"film \\\"x\\\"\\n\"},{\"who\":\"game\",\"why\":\"\"}],\"text\":\"off\","
      "\"alt\":\"paused\",\"class\":\"paused\",\"tooltip\":\"off (lock since 00:00:00); openrgb "
      "failed: openrgb: exit status 1; relay ok; locks: sleep, shutdown; paused by mpv (film "
      "\\\"x\\\"\\n); game\"}",
      JsonStatus(s));
  // Control bytes and 0x7f are escaped, while the two UTF-8 bytes pass unchanged.
  EXPECT_EQ("\"a\\\\b\\u0001\\u007f\\t\xC3\xA9\"", JsonString("a\\b\x01\x7f\t\xC3\xA9"));
}

}  // namespace
}  // namespace ctl
