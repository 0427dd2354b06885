// One TCP connection to an OpenRGB SDK server under the deadline of one
// switch: the connect (every address of the host in turn), the writes of
// requests and the reads of whole packets, each waiting for the socket only
// for the time left and ending early when the switch is cancelled. What a
// packet may bring is bounded by sdk::ParseHeader (sdk::kMaxPayload).
//
// The connection knows which replies it still owes: every request it sends
// that the server answers is noted, and every reply read crosses one off.
// Packets the client did not ask for (OpenRGB master's PROFILE_LIST_UPDATED,
// ids it does not know, a reply to nothing) are read whole and skipped;
// only an announcement of a changed device list reaches the caller. A
// connection that ends while replies are still owed is not simply closed
// (that kills OpenRGB 0.9 and 1.0rc3, sdk_drain.hpp) but drained.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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

  // Sends whole packets; each request that gets an answer (sdk::Answered)
  // is owed from then on, also when the send fails part way.
  base::Result<void> Send(std::span<const uint8_t> data);
  // The next reply owed, or an announcement of a changed device list
  // (sdk::kDeviceListUpdated). Every other packet is read whole, counted
  // (Skipped) and passed over.
  base::Result<Packet> Next();
  // The server will not answer the request `id` owed first (a server of
  // protocol 0 knows no version request).
  void Unowe(uint32_t id);
  size_t Owed() const { return owed_.size(); }

  // What was passed over: how many packets, and their ids (the first few).
  struct Skipped {
    size_t packets = 0;
    std::vector<uint32_t> ids;
  };
  const Skipped& Passed() const { return skipped_; }

  // Ends the connection: closed at once when it owes nothing, else drained
  // (sdk_drain.hpp). The destructor does the same.
  void End();

  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection() { End(); }

 private:
  Connection(base::Fd fd, std::string address, Clock::time_point deadline,
             std::chrono::milliseconds limit, const base::CancelFd* cancel)
      : fd_(std::move(fd)),
        address_(std::move(address)),
        deadline_(deadline),
        limit_(limit),
        cancel_(cancel) {}

  // The next whole packet, whatever it is.
  base::Result<Packet> Read();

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
  size_t start_ = 0;           // first unread byte of in_
  std::deque<uint32_t> owed_;  // ids of the replies still to come, in order
  Skipped skipped_;
};

}  // namespace openrgb
