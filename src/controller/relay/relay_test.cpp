/*
 * Runs the relay against a pseudo-terminal standing in for the serial device and reads back what
 * reached it. A test builds a Relay with New, calls Set, then compares the bytes, the line
 * settings or the full error text. Failures are provoked with refused speeds, an ordinary file, a
 * missing path and a stalled terminal. OpenCount, taken before and after, shows whether a switch
 * left a descriptor open.
 */
#include "controller/relay/relay.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "support/pty.hpp"
#include "support/temp_dir.hpp"

namespace relay {
namespace {

using testsupport::Pty;
using Bytes = std::vector<uint8_t>;

// The last byte is the low 8 bits of the sum of the other three: for channel 255 on, 0xA0 + 0xFF +
// 0x01 = 0x1A0, sent as 0xA0. Channels outside a byte wrap, so 256 is sent as 0 and -1 as 255.
TEST(RelayTest, FramesOnTheWire) {
  struct Case {
    int64_t channel;
    Bytes on;
    Bytes off;
  } cases[] = {
      {1, {0xA0, 0x01, 0x01, 0xA2}, {0xA0, 0x01, 0x00, 0xA1}},
      {255, {0xA0, 0xFF, 0x01, 0xA0}, {0xA0, 0xFF, 0x00, 0x9F}},
      {256, {0xA0, 0x00, 0x01, 0xA1}, {0xA0, 0x00, 0x00, 0xA0}},
      {-1, {0xA0, 0xFF, 0x01, 0xA0}, {0xA0, 0xFF, 0x00, 0x9F}},
      // 0x0A arrives as it is: no output translation (no LF -> CR LF).
      {10, {0xA0, 0x0A, 0x01, 0xAB}, {0xA0, 0x0A, 0x00, 0xAA}},
      {13, {0xA0, 0x0D, 0x01, 0xAE}, {0xA0, 0x0D, 0x00, 0xAD}},
  };
  for (const Case& c : cases) {
    Pty pty;
    Relay r = New(pty.Path(), c.channel, 9600);
    EXPECT_EQ(static_cast<uint8_t>(c.channel & 0xFF), r.Channel());
    ASSERT_TRUE(r.Set(true)) << c.channel;
    EXPECT_EQ(c.on, pty.Read(4)) << c.channel;
    ASSERT_TRUE(r.Set(false)) << c.channel;
    EXPECT_EQ(c.off, pty.Read(4)) << c.channel;
    // Nothing may be left after the two reads: a switch sends exactly four bytes.
    EXPECT_EQ(Bytes{}, pty.Pending()) << c.channel;
  }
}

TEST(RelayTest, LineSettingsForEverySpeed) {
  // Ties the table below to the map: a speed added to baudRates fails here until it gets a case.
  ASSERT_EQ(5u, baudRates.size());
  struct Case {
    int64_t baud;
    speed_t code;
  } cases[] = {{9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, baudRates.at(c.baud));
    Pty pty;
    // Start from a cooked line with everything on, so each bit the relay
    // clears shows.
    termios cooked{};
    ::tcgetattr(pty.Slave(), &cooked);
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG;
    cooked.c_cflag |= HUPCL;
    ::tcsetattr(pty.Slave(), TCSANOW, &cooked);

    ASSERT_TRUE(New(pty.Path(), 1, c.baud).Set(true)) << c.baud;
    termios t{};
    ASSERT_EQ(0, ::tcgetattr(pty.Slave(), &t));
    // The whole word is compared, so a leftover bit such as the HUPCL set above fails the test.
    EXPECT_EQ(c.code | 0x8B0u, t.c_cflag) << c.baud;
    EXPECT_EQ(0u, t.c_iflag) << c.baud;
    EXPECT_EQ(0u, t.c_oflag) << c.baud;
    EXPECT_EQ(0u, t.c_lflag) << c.baud;
    EXPECT_EQ(0, t.c_line) << c.baud;
    // VMIN 1 with the other entries at 0 makes a read wait for one byte, with no timer.
    for (int i = 0; i < 19; ++i) EXPECT_EQ(i == VMIN ? 1 : 0, t.c_cc[i]) << c.baud << " cc " << i;
    EXPECT_EQ(c.code, ::cfgetospeed(&t)) << c.baud;
    EXPECT_EQ(c.code, ::cfgetispeed(&t)) << c.baud;
    EXPECT_EQ((Bytes{0xA0, 0x01, 0x01, 0xA2}), pty.Read(4)) << c.baud;
  }
}

TEST(RelayTest, UnsupportedSpeedWritesNothing) {
  // 9601 shows that a near miss is refused and not rounded to 9600.
  for (int64_t baud : {4800, 1200, 0, 9601, -9600}) {
    Pty pty;
    auto r = New(pty.Path(), 1, baud).Set(true);
    ASSERT_FALSE(r);
    EXPECT_EQ("relay serial config: unsupported baud rate: " + std::to_string(baud),
              r.error().Message());
    // The outer error adds the step's prefix; the cause keeps ConfigureSerial's own text.
    ASSERT_NE(nullptr, r.error().Cause());
    EXPECT_EQ("unsupported baud rate: " + std::to_string(baud), r.error().Cause()->Message());
    EXPECT_EQ(Bytes{}, pty.Pending());
  }
  // ConfigureSerial refuses before it touches the descriptor.
  auto r = ConfigureSerial(-1, 4800);
  // A request on descriptor -1 would fail with EBADF, so this text shows that the speed is looked
  // up first.
  ASSERT_FALSE(r);
  EXPECT_EQ("unsupported baud rate: 4800", r.error().Message());
}

TEST(RelayTest, OrdinaryFileIsNoTerminal) {
  testsupport::TempDir tmp;
  std::string dir = tmp.Path();
  std::string path = dir + "/not-a-tty";
  std::ofstream(path) << "";
  auto r = New(path, 1, 9600).Set(true);
  ASSERT_FALSE(r);
  EXPECT_EQ("relay serial config: Inappropriate ioctl for device", r.error().Message());
  // The errno survives the wrapping, so callers can test for it without reading the text.
  EXPECT_TRUE(r.error().Is(ENOTTY));
  std::ifstream f(path);
  std::stringstream content;
  content << f.rdbuf();
  EXPECT_EQ("", content.str());
}

TEST(RelayTest, MissingDevice) {
  testsupport::TempDir tmp;
  std::string dir = tmp.Path();
  std::string path = dir + "/ttyUSB9";
  auto r = New(path, 1, 9600).Set(false);
  ASSERT_FALSE(r);
  EXPECT_EQ("relay open " + path + ": open " + path + ": No such file or directory",
            r.error().Message());
  EXPECT_TRUE(r.error().Is(ENOENT));
  // Opening for reading creates nothing, so this check cannot make the file itself.
  EXPECT_FALSE(std::ifstream(path).good()) << "the device must not be created";
}

int OpenCount() {
  int n = 0;
  // F_GETFD fails on a number that is not open, so the sum counts the open descriptors below 1024.
  for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) >= 0;
  return n;
}

// A device that takes no more bytes (a board or adapter that has stopped
// reading) fails the switch after the time limit and is closed; what it had
// queued is dropped, so the next switch reaches it whole.
TEST(RelayTest, StalledDeviceTimesOut) {
  Pty pty;
  ASSERT_GT(pty.Stall(), 0u);
  // Counted once the Pty is open, so its own descriptors cancel out.
  const int before = OpenCount();
  const auto start = std::chrono::steady_clock::now();
  auto r = New(pty.Path(), 1, 9600).Set(true);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ("relay write " + pty.Path() + ": timed out after 1s", r.error().Message());
  EXPECT_TRUE(r.error().Is(ETIMEDOUT));
  // Only the lower bound is checked, so a slow machine does not fail the test.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_EQ(before, OpenCount());

  ASSERT_TRUE(New(pty.Path(), 1, 9600).Set(false));
  Bytes got = pty.Pending();
  ASSERT_GE(got.size(), 4u);
  // Bytes from the stall may still come first, so only the last four are compared.
  EXPECT_EQ((Bytes{0xA0, 0x01, 0x00, 0xA1}), Bytes(got.end() - 4, got.end()));
}

TEST(RelayTest, DeviceClosedOnEveryPath) {
  auto openCount = OpenCount;
  Pty pty;
  testsupport::TempDir tmp;
  std::string dir = tmp.Path();
  std::ofstream(dir + "/file") << "";
  int before = openCount();
  // In turn: success, a refused speed, a file that is no terminal, and a failed open.
  EXPECT_TRUE(New(pty.Path(), 1, 9600).Set(true));
  EXPECT_FALSE(New(pty.Path(), 1, 4800).Set(true));
  EXPECT_FALSE(New(dir + "/file", 1, 9600).Set(true));
  EXPECT_FALSE(New(dir + "/none", 1, 9600).Set(true));
  EXPECT_EQ(before, openCount());
  EXPECT_TRUE(New(pty.Path(), 1, 9600).Close());
}

TEST(RelayTest, NewKeepsValues) {
  Relay r = New("/dev/ttyUSB0", 0x1234, 19200);
  EXPECT_EQ("/dev/ttyUSB0", r.DevicePath());
  // 0x1234 keeps its low byte, 0x34.
  EXPECT_EQ(0x34, r.Channel());
  EXPECT_EQ(19200, r.Baud());
}

}  // namespace
}  // namespace relay
