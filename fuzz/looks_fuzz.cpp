// Fuzzes reading the file of recorded OpenRGB looks, which lumenwatch reads
// back at a switch-on and which anything else with the user's rights may have
// changed. Any input gives looks or an error with a message; looks that read
// must write out to a text that reads as the very same looks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "controller/openrgb/looks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto looks = openrgb::looks::Read(text);
  if (!looks) {
    if (looks.error().Message().empty()) std::abort();
    return 0;
  }
  auto again = openrgb::looks::Read(openrgb::looks::Write(*looks));
  if (!again || !(*again == *looks)) std::abort();
  return 0;
}
