// The configuration record and its loader: built-in defaults overlaid with
// one TOML file. Built once at start, then only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace config {

// How the OpenRGB server is reached: by running the `openrgb` program as its
// client ("cli"), or over the server's own SDK network protocol ("sdk").
enum class OpenRGBTransport { kCli, kSdk };

// What the devices show while the session is locked or the screen saver is
// active: off (as at any switch-off), their own looks dimmed, or one colour.
enum class LockedLook { kOff, kDim, kColor };

struct LockedSetting {
  LockedLook look = LockedLook::kOff;
  // For kColor: six hexadecimal digits, upper-case; empty otherwise.
  std::string color{};

  bool operator==(const LockedSetting&) const = default;
};

// The longest `locked_for`, in seconds: as for the idle timeout, its
// milliseconds fit 32 bits.
inline constexpr int64_t kMaxLockedFor = 4294967;

struct OpenRGBConfig {
  std::string Host = "localhost";
  int64_t Port = 6742;
  bool Enabled = true;
  OpenRGBTransport Transport = OpenRGBTransport::kCli;
  // The colour switching on sets: six hexadecimal digits, kept upper-case.
  std::string Color = "FFFFFF";
  // The OpenRGB profile switching on loads instead of the colour; "" for none.
  std::string Profile{};
  // Whether switching on puts back each device's look from before the last
  // switch-off (transport "sdk" only); devices without one get Profile or Color.
  bool Restore = false;
  // Which devices are switched (and recorded, and given their looks back):
  // those whose name matches one of the Devices patterns (nullopt: every
  // device), less those that match one of the Exclude patterns (nullopt or
  // empty: none). Shell globs ('*', '?'), without regard to letter case.
  std::optional<std::vector<std::string>> Devices{};
  std::optional<std::vector<std::string>> Exclude{};
  // What the devices show while locked.
  LockedSetting Locked{};
  // The share, in percent (1-99), that kDim scales each colour and each mode
  // brightness to.
  int64_t Dim = 20;
  // Seconds the locked look stays before the devices go off, counted from
  // the lock and from a wake into the locked look; 0: until the unlock.
  int64_t LockedFor = 30;

  bool operator==(const OpenRGBConfig&) const = default;
};

struct RelayConfig {
  std::string Device = "/dev/ttyUSB0";
  int64_t Channel = 1;
  int64_t Baud = 9600;
  bool Enabled = true;

  bool operator==(const RelayConfig&) const = default;
};

struct MonitorConfig {
  std::string Method = "all";
  // The screen-saver interfaces whose ActiveChanged signal the screen-saver
  // watcher follows, in the order their match rules are added.
  std::vector<std::string> Screensavers = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};
  // Whether the logind watcher also follows PrepareForShutdown (and its
  // delay lock also holds up shutdown), switching off before a shutdown.
  bool Shutdown = true;
  // Seconds without user activity after which the Wayland idle watcher
  // switches off; 0 (or a value outside 1-kMaxIdleTimeout) starts no idle
  // watcher.
  int64_t IdleTimeout = 0;
  // Whether a session Lock keeps the lights off until the session's unlock
  // (Unlock, LockedHint false, the screen saver's ActiveChanged false) also
  // where the locker reports no LockedHint (swaylock, hyprlock); false: the
  // next activity after such a Lock switches on (with IdleTimeout).
  bool WaitForUnlock = false;

  bool operator==(const MonitorConfig&) const = default;
};

// The longest idle timeout the compositor can be asked for: its protocols
// take milliseconds as a 32-bit number.
inline constexpr int64_t kMaxIdleTimeout = 4294967;

struct Config {
  OpenRGBConfig OpenRGB;
  RelayConfig Relay;
  MonitorConfig Monitor;

  bool operator==(const Config&) const = default;
};

// Something in a file that decoded which the program will not use as
// written: a key or table that selects no field, a key that another spelling
// of it sets again, or a value of the right kind that its output cannot use
// (alone or with the rest of the file). It changes nothing that is loaded,
// except that a screensavers entry that is not a D-Bus interface name, and a
// devices or exclude entry that is empty or not a string, are left out of
// their lists, and that openrgb.locked, openrgb.dim and openrgb.locked_for
// keep their defaults.
struct Warning {
  int line;             // the line of the key or table header, from 1
  std::string message;  // e.g. "unknown key relay.devcie (ignored)"

  bool operator==(const Warning&) const = default;
};

// Whether a missing file is worth a warning: one named on the command line
// is, the default one is not.
enum class Missing { kQuiet, kWarn };

// Reads the TOML file at `path` over the defaults. A missing file (ENOENT)
// gives the defaults; any other read failure gives "read config: ...", a file
// that does not decode "parse config: toml: ...". When `warnings` is given, it
// is set to the file's warnings in line order, each a whole log message
// "config: PATH:LINE: MESSAGE", also when a value stops the load (every table
// is decoded all the same, so they are the whole file's: the caller logs them
// before the error); a clean file, one that cannot be read and one that is no
// TOML document give none. A missing file gives none either, or with
// Missing::kWarn the one warning "config: PATH: file does not exist, using the
// built-in defaults".
base::Result<Config> Load(const std::string& path, std::vector<std::string>* warnings = nullptr,
                          Missing missing = Missing::kQuiet);

// Decodes a TOML document over the defaults, as Load does with the file's
// bytes; errors are "parse config: toml: ...". When `warnings` is given, it
// is set to the document's warnings in line order, whether it decodes or not.
base::Result<Config> Decode(std::string_view document, std::vector<Warning>* warnings = nullptr);

// The file to read when the command line names none: the user's own
// $XDG_CONFIG_HOME/lumenwatch/config.toml when it exists (XDG_CONFIG_HOME
// counts only when it is an absolute path; otherwise $HOME/.config), else the
// system-wide /etc/lumenwatch/config.toml.
std::string DefaultPath();

// The system-wide file, which the option listing shows as the default.
inline constexpr char kSystemPath[] = "/etc/lumenwatch/config.toml";

}  // namespace config
