// Name lookups for the SDK transport: a literal at once, a name of the hosts
// file at once (getaddrinfo reads the file and asks nothing else), any other
// name on a thread of its own that the caller waits for until its deadline.
#include "controller/openrgb/resolve.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/env.hpp"
#include "base/format.hpp"
#include "base/io.hpp"

namespace openrgb {

namespace {

std::atomic<uint64_t> lookupThreads{0};

// The line's words up to a '#'.
std::vector<std::string_view> Words(std::string_view line) {
  line = line.substr(0, line.find('#'));
  std::vector<std::string_view> words;
  for (;;) {
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return words;
    line.remove_prefix(start);
    size_t end = line.find_first_of(" \t\r");
    words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return words;
    line.remove_prefix(end);
  }
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool SameName(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Whether the first "hosts:" line of nsswitch.conf asks the hosts file first
// and takes its answer: its first source is "files" with no "[...]" action.
bool FilesFirst(std::string_view conf) {
  for (std::string_view line : Lines(conf)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::vector<std::string_view> key = Words(line.substr(0, colon));
    if (key.size() != 1 || key[0] != "hosts") continue;
    std::vector<std::string_view> sources = Words(line.substr(colon + 1));
    return !sources.empty() && sources[0] == "files" &&
           (sources.size() == 1 || !sources[1].starts_with('['));
  }
  return false;  // the C library's default asks DNS first
}

bool IsLiteral(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

// Whether a line of the hosts file names `name` after an address the C
// library can read (a line with another first word is skipped by it, and the
// lookup would go on to the next source).
bool Listed(std::string_view hosts, std::string_view name) {
  for (std::string_view line : Lines(hosts)) {
    std::vector<std::string_view> w = Words(line);
    for (size_t i = 1; i < w.size(); ++i) {
      if (SameName(w[i], name) && IsLiteral(std::string(w[0]))) return true;
    }
  }
  return false;
}

// One lookup on a thread, shared by the caller and the thread: whoever lets
// go last frees it, and the addresses with it when nobody took them.
struct Lookup {
  std::mutex mu;
  std::condition_variable_any finished;
  bool done = false;
  int rc = 0;
  int err = 0;  // errno, for EAI_SYSTEM
  addrinfo* found = nullptr;

  ~Lookup() {
    if (found != nullptr) ::freeaddrinfo(found);
  }
};

}  // namespace

LookupWay LookupWayOf(const std::string& host, const HostsFiles& files) {
  if (IsLiteral(host)) return LookupWay::kLiteral;
  auto conf = base::ReadFile(files.nsswitch);
  if (!conf || !FilesFirst(*conf)) return LookupWay::kThread;
  auto hosts = base::ReadFile(files.hosts);
  if (!hosts || !Listed(*hosts, host)) return LookupWay::kThread;
  return LookupWay::kHostsFile;
}

base::Result<AddrList> Resolve(const std::string& host, const std::string& service,
                               std::chrono::steady_clock::time_point deadline,
                               std::chrono::milliseconds limit, std::stop_token stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  auto failed = [&](int rc, int err) {
    return base::Fail(base::Errorf("resolve {}: {}", host,
                                   rc == EAI_SYSTEM ? std::strerror(err) : ::gai_strerror(rc)));
  };
  const LookupWay way = LookupWayOf(host);
  if (way != LookupWay::kThread) {
    if (way == LookupWay::kLiteral) hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* found = nullptr;
    int rc = 0;
    {
      // The resolver reads variables of its own (RES_OPTIONS, LOCALDOMAIN);
      // this lookup ends at once, so it can wait for the environment.
      std::lock_guard env(base::EnvironmentMutex());
      rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    }
    if (rc != 0) return failed(rc, errno);
    return AddrList(found, &::freeaddrinfo);
  }

  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, service, hints] {
      addrinfo* got = nullptr;
      int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &got);
      int e = errno;
      std::lock_guard lock(lookup->mu);
      lookup->rc = r;
      lookup->err = e;
      lookup->found = got;
      lookup->done = true;
      lookup->finished.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return base::Fail(base::Errorf("resolve {}: start the lookup: {}", host, e.what()));
  }
  lookupThreads.fetch_add(1);
  std::unique_lock lock(lookup->mu);
  if (!lookup->finished.wait_until(lock, stop, deadline, [&] { return lookup->done; })) {
    if (stop.stop_requested()) return base::Fail(base::Cancelled());
    return base::Fail(
        base::Errorf("resolve {}: no answer within {}", host, base::FormatDuration(limit)));
  }
  if (lookup->rc != 0) return failed(lookup->rc, lookup->err);
  return AddrList(std::exchange(lookup->found, nullptr), &::freeaddrinfo);
}

uint64_t LookupThreadsStarted() { return lookupThreads.load(); }

}  // namespace openrgb
