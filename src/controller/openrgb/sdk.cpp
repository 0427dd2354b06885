// The OpenRGB SDK client. One switch is one TCP connection under one
// deadline, connect included. The requests go out in as few writes as
// possible: the server handles the packets of a connection strictly in order,
// so the version offer, the client name and the count request travel
// together, then every controller request, then every mode and colour update
// followed by a count request whose answer confirms that the server has
// handled all of them. A server that does not know the version request (the
// first protocol version) never answers it; its answer to the count request
// then comes first and settles the version as 0 without any waiting.
//
// When the server says its device list changed, the indices read so far may
// name other devices: the phase that sees it gives back kRestart, and the
// exchange starts again on a new connection, a bounded number of times.
//
// The server may be another machine, and broken or hostile: what one exchange
// takes from it is bounded (the controller count, each packet's size, the
// memory the controllers read hold), and every read and write waits for the
// socket with the time left before the deadline, so the deadline holds also
// while the server keeps sending (the connection: sdk_connection.hpp).
#include "controller/openrgb/sdk.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/fd.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "controller/openrgb/locked_look.hpp"
#include "controller/openrgb/looks.hpp"
#include "controller/openrgb/sdk_connection.hpp"
#include "controller/openrgb/sdk_exchange.hpp"
#include "controller/openrgb/sdk_modes.hpp"
#include "controller/openrgb/sdk_protocol.hpp"
#include "controller/openrgb/sdk_session.hpp"
#include "controller/openrgb/select.hpp"

namespace openrgb {

namespace {

constexpr std::string_view kClientName = "lumenwatch";
// Connections one switch may open when the device list keeps changing.
constexpr int kMaxRounds = 3;
// Controller requests sent ahead of their replies at most.
constexpr uint32_t kRequestWindow = 64;
// The most controllers, and the most memory for all of them together
// (sdk::Footprint), one exchange takes from a server; a packet's payload is
// bounded by sdk::kMaxPayload. A real server has a few dozen controllers of a
// few kilobytes each.
constexpr uint32_t kMaxControllers = 4096;
constexpr size_t kMaxKept = 32 * 1024 * 1024;
// How long the probe's connection waits for the first switch: a one-shot
// command switches at once, and a connection held longer may have been
// closed by the server since.
constexpr auto kKeepProbeFor = std::chrono::seconds(1);

}  // namespace

// Refuses a reply with another packet id or device index than the request's.
base::Result<void> ReplyMatches(const Packet& p, uint32_t id, uint32_t device) {
  if (p.header.id != id) {
    return base::Fail(base::Errorf("unexpected packet {} (want {})", p.header.id, id));
  }
  if (p.header.device != device) {
    return base::Fail(base::Errorf("reply for controller {} (want {})", p.header.device, device));
  }
  return {};
}

// The reply to the request a phase waits for, or kRestart.
Phase<Packet> Reply(Connection& c) {
  auto p = c.Next();
  if (!p) return base::Fail(p.error());
  if (p->header.id == sdk::kDeviceListUpdated) return kRestart;
  return std::move(*p);
}

base::Result<Greeting> Greet(Connection& c) {
  std::vector<uint8_t> out;
  sdk::AppendPacket(&out, 0, sdk::kProtocolVersion, sdk::U32Payload(sdk::kMaxVersion));
  std::vector<uint8_t> name(kClientName.begin(), kClientName.end());
  name.push_back(0);
  sdk::AppendPacket(&out, 0, sdk::kSetClientName, name);
  sdk::AppendPacket(&out, 0, sdk::kControllerCount);
  if (auto ok = c.Send(out); !ok) return base::Fail(ok.error());

  Greeting g;
  // The greeting asks for nothing indexed, so an announcement is only noted.
  auto next = [&]() -> base::Result<Packet> {
    for (;;) {
      auto p = c.Next();
      if (!p || p->header.id != sdk::kDeviceListUpdated) return p;
      g.current = false;
    }
  };
  auto p = next();
  if (!p) return base::Fail(p.error());
  if (p->header.id == sdk::kProtocolVersion) {
    auto v = sdk::ParseU32Payload(p->payload);
    if (!v) return base::Fail(base::Wrap(v.error(), "protocol version"));
    g.version = std::min(*v, sdk::kMaxVersion);
    p = next();
    if (!p) return base::Fail(p.error());
  } else if (p->header.id == sdk::kControllerCount) {
    c.Unowe(sdk::kProtocolVersion);  // a server of protocol 0: it never answers that
  }
  if (auto ok = ReplyMatches(*p, sdk::kControllerCount, 0); !ok) return base::Fail(ok.error());
  auto n = sdk::ParseU32Payload(p->payload);
  if (!n) return base::Fail(base::Wrap(n.error(), "controller count"));
  if (*n > kMaxControllers) {
    return base::Fail(base::Errorf("the server claims {} controllers, more than the limit of {}",
                                   *n, kMaxControllers));
  }
  g.count = *n;
  return g;
}

Phase<Greeting> Recount(Connection& c, const Greeting& g) {
  std::vector<uint8_t> out;
  sdk::AppendPacket(&out, 0, sdk::kControllerCount);
  if (auto ok = c.Send(out); !ok) return base::Fail(ok.error());
  auto p = Reply(c);
  if (!p) return base::Fail(base::Wrap(p.error(), "controller count"));
  if (!*p) return kRestart;
  if (auto ok = ReplyMatches(**p, sdk::kControllerCount, 0); !ok) return base::Fail(ok.error());
  auto n = sdk::ParseU32Payload((*p)->payload);
  if (!n) return base::Fail(base::Wrap(n.error(), "controller count"));
  if (*n > kMaxControllers) {
    return base::Fail(base::Errorf("the server claims {} controllers, more than the limit of {}",
                                   *n, kMaxControllers));
  }
  Greeting now = g;
  now.count = *n;
  return now;
}

Phase<std::vector<sdk::Controller>> ReadControllers(Connection& c, const Greeting& g) {
  std::vector<sdk::Controller> list;
  size_t kept = 0;  // what `list` holds
  std::vector<uint8_t> version =
      g.version > 0 ? sdk::U32Payload(g.version) : std::vector<uint8_t>{};
  for (uint32_t first = 0; first < g.count; first += kRequestWindow) {
    uint32_t end = first + std::min(kRequestWindow, g.count - first);
    std::vector<uint8_t> out;
    for (uint32_t i = first; i < end; ++i)
      sdk::AppendPacket(&out, i, sdk::kControllerData, version);
    if (auto ok = c.Send(out); !ok) return base::Fail(ok.error());
    for (uint32_t i = first; i < end; ++i) {
      std::string context = fmt::format("controller {}", i);
      auto p = Reply(c);
      if (!p) return base::Fail(base::Wrap(p.error(), context));
      if (!*p) return kRestart;
      if (auto ok = ReplyMatches(**p, sdk::kControllerData, i); !ok) {
        return base::Fail(base::Wrap(ok.error(), context));
      }
      auto ctrl = sdk::ParseController((*p)->payload, g.version);
      if (!ctrl) return base::Fail(base::Wrap(ctrl.error(), context));
      kept += sdk::Footprint(*ctrl);
      if (kept > kMaxKept) {
        return base::Fail(base::Errorf(
            "{}: controllers 0-{} of the {} claimed take more than the limit of {} MiB", context, i,
            g.count, kMaxKept >> 20));
      }
      list.push_back(std::move(*ctrl));
    }
  }
  return list;
}

void AppendLook(std::vector<uint8_t>* out, uint32_t i, int32_t index, const sdk::Mode& mode,
                const std::vector<uint32_t>& colors, uint32_t version) {
  sdk::AppendPacket(out, i, sdk::kUpdateMode, sdk::UpdateModePayload(index, mode, version));
  if (mode.colorMode == sdk::kColorModePerLED) {
    sdk::AppendPacket(out, i, sdk::kUpdateLEDs, sdk::UpdateLEDsPayload(colors));
  }
}

Phase<Done> Confirm(Connection& c) {
  auto p = Reply(c);
  if (!p) return base::Fail(base::Wrap(p.error(), "confirmation"));
  if (!*p) return kRestart;  // set again on a new connection
  if (auto ok = ReplyMatches(**p, sdk::kControllerCount, 0); !ok) {
    return base::Fail(base::Wrap(ok.error(), "confirmation"));
  }
  return Done{};
}

namespace {

// What one switch carries from try to try and gives back at its end.
struct Work {
  SdkClient::Action action;
  const OnLook& look;
  uint32_t color = 0;                 // the colour set where no look or profile is
  std::vector<looks::Look> stored{};  // the looks as this switch knows them
  bool storedRead = true;             // false when the file could not be read
  Chooser* chooser = nullptr;         // the devices the switch touches
  // Set by each round: the devices of the server the selection leaves out.
  std::vector<std::string> leftOut{};
  // The looks file of this try, locked; null when it is not to be used.
  const looks::File* file = nullptr;
  // Logs a problem with the looks file as a warning (each one once).
  std::function<void(const std::string&)> warn{};
  bool saveFailed = false;  // a save of this switch failed: `stored` knows more than the file
  // What the saves of this try did to the file.
  enum class Saved { kNothing, kReplaced, kRemoved } saved = Saved::kNothing;
  // This try could not read the file: another process held its lock.
  bool lockHeld = false;
  // Set by a try that went through:
  std::vector<looks::Look> keep{};     // what the looks file is to hold afterwards
  bool rewrite = false;                // whether it must be written again
  std::vector<base::LogLine> lines{};  // what to log
  bool final = false;                  // the error is one another try cannot change
  // Set once a round is about to send what changes the lights.
  bool changing = false;
  // A switch-on after a switch-off that changed nothing: a device without its
  // look that is not off is left as it is.
  bool leaveNotOff = false;
  // With the kept connection (sdk_session.hpp): the device list kept since
  // it last changed, which the round uses instead of reading the devices
  // (null: it reads them); every device as the round read them; and each
  // device sent a look, with that look, by server index.
  const std::vector<sdk::Controller>* known = nullptr;
  std::optional<std::vector<sdk::Controller>> read{};
  std::vector<std::pair<uint32_t, sdk::Controller>> shown{};
};

// The looks file of one try of a switch: opened and locked, and what it
// holds read, at the start of each try, so that the lock is not held through
// the pauses between tries. What an earlier try of this switch recorded stays
// the base where the file could not take it.
class TryLooks {
 public:
  // `records`: the switch records the looks (off, the lock screen's look).
  TryLooks(const OnLook& look, bool records) : look_(look), records_(records) {}

  // Opens the file for the try and reads it into `work`. Gives an error only
  // when a stop request ended the wait for the lock.
  base::Result<void> Open(Work& work, std::chrono::milliseconds wait, std::stop_token stop) {
    work.file = nullptr;
    file_.reset();
    clean_ = false;
    unusable_.reset();
    work.saved = Work::Saved::kNothing;
    work.lockHeld = false;
    auto f = looks::File::Open(look_.looksFile, records_, wait, std::move(stop));
    if (!f) {
      if (base::IsCancelled(f.error())) return base::Fail(f.error());
      work.storedRead = false;
      work.lockHeld = f.error().Is(EWOULDBLOCK);
      // Neither read nor written.
      work.warn(fmt::format("warning: openrgb: {}: {}",
                            records_ ? "cannot record the looks" : "recorded looks not used",
                            f.error()));
      return {};
    }
    file_.emplace(std::move(*f));
    work.file = &*file_;
    auto stored = file_->Load();
    if (!stored) {
      // Told once the try knows what became of the file (End).
      work.storedRead = false;
      unusable_ = stored.error();
      return {};
    }
    if (!work.saveFailed) {
      work.stored = std::move(*stored);
      work.storedRead = true;
    }
    clean_ = true;
    return {};
  }

  // Once the try is over: tells what became of a file it could not use, and
  // lets the lock go until the next try. True when the try read the file
  // without a problem.
  bool End(Work& work) {
    if (unusable_) {
      work.warn(fmt::format("warning: openrgb: recorded looks not used: {}; {}", *unusable_,
                            work.saved == Work::Saved::kReplaced
                                ? "the file is replaced with a new record"
                            : work.saved == Work::Saved::kRemoved ? "the file is removed"
                                                                  : "the file is left as it is"));
    }
    file_.reset();
    work.file = nullptr;
    return clean_;
  }

 private:
  const OnLook& look_;
  const bool records_;
  std::optional<looks::File> file_;
  bool clean_ = false;                   // the try read the file without a problem
  std::optional<base::Error> unusable_;  // the try opened the file and could not use what it holds
};

// What the devices are to show as the daemon keeps them in line, after a
// switch of `action`.
Wanted WantedAfter(SdkClient::Action action, bool restore) {
  using Action = SdkClient::Action;
  const bool off = action == Action::kOff;
  return {.lights = action == Action::kLocked ? Wanted::Lights::kLocked
                    : off                     ? Wanted::Lights::kOff
                                              : Wanted::Lights::kOn,
          .leaveUnrecorded = action == Action::kOnAtStart && restore};
}

// Writes `looks` to this try's file, if it has one; a failure is a warning.
void SaveLooks(Work& work, const std::vector<looks::Look>& looks) {
  if (work.file == nullptr) {
    work.saveFailed = true;
    return;
  }
  auto ok = work.file->Save(looks);
  work.saveFailed = !ok;
  if (ok) work.saved = looks.empty() ? Work::Saved::kRemoved : Work::Saved::kReplaced;
  if (!ok) work.warn(fmt::format("warning: openrgb: cannot record the looks: {}", ok.error()));
}

// Asks for the profile list and loads `name` when the server has it.
Phase<Done> LoadProfile(Connection& c, const Greeting& g, const std::string& name, Work& work) {
  if (g.version < sdk::kProfilesVersion) {
    work.final = true;
    return base::Fail(base::Errorf(
        "the server speaks protocol {}, which has no profiles (OpenRGB 0.6 and later have them): "
        "cannot load profile {}",
        g.version, base::Quote(name)));
  }
  std::vector<uint8_t> out;
  sdk::AppendPacket(&out, 0, sdk::kProfileList);
  if (auto ok = c.Send(out); !ok) return base::Fail(ok.error());
  auto p = Reply(c);
  if (!p) return base::Fail(base::Wrap(p.error(), "profile list"));
  if (!*p) return kRestart;
  if (auto ok = ReplyMatches(**p, sdk::kProfileList, 0); !ok) {
    return base::Fail(base::Wrap(ok.error(), "profile list"));
  }
  auto names = sdk::ParseProfileList((*p)->payload);
  if (!names) return base::Fail(names.error());
  if (std::ranges::find(*names, name) == names->end()) {
    work.final = true;
    std::vector<std::string> quoted;
    for (const std::string& n : *names) quoted.push_back(base::Quote(n));
    return base::Fail(
        base::Errorf("no profile {} on the server (it has {})", base::Quote(name),
                     quoted.empty() ? "none" : fmt::format("{}", fmt::join(quoted, ", "))));
  }
  out.clear();
  sdk::AppendPacket(&out, 0, sdk::kLoadProfile, sdk::ProfilePayload(name));
  if (auto ok = c.Send(out); !ok) return base::Fail(ok.error());
  return Done{};
}

// The devices a round touches: list[i] is the server's controller ids[i].
struct Devices {
  std::vector<uint32_t> ids;
  std::vector<sdk::Controller> list;
};

// The devices of `all` that the selection takes. The devices it leaves out go
// no further: nothing after this reads, records or sends anything for them.
Devices Select(std::vector<sdk::Controller> all, Work& work) {
  Devices d;
  if (work.chooser->Everything()) {
    for (uint32_t i = 0; i < all.size(); ++i) d.ids.push_back(i);
    d.list = std::move(all);
    return d;
  }
  std::vector<std::string> names;
  for (const sdk::Controller& ctrl : all) names.push_back(ctrl.name);
  d.ids = work.chooser->Choose(names);
  work.leftOut = LeftOut(names, d.ids);
  for (uint32_t i : d.ids) d.list.push_back(std::move(all[i]));
  return d;
}

// What a round sends, settled before anything changes the lights.
struct Course {
  bool restore = false;  // a switch-on that puts the recorded looks back
  bool profile = false;  // the profile is loaded, for the devices that get neither look
  looks::PutBack put;    // what each device gets of the recorded looks
};

// Whether `c` shows the off look or the lock screen's look: what the user set
// is the look recorded before, and a switch-on always gives it a look.
bool Dark(const sdk::Controller& c, const Work& work) {
  return ShowsOffLook(c) || ShowsLockedLook(work.look.locked, work.look, c, work.stored);
}

// "RRGGBB" of a colour in the wire's form.
std::string Hex(uint32_t color) {
  return fmt::format("{:02X}{:02X}{:02X}", color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

base::Result<Course> ChooseCourse(const Devices& d, Work& work) {
  using Action = SdkClient::Action;
  Course course;
  const bool on = work.action == Action::kOn || work.action == Action::kOnAtStart;
  course.restore = on && work.look.restore;
  // A device in the off look always gets a look. One without a record that
  // fits it and not in the off look is left as it is at the daemon's start
  // (it shows what the user or OpenRGB set), after a switch-off that changed
  // nothing (with the record read: an unreadable one switches as without
  // looks), and when another process held the record's lock (it may hold that
  // device's look).
  const bool atStart = work.action == Action::kOnAtStart;
  const looks::ChooseHow how{
      .showsOffLook = [&](const sdk::Controller& c) { return Dark(c, work); },
      .leaveNotOff = atStart || (work.leaveNotOff && work.storedRead) || work.lockHeld,
      .nameEveryLeft = atStart && work.storedRead};
  course.put = course.restore ? looks::ChoosePutBack(work.stored, d.list, how)
                              : looks::NoPutBack(d.list.size());
  course.profile = on && !work.look.profile.empty() && course.put.Any(looks::Gets::kOther);
  if (course.profile && !work.leftOut.empty()) {
    work.final = true;
    return base::Fail(ProfileRefused(work.look.profile, work.leftOut));
  }
  return course;
}

// Sends every device's mode and colours as `course` says, the count request
// that confirms them last. Gives the devices that were left out, with the
// reason. With the profile, it is loaded first and the devices read again.
// A switch-off's looks go to disk before the requests go out.
Phase<std::vector<std::string>> Apply(Connection& c, const Greeting& g, Devices& d,
                                      const Course& course, Work& work, std::vector<Sent>& sent) {
  using looks::Gets;
  const std::vector<Gets>& gets = course.put.gets;
  // Before the profile: what the devices left as they are show.
  std::vector<sdk::Controller> before;
  if (course.profile) {
    // The server copies the profile into its own records but never sends the
    // modes to the devices: read them again and send each its active mode.
    // A device it is not meant for gets back what it showed.
    if (course.put.Any(Gets::kLeave)) before = d.list;
    auto loaded = LoadProfile(c, g, work.look.profile, work);
    if (!loaded) return base::Fail(loaded.error());
    if (!*loaded) return kRestart;
    auto again = ReadControllers(c, g);
    if (!again) return base::Fail(base::Wrap(again.error(), "after loading the profile"));
    if (!*again || (*again)->size() != d.list.size()) return kRestart;
    d.list = std::move(**again);
  }

  // A switch-off's (and the lock screen's) record: each device's look before
  // it, from what the devices show now unless they are off or locked already.
  const bool records =
      work.action == SdkClient::Action::kOff || work.action == SdkClient::Action::kLocked;
  std::optional<std::vector<looks::Look>> keep;
  if (records && work.look.restore) {
    keep =
        looks::Record(d.list, work.stored, [&](const sdk::Controller& c) { return Dark(c, work); });
  }
  const bool locked = work.action == SdkClient::Action::kLocked;
  std::vector<std::string> nearest;  // devices whose mode cannot be dimmed, and what they show

  const std::vector<uint32_t>& ids = d.ids;
  std::vector<std::string> skipped;
  std::vector<uint8_t> out;
  // What device i shows once the server has taken its requests.
  auto shows = [&](uint32_t i, int32_t index, const sdk::Mode& mode,
                   const std::vector<uint32_t>& colors) {
    sdk::Controller now = d.list[i];
    if (index >= 0 && static_cast<size_t>(index) < now.modes.size()) {
      now.activeMode = index;
      now.modes[static_cast<size_t>(index)] = mode;
    }
    if (mode.colorMode == sdk::kColorModePerLED) now.colors = colors;
    work.shown.emplace_back(ids[i], std::move(now));
  };
  work.shown.clear();
  for (uint32_t i = 0; i < d.list.size(); ++i) {
    const sdk::Controller& ctrl = d.list[i];
    uint32_t color = work.color;
    if (locked) {
      LockedTarget t = LockedTargetFor(work.look.locked, work.look, ctrl,
                                       keep ? *keep : std::vector<looks::Look>{});
      if (t.look) {
        AppendLook(&out, &sent, ids[i], ctrl.name, t.look->index, t.look->mode, t.look->colors,
                   g.version);
        shows(i, t.look->index, t.look->mode, t.look->colors);
        continue;
      }
      color = t.color;
      if (t.nearest) nearest.push_back(*t.nearest);
    }
    if (gets[i] == Gets::kLook) {
      const looks::Look& l = work.stored[*course.put.look[i]];
      AppendLook(&out, &sent, ids[i], ctrl.name, l.index, l.mode, l.colors, g.version);
      shows(i, l.index, l.mode, l.colors);
      continue;
    }
    if (gets[i] == Gets::kLeave) {
      const sdk::Controller& was = before.empty() ? ctrl : before[i];
      if (!before.empty() && was.activeMode >= 0 &&
          static_cast<size_t>(was.activeMode) < was.modes.size()) {
        AppendLook(&out, &sent, ids[i], ctrl.name, was.activeMode,
                   was.modes[static_cast<size_t>(was.activeMode)], was.colors, g.version);
        shows(i, was.activeMode, was.modes[static_cast<size_t>(was.activeMode)], was.colors);
      }
      continue;
    }
    if (course.profile) {
      if (ctrl.activeMode < 0 || static_cast<size_t>(ctrl.activeMode) >= ctrl.modes.size()) {
        skipped.push_back(fmt::format("controller {} {}: active mode {} of {} after the profile",
                                      ids[i], base::Quote(ctrl.name), ctrl.activeMode,
                                      ctrl.modes.size()));
        continue;
      }
      AppendLook(&out, &sent, ids[i], ctrl.name, ctrl.activeMode,
                 ctrl.modes[static_cast<size_t>(ctrl.activeMode)], ctrl.colors, g.version);
      shows(i, ctrl.activeMode, ctrl.modes[static_cast<size_t>(ctrl.activeMode)], ctrl.colors);
      continue;
    }
    auto plan = Choose(ctrl, color);
    if (!plan) {
      skipped.push_back(
          fmt::format("controller {} {}: {}", ids[i], base::Quote(ctrl.name), plan.error()));
      continue;
    }
    std::optional<std::vector<uint32_t>> colors;
    if (plan->perLED) colors.emplace(ctrl.colors.size(), color);
    shows(i, plan->index, plan->mode, plan->perLED ? *colors : ctrl.colors);
    AppendUpdate(&out, &sent, ids[i], ctrl.name, plan->index, plan->mode, std::move(colors),
                 g.version);
  }
  sdk::AppendPacket(&out, 0, sdk::kControllerCount);

  // The looks are on disk before the lights go off, so that no crash in
  // between loses them. A later try of this switch (or a new round after the
  // device list changed) finds the devices off and keeps these looks.
  if (keep) {
    if (!work.storedRead || work.saveFailed || *keep != work.stored) SaveLooks(work, *keep);
    work.stored = *std::move(keep);
    work.storedRead = true;
  }
  if (!nearest.empty()) {
    work.lines.push_back(
        {base::Level::kInfo,
         fmt::format("openrgb: {}: the lock screen shows colour {} instead",
                     fmt::join(nearest, ", "),
                     Hex(ScaleColor(sdk::Color(work.look.r, work.look.g, work.look.b),
                                    work.look.locked.dim)))});
  }

  if (auto ok = c.Send(out); !ok) return base::Fail(ok.error());
  return skipped;
}

// After a confirmed switch-on that put looks back: what the looks file is to
// hold, and the lines for the devices switched on without their look and for
// those left as they are.
void KeepLooks(const Course& course, Work& work) {
  using looks::Gets;
  work.keep = looks::Marked(work.stored, course.put);
  work.rewrite = !work.storedRead || work.keep != work.stored;
  const bool atStart = work.action == SdkClient::Action::kOnAtStart;
  if (atStart && !course.put.Any(Gets::kLook) && !course.put.Any(Gets::kOther) &&
      std::ranges::all_of(work.stored, [](const looks::Look& l) { return l.putBack; })) {
    // The daemon starting with nothing to put back and no device off.
    const std::string& file = work.look.looksFile;
    work.lines.push_back(
        {base::Level::kInfo,
         !work.storedRead ? std::string("openrgb: no looks to put back: the devices are left as "
                                        "they are")
         : work.stored.empty()
             ? fmt::format("openrgb: no looks recorded in {}: the devices are left as they are",
                           file)
             : fmt::format("openrgb: every look recorded in {} is back already: the devices are "
                           "left as they are",
                           file)});
    return;
  }
  if (!course.put.notOff.empty()) {
    work.lines.push_back(
        {base::Level::kInfo, fmt::format("openrgb: no look to put back for {}: left as they are "
                                         "(not switched off)",
                                         fmt::join(course.put.notOff, ", "))});
  }
  if (course.put.without.empty()) return;
  std::string with =
      !work.look.profile.empty()
          ? fmt::format("switched on with profile {}", base::Quote(work.look.profile))
          : fmt::format("switched on with color {:02X}{:02X}{:02X}", work.look.r, work.look.g,
                        work.look.b);
  work.lines.push_back(
      {base::Level::kInfo, fmt::format("openrgb: no look to put back for {}: {}",
                                       fmt::join(course.put.without, ", "), with)});
}

// One round of an exchange on connection `c`, greeted with `g` (Greet, when
// the connection was opened): its phases in order. Gives the controllers
// left out, or kRestart from the phase that saw the device list change.
Phase<std::vector<std::string>> Round(Connection& c, const Greeting& g, Work& work) {
  if (!g.current) return kRestart;  // the count may be the old list's
  auto list = work.known ? Phase<std::vector<sdk::Controller>>(*work.known) : ReadControllers(c, g);
  if (!list) return base::Fail(list.error());
  if (!*list) return kRestart;
  if (!work.known) work.read = **list;
  work.lines.clear();
  const bool none = (*list)->empty();
  Devices d = Select(std::move(**list), work);
  if (d.ids.empty() && !none) return std::vector<std::string>{};
  auto course = ChooseCourse(d, work);
  if (!course) return base::Fail(course.error());
  Uncut uncut(c);
  work.changing = true;
  std::vector<Sent> sent;
  auto skipped = Apply(c, g, d, *course, work, sent);
  if (!skipped || !*skipped) return skipped;
  auto confirmed = Confirm(c);
  if (!confirmed) return base::Fail(confirmed.error());
  if (!*confirmed) return kRestart;
  auto checked = Check(c, g, sent);
  if (!checked) return base::Fail(checked.error());
  if (!*checked) return kRestart;
  if (course->restore) KeepLooks(*course, work);
  return skipped;
}

// Adds what connection `c` passed over to `all` once the connection's round
// is over, however it ended: everything since the connection was made, or
// for the connection the daemon keeps open, since `from` (what it had passed
// over when the round began).
class NotePassed {
 public:
  NotePassed(Connection::Skipped& all, const Connection& c, size_t from = 0)
      : all_(all), c_(c), before_(from) {}
  ~NotePassed() {
    const Connection::Skipped& p = c_.Passed();
    if (p.packets == before_) return;
    all_.packets += p.packets - before_;
    for (uint32_t id : p.ids)
      if (all_.ids.size() < 4 && std::ranges::find(all_.ids, id) == all_.ids.end())
        all_.ids.push_back(id);
  }
  NotePassed(const NotePassed&) = delete;
  NotePassed& operator=(const NotePassed&) = delete;

 private:
  Connection::Skipped& all_;
  const Connection& c_;
  const size_t before_;
};

// The rounds of one exchange (see Exchange); `passed` and `address` are
// filled in for its line.
base::Result<std::vector<std::string>> Rounds(const std::string& host, int64_t port,
                                              const Options& options, Work& work,
                                              std::optional<Greeted> kept,
                                              const base::CancelFd& cancel, Session* session,
                                              bool fresh, Connection::Skipped& passed,
                                              std::string& address) {
  Clock::time_point deadline = Clock::now() + options.exchangeTimeout;
  for (int round = 0; round < kMaxRounds; ++round) {
    if (round == 0 && session != nullptr) {
      // The first round over the connection kept open, when there is one.
      auto onKept = RoundOnKept(
          *session, fresh, deadline, options.exchangeTimeout, cancel,
          [&](Connection& c, const Greeting& g, const std::vector<sdk::Controller>* known) {
            NotePassed note(passed, c, c.Passed().packets);
            work.known = known;
            auto r = Round(c, g, work);
            work.known = nullptr;
            return r;
          },
          work.changing);
      if (onKept) {
        address = session->address;
        auto& skipped = *onKept;
        if (!skipped) return base::Fail(base::Wrap(skipped.error(), address));
        if (!*skipped) continue;
        for (std::string& s : **skipped) s = fmt::format("{}: {}", address, s);
        return std::move(**skipped);
      }
    }
    std::optional<Greeted> open = std::exchange(kept, std::nullopt);
    if (open) {
      open->c.SetDeadline(deadline, options.exchangeTimeout);
      open->c.SetCancel(&cancel);
    } else {
      auto c = Connection::Open(host, port, deadline, options.exchangeTimeout, &cancel);
      if (!c) return base::Fail(c.error());
      address = c->Address();
      auto g = Greet(*c);
      if (!g) {
        NotePassed note(passed, *c);
        return base::Fail(base::Wrap(g.error(), c->Address()));
      }
      open.emplace(Greeted{std::move(*c), *g, Clock::now()});
    }
    address = open->c.Address();
    NotePassed note(passed, open->c);
    auto skipped = Round(open->c, open->g, work);
    if (!skipped) return base::Fail(base::Wrap(skipped.error(), address));
    if (!*skipped) continue;
    for (std::string& s : **skipped) s = fmt::format("{}: {}", address, s);
    return std::move(**skipped);
  }
  return base::Fail(
      base::Errorf("{}: the device list changed during each of {} tries", address, kMaxRounds));
}

// One exchange: gives the controllers left out (the switch went through for
// the others), or the error that ended it. Each restart is a new connection.
// The first round goes over the connection the daemon keeps open (`session`)
// when it can, else over `kept` when there is one. Packets the server sent
// unasked are passed over; one line says so.
base::Result<std::vector<std::string>> Exchange(const std::string& host, int64_t port,
                                                const Options& options, Work& work,
                                                std::optional<Greeted> kept,
                                                const base::CancelFd& cancel, Session* session,
                                                bool fresh) {
  Connection::Skipped passed;
  std::string address;
  auto r =
      Rounds(host, port, options, work, std::move(kept), cancel, session, fresh, passed, address);
  if (passed.packets > 0) {
    base::LogInfof("openrgb: {}: passed over {} packet{} the client did not ask for (id{} {})",
                   address, passed.packets, passed.packets == 1 ? "" : "s",
                   passed.ids.size() == 1 ? "" : "s", fmt::join(passed.ids, ", "));
  }
  return r;
}

}  // namespace

base::Result<SdkClient> ConnectSDK(const std::string& host, int64_t port, const Options& options,
                                   const OnLook& look, const Budget& budget) {
  const std::chrono::milliseconds limit = budget.Cut(options.exchangeTimeout);
  const base::CancelFd cancel(budget.stop);
  auto c = Connection::Open(host, port, Clock::now() + limit, limit, &cancel);
  if (!c) return base::Fail(c.error());
  auto g = Greet(*c);
  if (!g) return base::Fail(base::Wrap(g.error(), c->Address()));
  SdkClient client(host, port, options, look);
  client.server_ = c->Address();
  client.protocol_ = g->version;
  client.devices_ = g->count;
  // A count that may be the old list's is no start for a switch.
  if (options.keepProbe && g->current) {
    c->SetCancel(nullptr);  // `cancel` ends here; the switch that takes it sets its own
    client.kept_.reset(new Greeted{std::move(*c), *g, Clock::now()});
  } else if (options.keepConnection) {
    client.session_.reset(new Session);
    Session& s = *client.session_;
    s.address = c->Address();
    // A server of the first protocol version does not answer the request
    // that shows the end of the replies owed (sdk_session.cpp): no kept
    // connection for it.
    if (g->version > 0) {
      c->SetCancel(nullptr);
      s.kept.emplace(Greeted{std::move(*c), *g, Clock::now()});
      if (!g->current) s.changed = true;
    }
  }
  return client;
}

SdkClient::SdkClient(std::string host, int64_t port, const Options& options, OnLook look)
    : host_(std::move(host)),
      port_(port),
      options_(options),
      look_(std::move(look)),
      chooser_(options.select),
      kept_(nullptr, [](Greeted* g) { delete g; }),
      session_(nullptr, [](Session* s) {
        CloseSession(*s);
        delete s;
      }) {}

void SdkClient::ReportLooksProblem(const std::string& line) {
  if (line == reported_) return;
  reported_ = line;
  base::LogWarning(line);
}

base::Result<void> SdkClient::SetAll(Action action, uint32_t color, const Budget& budget) {
  // Only the first switch may take the probe's connection, and only soon
  // after the probe.
  std::optional<Greeted> kept;
  if (kept_ && Clock::now() - kept_->at < kKeepProbeFor) kept.emplace(std::move(*kept_));
  kept_.reset();
  Work work{action, look_};
  work.leaveNotOff = offChangedNothing_ && action == Action::kOn;
  work.color = color;
  work.chooser = &chooser_;
  work.warn = [this](const std::string& line) { ReportLooksProblem(line); };
  const bool looksUsed = look_.restore && action != Action::kColor;
  // A switch that records the looks: off, and the lock screen's look.
  const bool off = action == Action::kOff || action == Action::kLocked;
  // Over the kept connection, a switch that goes by what the devices show
  // now reads them first: the user may have changed them since.
  const bool fresh = (off && look_.restore) || work.leaveNotOff || (!off && !look_.profile.empty());
  if (session_) session_->wanted = WantedAfter(action, look_.restore);
  TryLooks tryLooks(look_, off);
  const base::CancelFd cancel(budget.stop);
  auto result = WithRetries(
      options_.retryDelay,
      [&]() -> TryResult {
        if (looksUsed) {
          auto ok = tryLooks.Open(work, budget.Cut(options_.exchangeTimeout) / 2, budget.stop);
          if (!ok) return {base::Fail(ok.error()), false};
        }
        // The exchange's own limit, cut to what the budget leaves.
        Options options = options_;
        options.exchangeTimeout = budget.Cut(options_.exchangeTimeout);
        work.read.reset();
        auto r = Exchange(host_, port_, options, work, std::exchange(kept, std::nullopt), cancel,
                          session_.get(), fresh);
        if (r && session_) NoteSwitch(*session_, work.read ? &*work.read : nullptr, work.shown);
        // A switch-on's record changes once the server confirmed it, also
        // when a device was left out (a switch-off's went to disk before the
        // lights went off).
        if (r && looksUsed && !off && work.rewrite) {
          work.rewrite = false;
          if (work.file != nullptr) SaveLooks(work, work.keep);
        }
        if (looksUsed && tryLooks.End(work) && !work.saveFailed) reported_.clear();
        if (!r) return {base::Fail(r.error()), !work.final};
        // The server took every controller it could; one without a usable mode
        // fails the same way on every try, so it is reported, not retried.
        if (r->empty()) return {};
        return {base::Fail(base::Error(fmt::format("{}", fmt::join(*r, "; ")))), false};
      },
      budget);
  // A switch-off that sent nothing that changes the lights (cut short by a
  // newer event, or failed, before that) leaves the devices as they were,
  // and so do the switch-ons after it until a switch-off changes them: none
  // of those gives a device without a record that is not off the colour.
  if (off) offChangedNothing_ = !work.changing;
  // Only a try whose switch the server confirmed leaves lines.
  for (const base::LogLine& line : work.lines) base::Log(line);
  return result;
}

base::Result<void> SdkClient::SetAllOn(uint8_t r, uint8_t g, uint8_t b, const Budget& budget) {
  return SetAll(Action::kColor, sdk::Color(r, g, b), budget);
}

base::Result<void> SdkClient::SetOn(bool atStart, const Budget& budget) {
  return SetAll(atStart ? Action::kOnAtStart : Action::kOn, sdk::Color(look_.r, look_.g, look_.b),
                budget);
}

base::Result<void> SdkClient::SetAllOff(const Budget& budget) {
  return SetAll(Action::kOff, sdk::Color(0, 0, 0), budget);
}

base::Result<void> SdkClient::SetLocked(const Budget& budget) {
  if (look_.locked.kind == LockLook::Kind::kOff) return SetAllOff(budget);
  return SetAll(Action::kLocked, sdk::Color(look_.locked.r, look_.locked.g, look_.locked.b),
                budget);
}

base::Result<void> SdkClient::Close() {
  kept_.reset();
  if (session_) CloseSession(*session_);
  return {};
}

}  // namespace openrgb
