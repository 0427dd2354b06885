// The stand-in OpenRGB SDK server as a program of its own, for the shell
// benchmarks: three per-LED devices of 100 LEDs on an ephemeral loopback
// port, which it prints on a line of its own; it serves until its standard
// input ends.
#include <unistd.h>

#include <cstdio>

#include "support/fake_openrgb_server.hpp"

int main() {
  testsupport::sdk::Options o;
  o.devices = {testsupport::sdk::DirectDevice("Strip", 100),
               testsupport::sdk::DirectDevice("Fan", 100),
               testsupport::sdk::DirectDevice("Case", 100)};
  testsupport::FakeOpenRGBServer server(o);
  std::printf("%u\n", unsigned(server.Port()));
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
