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

// Where the session bus is, in two steps. First every way but dbus-launch:
// DBUS_SESSION_BUS_ADDRESS when set, not empty and not "autolaunch:"; else
// "unix:path=/run/user/UID/bus" when that socket exists; else the address in
// /run/user/UID/dbus-session ("DBUS_SESSION_BUS_ADDRESS=..." up to the line
// end), which is also stored in the environment; nothing when none finds a
// bus. runtimeDir overrides "/run/user/UID" (for tests).
std::optional<std::string> SessionBusAddressWithoutLaunch(std::string_view runtimeDir = {});
// Then, as a last resort, dbus-launch, which runs a program and may take a
// while: the first line "NAME=value" that it prints, NAME set to value in the
// environment.
base::Result<std::string> LaunchSessionBus();

}  // namespace dbus
