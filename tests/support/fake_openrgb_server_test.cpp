// The stand-in OpenRGB SDK server, driven by a raw socket client written here
// so that the server's wire behaviour is checked byte for byte.
#include "support/fake_openrgb_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace testsupport {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds little-endian payloads and expected blocks.
class B {
 public:
  // Low byte first, and the cast keeps just eight bits: 0x0102 is appended as 02 01.
  B& u16(uint16_t v) {
    b_.push_back(uint8_t(v));
    b_.push_back(uint8_t(v >> 8));
    return *this;
  }
  B& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b_.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  // The length in front counts the closing NUL, so "N" becomes 02 00 4E 00, four bytes. The empty
  // string still takes three. The length is 16 bits wide, so a text of 65535 characters or more
  // would wrap it.
  B& str(const std::string& s) {
    u16(uint16_t(s.size() + 1));
    b_.insert(b_.end(), s.begin(), s.end());
    b_.push_back(0);
    return *this;
  }
  B& raw(const Bytes& r) {
    b_.insert(b_.end(), r.begin(), r.end());
    return *this;
  }
  // The size comes from the caller and is not derived from what follows, which lets a test state a
  // payload length that does not match the bytes behind it. Exactly four characters of magic are
  // read, without looking for a NUL.
  B& header(const char* magic, uint32_t index, uint32_t id, uint32_t size) {
    for (int i = 0; i < 4; ++i) b_.push_back(uint8_t(magic[i]));
    return u32(index).u32(id).u32(size);
  }
  // Implicit, so a finished chain can be passed or returned where Bytes is expected. Template
  // comparisons such as EXPECT_EQ deduce their types and get no such conversion, hence the
  // explicit Bytes variables and casts there.
  operator Bytes() const { return b_; }

 private:
  Bytes b_;
};

Bytes U32(uint32_t v) { return B().u32(v); }

// There is no bounds check: the caller must know that at + 4 bytes exist. Each byte is widened
// before its shift, because 0x80 or more shifted by 24 would not fit a signed int.
uint32_t U32At(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

// The header's size field is not kept, since Read() yields a packet only when the payload has
// exactly that length. Equality covers all four fields, so one comparison checks header and
// content.
struct Packet {
  std::string magic;
  uint32_t index = 0;
  uint32_t id = 0;
  Bytes payload;
  bool operator==(const Packet&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. It prints the
// payload's length and not its bytes, so two packets of equal size but different content look the
// same in the failure text.
void PrintTo(const Packet& p, std::ostream* os) {
  *os << p.magic << " index " << p.index << " id " << p.id << " payload " << p.payload.size()
      << " bytes";
}

// The expected form of a well-formed answer; tests of a wrong magic build their bytes with
// B::header instead.
Packet Reply(uint32_t index, uint32_t id, Bytes payload) {
  return {"ORGB", index, id, std::move(payload)};
}

// A blocking TCP client of the stand-in. Reads give up after 10 s so that a
// missing reply fails the test instead of hanging it; no test waits on that.
class RawClient {
 public:
  // Connects at once and does not fail the test itself: a refused connection leaves Connected()
  // false and the reason in Error(), which the test of a crashed server relies on.
  explicit RawClient(const FakeOpenRGBServer& server) {
    bool v6 = server.Host() == "::1";
    fd_.Reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;  // requests in a row go out at once, as the real clients send them
    ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // sockaddr_storage is large and aligned enough for both address families. Zeroing it also
    // clears the fields not set below, such as the IPv6 scope and flow information.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(server.Port());
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(server.Port());
      len = sizeof *a;
    }
    if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      // Saved before the descriptor is reset, because closing it may overwrite errno.
      error_ = errno;
      fd_.Reset();
    }
  }

  bool Connected() const { return fd_.Valid(); }
  int Error() const { return error_; }
  int Fd() const { return fd_.Get(); }

  // Header and payload in one send.
  void Send(uint32_t index, uint32_t id, const Bytes& payload = {}) {
    // One buffer and one send, with the size field taken from the payload. The assertion below
    // returns from Send() alone, so a failed send marks the test as failed but the caller carries
    // on. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a fatal
    // SIGPIPE.
    Bytes p = B().header("ORGB", index, id, uint32_t(payload.size())).raw(payload);
    ASSERT_EQ(ssize_t(p.size()), ::send(fd_.Get(), p.data(), p.size(), MSG_NOSIGNAL));
  }
  // A connection's requests are handled in order, so once the count reply is here, whatever was
  // sent before it has been dealt with. This also shows that an earlier request had no reply: the
  // count reply is then the next packet. It just sends; the caller has to read the reply.
  void Barrier() { Send(0, sdk::kRequestControllerCount); }
  // Closes the sending half only. The server sees the end of the requests, while its replies can
  // still be read.
  void EndWrites() { ::shutdown(fd_.Get(), SHUT_WR); }

  // Exactly n bytes, or fewer when the connection ends first.
  Bytes ReadBytes(size_t n) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{fd_.Get(), POLLIN, 0};
      // The limit applies to each wait and not to the whole read, so it starts again whenever some
      // bytes arrive. A timeout (0) and an error (-1) both end the read with what has been
      // collected.
      if (::poll(&p, 1, 10000) <= 0) break;
      uint8_t buf[4096];
      // Capped at what is still wanted, so bytes of the next packet stay in the socket. Reading 16
      // bytes of a held reply, for instance, leaves its payload for a later call.
      ssize_t got = ::recv(fd_.Get(), buf, std::min(sizeof buf, n - out.size()), 0);
      // 0 is an orderly end and a negative value an error such as a reset; the caller sees both as
      // a short result.
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // Everything up to the end of the connection.
  Bytes ReadAll() { return ReadBytes(size_t(1) << 30); }

  // The next packet; nullopt when the connection ends first.
  std::optional<Packet> Read() {
    // A timeout also gives fewer than 16 bytes and so nullopt; the caller cannot tell it from a
    // closed connection.
    Bytes h = ReadBytes(16);
    if (h.size() < 16) return std::nullopt;
    // The magic is taken over unchecked, so comparing the packet with Reply() is what verifies it.
    Packet p{std::string(h.begin(), h.begin() + 4), U32At(h, 4), U32At(h, 8), {}};
    p.payload = ReadBytes(U32At(h, 12));
    // A payload cut short is dropped whole, never returned as a shorter packet.
    if (p.payload.size() < U32At(h, 12)) return std::nullopt;
    return p;
  }

 private:
  base::Fd fd_;
  // The errno of a failed connect, 0 if it succeeded.
  int error_ = 0;
};

// Returns an optional so that it compares directly with RawClient::Read(): a missing reply then
// fails the expectation instead of dereferencing an empty value.
std::optional<Packet> CountReply(uint32_t count) {
  return Reply(0, sdk::kRequestControllerCount, U32(count));
}

// Leaves the other options at their defaults; tests set faults, profiles or flags on the result
// before they construct the server.
sdk::Options WithDevices(std::vector<sdk::Device> devices, int protocol = sdk::kMaxProtocol) {
  sdk::Options o;
  o.protocol = protocol;
  o.devices = std::move(devices);
  return o;
}

TEST(FakeOpenRGBServerTest, ListensOnEitherLoopback) {
  for (bool ipv6 : {false, true}) {
    sdk::Options o = WithDevices({sdk::DirectDevice("a", 1)});
    o.ipv6 = ipv6;
    FakeOpenRGBServer server(o);
    EXPECT_EQ(ipv6 ? "::1" : "127.0.0.1", server.Host());
    RawClient client(server);
    ASSERT_TRUE(client.Connected()) << server.Host() << ": " << std::strerror(client.Error());
    // A successful connect shows only that the port is listened on; the count reply shows that the
    // connection is served as well.
    client.Barrier();
    EXPECT_EQ(CountReply(1), client.Read());
  }
}

TEST(FakeOpenRGBServerTest, ProtocolVersionExchange) {
  struct Case {
    int server;
    Bytes offered;
    bool answered;
    int recorded;
  };
  // The reply carries the server's own version whatever was offered, while the version recorded
  // for the connection is the lower of the two: server 5 and offer 3 answer 5 and record 3. An
  // offer that is not exactly four bytes counts as 0.
  const Case cases[] = {
      {5, U32(5), true, 5},
      {5, U32(3), true, 3},
      {5, U32(9), true, 5},
      {5, {}, true, 0},                 // no payload: still answered
      {5, B().u32(4).u32(4), true, 0},  // not exactly 4 bytes
      {4, U32(5), true, 4},
      {3, U32(2), true, 2},
      {1, U32(5), true, 1},
      {0, U32(5), false, 0},  // an unknown id to a version-0 server
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "server " << c.server << ", " << c.offered.size() << " bytes offered");
    FakeOpenRGBServer server(WithDevices({}, c.server));
    RawClient client(server);
    ASSERT_TRUE(client.Connected());
    client.Send(0, sdk::kRequestProtocolVersion, c.offered);
    // For the unanswered case this is the proof: the count reply must be the first packet to
    // arrive. It also ensures that the request has been handled before the snapshot is taken.
    client.Barrier();
    if (c.answered) {
      EXPECT_EQ(Reply(0, sdk::kRequestProtocolVersion, U32(uint32_t(c.server))), client.Read());
    }
    EXPECT_EQ(CountReply(0), client.Read());
    EXPECT_EQ(c.recorded, server.Snapshot().connections.at(0).protocol);
  }
}

// A device small enough to lay out by hand, with every optional part once.
sdk::Device Tiny() {
  // One-letter texts make each string four bytes long, which keeps the block sizes in the layout
  // test easy to add up. Changing a field here changes the sizes and bytes expected there.
  sdk::Device d;
  d.type = sdk::kDeviceLedStrip;
  d.name = "N";
  d.vendor = "V";
  d.description = "D";
  d.version = "1";
  d.serial = "S";
  d.location = "L";
  sdk::Mode m;
  m.name = "M";
  m.value = 7;
  // These two flags together are the 0x30 in the expected blocks.
  m.flags = sdk::kModeHasBrightness | sdk::kModeHasPerLedColor;
  m.speedMin = 1;
  m.speedMax = 2;
  m.brightnessMin = 3;
  m.brightnessMax = 4;
  m.speed = 5;
  m.brightness = 6;
  m.colorMode = sdk::kColorModePerLed;
  d.modes = {m};
  sdk::Zone z;
  // Minimum 0 and maximum 8 differ from the count of 1 on purpose of the comparison: layout 5
  // carries 0/8/1, while layout 0 shows this effects-only zone as a fixed 1/1/1.
  z.name = "Z";
  z.ledsMin = 0;
  z.ledsMax = 8;
  z.ledsCount = 1;
  z.segments = {{"G", sdk::kZoneLinear, 0, 2}};
  z.flags = sdk::kZoneResizableForEffectsOnly;
  d.zones = {z};
  d.leds = {{"A", 0}};
  d.colors = {sdk::Rgb(1, 2, 3)};
  d.alternateNames = {"X"};
  d.flags = sdk::kControllerRemote;
  return d;
}

TEST(FakeOpenRGBServerTest, ControllerBlockAtEachLayout) {
  // Tiny()'s block: 28 bytes up to the mode count without the vendor (+4 from
  // layout 1), 6 for the mode count and active mode, a mode of 42 bytes (+12
  // from layout 3), 2 for the zone count, a zone of 22 (+18 segments from
  // layout 4, +4 flags at 5), 10 for the LEDs, 6 for the colours, and at 5 the
  // alternate names (6) and controller flags (4).
  struct Case {
    int server;
    std::optional<uint32_t> asked;  // nullopt: a request without payload
    uint32_t size;
  };
  // The layout is the lower of the server's version and the one asked for, with a missing payload
  // counting as 0. Server 5 asked for 9 uses layout 5 (164 bytes); server 3 asked for 5 uses
  // layout 3 (132). Layouts 0 and 5 are compared byte for byte below, those in between by size.
  const Case cases[] = {
      {5, std::nullopt, 116},
      {5, 0, 116},
      {5, 1, 120},
      {5, 2, 120},
      {5, 3, 132},
      {5, 4, 150},
      {5, 5, 164},
      {5, 9, 164},
      {3, 5, 132},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "server " << c.server << ", asked " << (c.asked ? int(*c.asked) : -1));
    // Tiny() is at index 1 behind a different device, so a server that ignored the requested index
    // would fail on the size and content.
    FakeOpenRGBServer server(WithDevices({sdk::DirectDevice("first", 2), Tiny()}, c.server));
    RawClient client(server);
    // No protocol version was exchanged on this connection, so the layout depends on this
    // request's payload alone.
    client.Send(1, sdk::kRequestControllerData, c.asked ? U32(*c.asked) : Bytes{});
    std::optional<Packet> p = client.Read();
    ASSERT_TRUE(p);
    EXPECT_EQ("ORGB", p->magic);
    EXPECT_EQ(1u, p->index);
    EXPECT_EQ(sdk::kRequestControllerData, p->id);
    ASSERT_EQ(c.size, p->payload.size());
    // The block opens with its own size, and that number includes the four bytes it is stored in.
    EXPECT_EQ(c.size, U32At(p->payload, 0));
    // clang-format off
    if (c.size == 116) {
      // Without the vendor and the brightness fields. The colour 0x030201 is Rgb(1, 2, 3) with red
      // in the lowest byte, sent as 01 02 03 00.
      Bytes want = B().u32(116).u32(4).str("N").str("D").str("1").str("S").str("L")
          .u16(1).u32(0)                                        // modes, active
          .str("M").u32(7).u32(0x30).u32(1).u32(2)              // name .. speed_max
          .u32(0).u32(0).u32(5).u32(0).u32(1).u16(0)            // colors_min .. colours
          .u16(1).str("Z").u32(1).u32(1).u32(1).u32(1).u16(0)   // effects-only zone: 1/1/1
          .u16(1).str("A").u32(0)                               // LEDs
          .u16(1).u32(0x030201);                                // colours
      EXPECT_EQ(want, p->payload);
    }
    if (c.size == 164) {
      // Adds the vendor "V", the brightness range 3 to 4 and brightness 6, the segment list, the
      // zone flags, the alternate names and the controller flags. The zone now shows its real
      // range.
      Bytes want = B().u32(164).u32(4).str("N").str("V").str("D").str("1").str("S").str("L")
          .u16(1).u32(0)
          .str("M").u32(7).u32(0x30).u32(1).u32(2).u32(3).u32(4)
          .u32(0).u32(0).u32(5).u32(6).u32(0).u32(1).u16(0)
          .u16(1).str("Z").u32(1).u32(0).u32(8).u32(1).u16(0)
          .u16(1).str("G").u32(1).u32(0).u32(2)                 // segments
          .u32(1)                                               // zone flags
          .u16(1).str("A").u32(0)
          .u16(1).u32(0x030201)
          .u16(1).str("X").u32(2);                              // alternate names, flags
      EXPECT_EQ(want, p->payload);
    }
    // clang-format on
  }
}

TEST(FakeOpenRGBServerTest, ReplyIsTwoSendsAndConnectionsAreServedApart) {
  sdk::Options o = WithDevices({sdk::DirectDevice("a", 1)});
  // The fault matches the first count request. The first client uses it up, so the same request
  // from the second client is answered normally.
  o.faults = {sdk::HoldPayload(sdk::Nth(sdk::kRequestControllerCount, 1))};
  FakeOpenRGBServer server(o);
  RawClient held(server);
  held.Barrier();
  // The header alone has arrived. Reading exactly 16 bytes matters, as asking for more would wait
  // for the held payload.
  EXPECT_EQ(Bytes(B().header("ORGB", 0, 0, 4)), held.ReadBytes(16));
  uint8_t byte;
  // MSG_DONTWAIT makes an empty but open connection show as -1 with EAGAIN; a closed one would
  // give 0.
  ssize_t got = ::recv(held.Fd(), &byte, 1, MSG_DONTWAIT);
  // Copied at once, because the expectation before its check could change errno.
  int err = errno;
  EXPECT_EQ(-1, got);
  EXPECT_EQ(EAGAIN, err);

  RawClient other(server);  // answered while the first one waits
  other.Barrier();
  EXPECT_EQ(CountReply(1), other.Read());

  server.ReleaseHeld();
  EXPECT_EQ(U32(1), held.ReadBytes(4));
  // After the release the first connection carries on with ordinary replies; the hold does not
  // leave it stuck.
  held.Barrier();
  EXPECT_EQ(CountReply(1), held.Read());
}

TEST(FakeOpenRGBServerTest, RequestsWithoutReply) {
  struct Case {
    uint32_t index;
    uint32_t id;
    Bytes payload;
  };
  const Case cases[] = {
      {2, sdk::kRequestControllerData, U32(5)},  // index == count
      {7, sdk::kRequestControllerData, {}},
      {0, sdk::kSetClientName, Bytes{'x', 0}},
      {0, sdk::kUpdateLeds, B().u32(10).u16(1).u32(0)},
      {0, sdk::kUpdateZoneLeds, B().u32(14).u32(0).u16(1).u32(0)},
      {0, sdk::kUpdateSingleLed, B().u32(0).u32(0)},
      {0, sdk::kSetCustomMode, {}},
      {1, sdk::kUpdateMode,
       B().u32(uint32_t(8 + sdk::SerializeMode(sdk::Mode{}, 0).size()))
           .u32(0)
           .raw(sdk::SerializeMode(sdk::Mode{}, 0))},
      {1, sdk::kSaveMode,
       B().u32(uint32_t(8 + sdk::SerializeMode(sdk::Mode{}, 0).size()))
           .u32(0)
           .raw(sdk::SerializeMode(sdk::Mode{}, 0))},
      {0, sdk::kRequestSaveProfile, Bytes{'p', 0}},
      {0, sdk::kRequestLoadProfile, Bytes{'p', 0}},
      {0, sdk::kRequestDeleteProfile, Bytes{'p', 0}},
      {0, sdk::kRequestPluginList, {}},
      {0, sdk::kResizeZone, B().u32(0).u32(1)},
      {0, 4242, {}},
  };
  FakeOpenRGBServer server(WithDevices({sdk::StaticDevice("a", 2), sdk::DirectDevice("b", 2)}));
  RawClient client(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " for device " << c.index);
    client.Send(c.index, c.id, c.payload);
    client.Barrier();
    EXPECT_EQ(CountReply(2), client.Read());
  }
  EXPECT_EQ(std::vector<std::string>{}, server.Snapshot().anomalies);
}

// A rescan (packet 140 from a client at protocol 5, or Rescan) makes the
// devices again in their default look and tells every connection; below
// protocol 5 the id is unknown. Announcements in a row; connections dropped.
TEST(FakeOpenRGBServerTest, RescanAnnouncementsAndRestart) {
  sdk::Device lit = sdk::DirectDevice("b", 2);
  lit.colors = {7, 7};
  for (int protocol : {4, 5}) {
    SCOPED_TRACE(protocol);
    FakeOpenRGBServer server(WithDevices({sdk::DirectDevice("b", 2)}, protocol));
    RawClient client(server), other(server);
    server.SetDevices({lit}, false);  // also the default look from now on
    client.Send(0, sdk::kUpdateLeds, B().u32(14).u16(2).u32(1).u32(2));
    client.Send(0, sdk::kRequestRescanDevices);
    client.Barrier();
    if (protocol == 5) {
      EXPECT_EQ(Reply(0, sdk::kDeviceListUpdated, {}), client.Read());
      EXPECT_EQ(Reply(0, sdk::kDeviceListUpdated, {}), other.Read());
    }
    EXPECT_EQ(CountReply(1), client.Read());
    const std::vector<uint32_t> shown = protocol == 5 ? lit.colors : std::vector<uint32_t>{1, 2};
    EXPECT_EQ(shown, server.Snapshot().hardware.at(0).colors);
  }
  FakeOpenRGBServer server(WithDevices({sdk::DirectDevice("b", 2)}));
  RawClient client(server);
  client.Barrier();
  EXPECT_EQ(CountReply(1), client.Read());
  server.Rescan(std::vector<sdk::Device>{lit});
  server.Announce(2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Reply(0, sdk::kDeviceListUpdated, {}), client.Read());
  EXPECT_EQ(lit.colors, server.Snapshot().devices.at(0).colors);
  server.DropConnections();
  EXPECT_EQ(std::nullopt, client.Read());
}

TEST(FakeOpenRGBServerTest, StartsAgainOnThePortOfOneThatEnded) {
  uint16_t port = 0;
  {
    FakeOpenRGBServer first(WithDevices({sdk::DirectDevice("b", 2)}));
    port = first.Port();
    RawClient client(first);
    client.Barrier();
    EXPECT_EQ(CountReply(1), client.Read());
  }
  sdk::Options o = WithDevices({});
  o.port = port;
  FakeOpenRGBServer second(o);
  EXPECT_EQ(port, second.Port());
  RawClient client(second);
  client.Barrier();
  EXPECT_EQ(CountReply(0), client.Read());
}

// Profiles as OpenRGB keeps them: listed from protocol 2 on, saved and
// deleted without a reply, and loaded into the records while the hardware
// gets only the colours.
TEST(FakeOpenRGBServerTest, Profiles) {
  sdk::Device light = sdk::SceneDevice("light", 2);
  // The profile's copy differs from the live device in active mode and colours, the two things
  // that loading it has to bring back.
  sdk::Device saved = light;
  saved.activeMode = 0;
  saved.colors = {sdk::Rgb(1, 2, 3), sdk::Rgb(4, 5, 6)};
  sdk::Options o = WithDevices({light});
  o.profiles = {{"p1", {saved}}};
  FakeOpenRGBServer server(o);
  RawClient client(server);
  client.Send(0, sdk::kRequestProfileList);
  // The bytes the real server sent for its one profile "p1".
  EXPECT_EQ(Reply(0, sdk::kRequestProfileList, Bytes{0x0b, 0, 0, 0, 1, 0, 3, 0, 'p', '1', 0}),
            client.Read());
  client.Send(0, sdk::kRequestLoadProfile, Bytes{'p', '1', 0});
  // Loading has no reply, so the barrier is needed before the state can be inspected.
  client.Barrier();
  EXPECT_EQ(CountReply(1), client.Read());
  sdk::State st = server.Snapshot();
  EXPECT_EQ(std::vector<sdk::Device>{saved}, st.devices);
  // After loading, the records equal the profile, but the hardware keeps the active mode it had.
  // The server holds the two states apart, and this is where they differ.
  sdk::Device shown = light;  // the colours only
  shown.colors = saved.colors;
  EXPECT_EQ(std::vector<sdk::Device>{shown}, st.hardware);

  // Saves the current records, which after the load above equal the profile's devices. No barrier
  // is needed after these two requests: the list request is answered in turn and does the same
  // job.
  client.Send(0, sdk::kRequestSaveProfile, Bytes{'n', 'e', 'w', 0});
  client.Send(0, sdk::kRequestDeleteProfile, Bytes{'p', '1', 0});
  client.Send(0, sdk::kRequestProfileList);
  // 12 bytes in all: 4 for the size, 2 for the count, 2 for the name length and 4 for "new" with
  // its NUL.
  EXPECT_EQ(Reply(0, sdk::kRequestProfileList, B().u32(12).u16(1).u16(4).raw({'n', 'e', 'w', 0})),
            client.Read());
  EXPECT_EQ((std::vector<sdk::Profile>{{"new", {saved}}}), server.Snapshot().profiles);

  // A version-1 server has no profiles: every profile request is unknown.
  FakeOpenRGBServer old(WithDevices({light}, 1));
  RawClient oldClient(old);
  // The list request would normally be answered, so the count reply arriving first shows that it
  // was ignored.
  oldClient.Send(0, sdk::kRequestProfileList);
  oldClient.Send(0, sdk::kRequestSaveProfile, Bytes{'n', 0});
  oldClient.Barrier();
  EXPECT_EQ(CountReply(1), oldClient.Read());
  EXPECT_EQ(std::vector<sdk::Profile>{}, old.Snapshot().profiles);
}

// The size covers itself, the index and the mode, hence 8 more than the mode's bytes. The version
// must be the one the server holds for the connection, or the block is read with the wrong layout.
// An index out of range is passed on as it is.
Bytes UpdateMode(int32_t index, const sdk::Mode& m, uint32_t version) {
  Bytes mode = sdk::SerializeMode(m, version);
  return B().u32(uint32_t(8 + mode.size())).u32(uint32_t(index)).raw(mode);
}

// The size is 4 for itself, 2 for the count and 4 per colour: five colours give 26. The size and
// count agree with the content for up to 65535 colours, so rejections in tests come from the
// device and not from the framing.
Bytes UpdateLeds(const std::vector<uint32_t>& colors) {
  B b;
  b.u32(uint32_t(6 + 4 * colors.size())).u16(uint16_t(colors.size()));
  for (uint32_t c : colors) b.u32(c);
  return b;
}

TEST(FakeOpenRGBServerTest, UpdatesAreApplied) {
  // Modes for SetCustomMode: only the last one is named exactly Direct, Custom
  // or Static with a per-LED or mode-specific colour mode.
  sdk::Device custom = sdk::EffectsOnlyDevice("custom", 1);
  // Lower case, so it must not match although its colour mode would qualify.
  custom.modes[0].name = "static";
  custom.modes[0].colorMode = sdk::kColorModeModeSpecific;
  custom.modes[1].name = "Custom";  // random colours
  // A copy of mode 0 with its mode-specific colours; renamed "Static" it is the one match, at
  // index 2.
  custom.modes.push_back(custom.modes[0]);
  custom.modes.back().name = "Static";

  // 2 lies below the version where modes gain their brightness fields, 3 is that version, and 5 is
  // the highest the server offers here.
  for (uint32_t version : {2u, 3u, 5u}) {
    SCOPED_TRACE(testing::Message() << "version " << version);
    FakeOpenRGBServer server(
        WithDevices({sdk::BrightnessDevice("kb", 4), sdk::DirectDevice("strip", 3), custom}));
    RawClient client(server);
    client.Send(0, sdk::kRequestProtocolVersion, U32(version));
    EXPECT_EQ(Reply(0, sdk::kRequestProtocolVersion, U32(5)), client.Read());

    // Starts from the server's own mode, so the fields not changed below are known to match
    // already.
    sdk::Mode sent = server.Devices()[0].modes[1];
    sent.name = "Static (set)";
    sent.colors = {sdk::Rgb(1, 2, 3)};
    sent.brightness = 255;
    sent.brightnessMin = 9;
    client.Send(0, sdk::kSetClientName, Bytes{'l', 'u', 'm', 'e', 'n', 0});
    client.Send(0, sdk::kUpdateMode, UpdateMode(1, sent, version));
    // The whole packet is dropped: all four colours are still 0 at the end, not 1 to 4.
    client.Send(0, sdk::kUpdateLeds, UpdateLeds({1, 2, 3, 4, 5}));  // more than its 4 LEDs
    client.Send(1, sdk::kUpdateLeds, UpdateLeds({7, 8, 9}));
    // The previous packet set 7, 8, 9, so the result is 10, 11, 9.
    client.Send(1, sdk::kUpdateLeds, UpdateLeds({10, 11}));  // only the first two change
    client.Send(2, sdk::kSetCustomMode);
    client.Send(3, sdk::kUpdateLeds, UpdateLeds({1}));  // no such device
    client.Barrier();
    EXPECT_EQ(CountReply(3), client.Read());

    sdk::State s = server.Snapshot();
    // From version 3 on the mode is stored exactly as sent. At version 2 the values 255 and 9
    // never reach the server, which ends up with 128 and 0.
    sdk::Mode want = sent;
    if (version < 3) {  // the brightness fields were not sent
      want.brightness = 128;
      want.brightnessMin = 0;
    }
    EXPECT_EQ(want, s.devices[0].modes[1]);
    // Updating a mode also makes it the active one.
    EXPECT_EQ(1, s.devices[0].activeMode);
    EXPECT_EQ(std::vector<uint32_t>(4, 0), s.devices[0].colors);
    EXPECT_EQ((std::vector<uint32_t>{10, 11, 9}), s.devices[1].colors);
    EXPECT_EQ(2, s.devices[2].activeMode);
    // Choosing the custom mode changes the active index and leaves the mode list alone.
    EXPECT_EQ(custom.modes, s.devices[2].modes);
    EXPECT_EQ("lumen", s.connections.at(0).clientName);
    EXPECT_EQ(std::vector<std::string>{}, s.anomalies);
  }
}

TEST(FakeOpenRGBServerTest, UpdateModeIsReadWithTheVersionFromPacket40) {
  // Without id 40 the connection is at version 0, so a block with the
  // brightness fields is misread: the speed sent lands in the colour mode.
  FakeOpenRGBServer server(WithDevices({sdk::BrightnessDevice("kb", 1)}));
  RawClient client(server);
  sdk::Mode sent = server.Devices()[0].modes[1];
  // Version 3 puts two brightness words after the speed range. Read as version 0, they become the
  // colour limits, the real colour limits become speed and direction, the speed becomes the colour
  // mode and the brightness the colour count. Hence 3 turns up as colorMode.
  sent.speed = 3;
  sent.brightness = 0;  // read as the colour count: none
  client.Send(0, sdk::kUpdateMode, UpdateMode(1, sent, 3));
  client.Barrier();
  EXPECT_EQ(CountReply(1), client.Read());
  EXPECT_EQ(3u, server.Devices()[0].modes[1].colorMode);
}

TEST(FakeOpenRGBServerTest, RequestsTheRealServerMishandlesChangeNothing) {
  struct Case {
    const char* magic;
    uint32_t id;
    Bytes payload;
    std::string anomaly;
  };
  // Most size fields agree with the payload, so the content is what gets rejected. 10 bytes hold
  // one colour, but a count of 3 needs 4 + 2 + 12 = 18. Zone 1 and LED 2 are each one past the
  // end. In the 12-byte mode packet a name of 7 bytes has 2 left. The last case is complete, 4 + 4
  // + 2 + 6 + 36 + 2 = 54, and fails only because its name does not end in NUL.
  const Case cases[] = {
      // The real server reads a header with wrong magic anyway.
      {"ORGX", sdk::kRequestControllerCount, {}, "packet 0 for device 0: wrong magic"},
      {"ORGB", sdk::kUpdateLeds, B().u16(0),
       "packet 1050 for device 0: payload of 2 bytes has no size"},
      {"ORGB", sdk::kUpdateLeds, B().u32(10).u16(3).u32(1),
       "packet 1050 for device 0: colour count runs past the payload"},
      {"ORGB", sdk::kUpdateZoneLeds, B().u32(14).u32(1).u16(1).u32(1),
       "packet 1051 for device 0: zone 1 of 1"},
      {"ORGB", sdk::kUpdateZoneLeds, B().u32(22).u32(0).u16(3).u32(1).u32(1).u32(1),
       "packet 1051 for device 0: 3 colours for zone 0 of 2 LEDs"},
      {"ORGB", sdk::kUpdateSingleLed, B().u32(2).u32(1), "packet 1052 for device 0: LED 2 of 2"},
      {"ORGB", sdk::kUpdateMode, B().u32(12).u32(0).u16(7).u16(0),
       "packet 1101 for device 0: mode 0 runs past the payload"},
      // Strings are C strings to the real server: without their NUL it reads on.
      {"ORGB", sdk::kSetClientName, Bytes{'l', 'w'},
       "packet 50 for device 0: client name without its NUL"},
      {"ORGB", sdk::kUpdateMode,
       B().u32(54).u32(0).u16(6).raw(Bytes{'D', 'i', 'r', 'e', 'c', 't'}).raw(Bytes(36, 0)).u16(0),
       "packet 1101 for device 0: mode 0 name without its NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.anomaly);
    // A new server for each case, so the anomaly list must hold exactly one entry and the
    // connection is number 0.
    FakeOpenRGBServer server(WithDevices({sdk::DirectDevice("a", 2)}));
    RawClient client(server);
    // Built by hand because Send() has no way to use another magic.
    Bytes p = B().header(c.magic, 0, c.id, uint32_t(c.payload.size())).raw(c.payload);
    ASSERT_EQ(ssize_t(p.size()), ::send(client.Fd(), p.data(), p.size(), MSG_NOSIGNAL));
    client.Barrier();
    // The request with the wrong magic is answered too, so its reply has to be read before the
    // barrier's.
    if (c.id == sdk::kRequestControllerCount) {
      EXPECT_EQ(CountReply(1), client.Read());
    }
    // The connection survives each of these requests and the next one is still framed correctly.
    EXPECT_EQ(CountReply(1), client.Read());
    sdk::State s = server.Snapshot();
    EXPECT_EQ(std::vector<std::string>{"connection 0: " + c.anomaly}, s.anomalies);
    EXPECT_EQ(std::vector{sdk::DirectDevice("a", 2)}, s.devices);
  }
}

TEST(FakeOpenRGBServerTest, SizeMismatch) {
  struct Case {
    uint32_t id;
    Bytes payload;
    bool legacy;
    bool closes;
  };
  const sdk::Mode mode = sdk::StaticDevice("a", 1).modes[1];
  const Bytes mode5 = sdk::SerializeMode(mode, 5);
  // The first two state 11 and 13 bytes but carry 10 and 14. The mode packets state the mode's
  // size without the 8 bytes for size and index; the update closes the connection for that, the
  // save does not. The single-LED packet has no size field and is judged by its length, 10 instead
  // of 8.
  const Case cases[] = {
      {sdk::kUpdateLeds, B().u32(11).u16(1).u32(0), false, true},
      {sdk::kUpdateZoneLeds, B().u32(13).u32(0).u16(1).u32(0), false, true},
      {sdk::kUpdateMode, B().u32(uint32_t(mode5.size())).u32(1).raw(mode5), false, true},
      {sdk::kUpdateSingleLed, B().u32(0).u32(0).u16(0), false, true},  // not 8 bytes
      {sdk::kSaveMode, B().u32(uint32_t(mode5.size())).u32(1).raw(mode5), false, false},
      {sdk::kUpdateLeds, B().u32(10).u16(1).u32(0), false, false},  // sizes agree
      {sdk::kUpdateLeds, B().u32(11).u16(1).u32(0), true, false},   // exempt at version 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << (c.legacy ? ", legacy" : ""));
    sdk::Options o = WithDevices({sdk::StaticDevice("a", 1)});
    o.legacyWorkaround = c.legacy;
    FakeOpenRGBServer server(o);
    RawClient client(server);
    // Sets the connection to version 4, the lower of 4 and 5, which the legacy case depends on.
    // Its reply must be read here so that ReadAll() can expect no bytes at all.
    client.Send(0, sdk::kRequestProtocolVersion, U32(4));
    EXPECT_EQ(Reply(0, sdk::kRequestProtocolVersion, U32(5)), client.Read());
    client.Send(0, c.id, c.payload);
    client.Barrier();
    if (c.closes) {
      // The connection ends without a reply even to the count request queued behind the bad
      // packet.
      EXPECT_EQ(Bytes{}, client.ReadAll());
    } else {
      EXPECT_EQ(CountReply(1), client.Read());
    }
    // No case alters the modes, including the save whose mismatch is tolerated.
    EXPECT_EQ(sdk::StaticDevice("a", 1).modes, server.Devices()[0].modes);
  }
}

TEST(FakeOpenRGBServerTest, ModeIndexEqualToTheCountKillsTheServer) {
  FakeOpenRGBServer server(WithDevices({sdk::StaticDevice("a", 1)}));  // 3 modes
  // Sends nothing; it is there to show that the crash ends other connections as well.
  RawClient idle(server);
  RawClient client(server);
  sdk::Mode m = sdk::StaticDevice("a", 1).modes[0];
  client.Send(0, sdk::kRequestProtocolVersion, U32(5));
  // Takes the version reply off the stream, so that the next packet read is the count reply.
  client.Read();
  // With 3 modes, index 4 is ignored while index 3, equal to the count, brings the server down.
  // The harmless one has to go first, as nothing can be sent after the crash.
  client.Send(0, sdk::kUpdateMode, UpdateMode(4, m, 5));  // past the count: ignored
  client.Barrier();
  EXPECT_EQ(CountReply(1), client.Read());
  EXPECT_FALSE(server.Crashed());

  client.Send(0, sdk::kUpdateMode, UpdateMode(3, m, 5));
  EXPECT_EQ(Bytes{}, client.ReadAll());
  EXPECT_EQ(Bytes{}, idle.ReadAll());
  EXPECT_TRUE(server.Crashed());
  // The listening socket is gone too, so a new connection is refused rather than left waiting.
  RawClient late(server);
  EXPECT_FALSE(late.Connected());
  EXPECT_EQ(ECONNREFUSED, late.Error());
}

TEST(FakeOpenRGBServerTest, FaultsOnAReply) {
  // Each fault on the first of two count requests; then the client ends its
  // side and reads everything the server sends until it closes.
  const sdk::Match first = sdk::Nth(sdk::kRequestControllerCount, 1);
  // The complete reply for two devices: a 16-byte header and a 4-byte count.
  const Bytes normal = B().header("ORGB", 0, 0, 4).u32(2);
  struct Case {
    const char* name;
    sdk::Fault fault;
    Bytes stream;
  };
  // A fault changes the first reply; the second follows as normal, except after a cut, which ends
  // the stream. The false payload size alters the header alone, with 4 bytes still behind it.
  // Trailing 3 gives size 7 = 4 + 3 zero bytes. Cut positions count from the start of the header:
  // 18 is the header and half the count, 10 the magic and six more bytes. A notification comes
  // before the reply, and a device list given with it already applies to that reply, so both
  // counts are 1.
  const Case cases[] = {
      {"no reply", sdk::NoReply(first), normal},
      {"bad magic", sdk::BadMagic(first), B().header("ORGX", 0, 0, 4).u32(2).raw(normal)},
      {"payload size", sdk::PayloadSize(first, 0xFFFFFFFF),
       B().header("ORGB", 0, 0, 0xFFFFFFFF).u32(2).raw(normal)},
      {"trailing", sdk::Trailing(first, 3),
       B().header("ORGB", 0, 0, 7).u32(2).u16(0).raw({0}).raw(normal)},
      {"device index", sdk::WrongDeviceIndex(first, 9),
       B().header("ORGB", 9, 0, 4).u32(2).raw(normal)},
      {"packet id", sdk::WrongPacketId(first, 1), B().header("ORGB", 0, 1, 4).u32(2).raw(normal)},
      {"notify", sdk::Notify(first), B().header("ORGB", 0, 100, 0).raw(normal).raw(normal)},
      {"notify with devices", sdk::Notify(first, std::vector{sdk::DirectDevice("c", 1)}),
       B().header("ORGB", 0, 100, 0).header("ORGB", 0, 0, 4).u32(1).header("ORGB", 0, 0, 4).u32(1)},
      {"delay", sdk::Delay(first, std::chrono::milliseconds(1)), B().raw(normal).raw(normal)},
      {"cut in the payload", sdk::Cut(first, 18), B().header("ORGB", 0, 0, 4).u16(2)},
      {"cut in the header", sdk::Cut(first, 10), B().raw({'O', 'R', 'G', 'B', 0, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::Options o = WithDevices({sdk::DirectDevice("a", 1), sdk::DirectDevice("b", 1)});
    o.faults = {c.fault};
    FakeOpenRGBServer server(o);
    RawClient client(server);
    client.Barrier();
    client.Barrier();
    // Lets the server close once it has answered, which is what ends ReadAll(); otherwise each
    // case would wait for the read timeout. The raw stream is compared because Read() could not
    // frame a reply with a false size or a cut.
    client.EndWrites();
    EXPECT_EQ(c.stream, client.ReadAll());
  }
}

TEST(FakeOpenRGBServerTest, CorruptBlockRunsPastItsEnd) {
  using Field = sdk::BlockField;
  const sdk::Device d = sdk::DirectDevice("a", 2);
  const Bytes intact = sdk::SerializeController(d, 5);
  // size, type, name "a", then five more strings
  const size_t modeCount = 4 + 4 + 4 + 5 * 3 + d.vendor.size() + d.description.size() +
                           d.version.size() + d.serial.size() + d.location.size();
  struct Case {
    Field field;
    size_t at;
    Bytes value;
  };
  // Each value points just past the real data or far beyond it. The name length sits at 8, its
  // text starts at 10, so size - 10 + 1 reaches one byte past the end. The colour count is found
  // from the back: 4 bytes of controller flags, 2 for an empty alternate-name count, two colours
  // of 4 bytes, then the count's own 2.
  const Case cases[] = {
      {Field::BlockSize, 0, U32(uint32_t(intact.size() + 1))},
      {Field::NameLength, 8, B().u16(uint16_t(intact.size() - 10 + 1))},
      {Field::ModeCount, modeCount, B().u16(0xFFFF)},
      {Field::ColorCount, intact.size() - 4 - 2 - 2 * 4 - 2, B().u16(0xFFFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "field " << int(c.field));
    sdk::Options o = WithDevices({d});
    o.faults = {sdk::CorruptBlock(sdk::Every(sdk::kRequestControllerData), c.field)};
    FakeOpenRGBServer server(o);
    RawClient client(server);
    client.Send(0, sdk::kRequestControllerData, U32(5));
    Bytes want = intact;
    // Overwritten in place, so the length stays the same: the packet header is right and the
    // damage is confined to one field inside the block.
    std::copy(c.value.begin(), c.value.end(), want.begin() + long(c.at));
    EXPECT_EQ(Reply(0, sdk::kRequestControllerData, want), client.Read());
  }
}

// A hostile server's replies: a false count, packets without end after a
// reply, a payload without end. The client reads a good stretch of each
// stream (a later request is not answered in it), and the server ends the
// connection once the client has gone.
TEST(FakeOpenRGBServerTest, HostileStreams) {
  const sdk::Device a = sdk::DirectDevice("a", 1), b = sdk::StaticDevice("b", 2);
  const Bytes blockA = sdk::SerializeController(a, 5), blockB = sdk::SerializeController(b, 5);
  const sdk::Match count = sdk::Every(sdk::kRequestControllerCount);
  const Bytes countReply = B().header("ORGB", 0, 0, 4).u32(0xFFFFFFFF);
  Bytes blocks = countReply;
  for (uint32_t i = 0; i < 5; ++i) {
    const Bytes& block = i % 2 == 0 ? blockA : blockB;
    blocks = B().raw(blocks).header("ORGB", i, 1, uint32_t(block.size())).raw(block);
  }
  Bytes announcements = CountReply(2)->payload;
  announcements = B().header("ORGB", 0, 0, 4).raw(announcements);
  for (int i = 0; i < 1000; ++i) announcements = B().raw(announcements).header("ORGB", 0, 100, 0);
  Bytes endless = B().header("ORGB", 0, 0, 0xFFFFFFFF).u32(2).raw(Bytes(200000, 0));
  struct Case {
    const char* name;
    std::vector<sdk::Fault> faults;
    Bytes stream;  // the first bytes of what comes
  };
  const Case cases[] = {
      {"blocks after a false count",
       {sdk::ClaimCount(count, 0xFFFFFFFF), sdk::Stream(count, sdk::kRequestControllerData)},
       blocks},
      {"announcements", {sdk::Stream(count, sdk::kDeviceListUpdated)}, announcements},
      {"endless payload", {sdk::Endless(count, 0xFFFFFFFF)}, endless},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::Options o = WithDevices({a, b});
    o.faults = c.faults;
    FakeOpenRGBServer server(o);
    {
      RawClient client(server);
      client.Send(0, sdk::kRequestProtocolVersion, U32(5));
      EXPECT_EQ(Reply(0, sdk::kRequestProtocolVersion, U32(5)), client.Read());
      client.Barrier();
      client.Barrier();  // not answered within the stream
      EXPECT_EQ(c.stream, client.ReadBytes(c.stream.size()));
    }
    EXPECT_TRUE(server.WaitFor([](const sdk::State& s) { return !s.connections.at(0).open; }));
  }
}

// One byte at a time: the first goes out at once, the next only after the
// interval (a minute here, so the second byte cannot be there yet).
TEST(FakeOpenRGBServerTest, TrickleSendsOneByteAtATime) {
  sdk::Options o = WithDevices({sdk::DirectDevice("a", 1)});
  o.faults = {sdk::Trickle(sdk::Every(sdk::kRequestControllerCount), std::chrono::minutes(1))};
  FakeOpenRGBServer server(o);
  RawClient client(server);
  client.Barrier();
  EXPECT_EQ(Bytes{'O'}, client.ReadBytes(1));
  uint8_t byte;
  ssize_t got = ::recv(client.Fd(), &byte, 1, MSG_DONTWAIT);
  int err = errno;
  EXPECT_EQ(-1, got);
  EXPECT_EQ(EAGAIN, err);
}

// OpenRGB 0.9's server leaves Nagle's algorithm on: the accepted socket
// really has TCP_NODELAY off; the stand-in's normal mode sets it as 1.0 does.
// Either way the replies are the same bytes.
TEST(FakeOpenRGBServerTest, NagleAsOpenRGB09) {
  for (bool nagle : {false, true}) {
    SCOPED_TRACE(nagle ? "0.9" : "1.0");
    sdk::Options o = WithDevices({sdk::DirectDevice("a", 1)}, nagle ? 4 : 5);
    o.nagle = nagle;
    FakeOpenRGBServer server(o);
    RawClient client(server);
    for (int i = 0; i < 3; ++i) {
      client.Barrier();
      EXPECT_EQ(CountReply(1), client.Read());
    }
    EXPECT_EQ(!nagle, server.Snapshot().connections.at(0).noDelay);
  }
}

TEST(FakeOpenRGBServerTest, RecordsEveryRequest) {
  struct Seen {
    int connection;
    uint32_t index;
    uint32_t id;
    Bytes payload;
    bool operator==(const Seen&) const = default;
  };
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "answering");
    sdk::Options o = WithDevices({sdk::DirectDevice("a", 1)});
    o.silent = silent;
    FakeOpenRGBServer server(o);
    RawClient first(server);
    // Waits until the first client is registered before the second connects, which fixes their
    // numbers as 0 and 1.
    ASSERT_TRUE(server.WaitFor([](const sdk::State& s) { return s.connections.size() == 1; }));
    RawClient second(server);
    first.Send(0, sdk::kRequestProtocolVersion, U32(5));
    first.Send(0, sdk::kSetClientName, Bytes{'n', 0});
    second.Send(3, sdk::kRequestControllerData, U32(4));
    // With both sending halves closed, each ReadAll() returns when the server has handled that
    // client's requests and closed, so the record is complete when it is read below.
    first.EndWrites();
    second.EndWrites();
    Bytes answer = B().header("ORGB", 0, sdk::kRequestProtocolVersion, 4).u32(5);
    EXPECT_EQ(silent ? Bytes{} : answer, first.ReadAll());
    EXPECT_EQ(Bytes{}, second.ReadAll());  // no controller 3

    // Separated by client because the order between two connections is not fixed; within one
    // connection it is.
    std::vector<Seen> firsts, seconds;
    for (const sdk::Request& r : server.Requests())
      (r.connection == 0 ? firsts : seconds)
          .push_back({r.connection, r.deviceIndex, r.id, r.payload});
    EXPECT_EQ((std::vector<Seen>{{0, 0, sdk::kRequestProtocolVersion, U32(5)},
                                 {0, 0, sdk::kSetClientName, Bytes{'n', 0}}}),
              firsts);
    EXPECT_EQ((std::vector<Seen>{{1, 3, sdk::kRequestControllerData, U32(4)}}), seconds);
    // A silent server records the request but does not act on it, so the name stays empty.
    EXPECT_EQ(silent ? "" : "n", server.Snapshot().connections.at(0).clientName);
  }
}

TEST(FakeOpenRGBServerTest, RequestsBeforeAResetAreHandled) {
  // A client that closes with a reply unread resets the connection. What it
  // sent before is still handled (here while the server is busy with a held
  // reply, so the requests and the reset arrive together), and only then is
  // the connection closed.
  sdk::Options o = WithDevices({sdk::DirectDevice("a", 1)});
  o.faults = {sdk::HoldPayload(sdk::Every(sdk::kRequestControllerCount))};
  FakeOpenRGBServer server(o);
  {
    // Lives in its own scope, whose end closes the socket and triggers the reset.
    RawClient client(server);
    client.Barrier();
    // Having the header proves that the server has reached the hold, so the requests below are
    // sent while it is busy.
    EXPECT_EQ(16u, client.ReadBytes(16).size());
    client.Send(0, sdk::kSetClientName, Bytes{'n', 0});
    client.Send(0, sdk::kUpdateLeds, UpdateLeds({7}));
    // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
    // end.
    linger hard{1, 0};
    ASSERT_EQ(0, ::setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard));
  }
  // The held reply is never released here: the reset itself has to end the wait. The state is
  // checked only after the connection is marked closed, as the requests are handled before that.
  ASSERT_TRUE(server.WaitFor([](const sdk::State& s) { return !s.connections.at(0).open; }));
  sdk::State s = server.Snapshot();
  EXPECT_EQ("n", s.connections[0].clientName);
  EXPECT_EQ(std::vector<uint32_t>{7}, s.devices[0].colors);
}

TEST(FakeOpenRGBServerTest, NewDeviceListIsAnnounced) {
  FakeOpenRGBServer server(WithDevices({sdk::DirectDevice("a", 1)}));
  RawClient client(server);
  // connect() can return before the server has accepted the connection, and an announcement made
  // by then would miss this client.
  ASSERT_TRUE(server.WaitFor([](const sdk::State& s) { return s.connections.size() == 1; }));
  server.SetDevices({sdk::DirectDevice("a", 1), sdk::StaticDevice("b", 1)});
  // The announcement carries no list, just the id; the client has to ask again, and then gets the
  // new count.
  EXPECT_EQ(Reply(0, sdk::kDeviceListUpdated, {}), client.Read());
  client.Barrier();
  EXPECT_EQ(CountReply(2), client.Read());
}

// The directory iterator's own descriptor is in the result but is closed again on return. Two
// calls with the same descriptors open still give equal sets, since the lowest free number is used
// each time.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(e.path().filename().string()));
  return fds;
}

TEST(FakeOpenRGBServerTest, DescriptorsAreCloseOnExecAndAllClosed) {
  const std::set<int> before = OpenDescriptors();
  {
    FakeOpenRGBServer server(WithDevices({sdk::DirectDevice("a", 1)}));
    RawClient a(server);
    RawClient b(server);
    a.Barrier();
    b.Barrier();
    // The replies show that both connections have been accepted, so the server's descriptors for
    // them are open when the list is taken.
    EXPECT_EQ(CountReply(1), a.Read());
    EXPECT_EQ(CountReply(1), b.Read());
    for (int fd : OpenDescriptors()) {
      // Descriptors that the test process already had are not the server's concern and may lack
      // the flag.
      if (before.contains(fd)) continue;
      int flags = ::fcntl(fd, F_GETFD);
      // The listing's own descriptor is closed by now, so fcntl fails with -1 for it and it is
      // skipped.
      if (flags >= 0) {
        EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
      }
    }
  }
  // Compared after the scope has destroyed the clients and then the server, so a descriptor left
  // open by either shows up as an extra number.
  EXPECT_EQ(before, OpenDescriptors());
}

// With Options::sigpipe a reply the client can no longer take kills the
// whole server, as SIGPIPE kills OpenRGB 0.9 and 1.0rc3 started from a
// shell; a client that only shut down its sending side still gets every
// reply, and the server closes the connection after them and lives.
TEST(FakeOpenRGBServerTest, SigpipeModeDiesOfAReplyOwedToAClosedClient) {
  sdk::Options o = WithDevices({sdk::DirectDevice("a", 1)});
  o.sigpipe = true;
  o.faults = {sdk::HoldPayload(sdk::Nth(sdk::kRequestProtocolVersion, 1)),
              sdk::Delay(sdk::Nth(sdk::kRequestProtocolVersion, 2), std::chrono::milliseconds(50))};
  FakeOpenRGBServer server(o);
  {
    RawClient polite(server);
    polite.Send(0, sdk::kRequestProtocolVersion, U32(5));
    polite.Barrier();
    EXPECT_EQ(16u, polite.ReadBytes(16).size());
    polite.EndWrites();
    server.ReleaseHeld();
    EXPECT_EQ(Bytes(B().u32(5).header("ORGB", 0, 0, 4).u32(1)), polite.ReadAll());
  }
  ASSERT_TRUE(server.WaitFor([](const sdk::State& s) { return !s.connections.at(0).open; }));
  EXPECT_FALSE(server.KilledBySigpipe());
  {
    // Gone before the reply is written: its header draws a reset, and the
    // payload's send fails.
    RawClient rude(server);
    rude.Send(0, sdk::kRequestProtocolVersion, U32(5));
  }
  ASSERT_TRUE(server.WaitFor([](const sdk::State& s) { return s.killedBySigpipe; }));
  RawClient late(server);
  EXPECT_FALSE(late.Connected());
  EXPECT_EQ(ECONNREFUSED, late.Error());
}

// A stalled update waits for the device's next update packet (a read does not
// wake it); a dropped one never arrives. Packets nobody asked for carry the
// profile list.
TEST(FakeOpenRGBServerTest, StalledDroppedAndUnaskedPackets) {
  sdk::Options o = WithDevices({sdk::DirectDevice("a", 1), sdk::DirectDevice("b", 1)});
  o.faults = {sdk::Stall(sdk::ForDevice(sdk::kUpdateLeds, 0, 1)),
              sdk::Drop(sdk::ForDevice(sdk::kUpdateLeds, 1)),
              sdk::Unasked(sdk::Nth(sdk::kRequestControllerCount, 2), 160)};
  o.profiles = {{"p", {}}};
  FakeOpenRGBServer server(o);
  RawClient client(server);
  client.Send(0, sdk::kUpdateLeds, UpdateLeds({7}));
  client.Send(1, sdk::kUpdateLeds, UpdateLeds({8}));
  client.Send(0, sdk::kRequestControllerData);
  client.Barrier();
  ASSERT_TRUE(client.Read());
  EXPECT_EQ(CountReply(2), client.Read());
  EXPECT_EQ((std::vector<uint32_t>{0}), server.Devices()[0].colors) << "held back";
  client.Send(0, sdk::kUpdateLeds, UpdateLeds({9}));
  client.Barrier();
  EXPECT_EQ(std::optional<Packet>(Reply(0, 160, B().u32(10).u16(1).str("p"))), client.Read());
  EXPECT_EQ(CountReply(2), client.Read());
  sdk::State s = server.Snapshot();
  EXPECT_EQ((std::vector<uint32_t>{9}), s.devices[0].colors) << "the held one first, then this";
  EXPECT_EQ((std::vector<uint32_t>{0}), s.devices[1].colors) << "dropped";
}

}  // namespace
}  // namespace testsupport
