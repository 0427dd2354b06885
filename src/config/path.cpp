// Where the configuration is looked for when the command line names no file:
// the user's own file under the XDG base directory first, as other user
// daemons do, then the system-wide one.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/env.hpp"
#include "config/config.hpp"

namespace config {

std::string DefaultPath() {
  if (std::string dir = base::XdgDir("XDG_CONFIG_HOME", ".config"); !dir.empty()) {
    std::string user = dir + "/lumenwatch/config.toml";
    struct stat st;
    // Anything but "no such file" picks the user's file, so that a file that
    // is there but cannot be read is reported instead of passed over.
    if (::stat(user.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return user;
  }
  return kSystemPath;
}

}  // namespace config
