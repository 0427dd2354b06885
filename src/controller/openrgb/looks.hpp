// The looks of OpenRGB devices as they were before a switch-off, and the file
// that keeps them until the next switch-on puts them back. A look is what the
// controller data showed: the active mode's index and its whole block, and
// for a per-LED mode every LED's colour, with the zones' LED counts it was
// taken with. Devices are known by name, location and serial, which stay the
// same across server restarts where the device index may not.
//
// The file is text, one field per line, so that a user can read it:
//
//   lumenwatch-looks 1
//   device "Keyboard" "HID: /dev/hidraw3" "K70-0042"
//   zones 104 4
//   mode 0 "Direct" 0 32 0 0 0 0 0 0 0 0 0 1
//   modecolors
//   colors FF0000 00FF00 ...
//   end
//
// The mode line holds the index, then the name and every field in the order
// of the protocol's mode block (value, flags, speed min/max, brightness
// min/max, colours min/max, speed, brightness, direction, colour mode).
// Colours are written RRGGBB. Strings are quoted with backslash escapes. A
// file whose first line names a later format version is refused, not guessed
// at. Read and Write are pure, so the fuzz target can drive the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "controller/openrgb/sdk_protocol.hpp"

namespace openrgb::looks {

// The format version this build writes and the highest it reads.
inline constexpr int kFormatVersion = 1;

struct Look {
  std::string name, location, serial;  // what identifies the device
  std::vector<uint32_t> zones;         // each zone's LED count
  int32_t index = 0;                   // the active mode
  sdk::Mode mode;                      // its block as the server gave it
  std::vector<uint32_t> colors;        // every LED's colour; per-LED modes only

  bool operator==(const Look&) const = default;
};

// The look `c` shows now.
Look Of(const sdk::Controller& c);
// Whether `look` was taken of the device `c` (name, location and serial).
bool SameDevice(const Look& look, const sdk::Controller& c);
// Why `look` cannot be put back on `c` as it is today, or nullopt when it can:
// the zones or the LED count changed, or the mode index is past today's list.
std::optional<std::string> Mismatch(const Look& look, const sdk::Controller& c);

// The file's text for `looks`.
std::string Write(const std::vector<Look>& looks);
// Reads what Write wrote. Errors name the line: "line 4: bad colour \"FF00\"",
// "format version 2 is newer than this program reads (1)".
base::Result<std::vector<Look>> Read(std::string_view text);

// $XDG_STATE_HOME/lumenwatch/looks (XDG_STATE_HOME counts only when it is an
// absolute path; otherwise $HOME/.local/state); "" when neither is set.
std::string DefaultPath();

// The looks in the file at `path`; none when there is no file (or no folder). Errors say
// "PATH: REASON" ("PATH: line 3: ...", "open PATH: Permission denied").
base::Result<std::vector<Look>> Load(const std::string& path);
// Replaces the file at `path` with `looks` at once (a temporary file in the
// same folder, written, synced and renamed over it), mode 0600; with no looks
// the file is removed. Creates the folder (0700) when it is missing.
base::Result<void> Save(const std::string& path, const std::vector<Look>& looks);

}  // namespace openrgb::looks
