// Fuzzes decoding a configuration file onto the records (the step of Load
// after the file is read): any input gives a record or "parse config: toml: ...",
// and every warning names a line, also those that come with the error.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  std::vector<config::Warning> warnings;
  auto r = config::Decode(doc, &warnings);
  if (!r && r.error().Message().rfind("parse config: toml: ", 0) != 0) std::abort();
  for (const config::Warning& w : warnings) {
    if (w.line < 1 || w.message.empty()) std::abort();
  }
  return 0;
}
