// The SDK transport's name lookup under a deadline. getaddrinfo has no time
// limit of its own (a resolver that does not answer holds it for its whole
// timeout, and again for each retry and each server), so only a lookup that
// may need the network runs on a thread of its own; an address literal and a
// name the hosts file answers are read at once, on the caller's thread.
#pragma once

#include <netdb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.hpp"

namespace openrgb {

using AddrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The files that tell whether a name resolves from the hosts file alone
// (tests name files of their own).
struct HostsFiles {
  std::string nsswitch = "/etc/nsswitch.conf";
  std::string hosts = "/etc/hosts";
};

// How Resolve finds a host's addresses.
enum class LookupWay {
  kLiteral,    // an IPv4 or IPv6 address literal: read as it is
  kHostsFile,  // a name the hosts file lists, asked before any other source
  kThread,     // anything else: a lookup that may wait for the network
};

// kHostsFile needs both: the name service switch's "hosts:" line begins
// with "files" with no action after it (a name found there is then the
// answer, whatever sources follow), and a line of the hosts file names
// `host` after an address literal (names compare in any letter case, as the
// C library's do). A
// missing or unreadable file, or a hosts file over 1 MiB, gives kThread.
LookupWay LookupWayOf(const std::string& host, const HostsFiles& files = HostsFiles{});

// Resolves host and service (a port number) for a TCP connection by
// `deadline`. A name that needs a thread is looked up on a detached one; when
// the deadline comes first the lookup is left to end on its own and frees
// what it found; so it is when stop is requested on `stop` first (the error
// is then base::Cancelled()). Errors: "resolve HOST: MSG", "resolve HOST: no
// answer within LIMIT".
base::Result<AddrList> Resolve(const std::string& host, const std::string& service,
                               std::chrono::steady_clock::time_point deadline,
                               std::chrono::milliseconds limit, std::stop_token stop = {});

// How many lookup threads Resolve has started in this process (tests and
// benchmarks).
uint64_t LookupThreadsStarted();

}  // namespace openrgb
