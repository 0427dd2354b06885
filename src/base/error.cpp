// Cause tests and the system-call error forms of the error value.
#include "base/error.hpp"

#include <cstring>

namespace base {

bool Error::Is(int sys_errno) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->errno_ != 0 && e->errno_ == sys_errno) return true;
  }
  return false;
}

Error SysError(int sys_errno) { return Error(std::strerror(sys_errno), sys_errno); }

Error PathError(std::string_view op, std::string_view path, int sys_errno) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(sys_errno)), sys_errno);
}

}  // namespace base
