// What each request does in the stand-in OpenRGB SDK server (Dispatch): the
// counts, the controller blocks and the protocol version it answers, the
// client name, the LED and mode updates with the real server's size rule and
// its crash on a mode index equal to the count, the profiles (with a load
// that never reaches the hardware's modes) and the rescan; and what the
// hardware shows afterwards.
#include <fmt/format.h>

#include <algorithm>

#include "support/fake_openrgb_server_internal.hpp"

namespace testsupport {

// The size rule of 1050/1051/1101/1102: whether the request may go on.
// A mismatch closes the connection (1102: ignores the request).
bool FakeOpenRGBServer::Impl::SizeOk(Conn& c, const sdk::Request& r) {
  if (r.payload.size() < 4) {
    Anomaly(c, r, fmt::format("payload of {} bytes has no size", r.payload.size()));
    return false;
  }
  uint32_t said = U32At(r.payload, 0);
  if (said == r.payload.size()) return true;
  int protocol = state.connections[size_t(c.number)].protocol;
  if (options.legacyWorkaround && protocol <= 4) return true;
  if (r.id != sdk::kSaveMode) Close(c);
  return false;
}

sdk::Device* FakeOpenRGBServer::Impl::Target(const sdk::Request& r) {
  if (r.deviceIndex >= state.devices.size()) return nullptr;
  return &state.devices[r.deviceIndex];
}

// Where the real server dies (SIGSEGV): every connection ends and nothing
// more is accepted; the flag tells the test.
void FakeOpenRGBServer::Impl::Crash() {
  state.crashed = true;
  for (auto& other : conns) Close(*other);
  listener.Reset();
}

// Where 0.9 and 1.0rc3 die of SIGPIPE: a send to a peer that is gone.
void FakeOpenRGBServer::Impl::DieOfSigpipe() {
  state.killedBySigpipe = true;
  for (auto& other : conns) Close(*other);
  listener.Reset();
}

// The profile list as the reply to 150 carries it: u32 size, u16 count,
// the names.
std::vector<uint8_t> FakeOpenRGBServer::Impl::ProfileList() const {
  sdk::Writer w;
  w.U32(0);
  w.U16(uint16_t(state.profiles.size()));
  for (const sdk::Profile& p : state.profiles) w.Str(p.name);
  std::vector<uint8_t> payload = w.Take();
  std::vector<uint8_t> size = U32Bytes(uint32_t(payload.size()));
  std::copy(size.begin(), size.end(), payload.begin());
  return payload;
}

// A profile load as servers up to 1.0rc3 do it: the records take the
// profile's modes and colours, the hardware only its colours.
void FakeOpenRGBServer::Impl::LoadProfile(const sdk::Profile& p) {
  for (const sdk::Device& saved : p.devices) {
    for (size_t i = 0; i < state.devices.size(); ++i) {
      sdk::Device& d = state.devices[i];
      if (d.type != saved.type || d.name != saved.name || d.description != saved.description ||
          d.version != saved.version || d.serial != saved.serial || d.location != saved.location ||
          d.modes.size() != saved.modes.size()) {
        continue;
      }
      d.modes = saved.modes;
      d.activeMode = saved.activeMode;
      if (saved.colors.size() == d.colors.size()) d.colors = saved.colors;
      Show(i, /*mode=*/false);
    }
  }
}

// Sends device i's colours (and with `mode` its modes and active mode) to
// the hardware.
void FakeOpenRGBServer::Impl::Show(size_t i, bool mode) {
  if (i >= state.hardware.size()) return;
  sdk::Device& h = state.hardware[i];
  h.colors = state.devices[i].colors;
  if (mode) {
    h.modes = state.devices[i].modes;
    h.activeMode = state.devices[i].activeMode;
  }
}

std::optional<Reply> FakeOpenRGBServer::Impl::Dispatch(Conn& c, const sdk::Request& r,
                                                       const std::vector<sdk::Fault>& matched) {
  sdk::Connection& info = state.connections[size_t(c.number)];
  switch (r.id) {
    case sdk::kRequestControllerCount: {
      uint32_t count = uint32_t(state.devices.size());
      if (const sdk::Fault* f = Find(matched, sdk::Fault::Kind::Count)) count = f->value;
      return Reply{0, r.id, U32Bytes(count)};
    }
    case sdk::kRequestControllerData: {
      if (r.deviceIndex >= state.devices.size()) return std::nullopt;
      uint32_t layout = r.payload.size() == 4 ? U32At(r.payload, 0) : 0;
      layout = std::min<uint32_t>(layout, uint32_t(options.protocol));
      std::optional<sdk::BlockField> corrupt;
      if (const sdk::Fault* f = Find(matched, sdk::Fault::Kind::CorruptBlock)) corrupt = f->field;
      return Reply{r.deviceIndex, r.id,
                   sdk::Serialize(state.devices[r.deviceIndex], layout, corrupt)};
    }
    case sdk::kRequestProtocolVersion: {
      if (options.protocol == 0) return std::nullopt;
      uint32_t client = r.payload.size() == 4 ? U32At(r.payload, 0) : 0;
      info.protocol = int(std::min<uint32_t>(client, uint32_t(options.protocol)));
      return Reply{0, r.id, U32Bytes(uint32_t(options.protocol))};
    }
    case sdk::kSetClientName: {
      if (r.payload.empty() || r.payload.back() != 0) {
        Anomaly(c, r, "client name without its NUL");
        return std::nullopt;
      }
      std::string name(r.payload.begin(), r.payload.end());
      if (auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
      info.clientName = name;
      return std::nullopt;
    }
    case sdk::kUpdateLeds: {
      if (!SizeOk(c, r)) return std::nullopt;
      sdk::Device* d = Target(r);
      if (!d) return std::nullopt;
      sdk::Reader rd(r.payload);
      rd.U32();
      std::vector<uint32_t> colors = rd.Colors();
      if (!rd.Ok()) {
        Anomaly(c, r, "colour count runs past the payload");
      } else if (colors.size() <= d->colors.size()) {
        std::copy(colors.begin(), colors.end(), d->colors.begin());
      }
      Show(r.deviceIndex, false);  // the refresh goes out either way
      return std::nullopt;
    }
    case sdk::kUpdateZoneLeds: {
      if (!SizeOk(c, r)) return std::nullopt;
      sdk::Device* d = Target(r);
      if (!d) return std::nullopt;
      sdk::Reader rd(r.payload);
      rd.U32();
      uint32_t zone = rd.U32();
      std::vector<uint32_t> colors = rd.Colors();
      if (!rd.Ok()) {
        Anomaly(c, r, "colour count runs past the payload");
        return std::nullopt;
      }
      if (zone > d->zones.size()) return std::nullopt;
      if (zone == d->zones.size()) {
        Anomaly(c, r, fmt::format("zone {} of {}", zone, d->zones.size()));
        return std::nullopt;
      }
      size_t start = 0;
      for (uint32_t z = 0; z < zone; ++z) {
        const sdk::Zone& before = d->zones[z];
        start +=
            sdk::EffectsOnly(before) ? std::min<uint32_t>(before.ledsCount, 1) : before.ledsCount;
      }
      uint32_t count = d->zones[zone].ledsCount;
      if (count == 0 || colors.size() > count || start + colors.size() > d->colors.size()) {
        Anomaly(c, r, fmt::format("{} colours for zone {} of {} LEDs", colors.size(), zone, count));
        return std::nullopt;
      }
      std::copy(colors.begin(), colors.end(), d->colors.begin() + long(start));
      Show(r.deviceIndex, false);
      return std::nullopt;
    }
    case sdk::kUpdateSingleLed: {
      if (r.payload.size() != 8) {
        Close(c);
        return std::nullopt;
      }
      sdk::Device* d = Target(r);
      if (!d) return std::nullopt;
      int32_t led = int32_t(U32At(r.payload, 0));
      uint32_t color = U32At(r.payload, 4);
      if (led < 0 || size_t(led) > d->colors.size()) return std::nullopt;
      if (size_t(led) == d->colors.size()) {
        Anomaly(c, r, fmt::format("LED {} of {}", led, d->colors.size()));
        return std::nullopt;
      }
      d->colors[size_t(led)] = color;
      Show(r.deviceIndex, false);
      return std::nullopt;
    }
    case sdk::kSetCustomMode: {
      sdk::Device* d = Target(r);
      if (!d) return std::nullopt;
      for (const char* name : {"Direct", "Custom", "Static"}) {
        for (size_t i = 0; i < d->modes.size(); ++i) {
          const sdk::Mode& m = d->modes[i];
          if (m.name == name && (m.colorMode == sdk::kColorModePerLed ||
                                 m.colorMode == sdk::kColorModeModeSpecific)) {
            d->activeMode = int32_t(i);
            return std::nullopt;
          }
        }
      }
      return std::nullopt;
    }
    case sdk::kUpdateMode:
    case sdk::kSaveMode: {
      if (!SizeOk(c, r)) return std::nullopt;
      sdk::Device* d = Target(r);
      if (!d) return std::nullopt;
      sdk::Reader rd(r.payload);
      rd.U32();
      int32_t index = rd.I32();
      if (!rd.Ok()) {
        Anomaly(c, r, "no mode index");
        return std::nullopt;
      }
      if (index >= 0 && size_t(index) == d->modes.size()) {
        Crash();
        return std::nullopt;
      }
      if (index < 0 || size_t(index) > d->modes.size()) return std::nullopt;
      sdk::Mode m = sdk::ReadMode(rd, uint32_t(info.protocol), d->modes[size_t(index)]);
      if (!rd.Ok()) {
        Anomaly(c, r, fmt::format("mode {} runs past the payload", index));
        return std::nullopt;
      }
      if (rd.Unterminated()) {
        Anomaly(c, r, fmt::format("mode {} name without its NUL", index));
        return std::nullopt;
      }
      d->modes[size_t(index)] = std::move(m);
      d->activeMode = index;
      Show(r.deviceIndex, true);
      return std::nullopt;
    }
    case sdk::kRequestProfileList: {
      if (options.protocol < 2) return std::nullopt;
      return Reply{0, r.id, ProfileList()};
    }
    case sdk::kRequestSaveProfile:
    case sdk::kRequestLoadProfile:
    case sdk::kRequestDeleteProfile: {
      if (options.protocol < 2) return std::nullopt;
      // 1.0rc2 and later take the payload as the name, NULs stripped.
      std::string name(r.payload.begin(), r.payload.end());
      std::erase(name, '\0');
      auto found = std::ranges::find(state.profiles, name, &sdk::Profile::name);
      if (r.id == sdk::kRequestSaveProfile) {
        if (found != state.profiles.end()) {
          found->devices = state.devices;
        } else {
          state.profiles.push_back({name, state.devices});
        }
      } else if (r.id == sdk::kRequestDeleteProfile) {
        if (found != state.profiles.end()) state.profiles.erase(found);
      } else if (found != state.profiles.end()) {
        LoadProfile(*found);
      }
      return std::nullopt;
    }
    case sdk::kRequestRescanDevices: {
      if (options.protocol < 5) return std::nullopt;
      RecreateDevices();
      return std::nullopt;
    }
    default:
      return std::nullopt;  // answered by nothing: unknown ids, 200, 1000, ...
  }
}

}  // namespace testsupport
