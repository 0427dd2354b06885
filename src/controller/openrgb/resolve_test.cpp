// Which way a host name is looked up, from the name service switch and hosts
// files of the case, and the lookups themselves: a literal and a name of the
// machine's hosts file without a thread, any other name on one.
#include "controller/openrgb/resolve.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"

namespace openrgb {
namespace {

using std::chrono::milliseconds;

TEST(ResolveTest, LookupWay) {
  testsupport::TempDir dir;
  const std::string hosts = dir.Write("hosts",
                                      "127.0.0.1\tlocalhost\n"
                                      "::1 localhost ip6-localhost  # loopback\n"
                                      "# 10.0.0.9 commented.example\n"
                                      "10.0.0.7 Lights.Example lights\n"
                                      "10.0.0.300 bad-address.example\n");
  struct Case {
    std::string name;
    std::string host;
    std::string nsswitch;  // "" for no such file
    LookupWay want;
  };
  const Case cases[] = {
      {"IPv4 literal", "127.0.0.1", "", LookupWay::kLiteral},
      {"IPv6 literal", "::1", "", LookupWay::kLiteral},
      {"listed, files first", "localhost", "hosts:          files dns\n", LookupWay::kHostsFile},
      {"listed in any case", "LIGHTS.example", "hosts: files\n", LookupWay::kHostsFile},
      {"second name on a line", "ip6-localhost", "passwd: files\nhosts:files mdns4_minimal dns\n",
       LookupWay::kHostsFile},
      {"not listed", "lights.local", "hosts: files dns\n", LookupWay::kThread},
      {"only in a comment", "commented.example", "hosts: files dns\n", LookupWay::kThread},
      {"after an address that does not read", "bad-address.example", "hosts: files dns\n",
       LookupWay::kThread},
      {"DNS first", "localhost", "hosts: dns files\n", LookupWay::kThread},
      {"resolved first", "localhost", "hosts: resolve [!UNAVAIL=return] files dns\n",
       LookupWay::kThread},
      {"an action after files", "localhost", "hosts: files [SUCCESS=continue] dns\n",
       LookupWay::kThread},
      {"files first only in a comment", "localhost", "# hosts: files\nhosts: dns files\n",
       LookupWay::kThread},
      {"no hosts line (DNS first by default)", "localhost", "passwd: files\n", LookupWay::kThread},
      {"no nsswitch.conf", "localhost", "", LookupWay::kThread},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostsFiles files;
    files.hosts = hosts;
    files.nsswitch = c.nsswitch.empty() ? dir.Path() + "/missing" : dir.Write("ns", c.nsswitch);
    EXPECT_EQ(c.want, LookupWayOf(c.host, files));
  }
  HostsFiles noHosts;
  noHosts.nsswitch = dir.Write("ns", "hosts: files dns\n");
  noHosts.hosts = dir.Path() + "/missing";
  EXPECT_EQ(LookupWay::kThread, LookupWayOf("localhost", noHosts)) << "no hosts file";
}

// The machine's own files: a literal and a name they list resolve without a
// thread; a name that needs the resolver starts one.
TEST(ResolveTest, ThreadOnlyWhereTheNetworkMayBeAsked) {
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  uint64_t before = LookupThreadsStarted();
  for (const char* literal : {"127.0.0.1", "::1"}) {
    auto r = Resolve(literal, "6742", deadline, milliseconds(5000));
    ASSERT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(before, LookupThreadsStarted()) << "literals";
  if (LookupWayOf("localhost") == LookupWay::kHostsFile) {
    auto r = Resolve("localhost", "6742", deadline, milliseconds(5000));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(before, LookupThreadsStarted()) << "a name of the hosts file";
  }
  // .invalid never resolves; whether the resolver answers in time does not
  // matter here, only that the lookup went to a thread.
  (void)Resolve("lumenwatch-test.invalid", "6742",
                std::chrono::steady_clock::now() + milliseconds(1), milliseconds(1));
  EXPECT_EQ(before + 1, LookupThreadsStarted()) << "a name outside the hosts file";
}

}  // namespace
}  // namespace openrgb
