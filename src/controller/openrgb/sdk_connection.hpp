// One TCP connection to an OpenRGB SDK server under the deadline of one
// switch: the connect (every address of the host in turn), the writes of
// requests and the reads of whole packets, each waiting for the socket only
// for the time left and ending early when the switch is cancelled. What a
// packet may bring is bounded by sdk::ParseHeader (sdk::kMaxPayload).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "controller/openrgb/sdk_protocol.hpp"

namespace openrgb {

using Clock = std::chrono::steady_clock;

struct Packet {
  sdk::Header header;
  std::vector<uint8_t> payload;
};

// One connection to the server, with the deadline of the whole switch.
class Connection {
 public:
  // Resolves host and tries every address in turn, each with an equal share
  // of the time that is left. Every wait ends early, with base::Cancelled(),
  // once `cancel` (when given) is requested.
  static base::Result<Connection> Open(const std::string& host, int64_t port,
                                       Clock::time_point deadline, std::chrono::milliseconds limit,
                                       const base::CancelFd* cancel);

  const std::string& Address() const { return address_; }
  // The socket, for a wait between exchanges on a connection kept open, and
  // whether bytes already read wait in the buffer.
  int Fd() const { return fd_.Get(); }
  bool HasBuffered() const { return Buffered() > 0; }
  // A new deadline for what follows on the connection (a kept probe's
  // connection taken up by a switch).
  void SetDeadline(Clock::time_point deadline, std::chrono::milliseconds limit) {
    deadline_ = deadline;
    limit_ = limit;
  }
  // What cuts the waits short from now on (nullptr: nothing).
  void SetCancel(const base::CancelFd* cancel) { cancel_ = cancel; }
  const base::CancelFd* Cancel() const { return cancel_; }

  base::Result<void> Send(std::span<const uint8_t> data);
  // The next packet from the server, an announcement of a changed device
  // list (sdk::kDeviceListUpdated) included.
  base::Result<Packet> Next();

 private:
  Connection(base::Fd fd, std::string address, Clock::time_point deadline,
             std::chrono::milliseconds limit, const base::CancelFd* cancel)
      : fd_(std::move(fd)),
        address_(std::move(address)),
        deadline_(deadline),
        limit_(limit),
        cancel_(cancel) {}

  // How a read of a number of bytes ended.
  enum class Filled { kDone, kClosed, kOutOfTime };

  // Waits until the socket is ready for `events`, for the time left before
  // the deadline: false once that has passed. Every read and every write
  // waits here first, so nothing the server does (stay silent, send one byte
  // at a time, send without end) keeps an exchange past its deadline.
  base::Result<bool> Wait(short events);
  // Reads until `n` bytes are buffered, or the server closes the connection,
  // or the deadline passes.
  base::Result<Filled> Fill(size_t n);
  // Why a packet stopped short after `have` of the `want` bytes of its
  // `part` ("header", "payload").
  base::Error Short(Filled why, size_t have, size_t want, std::string_view part) const;
  size_t Buffered() const { return in_.size() - start_; }

  base::Fd fd_;
  std::string address_;
  Clock::time_point deadline_;
  std::chrono::milliseconds limit_;
  const base::CancelFd* cancel_;
  std::vector<uint8_t> in_;
  size_t start_ = 0;  // first unread byte of in_
};

}  // namespace openrgb
