// A pseudo-terminal standing in for the relay's serial device, in raw mode so
// the test sees the bytes exactly as written. The test keeps the device side
// open, so nothing a program writes is lost when it closes its own
// descriptor; both descriptors close with the object.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The device's path (empty when it could not be made).
  const std::string& Path() const { return path_; }
  // The device side, for looking at its terminal settings.
  int Slave() const { return slave_; }

  // Reads what arrives until at least `n` bytes are there (n == 0: no count)
  // or `quiet` passes with nothing new.
  std::vector<uint8_t> Read(size_t n, std::chrono::milliseconds quiet = std::chrono::seconds(10));
  // Whatever arrives within a short while (for checking that nothing did).
  std::vector<uint8_t> Pending() { return Read(0, std::chrono::milliseconds(200)); }
  // Reads, waiting up to `timeout` in all until `want` bytes are there and
  // no more than that; gives them as upper-case hex bytes separated by
  // spaces ("A0 01 01 A2").
  std::string ReadHex(size_t want, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Writes to the device side until the kernel takes no more, so the device
  // stands like a board that has stopped taking bytes: a write to it waits
  // until the test reads (it never does unless it calls Read). Gives the
  // number of bytes written.
  size_t Stall();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace testsupport
