// The built daemon against python3-dbusmock's logind on a private system
// bus, a pty as the relay and the stand-in `openrgb` on PATH: the set-up the
// end-to-end tests of sleep, shutdown and the delay lock share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/fake_openrgb.hpp"
#include "support/pty.hpp"
#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"

namespace testsupport {

// The relay's frames.
inline const std::string kRelayOn = "A0 01 01 A2";
inline const std::string kRelayOff = "A0 01 00 A1";
// The daemon's delay locks as DelayLocks gives them ("what|who|why|mode"),
// and the sets of them held: both, and each alone (the other's switch-off
// has released it).
inline const std::string kSleepDelayLock =
    "sleep|lumenwatch|Switching the lights off before sleep|delay";
inline const std::string kShutdownDelayLock =
    "shutdown|lumenwatch|Switching the lights off before shutdown|delay";
inline const std::vector<std::string> kBothDelayLocks = {kShutdownDelayLock, kSleepDelayLock};
inline const std::vector<std::string> kSleepLockAlone = {kSleepDelayLock};
inline const std::vector<std::string> kShutdownLockAlone = {kShutdownDelayLock};
inline constexpr char kLogin1[] = "org.freedesktop.login1";

class LogindDaemonTest : public ::testing::Test {
 protected:
  TempDir dir;
  Pty pty;
  FakeOpenRGB openrgb;
  std::unique_ptr<TestBus> system;
  std::optional<Child> logind;

  // The system bus with dbusmock's logind.
  void StartLogind();

  // The daemon with `openrgbTable` as the body of its [openrgb] table, the
  // relay on the pty and `method` as its monitor method.
  Command Daemon(const std::string& openrgbTable = "", const std::string& method = "logind");

  // The delay locks logind holds, as ListInhibitors gives them.
  std::string Inhibitors();
  // The same, each as "what|who|why|mode", sorted.
  std::vector<std::string> DelayLocks();

  void PrepareForSleep(bool sleeping);

  // Stops the daemon with SIGTERM, expects it to exit with 0 and gives its
  // stderr with the log prefixes masked.
  std::string StopAndLog(Process& p);
};

}  // namespace testsupport
