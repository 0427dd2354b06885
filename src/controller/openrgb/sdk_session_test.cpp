// The wanted state's choice for a device that came or was re-created, and
// which devices of a new list count as new or re-created.
#include "controller/openrgb/sdk_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/openrgb/locked_look.hpp"

namespace openrgb {
namespace {

// Location and serial are derived from the name, so two calls with one name give the same device
// by identity, and only the colours tell them apart. The number of colours also sets the zone's
// LED count: {7, 8, 9} makes a three-LED device that a two-LED record does not fit.
sdk::Controller Direct(const std::string& name, std::vector<uint32_t> colors) {
  sdk::Controller c;
  c.name = name;
  c.location = "loc:" + name;
  c.serial = "SN-" + name;
  sdk::Mode direct;
  direct.name = "Direct";
  direct.flags = sdk::kModeFlagHasPerLEDColor;
  direct.colorMode = sdk::kColorModePerLED;
  c.modes = {direct};
  c.activeMode = 0;
  sdk::Zone z;
  z.name = "Zone";
  z.ledsCount = uint32_t(colors.size());
  c.zones = {z};
  // Moved last, because the zone's LED count above is read from this vector's size.
  c.colors = std::move(colors);
  return c;
}

TEST(SdkSessionTest, TargetOfTheWantedState) {
  const sdk::Controller fan = Direct("Fan", {1, 2});
  // Same identity and LED count as the fan but other colours, so the record fits while differing
  // from what the device shows.
  looks::Look own = looks::Of(Direct("Fan", {7, 8}));
  looks::Look putBack = own;
  putBack.putBack = true;
  looks::Look unfit = looks::Of(Direct("Fan", {7, 8, 9}));  // another LED count
  const uint32_t white = sdk::Color(255, 255, 255);
  OnLook color;
  OnLook restore;
  restore.restore = true;
  OnLook profile = restore;
  profile.profile = "Night";
  OnLook dim = restore;
  // The percentage stays at its default, which the expected values below take as 20: 255 * 20 /
  // 100 = 51 = 0x33.
  dim.locked.kind = LockLook::Kind::kDim;
  OnLook dimNoLooks = dim;
  dimNoLooks.restore = false;
  OnLook lockColor = restore;
  // The 20 here must have no effect: the case expects 0x20, 0, 0x40 as given, not scaled to a
  // fifth.
  lockColor.locked = {.kind = LockLook::Kind::kColor, .r = 0x20, .g = 0, .b = 0x40, .dim = 20};
  using Kind = Target::Kind;
  using Lights = Wanted::Lights;
  struct Case {
    std::string name;
    Wanted wanted;
    std::vector<looks::Look> stored;
    OnLook on;
    Kind kind;
    // 0 is black for kColor; for the other kinds it is the field's untouched default.
    uint32_t color;
    std::string why;
  };
  const Case cases[] = {
      {"off", {Lights::kOff, false}, {own}, restore, Kind::kColor, 0, ""},
      {"on, no looks", {Lights::kOn, false}, {own}, color, Kind::kColor, white, ""},
      {"on, its record", {Lights::kOn, false}, {own}, restore, Kind::kLook, 0, ""},
      {"on, its record put back before",
       {Lights::kOn, false},
       {putBack},
       restore,
       Kind::kLook,
       0,
       ""},
      {"on, a record that does not fit",
       {Lights::kOn, false},
       {unfit},
       restore,
       Kind::kColor,
       white,
       ""},
      {"on at start, no record",
       {Lights::kOn, true},
       {},
       restore,
       Kind::kLeave,
       0,
       "no look recorded"},
      {"on with a profile, no record",
       {Lights::kOn, false},
       {},
       profile,
       Kind::kLeave,
       0,
       "profile \"Night\" loads onto every device"},
      {"on with a profile, its record", {Lights::kOn, false}, {own}, profile, Kind::kLook, 0, ""},
      {"locked, dimmed: its record dimmed",
       {Lights::kLocked, false},
       {own},
       dim,
       Kind::kDimmed,
       0,
       ""},
      {"locked, dimmed: no record fits, the colour scaled",
       {Lights::kLocked, false},
       {unfit},
       dim,
       Kind::kColor,
       sdk::Color(0x33, 0x33, 0x33),
       ""},
      {"locked, dimmed without looks",
       {Lights::kLocked, false},
       {own},
       dimNoLooks,
       Kind::kColor,
       sdk::Color(0x33, 0x33, 0x33),
       ""},
      {"locked, a colour",
       {Lights::kLocked, false},
       {own},
       lockColor,
       Kind::kColor,
       sdk::Color(0x20, 0, 0x40),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target t = TargetFor(c.wanted, fan, c.stored, c.on);
    EXPECT_EQ(c.kind, t.kind);
    EXPECT_EQ(c.color, t.color);
    EXPECT_EQ(c.why, t.why);
    // No case stores more than one record, so a look that is found has index 0, and targets
    // without one keep the default 0.
    EXPECT_EQ(0u, t.look);
    // Dim runs for the kDimmed case alone; every other kind must leave the field
    // default-constructed.
    EXPECT_EQ(c.kind == Kind::kDimmed ? *Dim(own, 20) : looks::Look{}, t.dimmed);
  }
}

TEST(SdkSessionTest, NewAndRecreatedDevices) {
  const std::vector<sdk::Controller> known = {Direct("Fan", {1, 2}), Direct("Strip", {3})};
  sdk::Controller renamed = Direct("Strip", {3});
  // Name and location still match, so the serial alone has to make this a new device.
  renamed.serial = "SN-other";
  struct Case {
    std::string name;
    std::vector<sdk::Controller> now;
    // One flag per device of `now`, in its order; a device that went has no entry.
    std::vector<bool> changed;
  };
  // Matching goes by identity, not position: with the Fan gone, the Strip moves from index 1 to 0
  // and still counts as unchanged. The Fan with {0, 0} instead of {1, 2} keeps its identity, but
  // its look differs, so it counts as re-created.
  const Case cases[] = {
      {"the same", known, {false, false}},
      {"one more", {known[0], known[1], Direct("Mouse", {4})}, {false, false, true}},
      {"one gone, the other moved up", {known[1]}, {false}},
      {"made again in another look", {Direct("Fan", {0, 0}), known[1]}, {true, false}},
      {"another device of the same name", {known[0], renamed}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.changed, Changed(known, c.now));
  }
}

}  // namespace
}  // namespace openrgb
