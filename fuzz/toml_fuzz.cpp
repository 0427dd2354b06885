// Fuzzes the TOML reader: any input must give a document or an error in the
// reader's form, never a crash, a hang or a sanitizer report.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "toml/toml.hpp"

namespace {

// Walks the whole document so that every value is touched.
size_t Count(const toml::Table& t);

size_t CountValue(const toml::Value& v) {
  switch (v.type()) {
    case toml::Type::kArray: {
      size_t n = 1;
      for (const toml::Value& item : v.AsArray()) n += CountValue(item);
      return n;
    }
    case toml::Type::kTable:
      return 1 + Count(v.AsTable());
    case toml::Type::kString:
      return 1 + v.AsString().size();
    default:
      return v.line() > 0 ? 1 : 0;
  }
}

size_t Count(const toml::Table& t) {
  size_t n = 0;
  for (const toml::Entry& e : t) {
    if (t.Find(e.key) != &e.value) std::abort();  // every key finds its own value
    n += CountValue(e.value);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto r = toml::Parse(doc);
  if (r) {
    Count(*r);
  } else if (r.error().Message().rfind("toml: line ", 0) != 0) {
    std::abort();  // every syntax error names its line
  }
  return 0;
}
