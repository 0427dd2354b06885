// The daemon's bus service: the object's vtable (its properties and
// methods, which also give the introspection data), the access check, the
// name, the gate the monitor's events pass, the pauses and the replies.
// Everything here but State's Publish and Reply runs on the monitor's loop
// thread (HACKING.md, "sd-bus stays on one thread").
#include "service/service.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/eventfd.hpp"
#include "base/log.hpp"
#include "dbus/bus_address.hpp"

namespace service {
namespace {

// Wall-clock time in microseconds; the nanosecond part is cut, not rounded, so 5 s and 2,500,900
// ns give 5,002,500. It moves when the system clock is set, so it suits display and not measuring
// intervals.
uint64_t RealtimeUsec() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

const char* EventName(monitor::Event e) {
  return e == monitor::DisplayOn ? "ON" : e == monitor::DisplayLocked ? "LOCKED" : "OFF";
}

}  // namespace

// Works a character at a time so that the length limit falls between characters. With 127 bytes
// already in `out`, a two-byte character would make 129, over the limit of 128, so the loop stops
// at 127. Later text is not considered even if a shorter character would fit.
std::string CleanText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The whole character, by its first byte (D-Bus strings are UTF-8).
    const size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (out.size() + len > kMaxText) break;
    // Control characters have one-byte encodings, so the replacement is needed in this branch
    // alone; longer characters are copied as they are.
    if (len == 1) {
      out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

base::Result<std::shared_ptr<State>> State::New() {
  auto fd = base::NewEventFd("service");
  if (!fd) return base::Fail(fd.error());
  auto s = std::make_shared<State>();
  s->wake_ = std::move(*fd);
  s->published_.sinceUsec = RealtimeUsec();
  return s;
}

// Replaces the previous state outright, so two calls before the loop wakes show up as the second
// one only. The state is stored before the wake-up, so that the woken loop finds it, and the mutex
// is released first, so that the loop need not wait for it.
void State::Publish(Published p) {
  {
    std::lock_guard lock(mu_);
    published_ = std::move(p);
  }
  base::WakeEventFd(wake_.Get());
}

void State::Reply(uint64_t ticket, std::optional<std::string> failure) {
  {
    std::lock_guard lock(mu_);
    // Queued, unlike the published state: a later reply must not overwrite an earlier one, since
    // each answers a different ticket.
    replies_.emplace_back(ticket, std::move(failure));
  }
  base::WakeEventFd(wake_.Get());
}

Published State::Current() {
  std::lock_guard lock(mu_);
  return published_;
}

std::vector<std::pair<uint64_t, std::optional<std::string>>> State::TakeReplies() {
  std::lock_guard lock(mu_);
  // Empties the queue while the lock is held, so a reply is taken once and the caller can send on
  // the bus without holding the mutex.
  return std::exchange(replies_, {});
}

// sd-bus keeps using this table while the object is registered, hence static storage. The zero
// offsets hand the getter the Service itself as userdata. UNPRIVILEGED turns off sd-bus's own
// capability check for the methods; Allowed decides instead. The names are matched again as
// strings in OnSwitch, GetProperty and Changed, so a renamed entry must be renamed there too.
const sd_bus_vtable Service::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Lights", "s", &Service::GetProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Reason", "s", &Service::GetProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Since", "t", &Service::GetProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Outputs", "a(sbs)", &Service::GetProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Locks", "as", &Service::GetProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Paused", "b", &Service::GetProperty, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Pauses", "a(ss)", &Service::GetProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD("SwitchOn", "", "", &Service::OnSwitch, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SwitchOff", "", "", &Service::OnSwitch, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("Pause", "ss", SD_BUS_PARAM(who) SD_BUS_PARAM(why), "h",
                             SD_BUS_PARAM(fd), &Service::OnPause, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Both hooks capture `this` and are stored through pointers in the host, outside this object, so
// the destructor has to clear them.
Service::Service(const monitor::Host& host, std::shared_ptr<State> state)
    : host_(host), state_(std::move(state)) {
  *host_.gate = [this](monitor::EventItem& item, std::string_view line) {
    return Gate(item, line);
  };
  *host_.lockHeld = [this](const char* what, bool held) { LockHeld(what, held); };
}

Service::~Service() {
  *host_.gate = nullptr;
  *host_.lockHeld = nullptr;
  // The requests still waiting get no reply from this connection: the bus
  // tells their callers when it closes.
}

// The wake-up source comes first, since without it no switch request could be answered. The held
// pauses are watched before the bus is looked for: they must be able to end, and the lights to
// follow the display again, even when no bus is reachable.
void Service::Start() {
  sd_event_source* s = nullptr;
  int r = sd_event_add_io(
      host_.event, &s, state_->WakeFd(), EPOLLIN,
      [](sd_event_source*, int fd, uint32_t, void* userdata) {
        // Drained before the state is read: a Publish that lands in between signals the eventfd
        // again, while draining afterwards could swallow its wake-up.
        base::DrainEventFd(fd);
        static_cast<Service*>(userdata)->Woken();
        return 0;
      },
      this);
  if (r < 0) {
    return base::LogWarningf("service: not serving: watch eventfd: {}", std::strerror(-r));
  }
  wake_.reset(s);
  // Pauses held before a reload are followed again.
  for (const State::Pause& p : state_->pauses) Watch(p.id, p.fd.Get());
  auto addr = dbus::SessionBusAddressWithoutLaunch();
  // Without a session bus there is nobody to serve, and lumenwatchctl,
  // which cannot reach one either, says so: nothing is logged (the
  // screen-saver watcher tells of its own connection).
  if (!addr) return;
  address_ = *addr;
  Connect();
}

// Connected uses conn_, so it relies on its callback coming after this assignment.
void Service::Connect() {
  conn_ = dbus::Connect(host_.event, address_, [this](base::Result<void> r) { Connected(r); });
}

// Arms the timer with the current pause, then doubles it for the next failure: 1, 2, 4, 8, 16 and
// then 30 seconds, as 32 is cut to the limit. OnLost's handler sets it back to 1 second.
void Service::TryAgain() {
  const auto usec =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(pause_).count());
  int r = sd_handle::ArmOnce(
      host_.event, retry_, usec,
      [](sd_event_source*, uint64_t, void* userdata) {
        auto* self = static_cast<Service*>(userdata);
        // Outside the old connection's handlers: it can go now.
        self->conn_.reset();
        self->Connect();
        return 0;
      },
      this);
  if (r < 0) {
    return base::LogWarningf("service: not serving: reconnection timer: {}", std::strerror(-r));
  }
  pause_ = std::min(pause_ * 2, std::chrono::milliseconds(kLongestPause));
}

void Service::Connected(base::Result<void> r) {
  if (!r) {
    // A bus that was there and went: tried again after growing pauses,
    // silently. One never reached at start is not polled for.
    if (reconnecting_) TryAgain();
    return;
  }
  // The connection itself is kept here, because this runs inside one of its handlers; the retry
  // timer drops it. Everything tied to it goes now: serving_ stops signals and replies, and the
  // waiting calls are dropped because their callers can no longer be reached through it.
  conn_->OnLost([this](const base::Error& cause) {
    serving_ = false;
    pending_.clear();
    object_.reset();
    nameCall_.reset();
    base::LogWarningf("service: lost the session bus connection: {} (trying again)", cause);
    reconnecting_ = true;
    pause_ = std::chrono::milliseconds(kFirstPause);
    TryAgain();
  });
  sd_bus* bus = conn_->Raw();
  sd_bus_slot* slot = nullptr;
  // Registered before the name is requested, so a client that sees the name appear finds the
  // object already there.
  if (int e = sd_bus_add_object_vtable(bus, &slot, kPath, kInterface, kVtable, this); e < 0) {
    conn_->Close();
    return base::LogWarningf("service: not serving: add object: {}", std::strerror(-e));
  }
  object_.reset(slot);
  slot = nullptr;
  int e = sd_bus_request_name_async(
      bus, &slot, kName, 0,
      [](sd_bus_message* m, void* userdata, sd_bus_error*) {
        static_cast<Service*>(userdata)->NameReply(m);
        return 0;
      },
      this);
  if (e < 0) {
    conn_->Close();
    return base::LogWarningf("service: not serving: request {}: {}", kName, std::strerror(-e));
  }
  nameCall_.reset(slot);
}

// Ends the start-up begun in Connected. Failure removes the object and closes the connection, but
// the Service lives on, so its gate and the watches on pauses keep working.
void Service::NameReply(sd_bus_message* m) {
  uint32_t result = 0;
  if (const sd_bus_error* err = sd_bus_message_get_error(m)) {
    base::LogWarningf("service: not serving: request {}: {}: {}", kName,
                      err->name ? err->name : "error", err->message ? err->message : "");
  } else if (sd_bus_message_read(m, "u", &result) < 0 || (result != 1 && result != 4)) {
    base::LogWarningf("service: not serving: {} is owned by another connection on the session bus",
                      kName);
  } else {
    // Serving says nothing: the watchers' lines tell that the daemon listens.
    serving_ = true;
    // The baseline for Changed: clients read the first values themselves, and later signals name
    // just what differs from these.
    shown_ = Compute();
    if (std::exchange(reconnecting_, false)) base::LogInfo("service: reconnected to session bus");
    return;
  }
  object_.reset();
  conn_->Close();
}

bool Service::Gate(monitor::EventItem& item, std::string_view line) {
  // Zero means not numbered yet; OnSwitch numbers its requests itself so that it can match the
  // reply. The counter lives in State, so the numbers keep growing across a reload and can be
  // compared by size.
  if (item.ticket == 0) item.ticket = ++state_->lastTicket;
  bool changed = false;
  // Covers the time between the watcher handing over its lock and the daemon loop publishing that
  // it handled the event. Without the entry, Locks could briefly show the lock as gone.
  if (item.sleepLock) {
    state_->inTransit.emplace_back(
        item.ticket, item.reason == monitor::Reason::kShutdown ? "shutdown" : "sleep");
    changed = true;
  }
  bool pass = true;
  if (monitor::IsDisplayReason(item.reason)) {
    // Noted before the pause check, so that a dropped event still counts: if the display goes off
    // during a pause, PauseEnded later sends that OFF.
    state_->wanted = item.event;
    state_->wantedReason = item.reason;
    if (!state_->pauses.empty()) {
      if (!line.empty()) base::LogInfo(line);
      base::LogInfof("paused: display {} ({}) switches nothing", EventName(item.event),
                     monitor::ReasonName(item.reason));
      pass = false;
    }
  } else if (item.reason == monitor::Reason::kWake && !state_->pauses.empty()) {
    item.restore = true;
  }
  if (changed) Changed();
  return pass;
}

// Reporting the same state twice leaves the list as it was, so a kind appears at most once.
// Changed can be called regardless, since it stays quiet when the resulting properties are equal.
void Service::LockHeld(const char* what, bool held) {
  auto at = std::find(watcherLocks_.begin(), watcherLocks_.end(), what);
  if (held && at == watcherLocks_.end()) watcherLocks_.emplace_back(what);
  if (!held && at != watcherLocks_.end()) watcherLocks_.erase(at);
  Changed();
}

void Service::Woken() {
  const Published now = state_->Current();
  // Compares with `<=` because tickets can be skipped: if the gate dropped 7 and the loop then
  // handled 8, publishing 8 settles all up to it.
  std::erase_if(state_->inTransit, [&](const auto& t) { return t.first <= now.ticket; });
  for (auto& [ticket, failure] : state_->TakeReplies()) {
    auto it = pending_.find(ticket);
    // The replies belong to State and the waiting calls to this Service, so a reply may find no
    // call, for instance after the connection was lost.
    if (it == pending_.end()) continue;
    sd_handle::Message m = std::move(it->second);
    pending_.erase(it);
    if (!serving_) continue;
    // The failure text is passed as an argument, not as the format, so a percent sign in it is
    // printed as it stands.
    int r = failure ? sd_bus_reply_method_errorf(m.get(), kFailedError, "%s", failure->c_str())
                    : sd_bus_reply_method_return(m.get(), "");
    if (r < 0) base::LogWarningf("service: reply: {}", std::strerror(-r));
  }
  // Comes after the replies and reads the published state afresh, so the signal may already show a
  // switch later than the one read above.
  Changed();
}

// The PauseWatch is allocated on its own because sd-event keeps its address as userdata; that
// address stays the same when watches_ grows or the pointer is moved into it.
void Service::Watch(uint64_t id, int fd) {
  auto w = std::make_unique<PauseWatch>(PauseWatch{this, id, {}});
  sd_event_source* s = nullptr;
  // No events asked for: a hang-up is always reported, and whatever the
  // holder writes stays unread (it cannot make the loop spin).
  int r = sd_event_add_io(
      host_.event, &s, fd, 0,
      [](sd_event_source*, int, uint32_t, void* userdata) {
        auto* w = static_cast<PauseWatch*>(userdata);
        w->service->PauseEnded(w->id);
        return 0;
      },
      w.get());
  if (r < 0) {
    base::LogWarningf("service: watch pause: {} (it ends now)", std::strerror(-r));
    // Ends it from the loop, not inside the caller.
    sd_event_source* later = nullptr;
    if (sd_event_add_defer(
            host_.event, &later,
            [](sd_event_source* s, void* userdata) {
              auto* w = static_cast<PauseWatch*>(userdata);
              sd_event_source_set_enabled(s, SD_EVENT_OFF);
              w->service->PauseEnded(w->id);
              return 0;
            },
            w.get()) < 0) {
      return;
    }
    s = later;
  }
  w->source.reset(s);
  watches_.push_back(std::move(w));
}

// Looks the pause up by id, since positions shift as others end. Ending one of several changes no
// lights; ending the last sends the latest display event noted by Gate. `id` is a copy and stays
// valid once the PauseWatch it came from is freed.
void Service::PauseEnded(uint64_t id) {
  auto& pauses = state_->pauses;
  auto p = std::find_if(pauses.begin(), pauses.end(), [id](auto& p) { return p.id == id; });
  if (p != pauses.end()) {
    base::LogInfof("pause by {} ended", p->who);
    pauses.erase(p);
    if (pauses.empty()) {
      base::LogInfof("no pause held: the lights follow the display again (display {}, {})",
                     EventName(state_->wanted), monitor::ReasonName(state_->wantedReason));
      host_.send(monitor::EventItem{state_->wanted, base::Fd(), std::nullopt, false,
                                    state_->wantedReason});
    }
  }
  // Its own source goes last: this runs inside its callback, which sd-event
  // allows to release it.
  std::erase_if(watches_, [id](const auto& w) { return w->id == id; });
  Changed();
}

// Builds all the values from one copy of the published state, so they agree with each other even
// if the daemon loop publishes meanwhile.
Service::Props Service::Compute() {
  const Published now = state_->Current();
  Props p;
  p.lights = now.on ? "on" : now.locked ? "locked" : "off";
  p.reason = monitor::ReasonName(now.reason);
  p.since = now.sinceUsec;
  p.outputs = now.outputs;
  // A lock counts as held if the watcher has it, the daemon loop reports it or it is on its way
  // between them. The fixed order keeps equal sets of locks equal as vectors, which Changed
  // compares.
  for (const char* kind : {"sleep", "shutdown"}) {
    bool held =
        std::find(watcherLocks_.begin(), watcherLocks_.end(), kind) != watcherLocks_.end() ||
        std::find(now.locks.begin(), now.locks.end(), kind) != now.locks.end();
    for (const auto& [ticket, k] : state_->inTransit) {
      // Checked here as well as in Woken, because the loop may have published since the list was
      // pruned. With ticket 5 on its way, a published 4 still counts it as held; from 5 on, the
      // loop's own list decides.
      if (ticket > now.ticket && k == kind) held = true;
    }
    if (held) p.locks.emplace_back(kind);
  }
  for (const State::Pause& q : state_->pauses) p.pauses.emplace_back(q.who, q.why);
  return p;
}

// Announces the properties whose values differ from those last announced. Callers need not know
// what they affected: they change the state, call this, and an unchanged result sends nothing.
void Service::Changed() {
  if (!serving_ || !conn_ || conn_->Closed()) return;
  Props now = Compute();
  if (shown_ && *shown_ == now) return;
  std::vector<const char*> names;
  auto differs = [&](bool d, const char* name) {
    if (!shown_ || d) names.push_back(name);
  };
  differs(shown_ && shown_->lights != now.lights, "Lights");
  differs(shown_ && shown_->reason != now.reason, "Reason");
  differs(shown_ && shown_->since != now.since, "Since");
  differs(shown_ && shown_->outputs != now.outputs, "Outputs");
  differs(shown_ && shown_->locks != now.locks, "Locks");
  // Paused is derived from Pauses and changes only between none and some: a second pause announces
  // Pauses alone.
  if (!shown_ || shown_->pauses.empty() != now.pauses.empty()) names.push_back("Paused");
  differs(shown_ && shown_->pauses != now.pauses, "Pauses");
  // Must be stored before the signal is sent, because sd-bus calls GetProperty during the emit and
  // that reads shown_. The null entry then ends the name list, as the strv form requires.
  shown_ = std::move(now);
  names.push_back(nullptr);
  emitting_ = true;
  int r = sd_bus_emit_properties_changed_strv(conn_->Raw(), kPath, kInterface,
                                              const_cast<char**>(names.data()));
  emitting_ = false;
  if (r < 0) base::LogWarningf("service: PropertiesChanged: {}", std::strerror(-r));
}

// A missing sender or a failed lookup leaves `uid` empty, and the call is refused. A failed lookup
// is not remembered, so the sender's next call asks again.
bool Service::Allowed(sd_bus_message* m, sd_bus_error* error) {
  const uid_t self = ::geteuid();
  const char* sender = m ? sd_bus_message_get_sender(m) : nullptr;
  std::optional<uid_t> uid;
  if (sender) {
    if (auto it = uids_.find(sender); it != uids_.end()) {
      uid = it->second;
    } else {
      // The bus driver knows each connection's uid; it answers at once.
      sd_bus_message* call = nullptr;
      sd_bus_message* reply = nullptr;
      sd_bus_error err = SD_BUS_ERROR_NULL;
      uint32_t u = 0;
      int r = sd_bus_message_new_method_call(conn_->Raw(), &call, "org.freedesktop.DBus",
                                             "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                             "GetConnectionUnixUser");
      if (r >= 0) r = sd_bus_message_append(call, "s", sender);
      // Blocks the monitor's loop until the bus driver answers, for at most 2 seconds (the timeout
      // is in microseconds).
      if (r >= 0) r = sd_bus_call(conn_->Raw(), call, 2'000'000, &err, &reply);
      if (r >= 0) r = sd_bus_message_read(reply, "u", &u);
      sd_bus_message_unref(call);
      sd_bus_message_unref(reply);
      sd_bus_error_free(&err);
      if (r >= 0) {
        uid = u;
        // Unique names are never used again on a bus; the cache stays small.
        if (uids_.size() >= 64) uids_.clear();
        uids_.emplace(sender, u);
      }
    }
  }
  if (uid && *uid == self) return true;
  sd_bus_error_setf(error, SD_BUS_ERROR_ACCESS_DENIED,
                    "lumenwatch serves only the user it runs as (uid %u)",
                    static_cast<unsigned>(self));
  return false;
}

// Leaves the call unanswered: the switch happens on the daemon loop, whose State::Reply with the
// same ticket makes Woken send the result.
int Service::OnSwitch(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<Service*>(userdata);
  if (!self->Allowed(m, error)) return -EACCES;
  const bool on = std::string_view(sd_bus_message_get_member(m)) == "SwitchOn";
  const uint64_t ticket = ++self->state_->lastTicket;
  // Takes its own reference, as sd-bus drops its one when the handler returns and the reply is
  // built from this message later.
  self->pending_.emplace(ticket, sd_handle::Message(sd_bus_message_ref(m)));
  self->host_.send(monitor::EventItem{on ? monitor::DisplayOn : monitor::DisplayOff, base::Fd(),
                                      std::nullopt, false, monitor::Reason::kRequest, ticket});
  // Tells sd-bus that the call was handled, so it neither looks for another handler nor sends an
  // error of its own.
  return 1;
}

// The pause lasts as long as someone holds the write end of a pipe, so it also ends when the
// holder exits without closing it. Nothing is recorded until the reply has been queued; an earlier
// return closes both ends and leaves no pause behind.
int Service::OnPause(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<Service*>(userdata);
  if (!self->Allowed(m, error)) return -EACCES;
  const char* who = nullptr;
  const char* why = nullptr;
  if (int r = sd_bus_message_read(m, "ss", &who, &why); r < 0) return r;
  State& st = *self->state_;
  if (st.pauses.size() >= kMaxPauses) {
    return sd_bus_error_setf(error, kFailedError, "%zu pauses are held already", kMaxPauses);
  }
  int ends[2];
  // Close-on-exec matters here: a child process of the daemon that inherited the write end would
  // keep the pause alive after its holder let go.
  if (::pipe2(ends, O_CLOEXEC) < 0) {
    return sd_bus_error_setf(error, kFailedError, "pipe: %s", std::strerror(errno));
  }
  base::Fd ours(ends[0]), theirs(ends[1]);
  // The reply holds a copy of their end; ours hangs up once every copy is
  // closed (also when the reply never reaches the caller).
  if (int r = sd_bus_reply_method_return(m, "h", theirs.Get()); r < 0) return r;
  const uint64_t id = st.nextPause++;
  // Read before the new pause is added, to tell whether this one is what starts holding display
  // events back.
  const bool first = st.pauses.empty();
  st.pauses.push_back({id, std::move(ours), CleanText(who), CleanText(why)});
  const State::Pause& held = st.pauses.back();
  base::LogInfof("pause by {}{}{}{}", held.who, held.why.empty() ? "" : ": ", held.why,
                 first ? " (display events switch nothing while it is held)" : "");
  self->Watch(id, st.pauses.back().fd.Get());
  self->Changed();
  return 1;
}

int Service::GetProperty(sd_bus* bus, const char*, const char*, const char* property,
                         sd_bus_message* reply, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<Service*>(userdata);
  // During an emit there is no caller to check: the daemon itself asks for the values, and the
  // current message may be an unrelated one or none.
  if (!self->emitting_ && !self->Allowed(sd_bus_get_current_message(bus), error)) return -EACCES;
  // A signal carries the very values that Changed compared and stored; computing them again could
  // pick up a newer publish that shown_ does not record. A client's read gets fresh values.
  const Props p = self->emitting_ && self->shown_ ? *self->shown_ : self->Compute();
  const std::string_view name = property;
  if (name == "Lights") return sd_bus_message_append(reply, "s", p.lights.c_str());
  if (name == "Reason") return sd_bus_message_append(reply, "s", p.reason.c_str());
  if (name == "Since") return sd_bus_message_append(reply, "t", p.since);
  if (name == "Paused")
    return sd_bus_message_append(reply, "b", static_cast<int>(!p.pauses.empty()));
  // Holds the first error: after one, the remaining appends and the closing of the container are
  // skipped and the error goes back to sd-bus.
  int r = 0;
  if (name == "Outputs") {
    r = sd_bus_message_open_container(reply, 'a', "(sbs)");
    for (const Output& o : p.outputs) {
      if (r >= 0) {
        r = sd_bus_message_append(reply, "(sbs)", o.name.c_str(), static_cast<int>(o.ok),
                                  o.error.c_str());
      }
    }
  } else if (name == "Locks") {
    r = sd_bus_message_open_container(reply, 'a', "s");
    for (const std::string& l : p.locks) {
      if (r >= 0) r = sd_bus_message_append(reply, "s", l.c_str());
    }
  } else if (name == "Pauses") {
    r = sd_bus_message_open_container(reply, 'a', "(ss)");
    for (const auto& [who, why] : p.pauses) {
      if (r >= 0) r = sd_bus_message_append(reply, "(ss)", who.c_str(), why.c_str());
    }
  } else {
    return -ENOENT;
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

// The returned function holds a reference to the State, so the Services it starts one after
// another share the same pauses and tickets. The Service is handed over as shared_ptr<void>, which
// still runs its destructor when the last owner lets go.
monitor::HostedStart Hosted(std::shared_ptr<State> state) {
  return [state](const monitor::Host& host) -> std::shared_ptr<void> {
    auto s = std::make_shared<Service>(host, state);
    s->Start();
    return s;
  };
}

}  // namespace service
