// The SDK connection: a non-blocking connect to each address in turn with
// an equal share of the time left, and the waits before every write and
// every read, so that nothing the server does (stay silent, send one byte
// at a time, send without end) keeps a switch past its deadline.
#include "controller/openrgb/sdk_connection.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/deadline.hpp"
#include "base/format.hpp"
#include "controller/openrgb/resolve.hpp"
#include "controller/openrgb/sdk_drain.hpp"

namespace openrgb {
namespace {

std::string FormatAddress(const addrinfo* ai) {
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
  ::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
  if (ai->ai_family == AF_INET6) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The descriptor of `cancel` for a poll, -1 for none.
int CancelFdOf(const base::CancelFd* cancel) { return cancel ? cancel->Get() : -1; }
bool CancelRequested(const base::CancelFd* cancel) { return cancel && cancel->Requested(); }

// A non-blocking connect to one address, finished by `deadline`. Its error
// is the cause alone; Open names the address.
base::Result<base::Fd> ConnectTo(const addrinfo* ai, Clock::time_point deadline,
                                 const base::CancelFd* cancel) {
  base::Fd fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!fd) return base::Fail(base::Wrap(base::SysError(errno), "socket"));
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto fail = [](int err) { return base::Fail(base::SysError(err)); };
  if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) return fail(errno);
  for (;;) {
    pollfd p[2] = {{fd.Get(), POLLOUT, 0}, {CancelFdOf(cancel), POLLIN, 0}};
    int n = ::poll(p, 2, base::PollTimeout(deadline));
    if (CancelRequested(cancel)) return base::Fail(base::Cancelled());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return fail(ETIMEDOUT);
    break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return fail(err);
  return fd;
}

}  // namespace

base::Result<Connection> Connection::Open(const std::string& host, int64_t port,
                                          Clock::time_point deadline,
                                          std::chrono::milliseconds limit,
                                          const base::CancelFd* cancel) {
  if (port < 1 || port > 65535) return base::Fail(base::Errorf("port {} is outside 1-65535", port));
  if (CancelRequested(cancel)) return base::Fail(base::Cancelled());
  auto resolved = Resolve(host, std::to_string(port), deadline, limit,
                          cancel ? cancel->Token() : std::stop_token{});
  if (!resolved) return base::Fail(resolved.error());
  AddrList list = std::move(*resolved);
  addrinfo* found = list.get();
  int left = 0;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) ++left;
  // Every address tried and why it failed, in the order tried: "connect
  // [::1]:6742: Connection refused; 127.0.0.1:6742: Connection refused".
  std::optional<base::Error> first;
  std::string tried;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next, --left) {
    std::string address = FormatAddress(ai);
    Clock::time_point now = Clock::now();
    Clock::time_point until = deadline <= now ? now : now + (deadline - now) / left;
    auto fd = ConnectTo(ai, until, cancel);
    if (fd) return Connection(std::move(*fd), std::move(address), deadline, limit, cancel);
    if (base::IsCancelled(fd.error())) return base::Fail(fd.error());
    tried += fmt::format("{}{}: {}", tried.empty() ? "" : "; ", address, fd.error().Message());
    if (!first) first = fd.error();
  }
  return base::Fail(base::Wrapf(*first, "connect {}", tried));
}

base::Result<bool> Connection::Wait(short events) {
  for (;;) {
    int timeout = base::PollTimeout(deadline_);
    if (timeout == 0) return false;
    pollfd p[2] = {{fd_.Get(), events, 0}, {CancelFdOf(cancel_), POLLIN, 0}};
    int n = ::poll(p, 2, timeout);
    if (CancelRequested(cancel_)) return base::Fail(base::Cancelled());
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      return base::Fail(base::Wrap(base::SysError(errno), "poll"));
    }
  }
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    End();
    fd_ = std::move(other.fd_);
    address_ = std::move(other.address_);
    deadline_ = other.deadline_;
    limit_ = other.limit_;
    cancel_ = other.cancel_;
    in_ = std::move(other.in_);
    start_ = other.start_;
    owed_ = std::move(other.owed_);
    other.owed_.clear();
    skipped_ = std::move(other.skipped_);
  }
  return *this;
}

void Connection::End() {
  if (!fd_) return;
  if (owed_.empty()) {
    fd_.Reset();
  } else {
    Drain(std::move(fd_));
    owed_.clear();
  }
}

void Connection::Unowe(uint32_t id) {
  if (auto it = std::ranges::find(owed_, id); it != owed_.end()) owed_.erase(it);
}

base::Result<void> Connection::Send(std::span<const uint8_t> data) {
  // Our own packets, so the headers are sound.
  for (size_t at = 0; at + sdk::kHeaderSize <= data.size();) {
    auto h = sdk::ParseHeader(
        std::span<const uint8_t, sdk::kHeaderSize>(data.data() + at, sdk::kHeaderSize));
    if (!h) break;
    if (sdk::Answered(h->id)) owed_.push_back(h->id);
    at += sdk::kHeaderSize + h->size;
  }
  const size_t all = data.size();
  while (!data.empty()) {
    auto ready = Wait(POLLOUT);
    if (!ready) return base::Fail(ready.error());
    if (!*ready) {
      return base::Fail(base::Errorf("the server took only {} of {} request bytes within {}",
                                     all - data.size(), all, base::FormatDuration(limit_)));
    }
    ssize_t n = ::send(fd_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::Wrap(base::SysError(errno), "send"));
    }
  }
  return {};
}

base::Result<Connection::Filled> Connection::Fill(size_t n) {
  while (Buffered() < n) {
    if (start_ > 0) {  // keep the unread bytes at the front
      in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(start_));
      start_ = 0;
    }
    auto ready = Wait(POLLIN);
    if (!ready) return base::Fail(ready.error());
    if (!*ready) return Filled::kOutOfTime;
    // OpenRGB 0.9's server leaves Nagle's algorithm on (its TCP_NODELAY call
    // passes a one-byte value, which Linux refuses) and writes each reply as
    // the header and then the payload, so the payload waits until the header
    // is acknowledged: a delayed acknowledgement would cost about 40 ms per
    // reply. Linux clears TCP_QUICKACK once it has acted on it, hence before
    // every receive.
    int one = 1;
    ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    size_t have = in_.size();
    size_t room = std::max<size_t>(n - have, 64 * 1024);
    in_.resize(have + room);
    ssize_t got = ::recv(fd_.Get(), in_.data() + have, room, 0);
    in_.resize(have + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got > 0) continue;
    if (got == 0) return Filled::kClosed;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::Wrap(base::SysError(errno), "receive"));
    }
  }
  return Filled::kDone;
}

base::Error Connection::Short(Filled why, size_t have, size_t want, std::string_view part) const {
  if (why == Filled::kClosed) {
    if (have == 0 && part == "header") return base::Error("connection closed by the server");
    return base::Errorf("connection closed after {} of {} {} bytes", have, want, part);
  }
  // Out of time: a header not yet whole is no answer (a server that sends
  // without end is cut off there too).
  if (part == "header") return base::Errorf("no answer within {}", base::FormatDuration(limit_));
  return base::Errorf("only {} of {} {} bytes within {}", have, want, part,
                      base::FormatDuration(limit_));
}

base::Result<Packet> Connection::Next() {
  for (;;) {
    auto p = Read();
    if (!p) return p;
    if (auto it = std::ranges::find(owed_, p->header.id); it != owed_.end()) {
      owed_.erase(it);
      return p;
    }
    if (p->header.id == sdk::kDeviceListUpdated) return p;
    ++skipped_.packets;
    if (skipped_.ids.size() < 4 &&
        std::ranges::find(skipped_.ids, p->header.id) == skipped_.ids.end()) {
      skipped_.ids.push_back(p->header.id);
    }
  }
}

base::Result<Packet> Connection::Read() {
  auto got = Fill(sdk::kHeaderSize);
  if (!got) return base::Fail(got.error());
  if (*got != Filled::kDone) {
    return base::Fail(Short(*got, Buffered(), sdk::kHeaderSize, "header"));
  }
  auto header = sdk::ParseHeader(
      std::span<const uint8_t, sdk::kHeaderSize>(in_.data() + start_, sdk::kHeaderSize));
  if (!header) return base::Fail(header.error());
  got = Fill(sdk::kHeaderSize + header->size);
  if (!got) return base::Fail(got.error());
  if (*got != Filled::kDone) {
    return base::Fail(Short(*got, Buffered() - sdk::kHeaderSize, header->size, "payload"));
  }
  auto body = in_.begin() + static_cast<ptrdiff_t>(start_ + sdk::kHeaderSize);
  Packet p{*header, std::vector<uint8_t>(body, body + header->size)};
  start_ += sdk::kHeaderSize + header->size;
  return p;
}

}  // namespace openrgb
