// The SDK connection the daemon keeps open. It is the probe's connection,
// greeted once, and serves every switch (RoundOnKept); between switches the
// OpenRGB thread waits in one poll on its socket and the stop descriptor,
// with no timeout (SdkClient::Watch), so an idle daemon does not wake.
//
// On this connection the server may send packets nobody asked for at any
// time: between exchanges every packet is unasked; a device-list
// announcement (100) marks the list changed and any other is skipped, as an
// exchange skips them, a bounded number at a time. A change is followed by
// one round (Follow) once the server has been quiet for a moment: announcements
// that come meanwhile, or while a round is under way, are merged into the next
// round, so a server that announces without end costs one round at a time.
//
// Never is a request started or the connection closed while a reply is owed
// (OpenRGB up to 1.0rc3 dies of SIGPIPE when it writes a reply to a closed
// socket): an exchange cut short marks the connection, and before it is used
// again or closed a protocol-version request, which every server from
// protocol 1 answers and no exchange after the greeting sends, is sent and
// everything up to its answer read, within a bound. A connection that fails
// that, or fails in any other way, is lost: one line says so, switches
// connect afresh, and it is made again after 1 s, then pauses that double up
// to 30 s (no line for a failed try), with one line when it is back.
#include "controller/openrgb/sdk_session.hpp"

#include <fmt/ranges.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/deadline.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "controller/openrgb/locked_look.hpp"
#include "controller/openrgb/sdk.hpp"
#include "controller/openrgb/sdk_modes.hpp"

namespace openrgb {

namespace {

// How long the replies owed may take to arrive, and one packet that has
// begun to; and the greeting of a connection made again, which a switch may
// have to wait for (a greeting cut short would leave replies owed).
constexpr auto kOwedLimit = std::chrono::milliseconds(1000);
constexpr auto kGreetLimit = std::chrono::milliseconds(500);
// The most unasked packets read at one wake-up, and the most packets read
// while waiting for the end of the replies owed.
constexpr int kMaxUnasked = 4096;
constexpr int kMaxOwed = 16384;
// A follow round waits until the server has announced nothing for this
// long, but no longer than kMostSettle after the first announcement: a
// rescan announces each device it finds.
constexpr auto kSettle = std::chrono::milliseconds(100);
constexpr auto kMostSettle = std::chrono::milliseconds(1000);
// The pauses before a lost connection is made again.
constexpr auto kFirstPause = std::chrono::milliseconds(1000);
constexpr auto kLongestPause = std::chrono::milliseconds(30000);

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void NoteChange(Session& s, bool now = false) {
  Clock::time_point t = Clock::now();
  if (!s.changed) s.firstChange = t;
  s.changed = true;
  s.followAt = now ? t : std::min(t + kSettle, s.firstChange + kMostSettle);
}

// A packet that arrived outside any exchange: nothing asked for it but the
// marker after replies owed, whose answer ends them.
void SkipUnasked(Session& s, const Packet& p) {
  if (p.header.id == sdk::kDeviceListUpdated) NoteChange(s);
  if (p.header.id == sdk::kProtocolVersion && s.markerDue) {
    s.markerDue.reset();
    s.dirty = false;
  }
}

void Lost(Session& s, const base::Error& why, bool quiet = false) {
  if (!s.kept) return;
  if (!quiet) {
    base::LogWarningf(
        "warning: openrgb: lost the connection to {}: {} (switches connect afresh "
        "until it is back)",
        s.address, why);
  }
  s.kept.reset();
  s.dirty = false;
  s.markerDue.reset();
  s.pause = kFirstPause;
  s.retryAt = Clock::now() + s.pause;
}

// Reads every reply owed, up to the answer to a protocol-version request
// sent now; loses the connection when they do not come within kOwedLimit
// (or by `deadline`, when that is sooner), or when `cause` (what went wrong
// before) is given. `quiet`: no line (the connection is being closed).
bool Resync(Session& s, const base::Error* cause = nullptr,
            std::optional<Clock::time_point> deadline = std::nullopt, bool quiet = false) {
  Connection& c = s.kept->c;
  Clock::time_point until = Clock::now() + kOwedLimit;
  if (deadline && *deadline < until) until = *deadline;
  c.SetDeadline(until, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
  c.SetCancel(nullptr);
  auto lose = [&](const base::Error& e) {
    Lost(s, cause ? *cause : base::Wrap(e, "replies owed"), quiet);
    return false;
  };
  if (!s.markerDue) {
    std::vector<uint8_t> out;
    sdk::AppendPacket(&out, 0, sdk::kProtocolVersion, sdk::U32Payload(sdk::kMaxVersion));
    if (auto ok = c.Send(out); !ok) return lose(ok.error());
  }
  s.markerDue.reset();
  for (int n = 0; n < kMaxOwed; ++n) {
    auto p = c.Next();
    if (!p) return lose(p.error());
    if (p->header.id == sdk::kProtocolVersion) {
      s.dirty = false;
      if (cause) Lost(s, *cause, quiet);
      return !cause;
    }
    SkipUnasked(s, *p);
  }
  return lose(base::Errorf("more than {} packets", kMaxOwed));
}

std::string Hex(uint32_t color) {
  return fmt::format("{:02X}{:02X}{:02X}", color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

}  // namespace

Target TargetFor(const Wanted& wanted, const sdk::Controller& c,
                 const std::vector<looks::Look>& stored, const OnLook& on) {
  Target t;
  switch (wanted.lights) {
    case Wanted::Lights::kOff:
      t.kind = Target::Kind::kColor;
      t.color = 0;
      return t;
    case Wanted::Lights::kLocked: {
      LockedTarget l =
          LockedTargetFor(on.locked, on, c, on.restore ? stored : std::vector<looks::Look>{});
      if (l.look) {
        t.kind = Target::Kind::kDimmed;
        t.dimmed = *std::move(l.look);
      } else {
        t.kind = Target::Kind::kColor;
        t.color = l.color;
      }
      return t;
    }
    case Wanted::Lights::kOn:
      break;
  }
  if (on.restore) {
    for (size_t k = 0; k < stored.size(); ++k) {
      if (!looks::SameDevice(stored[k], c)) continue;
      if (!looks::Mismatch(stored[k], c)) {
        t.kind = Target::Kind::kLook;
        t.look = k;
        return t;
      }
      break;
    }
  }
  if (wanted.leaveUnrecorded) {
    t.why = "no look recorded";
    return t;
  }
  if (!on.profile.empty()) {
    t.why = fmt::format("profile {} loads onto every device", base::Quote(on.profile));
    return t;
  }
  t.kind = Target::Kind::kColor;
  t.color = sdk::Color(on.r, on.g, on.b);
  return t;
}

std::vector<bool> Changed(const std::vector<sdk::Controller>& known,
                          const std::vector<sdk::Controller>& now) {
  std::vector<bool> used(known.size(), false), changed(now.size(), true);
  for (size_t i = 0; i < now.size(); ++i) {
    const looks::Look look = looks::Of(now[i]);
    for (size_t k = 0; k < known.size(); ++k) {
      if (used[k] || !looks::SameDevice(look, known[k])) continue;
      used[k] = true;
      changed[i] = looks::Of(known[k]) != look;
      break;
    }
  }
  return changed;
}

std::optional<Phase<std::vector<std::string>>> RoundOnKept(
    Session& s, bool fresh, Clock::time_point deadline, std::chrono::milliseconds limit,
    const base::CancelFd& cancel, const KeptRoundFn& round, const bool& changing) {
  // Replies still owed (an exchange or a follow round cut short): the switch
  // does not wait for them but goes over a new connection. Nothing that
  // changes the lights is left on this one (those are never cut short), so
  // the new one cannot be overtaken.
  if (!s.kept || s.dirty) return std::nullopt;
  Connection& c = s.kept->c;
  // What the server sent since the thread last looked.
  c.SetDeadline(Clock::now() + kOwedLimit, kOwedLimit);
  for (int n = 0; n < kMaxUnasked && (c.HasBuffered() || Readable(c.Fd())); ++n) {
    auto p = c.Next();
    if (!p) {
      Lost(s, p.error());
      return std::nullopt;
    }
    SkipUnasked(s, *p);
  }
  c.SetDeadline(deadline, limit);
  c.SetCancel(&cancel);
  // Until the round has read every reply it asked for.
  s.dirty = true;
  const bool reads = fresh || s.changed || !s.listed;
  Phase<std::vector<std::string>> r = kRestart;
  if (reads) {
    auto g = Recount(c, s.kept->g);
    if (!g) {
      r = base::Fail(g.error());
    } else if (*g) {
      r = round(c, **g, nullptr);
    }
  } else {
    r = round(c, s.kept->g, &s.list);
  }
  c.SetCancel(nullptr);
  if (r && *r) {
    s.dirty = false;
    return r;
  }
  if (!r && !base::IsCancelled(r.error()) && !changing) {
    // Nothing changed the lights yet: a connection gone bad since the last
    // switch (a server restarted) costs the switch nothing but a new one.
    Resync(s, &r.error(), deadline);
    return std::nullopt;
  }
  if (!r) return r;
  // The list changed under the round: the switch goes on over a new
  // connection, and a follow round comes once this one has read what it owes.
  NoteChange(s);
  return r;
}

void NoteSwitch(Session& s, const std::vector<sdk::Controller>* read,
                const std::vector<std::pair<uint32_t, sdk::Controller>>& shown) {
  // A switch went through over a new connection: the server is back, so the
  // kept one is made again now rather than after the pause.
  if (!s.kept && s.retryAt) s.retryAt = Clock::now();
  if (read && !s.changed) {
    s.list = *read;
    s.listed = true;
  }
  for (const auto& [id, now] : shown) {
    (void)id;
    const looks::Look look = looks::Of(now);
    auto same = std::ranges::find_if(
        s.list, [&](const sdk::Controller& k) { return looks::SameDevice(look, k); });
    if (same != s.list.end()) {
      *same = now;
    } else if (s.changed) {
      s.list.push_back(now);
    }
  }
}

void CloseSession(Session& s) {
  if (s.kept && s.dirty) Resync(s, nullptr, std::nullopt, true);
  s.kept.reset();
  s.retryAt.reset();
}

void WaitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

void SdkClient::Watch(std::stop_token stop) {
  if (!session_) return WaitForStop(std::move(stop));
  Session& s = *session_;
  const base::CancelFd cancel(stop);
  while (!cancel.Requested()) {
    // What the last exchange's reads took in past its own replies is in the
    // buffer already, where poll does not see it.
    if (s.kept && s.kept->c.HasBuffered()) {
      Drain();
      continue;
    }
    if (s.kept && s.dirty && !s.markerDue) {
      // The replies owed are read as they come (Drain), so that a switch
      // never waits for them; the marker's answer ends them.
      Connection& c = s.kept->c;
      c.SetDeadline(Clock::now() + kOwedLimit, kOwedLimit);
      c.SetCancel(nullptr);
      std::vector<uint8_t> out;
      sdk::AppendPacket(&out, 0, sdk::kProtocolVersion, sdk::U32Payload(sdk::kMaxVersion));
      if (auto ok = c.Send(out); !ok) {
        Lost(s, base::Wrap(ok.error(), "replies owed"));
        continue;
      }
      s.markerDue = Clock::now() + kOwedLimit;
    }
    std::optional<Clock::time_point> until;
    if (s.kept && s.markerDue) {
      if (Clock::now() >= *s.markerDue) {
        Lost(s,
             base::Errorf("replies owed: no answer within {}", base::FormatDuration(kOwedLimit)));
        continue;
      }
      until = s.markerDue;
    } else if (!s.kept) {
      if (!s.retryAt) {
        until.reset();  // nothing to wait for but the stop
      } else if (Clock::now() >= *s.retryAt) {
        Reconnect(cancel);
        continue;
      } else {
        until = s.retryAt;
      }
    } else if (s.changed) {
      if (Clock::now() >= s.followAt) {
        Follow(cancel);
        continue;
      }
      until = s.followAt;
    }
    pollfd p[2] = {{cancel.Get(), POLLIN, 0}, {s.kept ? s.kept->c.Fd() : -1, POLLIN, 0}};
    int timeout = until ? base::PollTimeout(*until) : -1;
    // Without a stop descriptor (no eventfd to be had) a step is seen within
    // 50 ms.
    if (cancel.Get() < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
    int n = ::poll(p, 2, timeout);
    if (n > 0 && s.kept && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) Drain();
  }
}

void SdkClient::Drain() {
  Session& s = *session_;
  Connection& c = s.kept->c;
  c.SetDeadline(Clock::now() + kOwedLimit, kOwedLimit);
  c.SetCancel(nullptr);
  for (int n = 0; n < kMaxUnasked; ++n) {
    auto p = c.Next();
    if (!p) return Lost(s, p.error());
    SkipUnasked(s, *p);
    if (!c.HasBuffered() && !Readable(c.Fd())) return;
  }
  // A server that sends without pause what nobody asked for.
  Lost(s, base::Errorf("more than {} packets in a row that nothing asked for", kMaxUnasked));
}

void SdkClient::Reconnect(const base::CancelFd& cancel) {
  Session& s = *session_;
  const std::chrono::milliseconds limit = options_.exchangeTimeout;
  auto failed = [&] {
    s.pause = std::min(s.pause * 2, std::chrono::milliseconds(kLongestPause));
    s.retryAt = Clock::now() + s.pause;
  };
  auto c = Connection::Open(host_, port_, Clock::now() + limit, limit, &cancel);
  if (!c) {
    if (!base::IsCancelled(c.error())) failed();
    return;
  }
  // The greeting asks for replies: it is not cut short, but bounded.
  c->SetDeadline(Clock::now() + kGreetLimit, kGreetLimit);
  c->SetCancel(nullptr);
  auto g = Greet(*c);
  if (!g || g->version == 0) return failed();
  s.address = c->Address();
  s.kept.emplace(Greeted{std::move(*c), *g, Clock::now()});
  s.retryAt.reset();
  base::LogInfof("openrgb: reconnected to {}", s.address);
  // The server may have been restarted: its devices show what it gave them.
  NoteChange(s, true);
}

void SdkClient::Follow(const base::CancelFd& cancel) {
  Session& s = *session_;
  Connection& c = s.kept->c;
  const Clock::time_point deadline = Clock::now() + options_.exchangeTimeout;
  c.SetDeadline(deadline, options_.exchangeTimeout);
  c.SetCancel(&cancel);
  s.dirty = true;
  s.changed = false;
  std::vector<std::string> line;
  auto round = [&]() -> Phase<Done> {
    auto g = Recount(c, s.kept->g);
    if (!g) return base::Fail(g.error());
    if (!*g) return kRestart;
    auto list = ReadControllers(c, **g);
    if (!list) return base::Fail(list.error());
    if (!*list) return kRestart;
    std::vector<sdk::Controller>& now = **list;
    const std::vector<bool> changed =
        s.listed ? Changed(s.list, now) : std::vector<bool>(now.size(), false);
    std::vector<std::string> names;
    for (const sdk::Controller& d : now) names.push_back(d.name);
    std::vector<uint32_t> ids;
    for (uint32_t i : chooser_.Choose(names)) {
      if (changed[i]) ids.push_back(i);
    }
    if (ids.empty()) {
      s.list = std::move(now);
      s.listed = true;
      return Done{};
    }
    // The looks: what a device gets back, and what a switch-off records.
    // The lock screen's look records as a switch-off does.
    const bool off = s.wanted.lights != Wanted::Lights::kOn;
    const bool locked = s.wanted.lights == Wanted::Lights::kLocked;
    std::optional<looks::File> file;
    std::vector<looks::Look> stored;
    if (look_.restore) {
      auto f = looks::File::Open(look_.looksFile, off, kOwedLimit, cancel.Token());
      if (f) {
        auto l = f->Load();
        if (l) {
          stored = std::move(*l);
          file.emplace(std::move(*f));
        } else {
          ReportLooksProblem(
              fmt::format("warning: openrgb: recorded looks not used: {}", l.error()));
        }
      } else if (base::IsCancelled(f.error())) {
        return base::Fail(f.error());  // a switch waits: it goes first
      } else {
        ReportLooksProblem(fmt::format("warning: openrgb: recorded looks not used: {}", f.error()));
      }
    }
    std::vector<uint8_t> out;
    std::vector<std::pair<uint32_t, sdk::Controller>> shown;
    std::vector<looks::Look> keep = stored;
    bool rewrite = false;
    for (uint32_t i : ids) {
      const sdk::Controller& d = now[i];
      const std::string name = base::Quote(d.name);
      if (off && file && !ShowsOffLook(d) && !ShowsLockedLook(look_.locked, look_, d, stored) &&
          std::ranges::none_of(stored,
                               [&](const looks::Look& l) { return looks::SameDevice(l, d); })) {
        // A device new to the record: its look is all there is to put back.
        // One re-created keeps the record taken before (the server's default
        // look is not the user's).
        keep.push_back(looks::Of(d));
        rewrite = true;
      }
      Target t = TargetFor(s.wanted, d, stored, look_);
      sdk::Controller shows = d;
      if (t.kind == Target::Kind::kLeave) {
        line.push_back(fmt::format("{} left as it is ({})", name, t.why));
        continue;
      }
      if (t.kind == Target::Kind::kDimmed) {
        const looks::Look& l = t.dimmed;
        AppendLook(&out, i, l.index, l.mode, l.colors, s.kept->g.version);
        shows.activeMode = l.index;
        shows.modes[static_cast<size_t>(l.index)] = l.mode;
        if (l.mode.colorMode == sdk::kColorModePerLED) shows.colors = l.colors;
        line.push_back(fmt::format("{} given the lock screen's look", name));
      } else if (t.kind == Target::Kind::kLook) {
        const looks::Look& l = stored[t.look];
        AppendLook(&out, i, l.index, l.mode, l.colors, s.kept->g.version);
        shows.activeMode = l.index;
        shows.modes[static_cast<size_t>(l.index)] = l.mode;
        if (l.mode.colorMode == sdk::kColorModePerLED) shows.colors = l.colors;
        keep[t.look].putBack = true;
        rewrite = rewrite || !stored[t.look].putBack;
        line.push_back(fmt::format("{} given its look back", name));
      } else {
        auto plan = Choose(d, t.color);
        if (!plan) {
          line.push_back(fmt::format("{} not switched: {}", name, plan.error()));
          continue;
        }
        sdk::AppendPacket(&out, i, sdk::kUpdateMode,
                          sdk::UpdateModePayload(plan->index, plan->mode, s.kept->g.version));
        shows.activeMode = plan->index;
        shows.modes[static_cast<size_t>(plan->index)] = plan->mode;
        if (plan->perLED) {
          shows.colors.assign(d.colors.size(), t.color);
          sdk::AppendPacket(&out, i, sdk::kUpdateLEDs, sdk::UpdateLEDsPayload(shows.colors));
        }
        line.push_back(locked ? fmt::format("{} given the lock screen's look", name)
                       : off  ? fmt::format("{} switched off", name)
                              : fmt::format("{} switched on with color {}", name, Hex(t.color)));
      }
      shown.emplace_back(i, std::move(shows));
    }
    // A switch-off's record is on disk before the lights go off; a switch-on's
    // marks follow the server's confirmation.
    if (off && rewrite) {
      if (auto ok = file->Save(keep); !ok) {
        ReportLooksProblem(
            fmt::format("warning: openrgb: cannot record the looks: {}", ok.error()));
      }
      rewrite = false;
    }
    if (!out.empty()) {
      Uncut uncut(c);
      sdk::AppendPacket(&out, 0, sdk::kControllerCount);
      if (auto ok = c.Send(out); !ok) return base::Fail(ok.error());
      auto confirmed = Confirm(c);
      if (!confirmed) return base::Fail(confirmed.error());
      if (!*confirmed) return kRestart;
    }
    if (rewrite && file) {
      if (auto ok = file->Save(keep); !ok) {
        ReportLooksProblem(
            fmt::format("warning: openrgb: cannot record the looks: {}", ok.error()));
      }
    }
    for (auto& [i, d] : shown) now[i] = std::move(d);
    s.list = std::move(now);
    s.listed = true;
    return Done{};
  };
  auto done = round();
  c.SetCancel(nullptr);
  if (!done) {
    if (base::IsCancelled(done.error())) {
      // A switch comes first; the round comes again after it.
      NoteChange(s, true);
      return;
    }
    const base::Error why = base::Wrap(done.error(), "following the device list");
    Resync(s, &why);
    return;
  }
  if (!*done) {
    NoteChange(s);  // announced again meanwhile: another round, once quiet
    return;
  }
  s.dirty = false;
  if (!line.empty()) {
    base::LogInfof("openrgb: the device list changed: {}", fmt::join(line, ", "));
  }
}

Worker::Worker(std::function<void(std::stop_token)> idle)
    : idle_(std::move(idle)), thread_([this] { Run(); }) {}

Worker::~Worker() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    idleStop_.request_stop();
  }
  cv_.notify_all();
  thread_.join();
}

void Worker::Post(std::function<void()> step) {
  {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
    idleStop_.request_stop();
  }
  cv_.notify_all();
}

void Worker::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!steps_.empty()) {
      std::function<void()> step = std::move(steps_.front());
      steps_.pop_front();
      lock.unlock();
      step();
      lock.lock();
    }
    if (ending_) return;
    idleStop_ = std::stop_source();
    std::stop_token token = idleStop_.get_token();
    lock.unlock();
    idle_(token);
    lock.lock();
  }
}

}  // namespace openrgb
