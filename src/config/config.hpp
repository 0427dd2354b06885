// The configuration record and its loader: built-in defaults overlaid with
// one TOML file. Built once at start, then only read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace config {

// How the OpenRGB server is reached: by running the `openrgb` program as its
// client ("cli"), or over the server's own SDK network protocol ("sdk").
enum class OpenRGBTransport { kCli, kSdk };

struct OpenRGBConfig {
  std::string Host = "localhost";
  int64_t Port = 6742;
  bool Enabled = true;
  OpenRGBTransport Transport = OpenRGBTransport::kCli;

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

  bool operator==(const MonitorConfig&) const = default;
};

struct Config {
  OpenRGBConfig OpenRGB;
  RelayConfig Relay;
  MonitorConfig Monitor;

  bool operator==(const Config&) const = default;
};

// Reads the TOML file at `path` over the defaults. A missing file (ENOENT)
// gives the defaults; any other read failure gives "read config: ...", a file
// that does not decode "parse config: toml: ...".
base::Result<Config> Load(const std::string& path);

// Decodes a TOML document over the defaults, as Load does with the file's
// bytes; errors are "parse config: toml: ...".
base::Result<Config> Decode(std::string_view document);

}  // namespace config
