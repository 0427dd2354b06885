#include "support/thread_wait.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace testsupport {

pid_t ThisThreadId() { return ::gettid(); }

bool SleepsInFutex(pid_t tid, const void* object, size_t size) {
  // "202 0x55d0c6d1e040 0x80 ..." while in futex; "running" or "-1 ..." else.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string first;
  if (!(in >> number >> first) || number != SYS_futex) return false;
  if (object == nullptr) return true;
  const uintptr_t address = std::stoull(first, nullptr, 16);
  const auto begin = reinterpret_cast<uintptr_t>(object);
  return address >= begin && address < begin + size;
}

}  // namespace testsupport
