// The writer of a controller data block from the SDK client's own reading of
// one (openrgb::sdk::Controller): the inverse of ParseController, for the
// round trips of the protocol tests and the fuzz target. The client never
// writes a block, so this lives with the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "controller/openrgb/sdk_protocol.hpp"

namespace testsupport {

// The block ParseController reads, laid out for `version` (above
// kMaxVersion written as kMaxVersion). A text longer than a u16 length
// allows is cut, as the client's own writer cuts it.
std::vector<uint8_t> EncodeController(const openrgb::sdk::Controller& c, uint32_t version);

}  // namespace testsupport
