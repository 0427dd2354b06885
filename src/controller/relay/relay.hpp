// The serial relay: switches one channel of a USB relay board by opening the
// serial device, setting a raw 8N1 line and writing one four-byte frame
// (0xA0, channel, state, checksum). Nothing is kept open between calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "base/error.hpp"

namespace relay {

// Line speed in bit/s -> Linux terminal speed code. Every other speed is
// refused.
extern const std::map<int64_t, uint32_t> baudRates;

class Relay {
 public:
  // Switches the channel on (state 1) or off (state 0). Opens the device,
  // sets the line, writes the frame and closes the device on every path.
  // A device that takes no byte for kWriteTimeout fails the switch with
  // "relay write PATH: timed out after 1s".
  base::Result<void> Set(bool on);

  static constexpr std::chrono::seconds kWriteTimeout{1};

  // Holds nothing open, so there is nothing to release.
  base::Result<void> Close();

  const std::string& DevicePath() const { return devicePath_; }
  uint8_t Channel() const { return channel_; }
  int64_t Baud() const { return baud_; }

 private:
  friend Relay New(std::string devicePath, int64_t channel, int64_t baud);
  Relay(std::string devicePath, uint8_t channel, int64_t baud)
      : devicePath_(std::move(devicePath)), channel_(channel), baud_(baud) {}

  // Writes all of `bytes` to the non-blocking `fd` within kWriteTimeout.
  base::Result<void> WriteFrame(int fd, std::span<const uint8_t> bytes) const;

  std::string devicePath_;
  uint8_t channel_;  // the low 8 bits of the configured channel
  int64_t baud_;     // looked up in baudRates only when switching
};

// Stores the three values (the channel as its low 8 bits); opens nothing.
Relay New(std::string devicePath, int64_t channel, int64_t baud);

// Applies the raw 8N1 line at `baud` to the open terminal `fd` with one TCSETS
// request: "unsupported baud rate: N" for a speed not in baudRates (fd
// untouched), else the request's error.
base::Result<void> ConfigureSerial(int fd, int64_t baud);

// The four bytes sent for `on` on `channel`.
std::array<uint8_t, 4> Frame(uint8_t channel, bool on);

}  // namespace relay
