// Finding the bus addresses: the environment, the runtime directory's socket
// and dbus-session file, dbus-launch as the last resort.
#include "dbus/bus_address.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/env.hpp"
#include "base/fd.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_wait.hpp"

namespace dbus {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(DbusAddressTest, SystemBusAddress) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, "unix:path=/var/run/dbus/system_bus_socket"},
      {"", "unix:path=/var/run/dbus/system_bus_socket"},
      {"unix:path=/x/y", "unix:path=/x/y"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", c.env);
    EXPECT_EQ(c.want, SystemBusAddress()) << c.env.value_or("(unset)");
  }
}

TEST(DbusAddressTest, SessionBusAddressFromEnvironmentAndRuntimeDir) {
  TempDir dir;
  std::string busPath = dir.Write("bus", "");  // only its existence counts
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {"unix:path=/s", "unix:path=/s"},
      {"autolaunch:", "unix:path=" + busPath},
      {"", "unix:path=" + busPath},
      {std::nullopt, "unix:path=" + busPath},
  };
  for (const auto& c : cases) {
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", c.env);
    EXPECT_EQ(c.want, SessionBusAddressWithoutLaunch(dir.Path()));
    // An address found in the runtime directory's socket is not stored.
    bool isSet = false;
    std::string now = base::GetEnv("DBUS_SESSION_BUS_ADDRESS", &isSet);
    EXPECT_EQ(c.env.has_value(), isSet);
    EXPECT_EQ(c.env.value_or(""), now);
  }
}

TEST(DbusAddressTest, SessionBusAddressFromFileIsStored) {
  TempDir dir;
  dir.Write("dbus-session",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/f,guid=abc\nDBUS_SESSION_BUS_PID=1\n");
  ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
  EXPECT_EQ("unix:path=/tmp/f,guid=abc", SessionBusAddressWithoutLaunch(dir.Path()));
  EXPECT_EQ("unix:path=/tmp/f,guid=abc", base::GetEnv("DBUS_SESSION_BUS_ADDRESS"));
}

TEST(DbusAddressTest, StoringTheAddressWaitsForTheProcessEnvironmentLock) {
  // The daemon loop may be starting openrgb (posix_spawn hands it environ
  // under base::EnvironmentMutex) while the screen-saver watcher looks for
  // the address and stores the one it found: both wait for that lock, not
  // another one. (The runtime directory's dbus-session file is read only
  // when it is a regular file, so nothing there can hold the lookup up; the
  // lock is held from before the lookup begins.)
  TempDir dir;
  dir.Write("dbus-session", "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/g\n");
  ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
  std::atomic<pid_t> watcherTid{0};
  std::atomic<bool> done{false};
  std::optional<std::string> got;
  std::unique_lock spawning(base::EnvironmentMutex());
  std::thread watcher([&] {
    watcherTid = testsupport::ThisThreadId();
    got = SessionBusAddressWithoutLaunch(dir.Path());
    done = true;
  });
  // The barrier: the watcher sleeps on this lock.
  std::mutex& lock = base::EnvironmentMutex();
  EXPECT_TRUE(testsupport::Eventually([&] {
    return done.load() || testsupport::SleepsInFutex(watcherTid.load(), &lock, sizeof lock);
  }));
  EXPECT_FALSE(done.load());
  EXPECT_STREQ("autolaunch:", ::getenv("DBUS_SESSION_BUS_ADDRESS"));  // the lock is ours
  spawning.unlock();
  watcher.join();
  EXPECT_EQ("unix:path=/tmp/g", got);
  EXPECT_EQ("unix:path=/tmp/g", base::GetEnv("DBUS_SESSION_BUS_ADDRESS"));
}

// A FIFO at the dbus-session path (no writer ever comes) is passed over at
// once: the monitor's loop never waits on it.
TEST(DbusAddressTest, AFifoAtTheSessionFileIsPassedOver) {
  TempDir dir;
  ASSERT_EQ(0, ::mkfifo((dir.Path() + "/dbus-session").c_str(), 0600));
  ScopedEnv env;
  env.Set("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
  EXPECT_EQ(std::nullopt, SessionBusAddressWithoutLaunch(dir.Path()));
}

TEST(DbusAddressTest, SessionBusAddressFromDbusLaunch) {
  TempDir runtime;  // neither "bus" nor "dbus-session"
  TempDir bin;
  runtime.Write("dbus-session", "SOMETHING_ELSE=1\n");
  struct Case {
    std::string script;  // body of the stand-in dbus-launch; empty: none on PATH
    std::string want;    // address, or the error's message
    bool ok;
  } cases[] = {
      {"printf 'DBUS_SESSION_BUS_ADDRESS=unix:path=/l,guid=1\\nDBUS_SESSION_BUS_PID=9\\n'",
       "unix:path=/l,guid=1", true},
      {"printf 'no address here'", "dbus: couldn't determine address of session bus", false},
      {"printf 'A\\nB=c\\n'", "dbus: couldn't determine address of session bus", false},
      {"echo broken; exit 3", "dbus: dbus-launch: exit status 3", false},
      {"", "dbus: exec: \"dbus-launch\": executable file not found in $PATH", false},
  };
  for (const auto& c : cases) {
    std::string launcher = bin.Path() + "/dbus-launch";
    ::unlink(launcher.c_str());
    if (!c.script.empty()) bin.Write("dbus-launch", "#!/bin/sh\n" + c.script + "\n", 0755);
    ScopedEnv env;
    env.Unset("DBUS_SESSION_BUS_ADDRESS");
    env.Set("PATH", bin.Path());
    // No other way finds a bus here: dbus-launch is the one left.
    EXPECT_EQ(std::nullopt, SessionBusAddressWithoutLaunch(runtime.Path()));
    auto got = LaunchSessionBus();
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(c.want, *got);
      EXPECT_EQ(c.want, base::GetEnv("DBUS_SESSION_BUS_ADDRESS"));
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(c.want, got.error().Message());
    }
  }
}

}  // namespace
}  // namespace dbus
