// Writes the seed corpus of openrgb_sdk_fuzz into the directory given: real
// controller descriptions at every protocol version (0-5), as the stand-in
// OpenRGB server of the tests writes them, each after its version byte.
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
  for (const sdk::Device& d : devices) {
    for (uint32_t v = 0; v <= 5; ++v) {
      std::vector<uint8_t> block = sdk::SerializeController(d, v);
      std::ofstream f(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary);
      f.put(static_cast<char>(v));
      f.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size()));
      if (!f) return 1;
    }
  }
  return 0;
}
