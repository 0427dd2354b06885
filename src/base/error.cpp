// Cause tests and the system-call error forms of the error value.
#include "base/error.hpp"

#include <cstring>

namespace base {

bool Error::Is(int sysErrno) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->errno_ != 0 && e->errno_ == sysErrno) return true;
  }
  return false;
}

Error SysError(int sysErrno) { return Error(std::strerror(sysErrno), sysErrno); }

Error PathError(std::string_view op, std::string_view path, int sysErrno) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(sysErrno)), sysErrno);
}

}  // namespace base
