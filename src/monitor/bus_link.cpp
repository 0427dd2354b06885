// BusLink: the first connection, the loss of one, and the retries on a
// timer of the monitor's loop.
#include "monitor/bus_link.hpp"

#include <utility>

#include "base/log.hpp"

namespace monitor {

BusLink::BusLink(MonitorLoop& loop, std::string name, std::string bus, ReadyHandler ready,
                 LostHandler lost)
    : loop_(loop),
      name_(std::move(name)),
      bus_(std::move(bus)),
      ready_(std::move(ready)),
      lost_(std::move(lost)),
      pause_(loop.pauses.first) {}

// The address is kept because each retry connects to it again.
void BusLink::Open(const std::string& address) {
  address_ = address;
  Connect();
}

void BusLink::Failed(const base::Error& e) {
  base::LogWarningf("{}: cannot connect to {} bus: {}", name_, bus_, e);
}

void BusLink::Reconnected() { base::LogInfof("{}: reconnected to {} bus", name_, bus_); }

void BusLink::Connect() {
  conn_ = dbus::Connect(loop_.event, address_,
                        [this](base::Result<void> r) { Connected(std::move(r)); });
}

// Only a failure after an earlier loss is retried, without a log line; if the very first attempt
// fails, it is logged and no timer is armed.
void BusLink::Connected(base::Result<void> r) {
  if (!r) {
    if (!again_) return Failed(r.error());
    return Retry();
  }
  // A success starts the pauses over, so the next loss waits the first pause again.
  pause_ = loop_.pauses.first;
  conn_->OnLost([this](const base::Error& cause) { Lost(cause); });
  ready_(again_);
}

void BusLink::Lost(const base::Error& cause) {
  base::LogWarningf("{}: lost {} bus connection: {}", name_, bus_, cause);
  // Set before any retry, so that Connected keeps trying and ready_ receives true.
  again_ = true;
  lost_();
  Retry();
}

void BusLink::Retry() {
  // A pause of 2 s gives 2000000; the value is taken before pause_ advances, so NextPause affects
  // only the following attempt.
  const auto usec =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(pause_).count());
  pause_ = NextPause(pause_, loop_.pauses);
  loop_.ArmOneShot(
      timer_, usec,
      [](sd_event_source*, uint64_t, void* userdata) {
        auto* self = static_cast<BusLink*>(userdata);
        // The old connection is dropped here, not in Lost or Connected, which its own callbacks
        // run.
        self->conn_.reset();
        self->Connect();
        return 0;
      },
      this, "reconnect");
}
}  // namespace monitor
