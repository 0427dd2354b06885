// Tests of the TOML reader: documents and the model they give (rendered to a
// compact text so that cases fit in tables), and the exact error messages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "toml/toml.hpp"

namespace {

// Most tests here feed short documents to toml::Parse and compare either the resulting model or
// the whole error message with an exact string. The two Render overloads call each other down the
// tree, so one comparison checks key order, types and values together. Line numbers do not appear
// in that text and have a test of their own. The depth tests generate their input with KeyPath,
// while the last two tests use values and key errors directly, without parsing. This declaration
// comes first because the table overload calls the value overload before its definition.
std::string Render(const toml::Value& v);

std::string Render(const toml::Table& t) {
  std::string out = "{";
  for (const toml::Entry& e : t) {
    // Before the first entry the text is just the opening brace, so a size above 1 means a
    // separator is due.
    if (out.size() > 1) out += ", ";
    // Keys are written raw, without quotes or escapes: the empty key holding 3 renders as "=i3".
    out += e.key + "=" + Render(e.value);
  }
  return out + "}";
}

std::string Render(const toml::Value& v) {
  // The range check relies on the four date and time types being contiguous in the enum, from
  // kOffsetDateTime to kLocalTime. Other types get an empty DateTime, so AsDateTime is not called
  // on them. The const reference keeps the temporary alive until the function returns.
  const toml::DateTime& d =
      v.type() >= toml::Type::kOffsetDateTime && v.type() <= toml::Type::kLocalTime
          ? v.AsDateTime()
          : toml::DateTime{};
  switch (v.type()) {
    case toml::Type::kString:
      return fmt::format("s'{}'", v.AsString());
    case toml::Type::kInteger:
      return fmt::format("i{}", v.AsInteger());
    case toml::Type::kFloat:
      return fmt::format("f{}", v.AsFloat());
    case toml::Type::kBoolean:
      return v.AsBoolean() ? "true" : "false";
    case toml::Type::kOffsetDateTime:
      // The part after the dot is a plain nanosecond count without zero padding: no fraction gives
      // ".0" and .999999 gives ".999999000". The offset is in minutes and always signed, so Z
      // gives "+0" and -07:00 gives "-420".
      return fmt::format("odt {}-{:02}-{:02} {:02}:{:02}:{:02}.{} {:+}", d.year, d.month, d.day,
                         d.hour, d.minute, d.second, d.nanosecond, d.offset_minutes);
    case toml::Type::kLocalDateTime:
      return fmt::format("ldt {}-{:02}-{:02} {:02}:{:02}:{:02}.{}", d.year, d.month, d.day, d.hour,
                         d.minute, d.second, d.nanosecond);
    case toml::Type::kLocalDate:
      return fmt::format("ld {}-{:02}-{:02}", d.year, d.month, d.day);
    case toml::Type::kLocalTime:
      return fmt::format("lt {:02}:{:02}:{:02}.{}", d.hour, d.minute, d.second, d.nanosecond);
    case toml::Type::kArray: {
      // Double brackets tell an array made by [[header]] lines from an ordinary array value, which
      // would otherwise render alike.
      std::string out = v.IsTableArray() ? "[[" : "[";
      for (size_t i = 0; i < v.AsArray().size(); ++i) {
        if (i > 0) out += ", ";
        out += Render(v.AsArray()[i]);
      }
      return out + (v.IsTableArray() ? "]]" : "]");
    }
    case toml::Type::kTable:
      return Render(v.AsTable());
  }
  return "?";
}

// Both fields are C strings, so a document in this table ends at its first NUL byte.
struct DocCase {
  const char* doc;
  const char* want;
};

// Some expected results need working out. 0x1A56 is 4096 + 2560 + 80 + 6 = 6742. Of ten fraction
// digits the tenth is dropped, leaving 123456789 nanoseconds. When five quotes end a multi-line
// string, the first two are content and the last three close it. A [p.q] header after [[p]] goes
// into the newest element of p.
TEST(TomlParse, Documents) {
  const DocCase cases[] = {
      {"", "{}"},
      {"\xEF\xBB\xBF# only a comment\r\n", "{}"},
      // TOML 1.1: \e and \xHH escapes (\xHH is the code point U+00HH).
      {R"(s = "\e[0m \x41\xe9\\")", "{s=s'\x1B[0m A\xC3\xA9\\'}"},
      {R"(s = "\u00e9\U0001F600\t\"")", "{s=s'\xC3\xA9\xF0\x9F\x98\x80\t\"'}"},
      {"s = 'C:\\x\\y'", "{s=s'C:\\x\\y'}"},
      {"s = \"\"\"\nline1\r\nline2 \\\n   \n  joined\"\"\"\"\"", "{s=s'line1\nline2 joined\"\"'}"},
      {"s = '''\n'quoted' text'''''", "{s=s''quoted' text'''}"},
      // TOML 1.1: newlines, comments and a trailing comma in inline tables.
      {"t = {\n  a = 1, # one\n  b.c = 'x',\n}", "{t={a=i1, b={c=s'x'}}}"},
      {"t = {}\nu = { x = [ 1, 2, ], }", "{t={}, u={x=[i1, i2]}}"},
      {"i = [0x1A56, 0o17, 0b101, 1_000, -0, +7]", "{i=[i6742, i15, i5, i1000, i0, i7]}"},
      {"max = 9223372036854775807\nmin = -9223372036854775808\nhex = 0x7FFFFFFFFFFFFFFF",
       "{max=i9223372036854775807, min=i-9223372036854775808, hex=i9223372036854775807}"},
      {"f = [1.5, -0.0, 1e3, 6.02E+2_3, inf, -inf]",
       "{f=[f1.5, f-0, f1000, f6.02e+23, finf, f-inf]}"},
      {"b = [true, false]", "{b=[true, false]}"},
      // TOML 1.1: seconds are optional in times and date-times.
      {"a = 07:32\nb = 1979-05-27 07:32Z\nc = 1979-05-27T07:32:00.999999-07:00",
       "{a=lt 07:32:00.0, b=odt 1979-05-27 07:32:00.0 +0, "
       "c=odt 1979-05-27 07:32:00.999999000 -420}"},
      {"d = 2024-02-29\nt = 1979-05-27t00:32:00.1234567891",
       "{d=ld 2024-02-29, t=ldt 1979-05-27 00:32:00.123456789}"},
      {"[a.b]\nx = 1\n[a]\ny = 2\n[a.c]", "{a={b={x=i1}, y=i2, c={}}}"},
      {"[[p]]\nn = 1\n[p.q]\nr = 2\n[[p]]\n[[p.s]]", "{p=[[{n=i1, q={r=i2}}, {s=[[{}]]}]]}"},
      {"a.b.c = 1\na.b.d = 2\n[a.b.e]\n", "{a={b={c=i1, d=i2, e={}}}}"},
      // Dotted keys may define a table that a header only passed through.
      {"[a.b.c]\nx = 1\n[a]\nb.d = 2", "{a={b={c={x=i1}, d=i2}}}"},
      {"\"quoted key\" = 1\n'lit.key' = 2\n\"\" = 3\n1 = 4\n-_- = 5",
       "{quoted key=i1, lit.key=i2, =i3, 1=i4, -_-=i5}"},
      {"z = 1\ny = 2\nx = 3\n[w]\n[v]", "{z=i1, y=i2, x=i3, w={}, v={}}"},
  };
  for (const DocCase& c : cases) {
    auto doc = toml::Parse(c.doc);
    // Stops the whole test on a parse failure, because the next line dereferences the result. A
    // mere mismatch there lets the remaining cases run.
    ASSERT_TRUE(doc) << c.doc << "\n" << doc.error().Message();
    EXPECT_EQ(c.want, Render(*doc)) << c.doc;
  }
}

TEST(TomlParse, ValuesRememberTheLineOfTheirKey) {
  auto doc = toml::Parse("a = 1\n\n[t]\nb = \"\"\"x\ny\"\"\"\nc = [\n  2,\n  3]\n[[p]]\n");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(1, doc->Find("a")->line());
  const toml::Value* t = doc->Find("t");
  EXPECT_EQ(3, t->line());
  EXPECT_EQ(4, t->AsTable().Find("b")->line());
  EXPECT_EQ(6, t->AsTable().Find("c")->line());
  EXPECT_EQ(8, t->AsTable().Find("c")->AsArray()[1].line());
  EXPECT_EQ(9, doc->Find("p")->line());
  EXPECT_EQ(9, doc->Find("p")->AsArray()[0].line());
}

TEST(TomlParse, LargeTablesKeepOrderAndFindEveryKey) {
  std::string doc;
  // 37 and 200 share no factor, so the 200 keys are distinct but out of numeric order: k0, k37,
  // k74, k111, k148, k185, k22 and so on.
  for (int i = 0; i < 200; ++i) doc += fmt::format("k{} = {}\n", (i * 37) % 200, i);
  auto t = toml::Parse(doc);
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(200u, t->size());
  int i = 0;
  for (const toml::Entry& e : *t) {
    EXPECT_EQ(fmt::format("k{}", (i * 37) % 200), e.key);
    // Compares addresses, so Find must return the very value stored in this entry, not an equal
    // one elsewhere.
    EXPECT_EQ(&e.value, t->Find(e.key));
    EXPECT_EQ(i, e.value.AsInteger());
    ++i;
  }
  EXPECT_EQ(nullptr, t->Find("k200"));
  auto dup = toml::Parse(doc + "k150 = 0\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ("toml: line 201 (last key \"k150\"): key \"k150\" is already defined",
            dup.error().Message());
}

// The document is a std::string because some cases contain NUL bytes, which need an explicit
// length to survive.
struct ErrorCase {
  std::string doc;
  const char* want;
};

TEST(TomlParse, Errors) {
  const ErrorCase cases[] = {
      {"= 1", "toml: line 1: expected a key, found '='"},
      {"a = 1\na = 2", "toml: line 2 (last key \"a\"): key \"a\" is already defined"},
      {"[openrgb]\nport = 1\n\n[openrgb]",
       "toml: line 4 (last key \"openrgb\"): table \"openrgb\" is already defined"},
      {"[openrgb]\nhost = \"a\\qb\"",
       "toml: line 2 (last key \"openrgb.host\"): invalid escape sequence \\q"},
      {"s = \"\\uD800\"",
       "toml: line 1 (last key \"s\"): invalid escape sequence \\uD800: not a Unicode scalar "
       "value"},
      {"s = \"\\x4\"",
       "toml: line 1 (last key \"s\"): invalid escape sequence \\x: expected 2 hexadecimal digits"},
      {"n = 9223372036854775808",
       "toml: line 1 (last key \"n\"): integer 9223372036854775808 is out of range"},
      {"n = -9223372036854775809",
       "toml: line 1 (last key \"n\"): integer -9223372036854775809 is out of range"},
      {"n = 0x8000000000000000",
       "toml: line 1 (last key \"n\"): integer 0x8000000000000000 is out of range"},
      {"n = 012", "toml: line 1 (last key \"n\"): invalid value \"012\""},
      {"b = True", "toml: line 1 (last key \"b\"): invalid value \"True\""},
      {"d = 2023-02-29", "toml: line 1 (last key \"d\"): invalid date-time \"2023-02-29\""},
      {"t = 24:00", "toml: line 1 (last key \"t\"): invalid time \"24:00\""},
      {"a = 1 b = 2", "toml: line 1 (last key \"a\"): expected a newline, found 'b'"},
      {"a = {b = 1}\na.c = 2", "toml: line 2 (last key \"a.c\"): cannot add to inline table \"a\""},
      {"a = {b = 1,,}", "toml: line 1 (last key \"a.b\"): expected a key, found ','"},
      {"[a.b]\n[a]\nb.c = 1",
       "toml: line 3 (last key \"a.b.c\"): cannot add to table \"a.b\" with dotted keys: it is "
       "defined by a header"},
      {"a.b = 1\n[a]", "toml: line 2 (last key \"a\"): table \"a\" is already defined"},
      {"[a.b.c]\n[a]\nb.d = 1\n[a.b]",
       "toml: line 4 (last key \"a.b\"): table \"a.b\" is already defined"},
      {"[[a]]\n[a]",
       "toml: line 2 (last key \"a\"): cannot define table \"a\": already defined as array of "
       "tables"},
      {"a = 1\na.b = 2",
       "toml: line 2 (last key \"a.b\"): key \"a\" is already defined as integer"},
      {"a = []\n[[a]]",
       "toml: line 2 (last key \"a\"): cannot define array of tables \"a\": already defined as "
       "array"},
      {"\"x y\".z = [1,", "toml: line 1 (last key \"\\\"x y\\\".z\"): unterminated array"},
      {"a = \"\"\"\nno end\n", "toml: line 3 (last key \"a\"): unterminated multi-line string"},
      {"a = 'x\ny'", "toml: line 1 (last key \"a\"): newline in a single-line string"},
      // Bytes TOML never allows, reported with the key read last.
      {std::string("a = 1\nb = \"x\0y\"", 14),
       "toml: line 2 (last key \"b\"): control character U+0000 is not allowed"},
      {"a = 1\n# caf\xC3\n", "toml: line 2 (last key \"a\"): invalid UTF-8 (byte 0xc3)"},
      {"a = 1\rb = 2",
       "toml: line 1 (last key \"a\"): carriage return not followed by a line feed"},
      {"a = \"\x7F\"", "toml: line 1 (last key \"a\"): control character U+007F is not allowed"},
      {"x = 1\n\xEF\xBB\xBFy = 2",
       "toml: line 2 (last key \"x\"): expected a key, found \"\\ufeff\""},
      // A file saved as UTF-16, with and without a byte-order mark.
      {std::string("\xFF\xFE[\0a\0]\0", 8), "toml: line 1: invalid UTF-8 (byte 0xff)"},
      {std::string("[\0a\0]\0", 6), "toml: line 1: control character U+0000 is not allowed"},
      {"a = " + std::string(300, '['),
       "toml: line 1 (last key \"a\"): arrays and inline tables nested more than 256 deep"},
  };
  for (const ErrorCase& c : cases) {
    auto doc = toml::Parse(c.doc);
    ASSERT_FALSE(doc) << c.doc;
    EXPECT_EQ(c.want, doc.error().Message()) << c.doc;
  }
}

// Exactly 256 arrays pass, and the key holding them does not count towards that limit.
TEST(TomlParse, NestingUpToTheLimitIsAccepted) {
  auto doc = toml::Parse("a = " + std::string(256, '[') + std::string(256, ']'));
  ASSERT_TRUE(doc) << doc.error().Message();
}

// "a.a.…" with n parts.
std::string KeyPath(size_t n) {
  // Starts with one part, so n of 0 and 1 both give "a", and 3 gives "a.a.a".
  std::string out = "a";
  for (size_t i = 1; i < n; ++i) out += ".a";
  return out;
}

TEST(TomlParse, KeyPathsDeeperThanTheLimitAreErrors) {
  // Every case writes 300 parts in total, but the message names only the first 256: the error
  // comes at part 257, before it joins the path.
  const std::string wantTail =
      fmt::format(" (last key \"{}\"): keys nested more than 256 deep", KeyPath(256));
  // Here want holds only the line part of the message. The last two cases show that header parts
  // and the keys around an inline table count towards the limit, 200 + 100 in each.
  const ErrorCase cases[] = {
      {"[" + KeyPath(300) + "]", "line 1"},
      {"[[" + KeyPath(300) + "]]", "line 1"},
      {KeyPath(300) + " = 1", "line 1"},
      {"x = 1\n[" + KeyPath(200) + "]\n" + KeyPath(100) + " = 1", "line 3"},
      {KeyPath(200) + " = {" + KeyPath(100) + " = 1}", "line 1"},
  };
  for (const ErrorCase& c : cases) {
    auto doc = toml::Parse(c.doc);
    ASSERT_FALSE(doc) << c.doc;
    EXPECT_EQ(fmt::format("toml: {}{}", c.want, wantTail), doc.error().Message()) << c.doc;
  }
}

TEST(TomlParse, KeyPathsUpToTheLimitAreAccepted) {
  // The [[...]] case stops at 255 parts to leave room for b as the 256th.
  const std::string docs[] = {
      "[" + KeyPath(256) + "]",
      "[[" + KeyPath(255) + "]]\nb = 1",
      KeyPath(256) + " = 1",
      "[" + KeyPath(128) + "]\n" + KeyPath(128) + " = 1",
      // The deepest document the limits allow: 256 keys, then 256 arrays.
      KeyPath(256) + " = " + std::string(256, '[') + std::string(256, ']'),
  };
  for (const std::string& doc : docs) {
    auto parsed = toml::Parse(doc);
    ASSERT_TRUE(parsed) << parsed.error().Message();
  }
  auto doc = toml::Parse("[" + KeyPath(128) + "]\n" + KeyPath(128) + " = 7");
  const toml::Value* v = doc->Find("a");
  // The first Find took one level, so 255 more reach the value at depth 128 + 128 = 256.
  for (int i = 1; i < 256; ++i) v = v->AsTable().Find("a");
  EXPECT_EQ(7, v->AsInteger());
}

// Far deeper than any stack could follow recursively.
TEST(TomlValue, DeepDocumentsAreDestroyedWithoutRecursion) {
  // Built by hand because the parser's nesting limits would reject such a document.
  constexpr int kDepth = 200'000;
  toml::Value v = toml::Value::Integer(1, 1);
  for (int i = 0; i < kDepth; ++i) {
    // Builds from the inside out, one level per round. Every eighth level is a table and the rest
    // are arrays, so teardown has to pass through both kinds, also where one holds the other.
    if (i % 8 == 0) {
      toml::Table t;
      t.Insert("a", std::move(v));
      v = toml::Value::MakeTable(std::move(t), 1);
    } else {
      toml::Array a;
      a.push_back(std::move(v));
      v = toml::Value::MakeArray(std::move(a), 1);
    }
  }
  // The real check is the destruction of root when the test ends, which must not exhaust the
  // stack. The size comparison only confirms that the insert worked.
  toml::Table root;
  root.Insert("deep", std::move(v));
  EXPECT_EQ(1u, root.size());
}

TEST(TomlKeyError, Forms) {
  const std::vector<std::string> path = {"openrgb", "port"};
  EXPECT_EQ("toml: line 3 (last key \"openrgb.port\"): bad",
            toml::KeyError(3, path, "bad").Message());
  EXPECT_EQ("toml: (last key \"openrgb.port\"): bad", toml::KeyError(0, path, "bad").Message());
  // A key with a space, an empty key and a key with a quote are each written in quotes, with the
  // inner quote escaped, so that the dots between parts stay unambiguous.
  const std::vector<std::string> odd = {"a b", "", "c\"d"};
  EXPECT_EQ("\"a b\".\"\".\"c\\\"d\"", toml::FormatKeyPath(odd));
}

}  // namespace
