// Building and reading the SDK protocol's packets and controller blocks. The
// reader walks the payload with a cursor that never moves past its end; a
// field that does not fit is reported with the part of the block it belongs
// to, and counts only allocate once the bytes they promise are known to be
// there.
#include "controller/openrgb/sdk_protocol.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/format.hpp"

namespace openrgb::sdk {

namespace {

constexpr uint8_t kMagic[4] = {'O', 'R', 'G', 'B'};

// Assembles the value byte by byte, least significant first, so neither the host's byte order nor
// the pointer's alignment matters: 01 02 00 00 gives 1 + 2 * 256 = 513. It checks no bounds;
// callers make sure that four bytes are there.
uint32_t LoadU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A cursor over a reply's payload. Every read fails with "truncated <part>"
// when fewer bytes remain than it needs.
class Reader {
 public:
  // The reader only views the payload, which must outlive it; the strings and lists it returns are
  // copies.
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  // Names the part that later errors report. Only a view is kept, so pass a literal or something
  // that outlives the reader.
  void Part(std::string_view part) { part_ = part; }
  // Relies on pos_ never passing the end: the subtraction is unsigned and would wrap to a huge
  // count, which would let every later bounds check through.
  size_t Left() const { return data_.size() - pos_; }
  // Fails unless at least n bytes remain.
  base::Result<void> Need(size_t n) const {
    if (Left() < n) return Truncated();
    return {};
  }

  base::Result<uint16_t> U16() {
    if (Left() < 2) return Truncated();
    uint16_t v = static_cast<uint16_t>(data_[pos_] | data_[pos_ + 1] << 8);
    pos_ += 2;
    return v;
  }
  base::Result<uint32_t> U32() {
    if (Left() < 4) return Truncated();
    uint32_t v = LoadU32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  base::Result<int32_t> I32() {
    auto v = U32();
    if (!v) return base::Fail(v.error());
    return static_cast<int32_t>(*v);
  }
  // A u16 length that counts the terminating NUL, then the bytes. The NUL is
  // dropped; a string sent without one is kept whole.
  base::Result<std::string> String() {
    // A length of 0 gives an empty string. With length 4 and the bytes "Fan\0" the result is
    // "Fan"; just one trailing NUL goes, and any others stay in the string.
    auto n = U16();
    if (!n) return base::Fail(n.error());
    if (Left() < *n) return Truncated();
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), *n);
    pos_ += *n;
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  // `count` u32 values; the bytes are checked before anything is allocated.
  base::Result<std::vector<uint32_t>> U32s(uint64_t count) {
    // Dividing what is left, rather than multiplying the count, cannot overflow however large
    // `count` is. With 10 bytes left, 10 / 4 = 2, so a count of 3 is refused.
    if (Left() / 4 < count) return Truncated();
    std::vector<uint32_t> v(count);
    for (uint32_t& x : v) {
      x = LoadU32(data_.data() + pos_);
      pos_ += 4;
    }
    return v;
  }
  // A u16 count, then that many colours.
  base::Result<std::vector<uint32_t>> Colors() {
    auto n = U16();
    if (!n) return base::Fail(n.error());
    return U32s(*n);
  }

 private:
  std::unexpected<base::Error> Truncated() const {
    return base::Fail(base::Errorf("truncated {}", part_));
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  std::string_view part_;
};

// Reads into `field`, or returns the reader's error from the enclosing
// function.
#define READ_INTO(field, expr)                            \
  do {                                                    \
    auto readValue = (expr);                              \
    if (!readValue) return base::Fail(readValue.error()); \
    field = std::move(*readValue);                        \
  } while (0)

// The fields carry no tags, so the order of the reads is the format: one read too many or too few
// shifts everything after it. WriteMode must keep the same order and version conditions. Errors
// carry the part name the caller set.
base::Result<Mode> ReadMode(Reader& r, uint32_t version) {
  Mode m;
  READ_INTO(m.name, r.String());
  READ_INTO(m.value, r.I32());
  READ_INTO(m.flags, r.U32());
  READ_INTO(m.speedMin, r.U32());
  READ_INTO(m.speedMax, r.U32());
  if (version >= 3) {
    READ_INTO(m.brightnessMin, r.U32());
    READ_INTO(m.brightnessMax, r.U32());
  }
  READ_INTO(m.colorsMin, r.U32());
  READ_INTO(m.colorsMax, r.U32());
  READ_INTO(m.speed, r.U32());
  // The current brightness travels apart from its bounds, between speed and direction, under the
  // same version condition.
  if (version >= 3) READ_INTO(m.brightness, r.U32());
  READ_INTO(m.direction, r.U32());
  READ_INTO(m.colorMode, r.U32());
  READ_INTO(m.colors, r.Colors());
  return m;
}

base::Result<Zone> ReadZone(Reader& r, uint32_t version, size_t index) {
  Zone z;
  READ_INTO(z.name, r.String());
  READ_INTO(z.type, r.I32());
  READ_INTO(z.ledsMin, r.U32());
  READ_INTO(z.ledsMax, r.U32());
  READ_INTO(z.ledsCount, r.U32());
  uint16_t matrixLength = 0;
  READ_INTO(matrixLength, r.U16());
  // A length of 0 means no matrix, and then height and width are absent too. Otherwise the length
  // covers both of them plus four bytes a cell: a 2x3 matrix takes 8 + 6 * 4 = 32 bytes.
  if (matrixLength != 0) {
    if (auto ok = r.Need(matrixLength); !ok) return base::Fail(ok.error());
    READ_INTO(z.matrixHeight, r.U32());
    READ_INTO(z.matrixWidth, r.U32());
    // Multiplied in 64 bits: in 32 bits, 65536 x 65536 would wrap to 0 and pass for an empty
    // matrix of length 8.
    uint64_t cells = uint64_t{z.matrixHeight} * z.matrixWidth;
    // The test for less than 8 has to come first, as the unsigned subtractions after it would
    // wrap. The remainder test refuses lengths such as 33, which the division would round down to
    // 6 cells.
    if (matrixLength < 8 || cells != (matrixLength - 8u) / 4 || (matrixLength - 8u) % 4 != 0) {
      return base::Fail(base::Errorf("zone {}: matrix of {}x{} cells in {} bytes", index,
                                     z.matrixHeight, z.matrixWidth, matrixLength));
    }
    READ_INTO(z.matrix, r.U32s(cells));
  }
  if (version >= 4) {
    uint16_t n = 0;
    READ_INTO(n, r.U16());
    // The count is not used to reserve memory: a count larger than the payload can hold ends at
    // the first segment that does not fit.
    for (uint16_t i = 0; i < n; ++i) {
      Segment s;
      READ_INTO(s.name, r.String());
      READ_INTO(s.type, r.I32());
      READ_INTO(s.start, r.U32());
      READ_INTO(s.count, r.U32());
      z.segments.push_back(std::move(s));
    }
  }
  if (version >= 5) READ_INTO(z.flags, r.U32());
  return z;
}

}  // namespace

void WriteMode(Writer& w, const Mode& m, uint32_t version) {
  w.String(m.name);
  w.I32(m.value);
  w.U32(m.flags);
  w.U32(m.speedMin);
  w.U32(m.speedMax);
  if (version >= 3) {
    w.U32(m.brightnessMin);
    w.U32(m.brightnessMax);
  }
  w.U32(m.colorsMin);
  w.U32(m.colorsMax);
  w.U32(m.speed);
  if (version >= 3) w.U32(m.brightness);
  w.U32(m.direction);
  w.U32(m.colorMode);
  w.Colors(m.colors);
}

// The span's fixed extent guarantees a whole header, so the loads need no length checks. The
// announced size is bounded here, before a caller acts on it.
base::Result<Header> ParseHeader(std::span<const uint8_t, kHeaderSize> bytes) {
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return base::Fail(base::Errorf(
        "wrong magic {} (want \"ORGB\")",
        base::Quote(std::string_view(reinterpret_cast<const char*>(bytes.data()), 4))));
  }
  Header h{LoadU32(bytes.data() + 4), LoadU32(bytes.data() + 8), LoadU32(bytes.data() + 12)};
  if (h.size > kMaxPayload) {
    return base::Fail(base::Errorf("packet {} announces {} bytes, more than the {} MiB limit", h.id,
                                   h.size, kMaxPayload >> 20));
  }
  return h;
}

// Appends to what `out` already holds, so several packets can be gathered in one buffer. `payload`
// must not point into `*out`, since growing the vector may move its storage. An empty payload
// gives a header alone.
void AppendPacket(std::vector<uint8_t>* out, uint32_t device, uint32_t id,
                  std::span<const uint8_t> payload) {
  out->insert(out->end(), std::begin(kMagic), std::end(kMagic));
  Writer w(out);
  w.U32(device);
  w.U32(id);
  w.U32(static_cast<uint32_t>(payload.size()));
  out->insert(out->end(), payload.begin(), payload.end());
}

// `version` must be the one agreed on with the server, as it decides which fields are expected; a
// higher one than kMaxVersion is read as kMaxVersion. Any failure discards the whole controller,
// so callers never see a partly filled one.
base::Result<Controller> ParseController(std::span<const uint8_t> payload, uint32_t version) {
  version = std::min(version, kMaxVersion);
  Reader r(payload);
  Controller c;
  r.Part("block size");
  uint32_t size = 0;
  READ_INTO(size, r.U32());
  // The size field counts its own four bytes, hence the comparison with the whole payload.
  if (size != payload.size()) {
    return base::Fail(
        base::Errorf("block size {} does not match the payload's {} bytes", size, payload.size()));
  }
  r.Part("device description");
  READ_INTO(c.type, r.I32());
  READ_INTO(c.name, r.String());
  if (version >= 1) READ_INTO(c.vendor, r.String());
  READ_INTO(c.description, r.String());
  READ_INTO(c.version, r.String());
  READ_INTO(c.serial, r.String());
  READ_INTO(c.location, r.String());

  r.Part("mode list");
  uint16_t modes = 0;
  READ_INTO(modes, r.U16());
  // The active mode's index sits between the mode count and the modes, so it must be read before
  // the loop.
  READ_INTO(c.activeMode, r.I32());
  for (uint16_t i = 0; i < modes; ++i) {
    auto m = ReadMode(r, version);
    if (!m) return base::Fail(m.error());
    c.modes.push_back(std::move(*m));
  }

  r.Part("zone list");
  uint16_t zones = 0;
  READ_INTO(zones, r.U16());
  for (uint16_t i = 0; i < zones; ++i) {
    auto z = ReadZone(r, version, i);
    if (!z) return base::Fail(z.error());
    c.zones.push_back(std::move(*z));
  }

  r.Part("LED list");
  uint16_t leds = 0;
  READ_INTO(leds, r.U16());
  for (uint16_t i = 0; i < leds; ++i) {
    Led l;
    READ_INTO(l.name, r.String());
    READ_INTO(l.value, r.U32());
    c.leds.push_back(std::move(l));
  }

  r.Part("colour list");
  READ_INTO(c.colors, r.Colors());

  if (version >= 5) {
    r.Part("LED alternate names");
    uint16_t names = 0;
    READ_INTO(names, r.U16());
    for (uint16_t i = 0; i < names; ++i) {
      std::string s;
      READ_INTO(s, r.String());
      c.ledAltNames.push_back(std::move(s));
    }
    r.Part("controller flags");
    READ_INTO(c.flags, r.U32());
  }
  // Leftover bytes mean the block was laid out differently from what `version` led the reader to
  // expect, so the fields already read cannot be relied on.
  if (r.Left() != 0) {
    return base::Fail(base::Errorf("{} bytes after the end of the block", r.Left()));
  }
  return c;
}

#undef READ_INTO

namespace {

// The storage a string or a list holds beyond its own object.
size_t Held(const std::string& s) {
  // A capacity no larger than an empty string's is the buffer inside the object, which sizeof
  // already counts. Beyond that the characters are on the heap, with one more byte for the NUL.
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}
template <typename T>
size_t Held(const std::vector<T>& v) {
  // Capacity rather than size, since spare room is allocated too. What the elements themselves own
  // is not included; Footprint adds it.
  return v.capacity() * sizeof(T);
}

}  // namespace

// Adds up in layers: the object itself, the arrays its lists own, then what each element of those
// arrays owns. A new string or list field needs its own term here, or its heap storage goes
// uncounted.
size_t Footprint(const Controller& c) {
  size_t n = sizeof c + Held(c.modes) + Held(c.zones) + Held(c.leds) + Held(c.colors) +
             Held(c.ledAltNames);
  // Pointers avoid copying the strings, whose copies could have other capacities than the
  // originals.
  for (const std::string* s :
       {&c.name, &c.vendor, &c.description, &c.version, &c.serial, &c.location}) {
    n += Held(*s);
  }
  for (const Mode& m : c.modes) n += Held(m.name) + Held(m.colors);
  for (const Zone& z : c.zones) {
    n += Held(z.name) + Held(z.matrix) + Held(z.segments);
    for (const Segment& s : z.segments) n += Held(s.name);
  }
  for (const Led& l : c.leds) n += Held(l.name);
  for (const std::string& s : c.ledAltNames) n += Held(s);
  return n;
}

std::vector<uint8_t> UpdateModePayload(int32_t index, const Mode& mode, uint32_t version) {
  std::vector<uint8_t> out;
  Writer w(&out);
  // Holds the place of the size, which is known only once the mode is written; PatchSize fills it
  // in at the end.
  w.U32(0);
  w.I32(index);
  WriteMode(w, mode, std::min(version, kMaxVersion));
  w.PatchSize(0);
  return out;
}

// Takes at most 65535 colours, because the count travels as 16 bits.
std::vector<uint8_t> UpdateLEDsPayload(std::span<const uint32_t> colors) {
  std::vector<uint8_t> out;
  Writer w(&out);
  w.U32(0);
  w.U16(static_cast<uint16_t>(colors.size()));
  for (uint32_t c : colors) w.U32(c);
  w.PatchSize(0);
  return out;
}

base::Result<std::vector<std::string>> ParseProfileList(std::span<const uint8_t> payload) {
  Reader r(payload);
  r.Part("profile list");
  auto size = r.U32();
  if (!size) return base::Fail(size.error());
  // As in a controller block, the size includes itself: one profile "a" sent with its NUL makes 4
  // + 2 + 2 + 2 = 10 bytes.
  if (*size != payload.size()) {
    return base::Fail(
        base::Errorf("profile list says {} bytes in a payload of {}", *size, payload.size()));
  }
  auto n = r.U16();
  if (!n) return base::Fail(n.error());
  std::vector<std::string> names;
  for (uint16_t i = 0; i < *n; ++i) {
    auto name = r.String();
    if (!name) return base::Fail(name.error());
    names.push_back(std::move(*name));
  }
  if (r.Left() != 0) {
    return base::Fail(base::Errorf("bytes left over after the profile list: {}", r.Left()));
  }
  return names;
}

// The name goes without a length before it, unlike the strings inside blocks: the NUL ends it, and
// the packet header gives the total.
std::vector<uint8_t> ProfilePayload(std::string_view name) {
  std::vector<uint8_t> out(name.begin(), name.end());
  out.push_back(0);
  return out;
}

std::vector<uint8_t> U32Payload(uint32_t v) {
  std::vector<uint8_t> out;
  Writer(&out).U32(v);
  return out;
}

base::Result<uint32_t> ParseU32Payload(std::span<const uint8_t> payload) {
  // Demands exactly four bytes, which also covers LoadU32's unchecked reads.
  if (payload.size() != 4) {
    return base::Fail(base::Errorf("payload of {} bytes where 4 were expected", payload.size()));
  }
  return LoadU32(payload.data());
}

}  // namespace openrgb::sdk
