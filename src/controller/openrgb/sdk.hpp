// The OpenRGB SDK client: sets every device of an OpenRGB server to one
// static colour by talking the server's own network protocol over TCP,
// without the `openrgb` program. Each switch is one connection: agree on a
// protocol version, read every controller, pick each one's mode, send the
// mode and the colours, and wait for the answer to a last request, which
// shows that the server has handled everything before it. A failed switch is
// tried again like the command-line client's commands.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "controller/openrgb/client.hpp"

namespace openrgb {

class SdkClient {
 public:
  // Sets every device to the static colour (r, g, b).
  base::Result<void> SetAllOn(uint8_t r, uint8_t g, uint8_t b, const Budget& budget = Budget{});
  // Sets every device to black.
  base::Result<void> SetAllOff(const Budget& budget = Budget{});
  // Holds no connection between switches, so there is nothing to release.
  base::Result<void> Close();

  // What the probe found: the address it reached ("127.0.0.1:6742",
  // "[::1]:6742"), the protocol version agreed on and the number of devices.
  const std::string& Server() const { return server_; }
  uint32_t Protocol() const { return protocol_; }
  uint32_t Devices() const { return devices_; }

 private:
  friend base::Result<SdkClient> ConnectSDK(const std::string& host, int64_t port,
                                            const Options& options, const Budget& budget);
  SdkClient(std::string host, int64_t port, const Options& options)
      : host_(std::move(host)), port_(port), options_(options) {}

  // One switch: up to budget.tries exchanges, retryDelay apart.
  base::Result<void> setAll(uint32_t color, const Budget& budget);

  std::string host_;
  int64_t port_;
  Options options_;
  std::string server_;
  uint32_t protocol_ = 0;
  uint32_t devices_ = 0;
};

// Probes the server once (connect, protocol version, controller count) and
// gives a client for it. Errors name the address and what failed:
// "connect [::1]:6742: Connection refused", "127.0.0.1:6742: no answer within
// 5s", "port 70000 is outside 1-65535". The exchange's time limit is cut by
// `budget`.
base::Result<SdkClient> ConnectSDK(const std::string& host, int64_t port,
                                   const Options& options = Options{},
                                   const Budget& budget = Budget{});

}  // namespace openrgb
