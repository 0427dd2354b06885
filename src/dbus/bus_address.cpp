// Finding the system and session bus addresses (see bus_address.hpp).
#include "dbus/bus_address.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/env.hpp"
#include "base/exec.hpp"
#include "base/io.hpp"

namespace dbus {
namespace {

// dbus-launch normally answers at once; this only keeps a stuck one from
// holding the watcher for good.
constexpr std::chrono::milliseconds kLaunchTimeout{30000};

}  // namespace

std::string SystemBusAddress() {
  std::string v = base::GetEnv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!v.empty()) return v;
  return "unix:path=/var/run/dbus/system_bus_socket";
}

std::optional<std::string> SessionBusAddressWithoutLaunch(std::string_view runtimeDir) {
  std::string v = base::GetEnv("DBUS_SESSION_BUS_ADDRESS");
  // "autolaunch:" names no bus to connect to, so it counts as unset and the search goes on.
  if (!v.empty() && v != "autolaunch:") return v;

  std::string dir =
      runtimeDir.empty() ? fmt::format("/run/user/{}", ::getuid()) : std::string(runtimeDir);
  std::string sock = dir + "/bus";
  struct stat st {};
  // Existence is the whole check: the file type isn't looked at and no connection is tried.
  if (::stat(sock.c_str(), &st) == 0) return "unix:path=" + sock;

  // A file that can't be read is no error, just one more way that found nothing.
  if (base::Result<std::string> text = base::ReadFile(dir + "/dbus-session")) {
    const std::string& s = *text;
    constexpr std::string_view kPrefix = "DBUS_SESSION_BUS_ADDRESS=";
    if (s.starts_with(kPrefix)) {
      size_t nl = s.find('\n');
      // For "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/g\n" the prefix is 25 long and the newline at
      // 41, so 16 characters are taken; without a newline, the rest of the text.
      std::string addr = s.substr(
          kPrefix.size(), nl == std::string::npos ? std::string::npos : nl - kPrefix.size());
      if (!addr.empty()) {
        // Later calls then return at the first check. Storing waits for base::EnvironmentMutex, so
        // a caller holding it would block here.
        base::SetEnv("DBUS_SESSION_BUS_ADDRESS", addr);
        return addr;
      }
    }
  }
  return std::nullopt;
}

base::Result<std::string> LaunchSessionBus() {
  // dbus-launch starts a bus and prints "NAME=value" lines.
  auto path = base::LookPath("dbus-launch");
  if (!path) return base::Fail(base::Wrap(path.error(), "dbus"));
  base::RunOutput out = base::RunProgram(*path, {"dbus-launch", "--close-stderr"}, kLaunchTimeout);
  if (out.error) return base::Fail(base::Wrap(*out.error, "dbus: dbus-launch"));
  size_t eq = out.output.find('=');
  size_t nl = out.output.find('\n');
  // The first '=' must be on the first line: "A\nB=c\n" has it at 3, after the newline at 1, and
  // fails.
  if (eq == std::string::npos || nl == std::string::npos || eq > nl) {
    return base::Fail(base::Error("dbus: couldn't determine address of session bus"));
  }
  // Only the first '=' splits, so those inside the address ("unix:path=/l,guid=1") stay in it.
  std::string addr = out.output.substr(eq + 1, nl - eq - 1);
  base::SetEnv(out.output.substr(0, eq), addr);
  return addr;
}

}  // namespace dbus
