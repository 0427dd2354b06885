// Fuzzes decoding a configuration file onto the records (the step of Load
// after the file is read): any input gives a record or "parse config: toml: ...".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto r = config::Decode(doc);
  if (!r && r.error().Message().rfind("parse config: toml: ", 0) != 0) std::abort();
  return 0;
}
