// Test stand-ins for the LED outputs' outside parts:
// - FakeOpenRGB: an executable `openrgb` shell script in a fresh temporary
//   directory (put Dir() on PATH) that records the arguments of every call
//   and then runs a scripted shell command for that call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

class FakeOpenRGB {
 public:
  // Creates the directory and the script; until Script() is called every call
  // exits 0 without output.
  FakeOpenRGB();
  FakeOpenRGB(const FakeOpenRGB&) = delete;
  FakeOpenRGB& operator=(const FakeOpenRGB&) = delete;

  // The directory to put on PATH; the destructor removes it with everything in it.
  const std::string& Dir() const { return dir_.Path(); }
  std::string Bin() const { return Dir() + "/openrgb"; }

  // One shell command per call, counting from the next call: call i runs
  // actions[i], calls past the end run the last one ("exit 0" when empty).
  // A command is one line of sh run with eval after the call is recorded,
  // e.g. "exit 1", "echo no server; exit 1", "exec sleep 60". It may use $d
  // (the directory), $n (the call's number since Script(), from 1) and "$@"
  // (the arguments), and finds the usual tools (/usr/bin and /bin are added
  // to its PATH), so a PATH of Dir() alone is enough. A command that ends
  // without exit makes the call exit 0.
  void Script(const std::vector<std::string>& actions);

  // Gives the stand-in the devices `names` (numbered from 0, no newline in
  // a name) and scripts every call with kActsLikeOpenRGB. Each device's look
  // is kept in the file look.N, kUntouched until a command reaches it; a
  // device added by a later call starts untouched, one already there keeps
  // its look.
  void Devices(const std::vector<std::string>& names);
  // The look files of the devices, by number.
  std::vector<std::string> Looks() const;

  // The arguments after argv[0] of every call so far, in order.
  std::vector<std::vector<std::string>> Calls() const;

 private:
  TempDir dir_;
};

// The action that makes a call behave as the real openrgb program does over
// the devices given to Devices(): --list-devices prints the listing as the
// program does ("N: NAME" and the device's indented details, a blank line
// after each), "--device N --mode M --color C ..." sets the look file of each
// device named ("M C\n"; without --device every device's), --profile P sets
// every device's ("profile P\n"); a device number outside the list, or a
// --device without a mode or colour after it, prints the program's error and
// help and exits 255 with nothing set. For scripts such as
// {"echo busy; exit 1", kActsLikeOpenRGB}.
inline constexpr const char* kActsLikeOpenRGB = "cli \"$@\"";
// The look of a device no command has reached.
inline constexpr const char* kUntouched = "untouched\n";

// The arguments a run of the colour command gets, for comparing with Calls().
std::vector<std::string> ColorArgs(const std::string& server, const std::string& color);
std::vector<std::string> ProbeArgs(const std::string& server);

}  // namespace testsupport
