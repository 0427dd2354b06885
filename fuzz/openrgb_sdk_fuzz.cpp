// Fuzzes the readers of what an OpenRGB server sends, the replies the SDK
// client takes from outside the process. The first byte picks the reader:
// 0-5 a controller data block laid out for that version, 6 a packet header,
// 7 a profile list, 8 a u32 payload (a protocol version, a controller
// count); the rest is its input. Any input gives a value or an error with a
// message; a value that reads must write back to bytes that read the same,
// and a controller's footprint is never less than its block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "controller/openrgb/sdk_protocol.hpp"
#include "support/controller_block.hpp"

namespace {

namespace sdk = openrgb::sdk;

void Check(bool ok) {
  if (!ok) std::abort();
}

void ReadBlock(std::span<const uint8_t> block, uint32_t version) {
  auto c = sdk::ParseController(block, version);
  if (!c) {
    Check(!c.error().Message().empty());
    return;
  }
  // The client's bound on what it keeps counts no less than the block.
  Check(sdk::Footprint(*c) >= block.size());
  // Written out again (strings then all carry their NUL), it reads the same.
  auto again = sdk::ParseController(testsupport::EncodeController(*c, version), version);
  Check(again && *again == *c);
}

void ReadHeader(std::span<const uint8_t> in) {
  if (in.size() < sdk::kHeaderSize) return;
  std::span<const uint8_t, sdk::kHeaderSize> bytes(in.data(), sdk::kHeaderSize);
  auto h = sdk::ParseHeader(bytes);
  const uint32_t size =
      uint32_t{in[12]} | uint32_t{in[13]} << 8 | uint32_t{in[14]} << 16 | uint32_t{in[15]} << 24;
  // Refused exactly for a wrong magic and a payload over the limit.
  Check(h.has_value() == (std::memcmp(in.data(), "ORGB", 4) == 0 && size <= sdk::kMaxPayload));
  if (!h) {
    Check(!h.error().Message().empty());
    return;
  }
  static const std::vector<uint8_t> payload(sdk::kMaxPayload);
  std::vector<uint8_t> out;
  sdk::AppendPacket(&out, h->device, h->id, std::span(payload).first(h->size));
  Check(std::memcmp(out.data(), in.data(), sdk::kHeaderSize) == 0);
}

void ReadProfileList(std::span<const uint8_t> payload) {
  auto names = sdk::ParseProfileList(payload);
  if (!names) {
    Check(!names.error().Message().empty());
    return;
  }
  std::vector<uint8_t> out;
  sdk::Writer w(&out);
  w.U32(0);
  w.U16(static_cast<uint16_t>(names->size()));
  for (const std::string& n : *names) {
    if (n.size() > 0xFFFE) return;  // a name sent without its NUL: no room to add one
    w.String(n);
  }
  w.PatchSize(0);
  auto again = sdk::ParseProfileList(out);
  Check(again && *again == *names);
}

void ReadU32(std::span<const uint8_t> payload) {
  auto v = sdk::ParseU32Payload(payload);
  Check(v.has_value() == (payload.size() == 4));
  if (!v) {
    Check(!v.error().Message().empty());
    return;
  }
  std::vector<uint8_t> out = sdk::U32Payload(*v);
  Check(std::equal(out.begin(), out.end(), payload.begin(), payload.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (uint32_t reader = data[0] % 9) {
    case 6:
      ReadHeader(in);
      break;
    case 7:
      ReadProfileList(in);
      break;
    case 8:
      ReadU32(in);
      break;
    default:
      ReadBlock(in, reader);
      break;
  }
  return 0;
}
