// The OpenRGB client: sets every device of an OpenRGB server to one static
// colour by running the `openrgb` command-line program as a client of that
// server. Each command starts the program afresh and is retried on failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace openrgb {

// Runs a command may take, and the pause after each failed run but the last.
inline constexpr int maxRetries = 4;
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
};

// How one try of a command ended. `retry` is false for a success and for a
// failure that another try cannot change.
struct TryResult {
  base::Result<void> result;
  bool retry = true;
};

// Runs `tryOnce` up to maxRetries times, `delay` apart, and gives the first
// result that is not to be retried, or the last failure. Each failed try but
// the last is logged: "openrgb command failed (attempt N/4), retrying in 3s:
// ERROR". Both clients retry their commands this way.
base::Result<void> WithRetries(std::chrono::milliseconds delay,
                               const std::function<TryResult()>& tryOnce);

class Client {
 public:
  // Sets every device to the static colour RRGGBB ("%02X%02X%02X").
  base::Result<void> SetAllOn(uint8_t r, uint8_t g, uint8_t b);
  // Sets every device to the static colour 000000.
  base::Result<void> SetAllOff();
  // Switches on with the look it was made with: "--profile NAME" when a
  // profile is named, else the colour.
  base::Result<void> SetOn();
  // Holds no process or connection, so there is nothing to release.
  base::Result<void> Close();

  const std::string& Bin() const { return bin_; }
  const std::string& Server() const { return server_; }

 private:
  friend base::Result<Client> Connect(const std::string& host, int64_t port, const Options& options,
                                      const OnLook& look);
  Client(std::string bin, std::string server, const Options& options, OnLook look)
      : bin_(std::move(bin)),
        server_(std::move(server)),
        options_(options),
        look_(std::move(look)) {}

  // Runs bin with "--client", server, args; up to maxRetries runs.
  base::Result<void> run(const std::vector<std::string>& args);

  std::string bin_;     // full path found on PATH when the client was made
  std::string server_;  // the address given after --client
  Options options_;
  OnLook look_;
};

// "host:port", or "[host]:port" when the host holds a ':'.
std::string serverAddress(const std::string& host, int64_t port);

// Finds `openrgb` on PATH and probes the server once with --list-devices.
base::Result<Client> Connect(const std::string& host, int64_t port,
                             const Options& options = Options{}, const OnLook& look = OnLook{});

}  // namespace openrgb
