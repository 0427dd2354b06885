// The looks against the devices the server describes: a device's look taken,
// the device it belongs to, whether it can be put back; and what a switch does
// with them: the record a switch-off leaves, the choice of each device's look
// at a switch-on, and the marks once the switch-on is confirmed.
#include "controller/openrgb/looks.hpp"

#include <algorithm>

#include "base/format.hpp"

namespace openrgb::looks {

Look Of(const sdk::Controller& c) {
  Look look;
  look.name = c.name;
  look.location = c.location;
  look.serial = c.serial;
  for (const sdk::Zone& z : c.zones) look.zones.push_back(z.ledsCount);
  // The index is kept as reported even when it is outside the mode list; the mode then stays at
  // its defaults and no colours are taken.
  look.index = c.activeMode;
  if (c.activeMode >= 0 && static_cast<size_t>(c.activeMode) < c.modes.size()) {
    look.mode = c.modes[static_cast<size_t>(c.activeMode)];
    if (look.mode.colorMode == sdk::kColorModePerLED) look.colors = c.colors;
  }
  return look;
}

bool SameDevice(const Look& look, const sdk::Controller& c) {
  return look.name == c.name && look.location == c.location && look.serial == c.serial;
}

namespace {

// Whether `v` lies between `a` and `b`: OpenRGB lets a mode's minimum be the
// larger number where its speed runs the other way.
bool Between(uint32_t v, uint32_t a, uint32_t b) {
  return v >= std::min(a, b) && v <= std::max(a, b);
}

// Why the recorded block `r` is not one the device's mode `d` takes.
std::optional<std::string> ModeMismatch(const sdk::Mode& r, const sdk::Mode& d) {
  // What the server would overwrite: every field that is not a setting.
  struct Fixed {
    std::string_view what;
    int64_t recorded, now;
  } fixed[] = {
      {"value is", r.value, d.value},
      {"flags are", r.flags, d.flags},
      {"speed minimum is", r.speedMin, d.speedMin},
      {"speed maximum is", r.speedMax, d.speedMax},
      {"brightness minimum is", r.brightnessMin, d.brightnessMin},
      {"brightness maximum is", r.brightnessMax, d.brightnessMax},
      {"colour minimum is", r.colorsMin, d.colorsMin},
      {"colour maximum is", r.colorsMax, d.colorsMax},
  };
  for (const Fixed& f : fixed) {
    if (f.recorded != f.now) {
      return fmt::format("its {} {} now, not {}", f.what, f.now, f.recorded);
    }
  }
  const uint32_t flags = d.flags;
  // A setting the mode has no flag for cannot have changed.
  auto setting = [&](std::string_view what, uint32_t flag, uint32_t v, uint32_t now, uint32_t lo,
                     uint32_t hi) -> std::optional<std::string> {
    if ((flags & flag) != 0 ? Between(v, lo, hi) : v == now) return std::nullopt;
    if ((flags & flag) == 0)
      return fmt::format("{} {} where the mode has no {} setting", what, v, what);
    return fmt::format("{} {} outside {}-{}", what, v, std::min(lo, hi), std::max(lo, hi));
  };
  if (auto bad =
          setting("speed", sdk::kModeFlagHasSpeed, r.speed, d.speed, d.speedMin, d.speedMax)) {
    return bad;
  }
  if (auto bad = setting("brightness", sdk::kModeFlagHasBrightness, r.brightness, d.brightness,
                         d.brightnessMin, d.brightnessMax)) {
    return bad;
  }
  // Directions: left/right 0-1, up/down 2-3, horizontal/vertical 4-5.
  const bool anyDirection = (flags & (sdk::kModeFlagHasDirectionLR | sdk::kModeFlagHasDirectionUD |
                                      sdk::kModeFlagHasDirectionHV)) != 0;
  const bool direction = anyDirection
                             ? ((r.direction <= 1 && (flags & sdk::kModeFlagHasDirectionLR) != 0) ||
                                ((r.direction == 2 || r.direction == 3) &&
                                 (flags & sdk::kModeFlagHasDirectionUD) != 0) ||
                                ((r.direction == 4 || r.direction == 5) &&
                                 (flags & sdk::kModeFlagHasDirectionHV) != 0))
                             : r.direction == d.direction;
  if (!direction) return fmt::format("direction {} is not one it takes", r.direction);
  // Colour modes: the one it has now, or one whose colours it offers.
  const bool colorMode =
      r.colorMode == d.colorMode ||
      (r.colorMode == sdk::kColorModePerLED && (flags & sdk::kModeFlagHasPerLEDColor) != 0) ||
      (r.colorMode == sdk::kColorModeModeSpecific &&
       (flags & sdk::kModeFlagHasModeSpecificColor) != 0) ||
      (r.colorMode == sdk::kColorModeRandom && (flags & sdk::kModeFlagHasRandomColor) != 0);
  if (!colorMode) return fmt::format("colour mode {} is not one it takes", r.colorMode);
  if ((flags & sdk::kModeFlagHasModeSpecificColor) != 0) {
    if (!Between(static_cast<uint32_t>(r.colors.size()), d.colorsMin, d.colorsMax)) {
      return fmt::format("{} mode colours outside {}-{}", r.colors.size(), d.colorsMin,
                         d.colorsMax);
    }
  } else if (r.colors.size() != d.colors.size()) {
    return fmt::format("{} mode colours where it has {}", r.colors.size(), d.colors.size());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Mismatch(const Look& look, const sdk::Controller& c) {
  std::vector<uint32_t> zones;
  for (const sdk::Zone& z : c.zones) zones.push_back(z.ledsCount);
  if (zones != look.zones) return "its zones changed";
  if (look.mode.colorMode == sdk::kColorModePerLED && look.colors.size() != c.colors.size()) {
    return "its LED count changed";
  }
  if (look.index < 0 || static_cast<size_t>(look.index) >= c.modes.size()) {
    return fmt::format("it has no mode {} now", look.index);
  }
  const sdk::Mode& now = c.modes[static_cast<size_t>(look.index)];
  if (now.name != look.mode.name) {
    return fmt::format("its mode {} is {} now, not {}", look.index, base::Quote(now.name),
                       base::Quote(look.mode.name));
  }
  if (auto bad = ModeMismatch(look.mode, now)) {
    return fmt::format("mode {}: {}", base::Quote(now.name), *bad);
  }
  return std::nullopt;
}

std::vector<Look> Record(const std::vector<sdk::Controller>& list, const std::vector<Look>& stored,
                         const std::function<bool(const sdk::Controller&)>& showsOffLook) {
  std::vector<bool> used(stored.size(), false);
  std::vector<Look> out;
  for (const sdk::Controller& c : list) {
    std::optional<size_t> old;
    for (size_t k = 0; k < stored.size(); ++k) {
      if (!used[k] && SameDevice(stored[k], c)) {
        old = k;
        used[k] = true;
        break;
      }
    }
    if (showsOffLook(c)) {
      // A device first seen off has no look worth keeping.
      if (old) {
        out.push_back(stored[*old]);
        out.back().putBack = false;
      }
    } else {
      out.push_back(Of(c));
    }
  }
  // Devices not there now may come back.
  for (size_t k = 0; k < stored.size(); ++k) {
    if (!used[k]) out.push_back(stored[k]);
  }
  return out;
}

PutBack NoPutBack(size_t devices) {
  PutBack put;
  put.gets.assign(devices, Gets::kOther);
  put.look.resize(devices);
  return put;
}

PutBack ChoosePutBack(const std::vector<Look>& stored, const std::vector<sdk::Controller>& list,
                      const ChooseHow& how) {
  PutBack put = NoPutBack(list.size());
  put.unfit.assign(stored.size(), false);
  // Looks taken now: put back (kept, marked), or no longer fitting the device
  // (dropped: it gets another look instead).
  std::vector<bool> used(stored.size(), false);
  for (size_t i = 0; i < list.size(); ++i) {
    const bool off = how.showsOffLook(list[i]);
    std::string why = "none recorded";
    for (size_t k = 0; k < stored.size(); ++k) {
      if (used[k] || !SameDevice(stored[k], list[i])) continue;
      used[k] = true;
      if (stored[k].putBack && !off) {
        put.gets[i] = Gets::kLeave;
      } else if (auto bad = Mismatch(stored[k], list[i])) {
        why = *bad;
        put.unfit[k] = true;
      } else {
        put.gets[i] = Gets::kLook;
        put.look[i] = k;
      }
      break;
    }
    if (put.gets[i] != Gets::kOther) continue;
    if (how.leaveNotOff && !off) {
      // It shows what it showed: the colour or profile would paint over its
      // own look. Only a record that no longer fits is worth a word, unless
      // every device left is to be named.
      put.gets[i] = Gets::kLeave;
      if (how.nameEveryLeft || why != "none recorded") {
        put.notOff.push_back(fmt::format("{} ({})", base::Quote(list[i].name), why));
      }
      continue;
    }
    put.without.push_back(fmt::format("{} ({})", base::Quote(list[i].name), why));
  }
  return put;
}

bool PutBack::Any(Gets g) const {
  return std::ranges::any_of(gets, [g](Gets w) { return w == g; });
}

std::vector<Look> Marked(const std::vector<Look>& stored, const PutBack& put) {
  std::vector<bool> putBack(stored.size(), false);
  for (const std::optional<size_t>& k : put.look) {
    if (k) putBack[*k] = true;
  }
  std::vector<Look> keep;
  for (size_t k = 0; k < stored.size(); ++k) {
    if (k < put.unfit.size() && put.unfit[k]) continue;
    keep.push_back(stored[k]);
    if (putBack[k]) keep.back().putBack = true;
  }
  return keep;
}

}  // namespace openrgb::looks
