// Writes the seed corpus of openrgb_sdk_fuzz into the directory given: real
// controller descriptions at every protocol version (0-5), as the stand-in
// OpenRGB server of the tests writes them, each after its version byte; and
// after the bytes that pick the other readers, packet headers, profile lists
// and u32 payloads as a server sends them.
#include <cstdio>
#include <fstream>
#include <string>

#include "support/fake_openrgb_server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  namespace sdk = testsupport::sdk;
  // A keyboard with something in every part of the description: a matrix
  // zone with a segment, a zone resizable for effects only, alternate names.
  sdk::Device keyboard = sdk::BrightnessDevice("Desk Keyboard", 6);
  keyboard.vendor = "Vendor";
  keyboard.serial = "SN-1";
  keyboard.location = "HID: /dev/hidraw3";
  keyboard.zones.push_back({"Keys",
                            sdk::kZoneMatrix,
                            4,
                            4,
                            4,
                            2,
                            2,
                            {0, 1, 2, 0xFFFFFFFF},
                            {{"Left", sdk::kZoneLinear, 0, 2}},
                            sdk::kZoneResizableForEffectsOnly});
  keyboard.alternateNames = {"Esc", "F1"};
  keyboard.flags = sdk::kControllerRemote;
  const sdk::Device devices[] = {keyboard, sdk::StaticDevice("Strip", 3),
                                 sdk::DirectDevice("Fan", 2), sdk::EffectsOnlyDevice("Hub", 1)};
  int n = 0;
  auto seed = [&](uint8_t reader, const std::vector<uint8_t>& bytes) {
    std::ofstream f(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary);
    f.put(static_cast<char>(reader));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
  };
  for (const sdk::Device& d : devices) {
    for (uint32_t v = 0; v <= 5; ++v) {
      if (!seed(static_cast<uint8_t>(v), sdk::SerializeController(d, v))) return 1;
    }
  }
  const uint8_t kHeader = 6, kProfiles = 7, kU32 = 8;
  const std::vector<std::vector<uint8_t>> headers = {
      {'O', 'R', 'G', 'B', 0, 0, 0, 0, 40, 0, 0, 0, 4, 0, 0, 0},       // protocol version
      {'O', 'R', 'G', 'B', 2, 0, 0, 0, 1, 0, 0, 0, 0x10, 0x20, 0, 0},  // a block
      {'O', 'R', 'G', 'B', 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0},      // list changed
      {'O', 'R', 'G', 'B', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x40, 0},     // at the limit
  };
  const std::vector<std::vector<uint8_t>> profiles = {
      {6, 0, 0, 0, 0, 0},                                           // none
      {0x0b, 0, 0, 0, 1, 0, 3, 0, 'p', '1', 0},                     // "p1"
      {0x10, 0, 0, 0, 2, 0, 4, 0, 'D', 'a', 'y', 0, 2, 0, 'N', 0},  // "Day", "N"
  };
  for (const auto& h : headers) {
    if (!seed(kHeader, h)) return 1;
  }
  for (const auto& p : profiles) {
    if (!seed(kProfiles, p)) return 1;
  }
  for (const std::vector<uint8_t>& v : {std::vector<uint8_t>{5, 0, 0, 0}, {3, 0, 0, 0}}) {
    if (!seed(kU32, v)) return 1;
  }
  return 0;
}
