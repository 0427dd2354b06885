#include "base/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

constexpr char kDefault[] = "/etc/lumenwatch/config.toml";

struct Case {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string config;             // value of "config" afterwards (kOk only)
  std::vector<std::string> rest;  // remaining arguments (kOk only)
  std::string message;            // error text (kError only)
};

using O = FlagSet::Outcome;

TEST(FlagsTest, EveryArgumentFormAndItsOutcome) {
  const std::vector<Case> cases = {
      {{}, O::kOk, kDefault, {}, ""},
      {{"on"}, O::kOk, kDefault, {"on"}, ""},
      {{"-config", "a", "off"}, O::kOk, "a", {"off"}, ""},
      {{"--config", "a", "off"}, O::kOk, "a", {"off"}, ""},
      {{"-config=a", "off"}, O::kOk, "a", {"off"}, ""},
      {{"--config=a=b"}, O::kOk, "a=b", {}, ""},
      {{"--config="}, O::kOk, "", {}, ""},
      // The next argument is the value whatever it holds.
      {{"--config", "-x"}, O::kOk, "-x", {}, ""},
      {{"--config", "--"}, O::kOk, "--", {}, ""},
      {{"--config", "on"}, O::kOk, "on", {}, ""},
      // The last value counts.
      {{"-config", "a", "--config=b"}, O::kOk, "b", {}, ""},
      // Parsing stops at the first non-option; what follows is not parsed.
      {{"on", "--config", "x", "-bogus"}, O::kOk, kDefault, {"on", "--config", "x", "-bogus"}, ""},
      // "--" ends parsing and is dropped; a lone "-" ends parsing and stays.
      {{"--", "on"}, O::kOk, kDefault, {"on"}, ""},
      {{"--", "--config", "x"}, O::kOk, kDefault, {"--config", "x"}, ""},
      {{"-config", "a", "--", "--"}, O::kOk, "a", {"--"}, ""},
      {{"-", "on"}, O::kOk, kDefault, {"-", "on"}, ""},
      {{""}, O::kOk, kDefault, {""}, ""},
      // Help, also with a value, wins wherever it comes before the command word.
      {{"-h"}, O::kHelp, "", {}, ""},
      {{"--help", "on"}, O::kHelp, "", {}, ""},
      {{"-h=x"}, O::kHelp, "", {}, ""},
      {{"-config", "a", "-help=", "-bogus"}, O::kHelp, "", {}, ""},
      // Errors.
      {{"---config"}, O::kError, "", {}, "bad flag syntax: ---config"},
      {{"-=x"}, O::kError, "", {}, "bad flag syntax: -=x"},
      {{"--=", "on"}, O::kError, "", {}, "bad flag syntax: --="},
      {{"--x"}, O::kError, "", {}, "flag provided but not defined: -x"},
      {{"-Config", "a"}, O::kError, "", {}, "flag provided but not defined: -Config"},
      {{"--con=fig"}, O::kError, "", {}, "flag provided but not defined: -con"},
      {{"-config", "a", "-help2"}, O::kError, "", {}, "flag provided but not defined: -help2"},
      {{"--config"}, O::kError, "", {}, "flag needs an argument: -config"},
      {{"-config", "a", "-config"}, O::kError, "", {}, "flag needs an argument: -config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string config;
    FlagSet flags("prog");
    flags.String("config", &config, kDefault, "path to config file");
    ASSERT_EQ(c.outcome, flags.Parse(c.args));
    EXPECT_EQ(c.message, flags.Message());
    if (c.outcome == O::kOk) {
      EXPECT_EQ(c.config, config);
      EXPECT_EQ(c.rest, flags.Args());
    }
  }
}

// Given tells a value from the command line (even one equal to the default)
// from the default itself.
TEST(FlagsTest, GivenOnlyForAValueOnTheCommandLine) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, false},
      {{"on"}, false},
      {{"on", "--config", "x"}, false},
      {{"--", "--config", "x"}, false},
      {{"--config", kDefault, "on"}, true},
      {{"-config="}, true},
  };
  for (const auto& [args, given] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::string config;
    FlagSet flags("prog");
    flags.String("config", &config, kDefault, "path to config file");
    ASSERT_EQ(O::kOk, flags.Parse(args));
    EXPECT_EQ(given, flags.Given("config"));
    EXPECT_FALSE(flags.Given("other"));
  }
}

TEST(FlagsTest, UsageShowsTheBuiltInDefault) {
  std::string config;
  FlagSet flags("./bin/lumen watch");
  flags.String("config", &config, kDefault, "path to config file");
  ASSERT_EQ(O::kOk, flags.Parse(std::vector<std::string>{"--config", "/other"}));
  EXPECT_EQ(
      "Usage of ./bin/lumen watch:\n"
      "  -config string\n"
      "    \tpath to config file (default \"/etc/lumenwatch/config.toml\")\n",
      flags.Usage());
}

TEST(FlagsTest, UsageListsOptionsByNameAndQuotesDefaults) {
  std::string a, b;
  FlagSet flags("p");
  flags.String("zeta", &a, "", "no default shown");
  flags.String("alpha", &b, "tab\there", "quoted");
  EXPECT_EQ(
      "Usage of p:\n"
      "  -alpha string\n"
      "    \tquoted (default \"tab\\there\")\n"
      "  -zeta string\n"
      "    \tno default shown\n",
      flags.Usage());
}

// An action option ends parsing wherever it comes before the command word,
// also with "=" and a value, as help does; whichever of the two comes first
// counts, and an error before it still counts.
TEST(FlagsTest, ActionOptionsEndParsing) {
  struct ActionCase {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string action;   // kAction only
    std::string message;  // kError only
  } cases[] = {
      {{"-version"}, O::kAction, "version", ""},
      {{"--version", "on"}, O::kAction, "version", ""},
      {{"--version=", "-bogus"}, O::kAction, "version", ""},
      {{"-config", "a", "-version=x", "--config"}, O::kAction, "version", ""},
      {{"--config", "--version"}, O::kOk, "", ""},
      {{"on", "--version"}, O::kOk, "", ""},
      {{"--", "--version"}, O::kOk, "", ""},
      {{"-h", "--version"}, O::kHelp, "", ""},
      {{"--version", "-h"}, O::kAction, "version", ""},
      {{"-bogus", "--version"}, O::kError, "", "flag provided but not defined: -bogus"},
      {{"---version"}, O::kError, "", "bad flag syntax: ---version"},
      {{"-Version"}, O::kError, "", "flag provided but not defined: -Version"},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string config;
    FlagSet flags("prog");
    flags.String("config", &config, kDefault, "path to config file");
    flags.Action("version", "print the version and exit");
    ASSERT_EQ(c.outcome, flags.Parse(c.args));
    EXPECT_EQ(c.action, flags.ActionName());
    EXPECT_EQ(c.message, flags.Message());
  }
}

TEST(FlagsTest, UsageListsActionsWithoutAValueKind) {
  std::string config;
  FlagSet flags("lumenwatch");
  flags.Action("version", "print the version and exit");
  flags.String("config", &config, kDefault, "path to config file");
  EXPECT_EQ(
      "Usage of lumenwatch:\n"
      "  -config string\n"
      "    \tpath to config file (default \"/etc/lumenwatch/config.toml\")\n"
      "  -version\n"
      "    \tprint the version and exit\n",
      flags.Usage());
}

}  // namespace
}  // namespace base
