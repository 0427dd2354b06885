// The OpenRGB client: sets every device of an OpenRGB server to one static
// colour by running the `openrgb` command-line program as a client of that
// server. Each command starts the program afresh and is retried on failure.
// With a selection of devices, each command first reads the program's device
// listing and then switches the chosen devices by their numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "controller/openrgb/select.hpp"

namespace openrgb {

// Runs a command may take, and the pause after each failed run but the last.
inline constexpr int kMaxTries = 4;
inline constexpr std::chrono::milliseconds retryDelay{3000};
// Longest one run may take before it is killed (real openrgb builds can hang
// on a server that accepts the connection but never answers).
inline constexpr std::chrono::milliseconds runTimeout{15000};

// Longest one exchange with the server over the SDK protocol may take, from
// resolving the host to the answer that confirms the switch.
inline constexpr std::chrono::milliseconds exchangeTimeout{5000};

// The clients' pauses and time limits; tests shorten them.
struct Options {
  std::chrono::milliseconds retryDelay = openrgb::retryDelay;
  std::chrono::milliseconds runTimeout = openrgb::runTimeout;
  std::chrono::milliseconds exchangeTimeout = openrgb::exchangeTimeout;  // SDK client only
  // SDK client only: the probe's connection, greeted already, serves the
  // first switch when that starts soon after (a one-shot command), so that
  // the command connects once.
  bool keepProbe = false;
  // SDK client only (the daemon): the probe's connection is kept open for
  // every switch and watched between them (SdkClient::Watch).
  bool keepConnection = false;
  // The devices a switch touches; every device by default.
  Selection select{};
};

// What the devices show while the session is locked (and its screen lit):
// off, each device's own look dimmed to `dim` percent (the switch-on colour
// scaled where a device has no recorded look, and always with the `openrgb`
// program), or one colour.
struct LockLook {
  enum class Kind { kOff, kDim, kColor };
  Kind kind = Kind::kOff;
  uint8_t r = 0, g = 0, b = 0;  // kColor
  int dim = 20;                 // kDim: percent, 1-99
};

// What switching on sets: a colour, or an OpenRGB profile when one is named;
// and, for the SDK client only, whether each device's look from before the
// last switch-off comes back first (devices without one get the profile or
// the colour).
struct OnLook {
  uint8_t r = 255, g = 255, b = 255;
  std::string profile;    // "" for none
  bool restore = false;   // SDK client only
  std::string looksFile;  // where the looks are kept; restore only
  // What the lock screen shows (SetLocked); a switch-off keeps the look
  // recorded before for a device that shows it.
  LockLook locked{};
};

// How one try of a command ended. `retry` is false for a success and for a
// failure that another try cannot change.
struct TryResult {
  base::Result<void> result;
  bool retry = true;
};

// How far one command may go. By default kMaxTries tries with the
// client's pauses and time limits. With a deadline, tries and pauses stop
// there: no pause that would end at or past it, and each try's own time limit
// cut to what is left (Cut). `tries` 1 makes one try and no pause. A stop
// requested on `stop` cuts the command short: a running `openrgb` is ended,
// a wait on the server or a pause stops, no other try follows, and the error
// is one that base::IsCancelled recognises.
struct Budget {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int tries = kMaxTries;
  std::stop_token stop{};

  // `limit` (0 = none), or what is left before the deadline when that is
  // less; at least 1 ms, so that a cut limit never reads as none.
  std::chrono::milliseconds Cut(std::chrono::milliseconds limit) const;
};

// Runs `tryOnce` up to budget.tries times, `delay` apart, and gives the first
// result that is not to be retried, or the last failure. Each failed try but
// the last is logged: "openrgb command failed (attempt N/4), retrying in 3s:
// ERROR". When the deadline ends the tries first, the error is "out of time
// after N tries: LAST" wrapping the last try's error ("out of time before the
// first try" when it had passed already). A stop request gives the failed
// try's error without a pause; one that cuts a pause short gives "cut short
// after N tries: LAST" (base::IsCancelled holds for it). Both clients retry
// their commands this way.
base::Result<void> WithRetries(std::chrono::milliseconds delay,
                               const std::function<TryResult()>& tryOnce,
                               const Budget& budget = Budget{});

class Client {
 public:
  // Sets every device to the static colour RRGGBB ("%02X%02X%02X").
  base::Result<void> SetAllOn(uint8_t r, uint8_t g, uint8_t b, const Budget& budget = Budget{});
  // Sets every device to the static colour 000000.
  base::Result<void> SetAllOff(const Budget& budget = Budget{});
  // Switches on with the look it was made with: "--profile NAME" when a
  // profile is named (a profile that does not load is an error, not retried:
  // "openrgb [--profile Night]: profile \"Night\" did not load ..."), else
  // the colour.
  base::Result<void> SetOn(const Budget& budget = Budget{});
  // The lock screen's look it was made with (OnLook::locked): off as
  // SetAllOff; dimmed, the switch-on colour scaled to that share ("--color"
  // with the scaled colour, also where a profile is named: no profile can be
  // dimmed); a colour, that colour.
  base::Result<void> SetLocked(const Budget& budget = Budget{});
  // Holds no process or connection, so there is nothing to release.
  base::Result<void> Close();

  const std::string& Bin() const { return bin_; }
  const std::string& Server() const { return server_; }

 private:
  friend base::Result<Client> Connect(const std::string& host, int64_t port, const Options& options,
                                      const OnLook& look, const Budget& budget);
  Client(std::string bin, std::string server, const Options& options, OnLook look)
      : bin_(std::move(bin)),
        server_(std::move(server)),
        options_(options),
        look_(std::move(look)) {}

  // Runs bin with "--client", server, args; up to budget.tries runs. With a
  // selection, each try reads the listing first and gives args to each
  // chosen device ("--device N" before them), or runs nothing when none is
  // chosen; a profile (args "--profile NAME") is refused while a device is
  // left out. With `profile`, a run that says the profile failed to load is
  // an error too.
  base::Result<void> Run(const std::vector<std::string>& args, const Budget& budget,
                         const std::string& profile = "");
  // The names of the server's devices, by number: the probe's listing for
  // the first command soon after it, else a new run of --list-devices.
  base::Result<std::vector<std::string>> ListDevices(const Budget& budget);

  std::string bin_;     // full path found on PATH when the client was made
  std::string server_;  // the address given after --client
  Options options_;
  OnLook look_;
  Chooser chooser_{options_.select};
  // The probe's output and when it ended, until a command takes it.
  std::optional<std::string> probed_;
  std::chrono::steady_clock::time_point probedAt_{};
};

// The device names of an `openrgb --list-devices` listing: its lines
// "N: NAME", numbered from 0 in order (every other line, such as a device's
// indented details or a message of the program, is passed over). Fails when
// the numbers are out of order or the listing was cut short.
base::Result<std::vector<std::string>> ParseDeviceListing(std::string_view listing);

// How Connect's error begins when PATH holds no usable `openrgb`.
inline constexpr std::string_view kNotFoundInPath = "openrgb not found in PATH";

// "host:port", or "[host]:port" when the host holds a ':'.
std::string ServerAddress(const std::string& host, int64_t port);

// Finds `openrgb` on PATH and probes the server once with --list-devices,
// under the run time limit cut by `budget`.
base::Result<Client> Connect(const std::string& host, int64_t port,
                             const Options& options = Options{}, const OnLook& look = OnLook{},
                             const Budget& budget = Budget{});

}  // namespace openrgb
