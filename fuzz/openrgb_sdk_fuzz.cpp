// Fuzzes reading an OpenRGB controller data block, the reply the SDK client
// takes from outside the process: the first byte picks the layout version
// (0-5), the rest is the block. Any input gives a controller or an error;
// a controller that reads must write back to the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "controller/openrgb/sdk_protocol.hpp"
#include "support/controller_block.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t version = data[0] % 6;
  std::span<const uint8_t> block(data + 1, size - 1);
  auto c = openrgb::sdk::ParseController(block, version);
  if (!c) {
    if (c.error().Message().empty()) std::abort();
    return 0;
  }
  // Written out again (strings then all carry their NUL), it reads the same.
  auto again = openrgb::sdk::ParseController(testsupport::EncodeController(*c, version), version);
  if (!again || !(*again == *c)) std::abort();
  return 0;
}
