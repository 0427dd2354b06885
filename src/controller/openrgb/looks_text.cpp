// The looks file's text: writing it and reading it back. The text comes from a file another program
// or a damaged disk may have changed: every number is range-checked and nothing is sized from a
// count.
#include <algorithm>
#include <charconv>

#include "base/format.hpp"
#include "controller/openrgb/looks.hpp"

namespace openrgb::looks {

namespace {

// Write puts this word first in the file and Read refuses a file whose first word differs, so
// changing it makes every file written before unreadable.
constexpr std::string_view kMagic = "lumenwatch-looks";
// The state line's words.
constexpr std::string_view kRecorded = "recorded";
constexpr std::string_view kPutBack = "put-back";

// The whole text must be hex digits: "1F" gives 31, while "1G", an empty text, a sign, an "0x"
// prefix or a value past 32 bits gives nullopt.
std::optional<uint32_t> Hex(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// One line cut into words and quoted strings (kept with their quotes off and
// escapes undone; `quoted` tells them apart).
struct Token {
  std::string text;
  // Lets the parsers refuse a quoted "12" where a bare 12 is wanted, and a bare word where a
  // string is.
  bool quoted = false;
};

// Spaces alone separate tokens, so a tab belongs to the word it stands in. A line of nothing but
// spaces gives an empty list, and one bad string fails the whole line.
base::Result<std::vector<Token>> Tokens(std::string_view line) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    Token t;
    // A bare word runs to the next space; a quote or backslash further inside it is an ordinary
    // character.
    if (line[i] != '"') {
      size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      t.text = std::string(line.substr(i, end - i));
      i = end;
      out.push_back(std::move(t));
      continue;
    }
    t.quoted = true;
    ++i;
    for (;;) {
      if (i >= line.size()) return base::Fail(base::Error("string without its closing quote"));
      char ch = line[i++];
      if (ch == '"') break;
      if (ch != '\\') {
        t.text.push_back(ch);
        continue;
      }
      if (i >= line.size()) return base::Fail(base::Error("string without its closing quote"));
      char e = line[i++];
      switch (e) {
        case 'a':
          t.text.push_back('\a');
          break;
        case 'b':
          t.text.push_back('\b');
          break;
        case 'f':
          t.text.push_back('\f');
          break;
        case 'n':
          t.text.push_back('\n');
          break;
        case 'r':
          t.text.push_back('\r');
          break;
        case 't':
          t.text.push_back('\t');
          break;
        case 'v':
          t.text.push_back('\v');
          break;
        case '\\':
          t.text.push_back('\\');
          break;
        case '"':
          t.text.push_back('"');
          break;
        case 'x':
        case 'u':
        case 'U': {
          size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          std::optional<uint32_t> v =
              i + n <= line.size() ? Hex(line.substr(i, n)) : std::optional<uint32_t>();
          // Four digits stop at FFFF, so the upper bound matters for \U alone. Surrogates are
          // refused since UTF-8 has no form for them; \x cannot reach that range.
          if (!v || (e == 'U' && *v > 0x10FFFF) || (e != 'x' && *v >= 0xD800 && *v <= 0xDFFF)) {
            return base::Fail(base::Errorf("bad escape \\{} in a string", e));
          }
          i += n;
          if (e == 'x') {
            t.text.push_back(static_cast<char>(*v));
          } else {
            base::AppendUtf8(&t.text, *v);
          }
          break;
        }
        default:
          return base::Fail(base::Errorf("bad escape \\{} in a string", e));
      }
    }
    // Two strings with no space between them, or a word glued to a closing quote, are an error
    // rather than two tokens.
    if (i < line.size() && line[i] != ' ') {
      return base::Fail(base::Error("no space after a string"));
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Takes a single spelling per value: "0" and "-5" pass, "007", "-0" and "+5" do not. An unsigned T
// refuses any minus sign, and a value too large for T is an error, not cut down: 4294967296 fails
// as uint32_t.
template <typename T>
base::Result<T> Number(const Token& t) {
  T v{};
  const std::string& s = t.text;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (t.quoted || s.empty() || ec != std::errc() || end != s.data() + s.size() ||
      (s.size() > 1 && (s[0] == '0' || (s[0] == '-' && s[1] == '0')))) {
    return base::Fail(base::Errorf("bad number {}", base::Quote(s)));
  }
  return v;
}

// Takes exactly six digits with upper-case letters, the form ColourText writes. FF8000 reads as
// 0xFF8000; red moves down, green stays, blue moves up, and the result is 0x000080FF.
base::Result<uint32_t> Colour(const Token& t) {
  std::optional<uint32_t> v;
  bool ok = !t.quoted && t.text.size() == 6;
  // Hex alone would also take lower-case letters, so the digits are checked here first.
  for (char ch : t.text) ok = ok && ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'));
  if (ok) v = Hex(t.text);
  if (!v) return base::Fail(base::Errorf("bad colour {}", base::Quote(t.text)));
  // RRGGBB in the file, 0x00BBGGRR on the wire.
  return (*v >> 16) | (*v & 0xFF00) | ((*v & 0xFF) << 16);
}

// The reverse of Colour: 0x000080FF gives "FF8000". The top byte is not written.
std::string ColourText(uint32_t c) {
  return fmt::format("{:02X}{:02X}{:02X}", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

// An empty list still writes the bare word, because ReadLook wants the line to be there;
// ColourLine reads it back as an empty list.
void AppendColours(std::string* out, std::string_view word, const std::vector<uint32_t>& list) {
  out->append(word);
  for (uint32_t c : list) {
    out->push_back(' ');
    out->append(ColourText(c));
  }
  out->push_back('\n');
}

// The line's words after its keyword, which must be `word`.
base::Result<std::vector<Token>> Expect(std::string_view line, std::string_view word) {
  auto t = Tokens(line);
  if (!t) return t;
  if (t->empty() || (*t)[0].quoted || (*t)[0].text != word) {
    return base::Fail(base::Errorf("want {}", base::Quote(word)));
  }
  // With the keyword gone callers count from 0: on a mode line [0] is the index and [1] the name.
  t->erase(t->begin());
  return t;
}

// A colour line: `word`, then RRGGBB words. Read word by word from the line
// itself, so that a long list takes 4 bytes per colour and no more.
base::Result<std::vector<uint32_t>> ColourLine(std::string_view line, std::string_view word) {
  size_t i = line.find_first_not_of(' ');
  // The character after the word must be a space or the line's end, so "colorsX" does not pass for
  // "colors".
  if (i == std::string_view::npos || line.substr(i, word.size()) != word ||
      (i + word.size() < line.size() && line[i + word.size()] != ' ')) {
    return base::Fail(base::Errorf("want {}", base::Quote(word)));
  }
  line.remove_prefix(i + word.size());
  std::vector<uint32_t> out;
  while (!line.empty()) {
    if (line[0] == ' ') {
      line.remove_prefix(1);
      continue;
    }
    // find gives npos, the largest size_t, when no space is left, so min then picks the rest of
    // the line.
    size_t end = std::min(line.find(' '), line.size());
    auto c = Colour(Token{std::string(line.substr(0, end)), false});
    if (!c) return base::Fail(c.error());
    // The 65535th colour is kept and the next one fails. A line of 1 MiB has room for more than
    // twice as many, so the line limit does not cover this.
    if (out.size() == 0xFFFF) return base::Fail(base::Errorf("more than 65535 colours"));
    out.push_back(*c);
    line.remove_prefix(end);
  }
  return out;
}

// Reads one device's lines; `next` gives the next line (nullopt at the end).
template <typename Next>
base::Result<Look> ReadLook(const std::vector<Token>& head, int version, Next next) {
  // The lines come in one fixed order, the one Write uses. When `next` stops at an overlong line
  // this fails with a "want" error, which Read replaces with its own.
  Look look;
  if (head.size() != 3 || !head[0].quoted || !head[1].quoted || !head[2].quoted) {
    return base::Fail(base::Error("want \"device\" with name, location and serial in quotes"));
  }
  look.name = head[0].text;
  look.location = head[1].text;
  look.serial = head[2].text;

  auto line = next();
  if (!line) return base::Fail(base::Error("want \"zones\""));
  auto zones = Expect(*line, "zones");
  if (!zones) return base::Fail(zones.error());
  for (const Token& t : *zones) {
    auto n = Number<uint32_t>(t);
    if (!n) return base::Fail(n.error());
    look.zones.push_back(*n);
  }

  line = next();
  if (!line) return base::Fail(base::Error("want \"mode\""));
  auto mode = Expect(*line, "mode");
  if (!mode) return base::Fail(mode.error());
  // 14 words: index, name, value and the 11 fields below. This check keeps every index up to 3 +
  // 10 = 13 in bounds.
  if (mode->size() != 14 || !(*mode)[1].quoted) {
    return base::Fail(base::Error("want \"mode\" with an index, a name in quotes and 12 numbers"));
  }
  auto index = Number<int32_t>((*mode)[0]);
  if (!index) return base::Fail(index.error());
  if (*index < 0) return base::Fail(base::Errorf("mode index {} is negative", *index));
  look.index = *index;
  sdk::Mode& m = look.mode;
  m.name = (*mode)[1].text;
  auto value = Number<int32_t>((*mode)[2]);
  if (!value) return base::Fail(value.error());
  m.value = *value;
  // The order must match the mode line in Write. All are plain uint32_t, so a swapped pair would
  // load into the wrong fields without an error.
  uint32_t* fields[] = {&m.flags,         &m.speedMin,  &m.speedMax,  &m.brightnessMin,
                        &m.brightnessMax, &m.colorsMin, &m.colorsMax, &m.speed,
                        &m.brightness,    &m.direction, &m.colorMode};
  for (size_t i = 0; i < std::size(fields); ++i) {
    auto n = Number<uint32_t>((*mode)[3 + i]);
    if (!n) return base::Fail(n.error());
    *fields[i] = *n;
  }

  line = next();
  if (!line) return base::Fail(base::Error("want \"modecolors\""));
  auto mc = ColourLine(*line, "modecolors");
  if (!mc) return base::Fail(mc.error());
  m.colors = std::move(*mc);

  line = next();
  if (!line) return base::Fail(base::Error("want \"colors\""));
  auto cs = ColourLine(*line, "colors");
  if (!cs) return base::Fail(cs.error());
  look.colors = std::move(*cs);

  // A version 1 file has no state line, so putBack keeps the default Look gives it.
  if (version >= 2) {
    line = next();
    if (!line) return base::Fail(base::Error("want \"state\""));
    auto st = Expect(*line, "state");
    if (!st) return base::Fail(st.error());
    if (st->size() != 1 || (*st)[0].quoted ||
        ((*st)[0].text != kRecorded && (*st)[0].text != kPutBack)) {
      return base::Fail(base::Errorf("want \"state\" with {} or {}", base::Quote(kRecorded),
                                     base::Quote(kPutBack)));
    }
    look.putBack = (*st)[0].text == kPutBack;
  }

  // A file cut off inside a device fails here or earlier instead of giving half a look.
  line = next();
  if (!line) return base::Fail(base::Error("want \"end\""));
  auto end = Expect(*line, "end");
  if (!end) return base::Fail(end.error());
  if (!end->empty()) return base::Fail(base::Error("nothing may follow \"end\""));
  return look;
}

}  // namespace

// Writes the current format version, state line included. No looks gives the header line alone,
// which Read returns as an empty list.
std::string Write(const std::vector<Look>& looks) {
  std::string out = fmt::format("{} {}\n", kMagic, kFormatVersion);
  for (const Look& l : looks) {
    const sdk::Mode& m = l.mode;
    out += fmt::format("device {} {} {}\n", base::Quote(l.name), base::Quote(l.location),
                       base::Quote(l.serial));
    out += "zones";
    for (uint32_t z : l.zones) out += fmt::format(" {}", z);
    out += '\n';
    out += fmt::format("mode {} {} {} {} {} {} {} {} {} {} {} {} {} {}\n", l.index,
                       base::Quote(m.name), m.value, m.flags, m.speedMin, m.speedMax,
                       m.brightnessMin, m.brightnessMax, m.colorsMin, m.colorsMax, m.speed,
                       m.brightness, m.direction, m.colorMode);
    AppendColours(&out, "modecolors", m.colors);
    AppendColours(&out, "colors", l.colors);
    out += fmt::format("state {}\nend\n", l.putBack ? kPutBack : kRecorded);
  }
  return out;
}

// All or nothing: an error in any device gives no looks at all. `text` is consumed from the front
// as lines are taken.
base::Result<std::vector<Look>> Read(std::string_view text) {
  int number = 0;
  bool tooLong = false;
  // The next line that is neither blank nor a comment; a line past kMaxLine
  // ends the reading before anything is made of it.
  auto next = [&]() -> std::optional<std::string_view> {
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      // Blank and comment lines count too, so the number in an error is the line's place in the
      // file.
      ++number;
      if (line.size() > kMaxLine) {
        tooLong = true;
        return std::nullopt;
      }
      // A comment needs '#' as its very first character. A line of spaces is returned as well, and
      // then fails for want of its keyword.
      if (!line.empty() && line[0] != '#') return line;
    }
    return std::nullopt;
  };
  auto longLine = [&] {
    // Ties the size in the message below to the constant: changing one alone stops the build.
    static_assert(kMaxLine == 1 << 20);
    return base::Fail(base::Errorf("line {}: longer than 1 MiB", number));
  };
  auto at = [&](const base::Error& e) {
    return base::Fail(base::Wrapf(e, "line {}: {}", number, e));
  };

  auto first = next();
  // nullopt means either the end or an overlong line, so tooLong is asked first here and after
  // each later read.
  if (tooLong) return longLine();
  if (!first) return base::Fail(base::Error("empty file"));
  auto head = Tokens(*first);
  if (!head) return at(head.error());
  if (head->size() != 2 || (*head)[0].quoted || (*head)[0].text != kMagic) {
    return at(base::Errorf("not a looks file (want {} and a version)", base::Quote(kMagic)));
  }
  auto version = Number<int>((*head)[1]);
  if (!version || *version < 1) return at(base::Error("bad format version"));
  if (*version > kFormatVersion) {
    return base::Fail(base::Errorf("format version {} is newer than this program reads ({})",
                                   *version, kFormatVersion));
  }
  std::vector<Look> looks;
  for (auto line = next(); line; line = next()) {
    auto t = Expect(*line, "device");
    if (!t) return at(t.error());
    // `next` is passed by copy but captures by reference, so ReadLook moves the same text, line
    // number and tooLong flag.
    auto look = ReadLook(*t, *version, next);
    if (tooLong) return longLine();
    if (!look) return at(look.error());
    looks.push_back(std::move(*look));
  }
  // An overlong line between two devices also ends the loop; without this check the looks before
  // it would pass for the whole file.
  if (tooLong) return longLine();
  return looks;
}

}  // namespace openrgb::looks
