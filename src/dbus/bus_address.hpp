// Where the buses are: the system bus's address from the environment or the
// standard default, the session bus's from the environment, the user's
// runtime directory or, as a last resort, a bus started by dbus-launch. An
// address found another way than in DBUS_SESSION_BUS_ADDRESS is stored there
// (except a runtime directory's socket), so that programs started later find
// the same bus.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace dbus {

// DBUS_SYSTEM_BUS_ADDRESS when set and not empty, else
// "unix:path=/var/run/dbus/system_bus_socket".
std::string SystemBusAddress();

// DBUS_SESSION_BUS_ADDRESS when set, not empty and not "autolaunch:"; else
// "unix:path=/run/user/UID/bus" when that socket exists; else the address in
// /run/user/UID/dbus-session ("DBUS_SESSION_BUS_ADDRESS=..." up to the line
// end), which is also stored in the environment; else the first line
// "NAME=value" that `dbus-launch` prints, NAME set to value in the
// environment. runtimeDir overrides "/run/user/UID" (for tests).
base::Result<std::string> SessionBusAddress(std::string_view runtimeDir = {});

// The steps of SessionBusAddress apart: every way but dbus-launch (nothing
// when none finds a bus), and dbus-launch alone, which runs a program and may
// take a while.
std::optional<std::string> SessionBusAddressWithoutLaunch(std::string_view runtimeDir = {});
base::Result<std::string> LaunchSessionBus();

// Reads and writes of the environment by this layer go through these, under
// base::EnvironmentMutex, so that storing the session bus address races
// neither another thread reading a bus address nor a program being started
// (posix_spawn hands environ to the child) or a PATH search.
std::string GetEnv(const char* name, bool* isSet = nullptr);
void SetEnv(const std::string& name, const std::string& value);

}  // namespace dbus
