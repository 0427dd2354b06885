/*
 * Plays the login manager on a test bus: it owns org.freedesktop.login1, answers GetSession and
 * Inhibit, and sends the sleep and shutdown signals on request. An inhibitor lock is a pipe whose
 * write end goes to the caller, while the read end kept here shows by hang-up when the lock is
 * released. One thread runs Serve and dispatches the callbacks with mu_ held; the methods called
 * by tests take the same mutex before using the connection or the records. The constructor starts
 * that thread last, and the destructor joins it before letting go of held messages and the bus.
 */
#include "support/fake_logind.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace testsupport {
namespace {

// The manager's vtable with Inhibit, with the property, or with both; each
// with GetSession.
const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSession", "s", "o", &FakeLogind::OnGetSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
// Without an Inhibit entry, sd-bus itself answers such a call with an unknown-method error.
const sd_bus_vtable kManagerWindow[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSession", "s", "o", &FakeLogind::OnGetSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("InhibitDelayMaxUSec", "t", &FakeLogind::GetWindow, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};
const sd_bus_vtable kManagerInhibitWindow[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSession", "s", "o", &FakeLogind::OnGetSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("InhibitDelayMaxUSec", "t", &FakeLogind::GetWindow, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeLogind::FakeLogind(const std::string& address, Options options)
    : holdInhibit_(options.holdInhibit),
      refuse_(options.refuse),
      window_(options.inhibitDelayMaxUsec.value_or(0)),
      unansweredGetSessions_(options.unansweredGetSessions) {
  // With neither flag, the request fails if the name already has an owner, since queueing is not
  // asked for either.
  uint64_t flags = (options.allowReplacement ? SD_BUS_NAME_ALLOW_REPLACEMENT : 0) |
                   (options.replaceExisting ? SD_BUS_NAME_REPLACE_EXISTING : 0);
  sd_bus* b = ConnectPeer(address);
  if (b == nullptr) return;
  if (sd_bus_request_name(b, "org.freedesktop.login1", flags) < 0) {
    sd_bus_close_unref(b);
    return;
  }
  // Stays null when neither option is given: the name is then owned but there is no manager
  // object, so GetSession is missing too. Calls that arrive before the vtable is added wait in the
  // connection until Serve processes them.
  const sd_bus_vtable* vtable = nullptr;
  if (options.withInhibit) {
    vtable = options.inhibitDelayMaxUsec ? kManagerInhibitWindow : kManager;
  } else if (options.inhibitDelayMaxUsec) {
    vtable = kManagerWindow;
  }
  if (vtable != nullptr) {
    if (sd_bus_add_object_vtable(b, nullptr, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", vtable, this) < 0) {
      sd_bus_close_unref(b);
      return;
    }
  }
  const char* unique = nullptr;
  sd_bus_get_unique_name(b, &unique);  // known since ConnectPeer
  unique_ = unique;
  // Assigned only after every step has succeeded; a null bus_ tells the destructor that there is
  // no thread to stop.
  bus_ = b;
  // Must exist before the thread starts, because Serve polls it.
  stop_.Reset(::eventfd(0, EFD_CLOEXEC));
  server_ = std::thread([this] { Serve(); });
}

FakeLogind::~FakeLogind() {
  if (!bus_) return;
  // The write wakes Serve from its unlimited poll. After the join no other thread runs here, so
  // the held messages can be released without the lock.
  uint64_t one = 1;
  (void)!::write(stop_.Get(), &one, sizeof one);
  server_.join();
  for (sd_bus_message* m : held_) sd_bus_message_unref(m);
  for (sd_bus_message* m : heldSessions_) sd_bus_message_unref(m);
  sd_bus_flush_close_unref(bus_);
}

// Answers m with the write end of a fresh pipe and keeps the read end.
static int ReplyWithLock(sd_bus_message* m,
                         std::vector<std::pair<std::string, base::Fd>>& readEnds) {
  const char* what = "";
  // OnInhibit has already read the arguments, so the message is rewound to get its first string
  // again.
  if (sd_bus_message_rewind(m, 1) < 0 || sd_bus_message_read(m, "s", &what) < 0) return -EINVAL;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return -errno;
  readEnds.emplace_back(what, base::Fd(p[0]));
  // sd-bus puts a duplicate of the descriptor into the reply, so ours is closed right after. Left
  // open, it would keep the read end from ever seeing a hang-up, and the lock would look held for
  // good.
  int r = sd_bus_reply_method_return(m, "h", p[1]);
  ::close(p[1]);
  return r;
}

int FakeLogind::OnInhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<FakeLogind*>(userdata);  // mu_ is held by Serve
  const char *what, *who, *why, *mode;
  int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
  if (r < 0) return r;
  // Recorded before any decision, so refused and held calls are listed too, in the form
  // "what|who|why|mode".
  self->calls_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
  // logind checks a combined what against the lid switch's polkit action,
  // which a process outside a session may not take.
  if (std::string_view(what).find(':') != std::string_view::npos ||
      std::ranges::find(self->refuse_, what) != self->refuse_.end()) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Permission denied");
  }
  if (self->holdInhibit_) {
    // The extra reference keeps the message alive after the handler returns, until AnswerHeld or
    // the destructor drops it. Returning 1 marks the call as handled, with no reply sent yet.
    self->held_.push_back(sd_bus_message_ref(m));
    return 1;
  }
  return ReplyWithLock(m, self->readEnds_);
}

// Registered only in the vtables chosen when the option has a value, so the 0 that stands in for
// an absent one is not served.
int FakeLogind::GetWindow(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                          void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "t", static_cast<FakeLogind*>(userdata)->window_);
}

int FakeLogind::OnGetSession(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<FakeLogind*>(userdata);  // mu_ is held by Serve
  // The count goes up whether or not the call is answered. With a limit of 2, calls seeing 0 and 1
  // are held, and the third, seeing 2, gets a reply.
  if (self->sessionCalls_++ < self->unansweredGetSessions_) {
    // Taken and never answered: the caller's time limit ends it.
    self->heldSessions_.push_back(sd_bus_message_ref(m));
    return 1;
  }
  // The session id in the call is not read: each answered call gets this same path.
  return sd_bus_reply_method_return(m, "o", "/org/freedesktop/login1/session/_31");
}

int FakeLogind::GetSessionCalls() {
  std::lock_guard lock(mu_);
  return sessionCalls_;
}

bool FakeLogind::AnswerHeld() {
  std::lock_guard lock(mu_);
  bool ok = true;
  for (sd_bus_message* m : held_) {
    // The reply stands left of `&&`, so the remaining messages are still answered after one has
    // failed.
    ok = ReplyWithLock(m, readEnds_) >= 0 && ok;
    sd_bus_message_unref(m);
  }
  // Emptied because the references are gone; the destructor would otherwise drop them a second
  // time.
  held_.clear();
  // Flushed here because the serving thread may be asleep in poll with nothing to wake it.
  return sd_bus_flush(bus_) >= 0 && ok;
}

void FakeLogind::Serve() {
  for (;;) {
    int fd;
    {
      std::lock_guard lock(mu_);
      // Drained fully before polling: messages already read into the connection's queue no longer
      // make the descriptor readable.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      sd_bus_flush(bus_);
      fd = sd_bus_get_fd(bus_);
    }
    if (fd < 0) return;
    // The lock is free during the poll, so tests can send signals or read the records while the
    // thread sleeps.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    // On a hang-up the connection is processed once more, and then the thread ends.
    if (p[0].revents & (POLLHUP | POLLERR)) {
      std::lock_guard lock(mu_);
      sd_bus_process(bus_, nullptr);
      return;
    }
  }
}

bool FakeLogind::PrepareForSleep(bool preparing, const std::string& destination) {
  std::lock_guard lock(mu_);
  // Sent under the lock, as the serving thread uses the same connection.
  return SendPrepareForSleep(bus_, preparing, destination);
}

bool FakeLogind::PrepareForShutdown(bool preparing, const std::string& destination) {
  std::lock_guard lock(mu_);
  return SendPrepareForShutdown(bus_, preparing, destination);
}

int FakeLogind::HeldLocks(const std::string& what) {
  std::lock_guard lock(mu_);
  int held = 0;
  for (const auto& [kind, fd] : readEnds_) {
    // An empty `what` counts locks of every kind; otherwise the kind must match the caller's
    // string exactly.
    if (!fd || (!what.empty() && kind != what)) continue;
    pollfd p{fd.Get(), POLLIN, 0};
    // The read end sees POLLHUP once every copy of the write end is closed.
    if (::poll(&p, 1, 0) == 0 || !(p.revents & POLLHUP)) ++held;
  }
  return held;
}

bool FakeLogind::WaitReleased(std::chrono::milliseconds timeout, const std::string& what) {
  std::vector<int> fds;
  {
    // Only the descriptors are gathered under the lock. The waiting happens without it, so Serve
    // can go on answering; locks handed out after this point are not waited for.
    std::lock_guard lock(mu_);
    for (const auto& [kind, fd] : readEnds_) {
      if (what.empty() || kind == what) fds.push_back(fd.Get());  // open as long as we live
    }
  }
  // Shared by all the locks: with 100 ms, a first release after 70 ms leaves about 30 ms for the
  // rest. When no lock matches, the result is true at once.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int fd : fds) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // The remaining time is held at 0 or above, since a negative value would make poll wait
      // forever. Past the deadline each lock still gets one immediate check.
      int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (n > 0 && (p.revents & POLLHUP)) break;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
  }
  return true;
}

std::vector<std::string> FakeLogind::InhibitCalls() {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace testsupport
