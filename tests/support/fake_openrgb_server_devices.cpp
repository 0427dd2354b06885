// The stand-in OpenRGB SDK server's ready-made devices (StaticDevice,
// DirectDevice, ...): one linear zone of LEDs and a few modes each, built from
// a common base and mode makers.
#include <fmt/format.h>

#include "support/fake_openrgb_server.hpp"

namespace testsupport {
namespace sdk {
namespace {

// Fills in what the device kinds share and leaves modes empty, so a caller must push at least one
// mode before the default activeMode of 0 refers to a real entry. The zone's size, the LED list
// and the colour list all come from leds and so agree; with 0 the zone is still there but holds no
// LEDs.
Device Base(std::string name, int32_t type, std::string description, uint16_t leds) {
  Device d;
  d.type = type;
  d.name = std::move(name);
  d.vendor = "Lumen Test";
  d.description = std::move(description);
  d.version = "1.0";
  // Built from d.name because name has already been moved from. Two devices of one kind given the
  // same name also share serial and location, so a profile cannot tell them apart.
  d.serial = "SN-" + d.name;
  d.location = "stand-in:" + d.name;
  Zone z;
  z.name = "Zone";
  z.type = kZoneLinear;
  z.ledsMin = z.ledsMax = z.ledsCount = leds;
  d.zones.push_back(z);
  // Names count from 1 and values from 0, so the first LED is "LED 1" with value 0.
  for (uint16_t i = 0; i < leds; ++i) d.leds.push_back({fmt::format("LED {}", i + 1), i});
  d.colors.assign(leds, 0);
  return d;
}

// Starts with one red colour, the minimum, even when colorsMax allows more.
Mode ModeSpecific(std::string name, int32_t value, uint32_t flags, uint32_t colorsMax) {
  Mode m;
  m.name = std::move(name);
  m.value = value;
  m.flags = flags | kModeHasModeSpecificColor;
  m.colorsMin = 1;
  m.colorsMax = colorsMax;
  m.colorMode = kColorModeModeSpecific;
  m.colors.assign(1, Rgb(255, 0, 0));
  return m;
}

// The colours are the device's own per-LED list, so the mode's colour list stays empty and its
// limits 0.
Mode Direct() {
  Mode m;
  m.name = "Direct";
  m.value = 0xFFFF;
  m.flags = kModeHasPerLedColor;
  m.colorMode = kColorModePerLed;
  return m;
}

// Works on a copy and adds to the flags already set. The speed is an integer half: 10 gives 5, 5
// gives 2. A max below 2 would give 0, under speedMin.
Mode WithSpeed(Mode m, uint32_t max) {
  m.flags |= kModeHasSpeed;
  m.speedMin = 1;
  m.speedMax = max;
  m.speed = max / 2;
  return m;
}

}  // namespace

Device StaticDevice(std::string name, uint16_t leds) {
  Device d = Base(std::move(name), kDeviceMotherboard, "Stand-in mode-specific device", leds);
  Mode rainbow;
  rainbow.name = "Rainbow Wave";
  rainbow.value = 5;
  d.modes.push_back(WithSpeed(rainbow, 10));
  d.modes.push_back(ModeSpecific("Static", 1, kModeManualSave, 1));
  d.modes.push_back(WithSpeed(ModeSpecific("Breathing", 2, 0, 2), 5));
  return d;
}

Device DirectDevice(std::string name, uint16_t leds) {
  Device d = Base(std::move(name), kDeviceLedStrip, "Stand-in per-LED device", leds);
  d.modes.push_back(Direct());
  return d;
}

Device EffectsOnlyDevice(std::string name, uint16_t leds) {
  Device d = Base(std::move(name), kDeviceDram, "Stand-in effects-only device", leds);
  Mode rainbow;
  rainbow.name = "Rainbow";
  rainbow.value = 3;
  d.modes.push_back(WithSpeed(rainbow, 4));
  Mode breathing;
  breathing.name = "Breathing";
  breathing.value = 4;
  breathing.flags = kModeHasRandomColor;
  breathing.colorMode = kColorModeRandom;
  d.modes.push_back(WithSpeed(breathing, 4));
  return d;
}

Device BrightnessDevice(std::string name, uint16_t leds) {
  Device d = Base(std::move(name), kDeviceKeyboard, "Stand-in device with brightness", leds);
  d.modes.push_back(Direct());
  Mode m = ModeSpecific("Static", 1, kModeHasBrightness, 1);
  m.brightnessMin = 0;
  m.brightnessMax = 255;
  m.brightness = 128;
  d.modes.push_back(m);
  return d;
}

Device SceneDevice(std::string name, uint16_t leds) {
  Device d = Base(std::move(name), 11, "Stand-in light with scenes", leds);
  d.modes.push_back(Direct());
  Mode ocean =
      WithSpeed(ModeSpecific("Ocean", 7, kModeHasBrightness | kModeHasDirectionLR, 2), 200);
  // Must follow WithSpeed, which set 200 / 2 = 100.
  ocean.speed = 150;
  ocean.brightnessMin = 0;
  ocean.brightnessMax = 100;
  ocean.brightness = 40;
  ocean.direction = 1;
  ocean.colors = {Rgb(0, 64, 128), Rgb(0, 200, 180)};
  d.modes.push_back(ocean);
  d.modes.push_back(ModeSpecific("Static", 1, 0, 1));
  // An index into modes in push order: Direct is 0, Ocean 1.
  d.activeMode = 1;
  return d;
}

}  // namespace sdk
}  // namespace testsupport
