// Tests of the lock screen's arithmetic: colours scaled channel by channel,
// a mode's brightness within its limits either way round, and the recorded
// looks dimmed, or refused where nothing in their mode can be dimmed.
#include "controller/openrgb/locked_look.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace openrgb {
namespace {

// Checks the lock screen's calculations from the single colour up to the whole device. The first
// tests feed tables of inputs to ScaleColor, DimBrightness and Dim, and the later ones build
// controller data by hand to try Shows, LockedTargetFor and ShowsLockedLook. BrightnessMode,
// ModeOf and LookIn supply modes and looks with fixed values, so a changed default there shifts
// expected results in several tables. No server is involved: a device that has taken its target is
// imitated by editing a copy of the controller.
TEST(LockedLookTest, ColoursScaledChannelByChannel) {
  struct Case {
    uint32_t color;
    int percent;
    uint32_t want;
  } cases[] = {
      {0xFF8001, 20, 0x331A00},  // 255 -> 51, 128 -> 25.6 -> 26, 1 -> 0.2 -> 0
      {0xFFFFFF, 1, 0x030303},   // 2.55 rounds up
      {0xFFFFFF, 99, 0xFCFCFC},  // 252.45
      {0x000000, 50, 0x000000},
      {0x010203, 50, 0x010102},  // halves round up: 0.5 -> 1, 1, 1.5 -> 2
      {0x123456, 100, 0x123456},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.color);
    EXPECT_EQ(c.want, ScaleColor(c.color, c.percent));
  }
}

// Takes the limits as given, so a minimum above the maximum makes an inverted mode. Without the
// flag the limits and value are still filled in, which shows that DimBrightness goes by the flag
// and not by the numbers.
sdk::Mode BrightnessMode(uint32_t min, uint32_t max, uint32_t value, bool flag = true) {
  sdk::Mode m;
  m.name = "Breathing";
  m.flags = flag ? sdk::kModeFlagHasBrightness : 0;
  m.brightnessMin = min;
  m.brightnessMax = max;
  m.brightness = value;
  return m;
}

// The rows cover both directions, the limits and the rounding. In the coarse one, 4 at 40 percent
// is 1.6 and becomes 2. In the inverted half-way one, the value 100 lies 100 from the dimmest end
// 200, and half of that distance gives 150.
TEST(LockedLookTest, BrightnessWithinTheModesLimits) {
  struct Case {
    const char* name;
    sdk::Mode mode;
    int percent;
    uint32_t want;
  } cases[] = {
      {"a share of its own value", BrightnessMode(0, 100, 80, true), 20, 16},
      {"rounded", BrightnessMode(0, 255, 255, true), 20, 51},
      {"never below the minimum", BrightnessMode(10, 100, 30, true), 20, 10},
      {"the minimum stays", BrightnessMode(1, 4, 1, true), 50, 1},
      {"coarse steps round to the nearest", BrightnessMode(0, 4, 4, true), 40, 2},
      {"a value past the maximum is taken as the maximum", BrightnessMode(0, 100, 200, true), 50,
       50},
      {"the minimum the larger number: dimmer lies toward it", BrightnessMode(100, 0, 0, true), 20,
       80},
      {"inverted, half way", BrightnessMode(200, 100, 100, true), 50, 150},
      {"no brightness flag: unchanged", BrightnessMode(0, 100, 80, false), 20, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, DimBrightness(c.mode, c.percent));
  }
}

// Makes one zone as large as the colour list, so the size has to be read before the list is moved
// into the look. The mark is set so that a test can see Dim clear it.
looks::Look LookIn(sdk::Mode mode, std::vector<uint32_t> colors) {
  looks::Look look;
  look.name = "Keyboard";
  look.location = "HID: /dev/hidraw3";
  look.serial = "K70";
  look.zones = {static_cast<uint32_t>(colors.size())};
  look.index = 2;
  look.mode = std::move(mode);
  look.colors = std::move(colors);
  look.putBack = true;
  return look;
}

// The brightness is 100 of 0 to 100 whatever the flags say: dimmed to 20 percent it becomes 20
// with the brightness flag and stays 100 without it. The colour limits equal the number of colours
// given, and are read before that list is moved.
sdk::Mode ModeOf(const char* name, uint32_t colorMode, uint32_t flags,
                 std::vector<uint32_t> colors = {}) {
  sdk::Mode m;
  m.name = name;
  m.value = 7;
  m.flags = flags;
  m.colorMode = colorMode;
  m.colorsMin = static_cast<uint32_t>(colors.size());
  m.colorsMax = static_cast<uint32_t>(colors.size());
  m.colors = std::move(colors);
  m.brightnessMin = 0;
  m.brightnessMax = 100;
  m.brightness = 100;
  m.speed = 3;
  m.direction = 1;
  return m;
}

// Every row is dimmed to 20 percent, so a channel of 0xFF becomes 0x33, 0x80 becomes 0x1A and 0x0A
// becomes 0x02. The last row has the mode-specific flag but an empty list, and is refused because
// Dim looks at the colours themselves.
TEST(LockedLookTest, RecordedLooksDimmedInTheirOwnMode) {
  constexpr uint32_t kB = sdk::kModeFlagHasBrightness;
  constexpr uint32_t kPerLED = sdk::kModeFlagHasPerLEDColor;
  constexpr uint32_t kSpecific = sdk::kModeFlagHasModeSpecificColor;
  struct Case {
    const char* name;
    looks::Look look;
    std::optional<looks::Look> want;  // nullopt: it cannot be dimmed
  } cases[] = {
      {"per-LED colours scaled, no brightness",
       LookIn(ModeOf("Direct", sdk::kColorModePerLED, kPerLED), {0xFF0000, 0x00FF00, 0x0000FF}),
       LookIn(ModeOf("Direct", sdk::kColorModePerLED, kPerLED), {0x330000, 0x003300, 0x000033})},
      {"per-LED colours and the brightness scaled",
       LookIn(ModeOf("Direct", sdk::kColorModePerLED, kPerLED | kB), {0x808080}),
       [] {
         looks::Look l = LookIn(ModeOf("Direct", sdk::kColorModePerLED, kPerLED | kB), {0x1A1A1A});
         // ModeOf starts at 100, and this mode has the brightness flag, so the brightness drops
         // along with the colours.
         l.mode.brightness = 20;
         return l;
       }()},
      {"mode colours scaled",
       LookIn(ModeOf("Breathing", sdk::kColorModeModeSpecific, kSpecific, {0xFFFFFF, 0x0A0A0A}),
              {}),
       LookIn(ModeOf("Breathing", sdk::kColorModeModeSpecific, kSpecific, {0x333333, 0x020202}),
              {})},
      {"an effect without colours, by its brightness alone",
       LookIn(ModeOf("Rainbow Wave", sdk::kColorModeNone, kB), {}),
       [] {
         looks::Look l = LookIn(ModeOf("Rainbow Wave", sdk::kColorModeNone, kB), {});
         l.mode.brightness = 20;
         return l;
       }()},
      {"random colours without brightness",
       LookIn(ModeOf("Spectrum", sdk::kColorModeRandom, 0), {}), std::nullopt},
      {"an effect without colours or brightness",
       LookIn(ModeOf("Rainbow Wave", sdk::kColorModeNone, 0), {}), std::nullopt},
      {"mode-specific without colours or brightness",
       LookIn(ModeOf("Static", sdk::kColorModeModeSpecific, kSpecific), {}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<looks::Look> want = c.want;
    // LookIn marks each look as put back, while Dim returns its copy unmarked.
    if (want) want->putBack = false;
    EXPECT_EQ(want, Dim(c.look, 20));
  }
}

TEST(LockedLookTest, ShowsComparesTheModeBlockAndTheColours) {
  sdk::Controller c;
  c.name = "Keyboard";
  c.location = "HID: /dev/hidraw3";
  c.serial = "K70";
  // Direct stands at index 2 because LookIn gives its looks that index.
  c.modes = {ModeOf("Static", sdk::kColorModeModeSpecific, 0, {0xFFFFFF}),
             ModeOf("Breathing", sdk::kColorModeNone, 0),
             ModeOf("Direct", sdk::kColorModePerLED, sdk::kModeFlagHasPerLEDColor)};
  sdk::Zone keys;
  keys.name = "Keys";
  // Has to equal the number of colours, since LookIn derives its zone from them and Shows compares
  // the zones.
  keys.ledsCount = 2;
  c.zones = {keys};
  c.activeMode = 2;
  c.colors = {0x330000, 0x003300};
  looks::Look look = LookIn(c.modes[2], {0x330000, 0x003300});
  EXPECT_TRUE(Shows(c, look));
  look.putBack = false;
  EXPECT_TRUE(Shows(c, look)) << "the mark is no part of what a device shows";
  // One step in one channel is enough to differ, as colours are compared exactly.
  look.colors[1] = 0x003301;
  EXPECT_FALSE(Shows(c, look));
  // The look is built afresh before each change, so that a failed match can come only from the
  // field changed last.
  look = LookIn(c.modes[2], {0x330000, 0x003300});
  // This mode has no brightness flag, yet the difference counts because the whole mode block is
  // compared.
  look.mode.brightness = 20;
  EXPECT_FALSE(Shows(c, look));
  look = LookIn(c.modes[2], {0x330000, 0x003300});
  // The block is still that of Direct, so this checks that the index is compared by itself.
  look.index = 1;
  EXPECT_FALSE(Shows(c, look));
}

// A keyboard with a per-LED mode and an effect that can show no dimming.
sdk::Controller Keyboard() {
  sdk::Controller c;
  c.name = "Keyboard";
  c.location = "HID: /dev/hidraw3";
  c.serial = "K70";
  c.modes = {ModeOf("Direct", sdk::kColorModePerLED, sdk::kModeFlagHasPerLEDColor),
             ModeOf("Rainbow Wave", sdk::kColorModeNone, 0)};
  sdk::Zone keys;
  keys.name = "Keys";
  keys.ledsCount = 2;
  c.zones = {keys};
  c.activeMode = 0;
  c.colors = {0xFF0000, 0x0000FF};
  return c;
}

// Each row is checked twice, once with the keyboard in its own look and once with a copy that has
// taken the target. The switch-on colour 0x0080FF at 20 percent is 0x001A33, which the rows with
// dim expect as the colour even where a look is given too.
TEST(LockedLookTest, EachDevicesTargetAndWhetherItShowsIt) {
  OnLook on;  // FF8000: on the wire 0x0080FF
  on.g = 0x80;
  on.b = 0x00;
  LockLook dim;
  dim.kind = LockLook::Kind::kDim;
  LockLook color;
  color.kind = LockLook::Kind::kColor;
  color.r = 0x20;
  color.b = 0x40;
  const sdk::Controller kb = Keyboard();
  const looks::Look own = looks::Of(kb);
  looks::Look rainbow = own;
  rainbow.index = 1;
  rainbow.mode = kb.modes[1];
  // An effect's look holds no LED colours, just as Of would leave it. The record still fits the
  // keyboard, so it reaches Dim and is refused there.
  rainbow.colors.clear();
  looks::Look unfit = own;
  // The keyboard's zone has 2 LEDs, so Mismatch rejects this record before its mode is looked at.
  unfit.zones = {3};
  looks::Look dimmed = own;
  dimmed.colors = {0x330000, 0x000033};
  struct Case {
    const char* name;
    LockLook locked;
    std::vector<looks::Look> stored;
    std::optional<looks::Look> look;
    uint32_t color;
    std::optional<std::string> nearest;
  } cases[] = {
      {"a colour, whatever is recorded", color, {own}, std::nullopt, 0x400020, std::nullopt},
      {"dimmed without a record: the colour scaled", dim, {}, std::nullopt, 0x001A33, std::nullopt},
      {"dimmed with its record", dim, {own}, dimmed, 0x001A33, std::nullopt},
      {"a record that no longer fits: the colour scaled",
       dim,
       {unfit},
       std::nullopt,
       0x001A33,
       std::nullopt},
      {"an effect that cannot be dimmed: the nearest, with the reason",
       dim,
       {rainbow},
       std::nullopt,
       0x001A33,
       "\"Keyboard\" (mode \"Rainbow Wave\" has no colours or brightness to dim)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockedTarget t = LockedTargetFor(c.locked, on, kb, c.stored);
    EXPECT_EQ(c.look, t.look);
    EXPECT_EQ(c.color, t.color);
    EXPECT_EQ(c.nearest, t.nearest);
    // The keyboard's red and blue at full strength match none of the targets.
    EXPECT_FALSE(ShowsLockedLook(c.locked, on, kb, c.stored)) << "it shows its own look";
    // The device once it shows its target.
    sdk::Controller shown = kb;
    if (t.look) {
      shown.colors = t.look->colors;
    } else {
      // Without a look, every LED must hold the target colour; one that differed would make
      // ShowsLockedLook false.
      shown.colors.assign(2, t.color);
    }
    EXPECT_TRUE(ShowsLockedLook(c.locked, on, shown, c.stored));
  }
  // A default LockLook is of kind kOff, which gives false even with a fitting record at hand.
  EXPECT_FALSE(ShowsLockedLook(LockLook{}, on, kb, {own})) << "off has no look of its own";
}

}  // namespace
}  // namespace openrgb
