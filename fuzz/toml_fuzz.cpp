// Fuzzes the TOML reader. Any input must give a document or an error in the
// reader's form, never a crash, a hang or a sanitizer report. A document that
// parses is written out again as TOML (every table inline, every key and
// string quoted) and parsed once more: the second document must equal the
// first, so values that are read wrongly are found too, not only crashes.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "toml/toml.hpp"

namespace {

// Aborting is what makes the fuzzer keep the input as a finding; the text on stderr says which
// check failed.
[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "toml_fuzz: %s\n", what);
  std::abort();
}

void Quoted(std::string* out, std::string_view s) {
  out->push_back('"');
  for (char c : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control character
    // in the test against 0x20.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (u < 0x20 || u == 0x7F) {
      *out += fmt::format("\\u{:04X}", u);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

void Emit(std::string* out, const toml::Value& v);

// Puts no newline between entries, since a TOML 1.0 inline table must stay on one line.
void EmitTable(std::string* out, const toml::Table& t) {
  out->push_back('{');
  bool first = true;
  for (const toml::Entry& e : t) {
    if (!first) out->push_back(',');
    first = false;
    Quoted(out, e.key);
    out->push_back('=');
    Emit(out, e.value);
  }
  out->push_back('}');
}

void Emit(std::string* out, const toml::Value& v) {
  const toml::DateTime* d = nullptr;
  std::string date, time;
  // This range test relies on the enum keeping the date-time types side by side, with these two at
  // its ends.
  if (v.type() >= toml::Type::kOffsetDateTime && v.type() <= toml::Type::kLocalTime) {
    d = &v.AsDateTime();
    date = fmt::format("{:04}-{:02}-{:02}", d->year, d->month, d->day);
    time = fmt::format("{:02}:{:02}:{:02}", d->hour, d->minute, d->second);
    // Nine padded digits keep the place value: 5000000 ns is written as .005000000.
    if (d->nanosecond != 0) time += fmt::format(".{:09}", d->nanosecond);
  }
  switch (v.type()) {
    case toml::Type::kString:
      Quoted(out, v.AsString());
      break;
    case toml::Type::kInteger:
      *out += fmt::format("{}", v.AsInteger());
      break;
    case toml::Type::kFloat: {
      std::string f = fmt::format("{}", v.AsFloat());
      // A whole number may print as 3, which would read back as an integer, so it becomes 3.0.
      // Texts such as 1e+20, nan and inf contain one of these characters and stay as they are.
      if (f.find_first_of(".eni") == std::string::npos) f += ".0";
      *out += f;
      break;
    }
    case toml::Type::kBoolean:
      *out += v.AsBoolean() ? "true" : "false";
      break;
    case toml::Type::kOffsetDateTime: {
      // The sign is written apart from the digits, so -90 minutes gives -01:30, and -30 keeps its
      // minus although its hour part is 0.
      int off = d->offset_minutes;
      *out += fmt::format("{}T{}{}{:02}:{:02}", date, time, off < 0 ? '-' : '+', std::abs(off) / 60,
                          std::abs(off) % 60);
      break;
    }
    case toml::Type::kLocalDateTime:
      *out += date + "T" + time;
      break;
    case toml::Type::kLocalDate:
      *out += date;
      break;
    case toml::Type::kLocalTime:
      *out += time;
      break;
    case toml::Type::kArray: {
      out->push_back('[');
      bool first = true;
      for (const toml::Value& item : v.AsArray()) {
        if (!first) out->push_back(',');
        first = false;
        Emit(out, item);
      }
      out->push_back(']');
      break;
    }
    case toml::Type::kTable:
      EmitTable(out, v.AsTable());
      break;
  }
}

// How deeply arrays and tables nest below the top level.
int Depth(const toml::Value& v) {
  // Scalars and empty containers give 0, [1] gives 1 and [[1]] gives 2.
  int d = 0;
  if (v.type() == toml::Type::kArray) {
    for (const toml::Value& item : v.AsArray()) d = std::max(d, 1 + Depth(item));
  } else if (v.type() == toml::Type::kTable) {
    for (const toml::Entry& e : v.AsTable()) d = std::max(d, 1 + Depth(e.value));
  }
  return d;
}

bool Equal(const toml::Value& a, const toml::Value& b);

// Walks both tables in step, so entries must also come in the same order; the size check keeps y
// from running past its end.
bool EqualTables(const toml::Table& a, const toml::Table& b) {
  if (a.size() != b.size()) return false;
  for (const toml::Entry *x = a.begin(), *y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->key != y->key || !Equal(x->value, y->value)) return false;
    if (a.Find(x->key) != &x->value) return false;  // every key finds its own value
  }
  return true;
}

bool Equal(const toml::Value& a, const toml::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::Type::kString:
      return a.AsString() == b.AsString();
    case toml::Type::kInteger:
      return a.AsInteger() == b.AsInteger();
    case toml::Type::kFloat: {
      double x = a.AsFloat(), y = b.AsFloat();
      // NaN never equals itself, so two NaNs count as equal here whatever their bits.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      // Comparing bytes tells -0.0 from 0.0, which == would treat as equal and so hide a lost
      // sign.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case toml::Type::kBoolean:
      return a.AsBoolean() == b.AsBoolean();
    case toml::Type::kArray: {
      const toml::Array &x = a.AsArray(), &y = b.AsArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Equal(x[i], y[i])) return false;
      }
      return true;
    }
    case toml::Type::kTable:
      return EqualTables(a.AsTable(), b.AsTable());
    // Only date-times get here. All fields are compared, including those the type does not use, so
    // both parses must leave these alike.
    default: {
      const toml::DateTime &x = a.AsDateTime(), &y = b.AsDateTime();
      return x.year == y.year && x.month == y.month && x.day == y.day && x.hour == y.hour &&
             x.minute == y.minute && x.second == y.second && x.nanosecond == y.nanosecond &&
             x.offset_minutes == y.offset_minutes;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto first = toml::Parse(doc);
  if (!first) {
    // Searching from position 0 makes rfind a plain prefix test.
    if (first.error().Message().rfind("toml: line ", 0) != 0) Fail("error without its line");
    return 0;
  }
  int depth = 0;
  std::string again;
  for (const toml::Entry& e : *first) {
    depth = std::max(depth, Depth(e.value));
    // Each top-level entry gets its own line, and tables go inline: [a] holding b = 1 becomes "a"
    // = {"b"=1}.
    Quoted(&again, e.key);
    again += " = ";
    Emit(&again, e.value);
    again += "\n";
  }
  if (depth > 200) return 0;  // written inline, it would pass the nesting limit
  auto second = toml::Parse(again);
  // The first parse accepted the input, so a refusal now means the reader or the writer above is
  // wrong; the rewritten text is printed to show where.
  if (!second) {
    fprintf(stderr, "%s\n%s\n", again.c_str(), second.error().Message().c_str());
    Fail("the document written out again does not parse");
  }
  if (!EqualTables(*first, *second)) {
    fprintf(stderr, "%s\n", again.c_str());
    Fail("the document written out again differs");
  }
  return 0;
}
