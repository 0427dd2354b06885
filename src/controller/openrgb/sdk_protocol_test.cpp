// The SDK packets and the controller block as bytes: the blocks the stand-in
// server writes (an independent writer) read back field for field at every
// layout version, and every kind of damaged block refused with its message.
#include "controller/openrgb/sdk_protocol.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "support/controller_block.hpp"
#include "support/fake_openrgb_server.hpp"

namespace openrgb::sdk {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fake = testsupport::sdk;

// A device with something in every part of the block: modes with colours and
// brightness, a matrix zone with segments, LED names, alternate names, flags.
fake::Device RichDevice() {
  fake::Device d = fake::BrightnessDevice("Desk Keyboard", 6);
  d.type = fake::kDeviceKeyboard;
  d.vendor = "Vendor";
  d.description = "A keyboard";
  d.version = "1.2";
  d.serial = "SN-1";
  d.location = "HID: /dev/hidraw3";
  d.activeMode = 1;
  d.modes[1].colors = {fake::Rgb(1, 2, 3)};
  fake::Zone keys{"Keys", fake::kZoneMatrix, 4, 4, 4, 2, 2, {0, 1, 2, 0xFFFFFFFF}, {}, 0};
  keys.segments = {{"Left", fake::kZoneLinear, 0, 2}, {"Right", fake::kZoneLinear, 2, 2}};
  keys.flags = fake::kZoneResizableForEffectsOnly;
  d.zones = {d.zones[0], keys};
  d.zones[0].ledsCount = 2;
  d.leds.resize(6);
  d.colors = {1, 2, 3, 4, 5, 6};
  d.alternateNames = {"Esc", "F1"};
  d.flags = fake::kControllerRemote;
  return d;
}

// What ParseController must give for `d` read at layout `v`: the fields that
// layout carries.
Controller Expected(const fake::Device& d, uint32_t v) {
  Controller c;
  c.type = d.type;
  c.name = d.name;
  c.vendor = v >= 1 ? d.vendor : "";
  c.description = d.description;
  c.version = d.version;
  c.serial = d.serial;
  c.location = d.location;
  c.activeMode = d.activeMode;
  for (const fake::Mode& m : d.modes) {
    c.modes.push_back({m.name, m.value, m.flags, m.speedMin, m.speedMax,
                       v >= 3 ? m.brightnessMin : 0, v >= 3 ? m.brightnessMax : 0, m.colorsMin,
                       m.colorsMax, m.speed, v >= 3 ? m.brightness : 0, m.direction, m.colorMode,
                       m.colors});
  }
  for (const fake::Zone& z : d.zones) {
    Zone out{z.name,         z.type,        z.ledsMin, z.ledsMax, z.ledsCount,
             z.matrixHeight, z.matrixWidth, z.matrix,  {},        v >= 5 ? z.flags : 0};
    if (z.matrix.empty()) out.matrixHeight = out.matrixWidth = 0;
    if (v >= 4) {
      for (const fake::Segment& s : z.segments)
        out.segments.push_back({s.name, s.type, s.start, s.count});
    }
    // Below layout 5 a zone resizable for effects only shows one LED.
    if (v < 5 && (z.flags & fake::kZoneResizableForEffectsOnly)) {
      out.ledsMin = out.ledsMax = out.ledsCount = 1;
    }
    c.zones.push_back(std::move(out));
  }
  for (const fake::Led& l : d.leds) c.leds.push_back({l.name, l.value});
  c.colors = d.colors;
  if (v >= 5) {
    c.ledAltNames = d.alternateNames;
    c.flags = d.flags;
  }
  return c;
}

TEST(SdkProtocolTest, ReadsTheStandInsBlocksAtEveryVersion) {
  for (const fake::Device& d :
       {RichDevice(), fake::StaticDevice("Strip", 3), fake::EffectsOnlyDevice("Hub", 0)}) {
    for (uint32_t v = 0; v <= 5; ++v) {
      SCOPED_TRACE(d.name + " at version " + std::to_string(v));
      auto c = ParseController(fake::SerializeController(d, v), v);
      ASSERT_TRUE(c) << c.error().Message();
      EXPECT_EQ(Expected(d, v), *c);
      // Our own writer gives the same bytes back.
      EXPECT_EQ(fake::SerializeController(d, v), testsupport::EncodeController(*c, v));
    }
  }
  // Versions past the highest read as the highest.
  auto c = ParseController(fake::SerializeController(RichDevice(), 5), 9);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(Expected(RichDevice(), 5), *c);
}

// What a controller holds in memory, the measure of the client's bound on
// what it keeps: never less than its block, and counting every string a
// block can pack into two bytes (an empty alternate name) at its full size.
TEST(SdkProtocolTest, FootprintIsNeverLessThanTheBlock) {
  fake::Device names = fake::DirectDevice("Names", 1);
  names.alternateNames.assign(0xFFFF, "");
  fake::Device longNames = fake::DirectDevice("Long names", 300);
  for (fake::Led& l : longNames.leds) l.name = std::string(40, 'n');
  for (const fake::Device& d : {RichDevice(), fake::StaticDevice("Strip", 3),
                                fake::DirectDevice("Wall", 0xFFFF), names, longNames}) {
    for (uint32_t v = 0; v <= 5; ++v) {
      SCOPED_TRACE(d.name + " at version " + std::to_string(v));
      const Bytes block = fake::SerializeController(d, v);
      auto c = ParseController(block, v);
      ASSERT_TRUE(c) << c.error().Message();
      EXPECT_LE(block.size(), Footprint(*c));
      if (v == 5 && d.name == "Names") {
        EXPECT_LE(0xFFFF * sizeof(std::string), Footprint(*c));
      }
    }
  }
}

// The block with its leading size set to its length (after a change).
Bytes Sized(Bytes b) {
  uint32_t n = static_cast<uint32_t>(b.size());
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  return b;
}

TEST(SdkProtocolTest, EveryShortenedBlockIsRefused) {
  // Cut anywhere (the leading size made to agree), the block never reads.
  for (uint32_t v = 0; v <= 5; ++v) {
    Bytes full = fake::SerializeController(RichDevice(), v);
    for (size_t n = 0; n < full.size(); ++n) {
      Bytes cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
      if (n >= 4) cut = Sized(cut);
      auto c = ParseController(cut, v);
      ASSERT_FALSE(c) << "version " << v << ", " << n << " of " << full.size() << " bytes";
      EXPECT_EQ(0u, c.error().Message().rfind("truncated ", 0)) << c.error().Message();
    }
  }
}

TEST(SdkProtocolTest, DamagedBlocks) {
  const Bytes good = fake::SerializeController(RichDevice(), 5);
  // Offsets in the layout-5 block of RichDevice.
  const size_t name = 8;                // u16 length of the name
  const size_t vendor = name + 2 + 14;  // "Desk Keyboard\0"
  struct Case {
    const char* name;
    std::function<Bytes()> block;
    std::string want;
  };
  const Case cases[] = {
      {"leading size too big",
       [&] {
         Bytes b = good;
         b[0] += 1;
         return b;
       },
       "block size " + std::to_string(good.size() + 1) + " does not match the payload's " +
           std::to_string(good.size()) + " bytes"},
      {"trailing bytes",
       [&] {
         Bytes b = good;
         b.insert(b.end(), {0, 0, 0});
         return Sized(b);
       },
       "3 bytes after the end of the block"},
      {"name length past the end",
       [&] {
         Bytes b = good;
         b[name] = 0xFF;
         b[name + 1] = 0xFF;
         return b;
       },
       "truncated device description"},
      {"vendor length past the end",
       [&] {
         Bytes b = good;
         b[vendor] = b[vendor + 1] = 0xFF;
         return b;
       },
       "truncated device description"},
      {"only the block size",
       [] {
         return Bytes{4, 0, 0, 0};
       },
       "truncated device description"},
      {"empty", [] { return Bytes{}; }, "truncated block size"},
  };
  for (const Case& c : cases) {
    auto r = ParseController(c.block(), 5);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(c.want, r.error().Message()) << c.name;
  }
}

TEST(SdkProtocolTest, WriterKeepsItsLengthsTrue) {
  // A matrix of no cells (length 8) reads and is written as it came.
  Controller c;
  c.zones.push_back({"Empty matrix", 2, 0, 0, 0, 0, 5, {}, {}, 0});
  Bytes block = testsupport::EncodeController(c, 5);
  auto back = ParseController(block, 5);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(c, *back);
  // A mode name too long for its u16 length is cut, never sent with a
  // length that wraps to 0.
  Mode m;
  m.name = std::string(70000, 'x');
  Bytes p = UpdateModePayload(0, m, 5);
  EXPECT_EQ(0xFF, p[8]);
  EXPECT_EQ(0xFF, p[9]);
  EXPECT_EQ(0, p[10 + 0xFFFE]) << "the NUL closes the cut name";
  EXPECT_EQ(p.size(), size_t{p[0]} | size_t{p[1]} << 8 | size_t{p[2]} << 16);
}

TEST(SdkProtocolTest, Headers) {
  auto header = [](std::array<uint8_t, 16> b) { return ParseHeader(b); };
  auto h = header({'O', 'R', 'G', 'B', 2, 0, 0, 0, 1, 0, 0, 0, 0x10, 0x20, 0, 0});
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(2u, h->device);
  EXPECT_EQ(1u, h->id);
  EXPECT_EQ(0x2010u, h->size);
  EXPECT_TRUE(header({'O', 'R', 'G', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0}))
      << "4 MiB is allowed";

  struct Case {
    std::array<uint8_t, 16> bytes;
    std::string want;
  };
  const Case cases[] = {
      {{'O', 'R', 'G', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0},
       "wrong magic \"ORGX\" (want \"ORGB\")"},
      {{0, 0xFF, 'R', '\n', 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0},
       "wrong magic \"\\x00\\xffR\\n\" (want \"ORGB\")"},
      {{'O', 'R', 'G', 'B', 0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       "packet 1 announces 4294967295 bytes, more than the 4 MiB limit"},
      {{'O', 'R', 'G', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x40, 0},
       "packet 0 announces 4194305 bytes, more than the 4 MiB limit"},
  };
  for (const Case& c : cases) {
    auto r = header(c.bytes);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(c.want, r.error().Message());
  }
}

TEST(SdkProtocolTest, Requests) {
  Bytes out;
  AppendPacket(&out, 3, kUpdateLEDs,
               UpdateLEDsPayload(std::vector<uint32_t>{Color(0x11, 0x22, 0x33)}));
  AppendPacket(&out, 0, kControllerCount);
  EXPECT_EQ((Bytes{'O', 'R', 'G', 'B', 3, 0, 0,    0,    0x1A, 0x04, 0, 0, 10, 0, 0, 0,  // header
                   10,  0,   0,   0,   1, 0, 0x11, 0x22, 0x33, 0,  // size, n, colour
                   'O', 'R', 'G', 'B', 0, 0, 0,    0,    0,    0,    0, 0, 0,  0, 0, 0}),
            out);
  // UpdateMode: size, index, then the mode exactly as the block carries it.
  fake::Device d = RichDevice();
  for (uint32_t v = 0; v <= 5; ++v) {
    auto c = ParseController(fake::SerializeController(d, v), v);
    ASSERT_TRUE(c);
    Bytes want = {0, 0, 0, 0, 1, 0, 0, 0};
    Bytes mode = fake::SerializeMode(d.modes[1], v);
    want.insert(want.end(), mode.begin(), mode.end());
    want[0] = static_cast<uint8_t>(want.size());
    EXPECT_EQ(want, UpdateModePayload(1, c->modes[1], v)) << "version " << v;
  }
  EXPECT_EQ((Bytes{5, 0, 0, 0}), U32Payload(5));
  EXPECT_EQ(7u, *ParseU32Payload(Bytes{7, 0, 0, 0}));
  EXPECT_EQ("payload of 3 bytes where 4 were expected",
            ParseU32Payload(Bytes{7, 0, 0}).error().Message());
}

// The profile list as the real server sent it, and each way it can be wrong.
TEST(SdkProtocolTest, ProfileList) {
  auto one = ParseProfileList(Bytes{0x0b, 0, 0, 0, 1, 0, 3, 0, 'p', '1', 0});
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(std::vector<std::string>{"p1"}, *one);
  auto none = ParseProfileList(Bytes{6, 0, 0, 0, 0, 0});
  ASSERT_TRUE(none);
  EXPECT_EQ(std::vector<std::string>{}, *none);
  EXPECT_EQ((Bytes{'E', 'v', 'e', 0}), ProfilePayload("Eve"));
  struct Case {
    Bytes payload;
    std::string error;
  } cases[] = {
      {{0x0b, 0, 0}, "truncated profile list"},
      {{0x0c, 0, 0, 0, 1, 0, 3, 0, 'p', '1', 0}, "profile list says 12 bytes in a payload of 11"},
      {{0x0b, 0, 0, 0, 2, 0, 3, 0, 'p', '1', 0}, "truncated profile list"},
      {{0x0b, 0, 0, 0, 1, 0, 4, 0, 'p', '1', 0}, "truncated profile list"},
      {{0x0b, 0, 0, 0, 1, 0, 2, 0, 'p', '1', 0}, "bytes left over after the profile list: 1"},
  };
  for (const Case& c : cases) {
    auto r = ParseProfileList(c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(c.error, r.error().Message());
  }
}

}  // namespace
}  // namespace openrgb::sdk
