// Owners for the sd-bus and sd-event handles: each handle has an owner from
// the moment it exists, and going out of scope releases it. Buses are closed
// without flushing (nothing this program sends must outlive its connection),
// event sources are disabled before they are released so that no callback of
// theirs can run afterwards.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <ctime>
#include <memory>

namespace sd_handle {

template <typename T, T* (*Release)(T*)>
struct Releaser {
  void operator()(T* p) const { Release(p); }
};

using Bus = std::unique_ptr<sd_bus, Releaser<sd_bus, sd_bus_close_unref>>;
using Message = std::unique_ptr<sd_bus_message, Releaser<sd_bus_message, sd_bus_message_unref>>;
using Slot = std::unique_ptr<sd_bus_slot, Releaser<sd_bus_slot, sd_bus_slot_unref>>;
using Event = std::unique_ptr<sd_event, Releaser<sd_event, sd_event_unref>>;
using Source =
    std::unique_ptr<sd_event_source, Releaser<sd_event_source, sd_event_source_disable_unref>>;

// Arms `timer` to call `handler` once, `usec` from now on the loop's
// monotonic clock: the source is made on first use and set again after.
// Gives sd-event's negative error number, or 0.
inline int ArmOnce(sd_event* loop, Source& timer, uint64_t usec, sd_event_time_handler_t handler,
                   void* userdata) {
  uint64_t now = 0;
  sd_event_now(loop, CLOCK_MONOTONIC, &now);
  if (timer) {
    int r = sd_event_source_set_time(timer.get(), now + usec);
    return r < 0 ? r : sd_event_source_set_enabled(timer.get(), SD_EVENT_ONESHOT);
  }
  sd_event_source* t = nullptr;
  int r = sd_event_add_time(loop, &t, CLOCK_MONOTONIC, now + usec, 1000, handler, userdata);
  timer.reset(t);
  return r < 0 ? r : 0;
}

}  // namespace sd_handle
