// toml-decoder: reads one TOML document on standard input and prints it as the
// tagged JSON of the toml-test suite ({"type": T, "value": "text"} for every
// value, objects for tables, lists for arrays). An invalid document gives its
// message on standard error and exit status 1.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "toml/toml.hpp"

namespace {

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  for (char c : s) {
    // Where char is signed, a byte from 0x80 up is negative and would pass the u < 0x20 test below
    // without this cast.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (u < 0x20 || u == 0x7F) {
      *out += fmt::format("\\u{:04x}", u);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

// Builds both the date and the time text, then lets type choose which parts are returned; any type
// without a case of its own is formatted with the offset.
std::string FormatDateTime(toml::Type type, const toml::DateTime& d) {
  std::string date = fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  std::string time = fmt::format("{:02}:{:02}:{:02}", d.hour, d.minute, d.second);
  // The fraction is padded to nine digits: 5000000 ns gives ".005000000", and zero gives no
  // fraction.
  if (d.nanosecond != 0) time += fmt::format(".{:09}", d.nanosecond);
  switch (type) {
    case toml::Type::kLocalDate:
      return date;
    case toml::Type::kLocalTime:
      return time;
    case toml::Type::kLocalDateTime:
      return date + "T" + time;
    default: {
      int off = d.offset_minutes;
      char sign = off < 0 ? '-' : '+';
      // The sign is already taken, so division and remainder work on a positive number: -330 gives
      // "-05:30", and 0 gives "+00:00".
      if (off < 0) off = -off;
      return fmt::format("{}T{}{}{:02}:{:02}", date, time, sign, off / 60, off % 60);
    }
  }
}

// Only text is escaped; type goes in as it is, so it must need no escaping.
void AppendTagged(std::string* out, std::string_view type, std::string_view text) {
  *out += "{\"type\":\"";
  *out += type;
  *out += "\",\"value\":";
  AppendJsonString(out, text);
  out->push_back('}');
}

// Declared ahead because AppendTable and AppendValue call each other, one level deeper for each
// nested table or array.
void AppendValue(std::string* out, const toml::Value& v);

void AppendTable(std::string* out, const toml::Table& t) {
  out->push_back('{');
  bool first = true;
  for (const toml::Entry& e : t) {
    if (!first) out->push_back(',');
    first = false;
    AppendJsonString(out, e.key);
    out->push_back(':');
    AppendValue(out, e.value);
  }
  out->push_back('}');
}

void AppendValue(std::string* out, const toml::Value& v) {
  switch (v.type()) {
    case toml::Type::kString:
      AppendTagged(out, "string", v.AsString());
      break;
    case toml::Type::kInteger:
      AppendTagged(out, "integer", fmt::format("{}", v.AsInteger()));
      break;
    case toml::Type::kFloat:
      // Infinities and NaN, which JSON numbers cannot express, fit here because the value is
      // written as a string.
      AppendTagged(out, "float", fmt::format("{}", v.AsFloat()));
      break;
    case toml::Type::kBoolean:
      AppendTagged(out, "bool", v.AsBoolean() ? "true" : "false");
      break;
    case toml::Type::kOffsetDateTime:
      AppendTagged(out, "datetime", FormatDateTime(v.type(), v.AsDateTime()));
      break;
    case toml::Type::kLocalDateTime:
      AppendTagged(out, "datetime-local", FormatDateTime(v.type(), v.AsDateTime()));
      break;
    case toml::Type::kLocalDate:
      AppendTagged(out, "date-local", FormatDateTime(v.type(), v.AsDateTime()));
      break;
    case toml::Type::kLocalTime:
      AppendTagged(out, "time-local", FormatDateTime(v.type(), v.AsDateTime()));
      break;
    case toml::Type::kArray: {
      out->push_back('[');
      bool first = true;
      for (const toml::Value& item : v.AsArray()) {
        if (!first) out->push_back(',');
        first = false;
        AppendValue(out, item);
      }
      out->push_back(']');
      break;
    }
    case toml::Type::kTable:
      AppendTable(out, v.AsTable());
      break;
  }
}

// A write may take only part of s, so the loop drops what was taken and goes on. On false, part of
// s may already be written.
bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Exit status 2 means that reading or writing failed, as distinct from 1 for an invalid document.
int main() {
  std::string input;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      WriteAll(2, "toml-decoder: read standard input failed\n");
      return 2;
    }
    if (n == 0) break;
    input.append(buf, static_cast<size_t>(n));
  }
  auto doc = toml::Parse(input);
  if (!doc) {
    WriteAll(2, doc.error().Message() + "\n");
    return 1;
  }
  // The whole result is built in memory after parsing has succeeded, so an invalid document leaves
  // standard output empty.
  std::string out;
  AppendTable(&out, *doc);
  out.push_back('\n');
  return WriteAll(1, out) ? 0 : 2;
}
