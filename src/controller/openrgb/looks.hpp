// The looks of OpenRGB devices as they were before a switch-off, and the file
// that keeps them until the next switch-on puts them back. A look is what the
// controller data showed: the active mode's index and its whole block, and
// for a per-LED mode every LED's colour, with the zones' LED counts it was
// taken with. Devices are known by name, location and serial, which stay the
// same across server restarts where the device index may not.
//
// The file is text, one field per line, so that a user can read it:
//
//   lumenwatch-looks 2
//   device "Keyboard" "HID: /dev/hidraw3" "K70-0042"
//   zones 104 4
//   mode 0 "Direct" 0 32 0 0 0 0 0 0 0 0 0 1
//   modecolors
//   colors FF0000 00FF00 ...
//   state recorded
//   end
//
// The mode line holds the index, then the name and every field in the order
// of the protocol's mode block (value, flags, speed min/max, brightness
// min/max, colours min/max, speed, brightness, direction, colour mode).
// Colours are written RRGGBB. Strings are quoted with backslash escapes. The
// state line says whether a switch-on has put the look back since it was
// recorded ("put-back"): a later switch-on then leaves the device as it is
// unless it shows the off look, so switch-ons that follow one another never
// paint over a look put back, and none leaves a device dark.
// Format 1 had no state line (every look recorded). A file whose first line
// names a later format version is refused, not guessed at. Read, Write and
// Mismatch are pure, so the fuzz target can drive the reader and the check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "controller/openrgb/sdk_protocol.hpp"

namespace openrgb::looks {

// The format version this build writes and the highest it reads.
inline constexpr int kFormatVersion = 2;
// The longest line the reader takes: a colour list of 65535 LEDs is 459 KB, a
// device line of three 65535-byte names with every byte escaped 787 KB.
inline constexpr size_t kMaxLine = 1 << 20;

struct Look {
  std::string name, location, serial;  // what identifies the device
  std::vector<uint32_t> zones;         // each zone's LED count
  int32_t index = 0;                   // the active mode
  sdk::Mode mode;                      // its block as the server gave it
  std::vector<uint32_t> colors;        // every LED's colour; per-LED modes only
  bool putBack = false;                // a switch-on has put it back since

  bool operator==(const Look&) const = default;
};

// The look `c` shows now.
Look Of(const sdk::Controller& c);
// Whether `look` was taken of the device `c` (name, location and serial).
bool SameDevice(const Look& look, const sdk::Controller& c);
// Why `look` cannot be put back on `c` as the server describes it today, or
// nullopt when it can: the zones or the LED count changed; the mode at that
// index is not there, or has another name, value, flags or limits; the speed,
// brightness, direction or colour mode is not one the mode takes; the count of
// mode colours is outside its limits. The file may have been changed by
// anyone with the user's rights, and the server takes a mode block as sent.
std::optional<std::string> Mismatch(const Look& look, const sdk::Controller& c);

// Off: the looks the file is to hold after switching off `list`. A device's
// look is taken afresh unless it shows the off look already (`showsOffLook`:
// two switch-offs in a row, or a try that sent the off look before it failed):
// then the look recorded before stays, and the next switch-on puts it back.
// The looks of devices not in `list` stay: they may come back.
std::vector<Look> Record(const std::vector<sdk::Controller>& list, const std::vector<Look>& stored,
                         const std::function<bool(const sdk::Controller&)>& showsOffLook);

// What a switch-on gives a device: its recorded look back (kLook), nothing
// (kLeave: it is not in the off look, and its look was put back by an earlier
// switch-on, none off since, or ChooseHow::leaveNotOff holds), or the profile
// or colour (kOther: none recorded, or one that no longer fits it). A device
// in the off look is never left as it is.
enum class Gets { kOther, kLook, kLeave };

// A switch-on's choice for each device of the list it was made for.
struct PutBack {
  std::vector<Gets> gets;                   // by device
  std::vector<std::optional<size_t>> look;  // by device: the recorded look it gets back
  std::vector<bool> unfit;                  // by recorded look: it no longer fits its device
  std::vector<std::string> without;         // "NAME (why)": devices switched on without their look
  // "NAME (why)": left as they are though their record is unfit (and, with
  // ChooseHow::nameEveryLeft, though none is recorded)
  std::vector<std::string> notOff;

  // Whether any device gets `g`.
  bool Any(Gets g) const;
};

// How ChoosePutBack treats the devices.
struct ChooseHow {
  // Whether a device shows the look a switch-off gives it.
  std::function<bool(const sdk::Controller&)> showsOffLook;
  // A device without a look that fits it is left as it is unless it shows
  // the off look: it shows a look of its own (the daemon starting, a
  // switch-off before that changed nothing, a record that could not be read).
  bool leaveNotOff = false;
  // notOff names the devices left without any record too.
  bool nameEveryLeft = false;
};

// No look put back: each of `devices` gets the profile or colour.
PutBack NoPutBack(size_t devices);
// Each device of `list` with its look in `stored` (one look a device). A
// device in the off look gets its record back when it fits, also one marked
// as put back (it is still the newest look known: a switch-off whose record
// failed left it there), and otherwise the profile or colour.
PutBack ChoosePutBack(const std::vector<Look>& stored, const std::vector<sdk::Controller>& list,
                      const ChooseHow& how);
// After the server confirmed a switch-on: the looks the file is to hold. A
// look put back stays, marked, until the next switch-off records anew (the
// next switch-on leaves that device as it is); a look that no longer fits is
// dropped (the profile or colour replaced it); the looks of devices not there
// now stay for their return.
std::vector<Look> Marked(const std::vector<Look>& stored, const PutBack& put);

// The file's text for `looks`.
std::string Write(const std::vector<Look>& looks);
// Reads what Write wrote (and format 1). Errors name the line: "line 4: bad
// colour \"FF00\"", "line 3: longer than 1 MiB", "format version 3 is newer
// than this program reads (2)".
base::Result<std::vector<Look>> Read(std::string_view text);

// $XDG_STATE_HOME/lumenwatch/looks (XDG_STATE_HOME counts only when it is an
// absolute path; otherwise $HOME/.local/state); "" when neither is set.
std::string DefaultPath();

// The looks file of one user, opened for one reader and writer at a time.
// The folder must be the user's own, not writable by anyone else and not a
// symbolic link; the file, when there is one, a regular file of the user's that
// no one else may write (opened without following a link and without waiting
// on a FIFO). While a File lives it holds the folder's lock (flock), so that
// a one-shot command and the daemon never replace each other's looks.
class File {
 public:
  // Opens and checks the folder of `path` (made with every missing parent,
  // each 0700, when `create`) and the file, and takes the lock, waiting for it
  // up to `wait`; a stop requested on `stop` ends that wait at once (an error
  // that base::IsCancelled recognises). Without `create`, a missing folder is
  // no error: there is nothing recorded, and nothing can be saved. Errors say
  // which path and why it is not used: "PATH: a FIFO, not a regular file",
  // "FOLDER: writable by others (mode 0775)", "lock FOLDER: held by another
  // process for 2.5s" (carrying EWOULDBLOCK).
  static base::Result<File> Open(const std::string& path, bool create,
                                 std::chrono::milliseconds wait, std::stop_token stop = {});

  const std::string& Path() const { return path_; }
  // The looks in the file; none when there is none. Errors say "PATH:
  // REASON" ("PATH: line 3: ...", "PATH: larger than 16 MiB (N bytes)": a
  // file that large is refused by its size, without reading it).
  base::Result<std::vector<Look>> Load() const;
  // Replaces the file with `looks` at once: a new temporary file in the same
  // folder (created 0600 whatever the umask, never one that was there
  // before), written, synced, renamed over it, and the folder synced; with no
  // looks the file is removed. Temporary files that runs ended by a crash left
  // behind are removed first (with the lock held, no other run is writing).
  base::Result<void> Save(const std::vector<Look>& looks) const;

 private:
  File() = default;

  std::string path_;
  std::string dirPath_;
  std::string name_;
  base::Fd dir_;   // the folder, locked; none when it does not exist
  base::Fd file_;  // the file as opened; none when there is no file
};

// Open (waiting a second at most for the lock), then Load or Save.
base::Result<std::vector<Look>> Load(const std::string& path);
base::Result<void> Save(const std::string& path, const std::vector<Look>& looks);

}  // namespace openrgb::looks
