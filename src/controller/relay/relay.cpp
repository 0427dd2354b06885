// The serial relay. The line is set with one raw TCSETS request rather than
// tcsetattr, so exactly the record below reaches the kernel and nothing else
// is done to the line (no drain, no flush, no second request). The device is
// opened non-blocking and the frame's write is bounded in time; only a write
// that times out flushes the output it leaves queued.
#include "controller/relay/relay.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/deadline.hpp"
#include "base/fd.hpp"

namespace relay {
namespace {

// The kernel's terminal record as TCSETS reads it (struct termios of
// <asm/termbits.h>, 19 control characters), followed by the two speed words
// of the termios2 layout, left zero: TCSETS does not read them.
struct KernelTermios {
  uint32_t iflag;
  uint32_t oflag;
  uint32_t cflag;
  uint32_t lflag;
  uint8_t line;
  uint8_t cc[19];
  uint32_t ispeed;
  uint32_t ospeed;
};
static_assert(sizeof(KernelTermios) == 44);

constexpr uint32_t kCS8 = 0x30;
constexpr uint32_t kCREAD = 0x80;
constexpr uint32_t kCLOCAL = 0x800;
constexpr int kVTIME = 5;
constexpr int kVMIN = 6;
static_assert((kCS8 | kCREAD | kCLOCAL) == 0x8B0);
static_assert(CS8 == kCS8 && CREAD == kCREAD && CLOCAL == kCLOCAL);
static_assert(VTIME == kVTIME && VMIN == kVMIN && TCSETS == 0x5402);

}  // namespace

const std::map<int64_t, uint32_t> baudRates = {
    {9600, 015},       // B9600
    {19200, 016},      // B19200
    {38400, 017},      // B38400
    {57600, 010001},   // B57600
    {115200, 010002},  // B115200
};
static_assert(B9600 == 015 && B19200 == 016 && B38400 == 017 && B57600 == 010001 &&
              B115200 == 010002);

Relay New(std::string devicePath, int64_t channel, int64_t baud) {
  return Relay(std::move(devicePath), static_cast<uint8_t>(channel & 0xFF), baud);
}

base::Result<void> ConfigureSerial(int fd, int64_t baud) {
  auto rate = baudRates.find(baud);
  if (rate == baudRates.end()) return base::Fail(base::Errorf("unsupported baud rate: {}", baud));

  KernelTermios t{};
  t.cflag = rate->second | kCS8 | kCREAD | kCLOCAL;
  t.cc[kVMIN] = 1;
  t.cc[kVTIME] = 0;
  if (::ioctl(fd, TCSETS, &t) != 0) return base::Fail(base::SysError(errno));
  return {};
}

std::array<uint8_t, 4> Frame(uint8_t channel, bool on) {
  uint8_t state = on ? 0x01 : 0x00;
  return {0xA0, channel, state, static_cast<uint8_t>(0xA0 + channel + state)};
}

base::Result<void> Relay::Set(bool on) {
  int raw;
  do {
    // Non-blocking, so that a device that stops taking bytes cannot hold the
    // caller: the write below waits for it with a time limit instead.
    raw = ::open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    base::Error err = base::PathError("open", devicePath_, errno);
    return base::Fail(base::Wrap(err, fmt::format("relay open {}", devicePath_)));
  }
  base::Fd fd(raw);  // closed on every way out; the close's result is ignored

  if (auto r = ConfigureSerial(fd.Get(), baud_); !r) {
    return base::Fail(base::Wrap(r.error(), "relay serial config"));
  }

  const std::array<uint8_t, 4> bytes = Frame(channel_, on);
  return WriteFrame(fd.Get(), bytes);
}

base::Result<void> Relay::WriteFrame(int fd, std::span<const uint8_t> bytes) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kWriteTimeout;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      base::Error err = base::PathError("write", devicePath_, errno);
      return base::Fail(base::Wrap(err, "relay write"));
    }
    const int left = base::PollTimeout(deadline);
    pollfd p{fd, POLLOUT, 0};
    int ready = left > 0 ? ::poll(&p, 1, left) : 0;
    if (ready < 0 && errno != EINTR) {
      base::Error err = base::PathError("poll", devicePath_, errno);
      return base::Fail(base::Wrap(err, "relay write"));
    }
    if (ready == 0) {
      // The device has stopped taking bytes. Drop what is still queued for
      // it, so that closing it does not wait for that output to drain and a
      // stale part of a frame never reaches the board later.
      ::ioctl(fd, TCFLSH, TCOFLUSH);
      return base::Fail(
          base::Error(fmt::format("relay write {}: timed out after {}", devicePath_, kWriteTimeout),
                      ETIMEDOUT));
    }
  }
  return {};
}

base::Result<void> Relay::Close() { return {}; }

}  // namespace relay
