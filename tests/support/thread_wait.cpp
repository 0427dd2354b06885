#include "support/thread_wait.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace testsupport {

pid_t ThisThreadId() { return ::gettid(); }

namespace {

// The number of the system call thread `tid` sleeps in; -1 while it runs.
long SyscallOf(pid_t tid, std::string* firstArgument) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string first;
  if (!(in >> number >> first)) return -1;
  if (firstArgument) *firstArgument = first;
  return number;
}

}  // namespace

bool SleepsInEpoll(pid_t tid) {
  const long number = SyscallOf(tid, nullptr);
#ifdef SYS_epoll_pwait2
  if (number == SYS_epoll_pwait2) return true;
#endif
  return number == SYS_epoll_wait || number == SYS_epoll_pwait;
}

bool SleepsInFutex(pid_t tid, const void* object, size_t size) {
  // "202 0x55d0c6d1e040 0x80 ..." while in futex; "running" or "-1 ..." else.
  std::string first;
  if (SyscallOf(tid, &first) != SYS_futex) return false;
  if (object == nullptr) return true;
  const uintptr_t address = std::stoull(first, nullptr, 16);
  const auto begin = reinterpret_cast<uintptr_t>(object);
  return address >= begin && address < begin + size;
}

}  // namespace testsupport
