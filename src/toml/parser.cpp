// The TOML 1.1 parser: hand-written recursive descent over the document
// bytes.
//
// Before parsing, one pass checks the whole document for bytes TOML never
// allows (invalid UTF-8, control characters other than tab and line feed, a
// carriage return not followed by a line feed). The parser then runs over the
// bytes before the first such byte only; when it reaches that point without
// an error of its own, it reports the bad byte with the key read last. So the
// scanning loops need no encoding checks of their own.
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.hpp"
#include "toml/scalars.hpp"
#include "toml/toml.hpp"

namespace toml {

namespace {

// Character classes for the scanning loops, one table lookup per byte.
enum : uint8_t {
  kBare = 1,         // a bare key character
  kToken = 2,        // a character of an unquoted value (number, boolean, date, time)
  kBasicStop = 4,    // ends a run of plain text in a basic string
  kLiteralStop = 8,  // ends a run of plain text in a literal string
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    uint8_t v = 0;
    if (bare) v |= kBare | kToken;
    if (c == '+' || c == '.' || c == ':') v |= kToken;
    if (c == '"' || c == '\\' || c == '\n' || c == '\r') v |= kBasicStop;
    if (c == '\'' || c == '\n' || c == '\r') v |= kLiteralStop;
    t[static_cast<size_t>(c)] = v;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

bool Is(char c, uint8_t cls) { return (kClasses[static_cast<unsigned char>(c)] & cls) != 0; }
bool IsBareKeyChar(char c) { return Is(c, kBare); }
// Characters of an unquoted value: numbers, booleans, dates and times (the
// space between a date and a time is handled apart).
bool IsTokenChar(char c) { return Is(c, kToken); }

// Finds the first byte TOML never allows. Gives its offset (the size when
// there is none) and sets `message`.
size_t FindInvalidByte(std::string_view s, std::string* message) {
  const size_t n = s.size();
  const char* d = s.data();
  size_t i = 0;
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: jump to the first byte that is not printable
    // ASCII (as signed bytes, everything from 0x80 up is below 0x20).
    while (i + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
      __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                 _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
      int mask = _mm_movemask_epi8(bad);
      if (mask != 0) {
        i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
#endif
    // Eight printable ASCII bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, d + i, 8);
      uint64_t low = (w - kOnes * 0x20) & ~w;  // some byte below 0x20
      uint64_t high = (w + kOnes) | w;         // some byte of 0x7F or above
      if (((low | high) & kHigh) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    auto c = static_cast<unsigned char>(d[i]);
    if ((c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '\r') {
      if (i + 1 < n && d[i + 1] == '\n') {
        i += 2;
        continue;
      }
      *message = "carriage return not followed by a line feed";
      return i;
    }
    if (c < 0x80) {
      *message = fmt::format("control character U+{:04X} is not allowed", c);
      return i;
    }
    base::Utf8Rune r = base::DecodeUtf8(s.substr(i));
    if (r.length == 0) {
      *message = fmt::format("invalid UTF-8 (byte 0x{:02x})", c);
      return i;
    }
    i += r.length;
  }
  return n;
}

class Parser {
 public:
  explicit Parser(std::string_view doc) {
    if (doc.size() >= 3 && doc.substr(0, 3) == "\xEF\xBB\xBF") doc.remove_prefix(3);
    p_ = doc.data();
    size_t bad = FindInvalidByte(doc, &badMessage_);
    end_ = doc.data() + bad;
    truncated_ = bad != doc.size();
    path_.resize(8);
  }

  base::Result<Table> Run() {
    if (!ParseDocument()) return base::Fail(base::Error(std::move(error_)));
    return std::move(root_);
  }

 private:
  // Records the error (only the first counts) and gives false. When parsing
  // has reached the first invalid byte, that byte is the error.
  bool Fail(std::string message) {
    if (!error_.empty()) return false;
    if (truncated_ && p_ >= end_) message = badMessage_;
    if (pathLen_ == 0) {
      error_ = fmt::format("toml: line {}: {}", line_, message);
    } else {
      error_ = fmt::format("toml: line {} (last key {}): {}", line_,
                           base::Quote(PathText(pathLen_)), message);
    }
    return false;
  }

  std::string PathText(size_t n) const {
    return FormatKeyPath(std::span<const std::string>(path_.data(), n));
  }
  std::string QuotedPath(size_t n) const { return base::Quote(PathText(n)); }

  // What sits at the current position, for messages.
  std::string Found() const {
    if (p_ >= end_) return "end of file";
    char c = *p_;
    if (c == '\n' || c == '\r') return "newline";
    if (c == '\'') return "\"'\"";
    if (c >= 0x21 && c < 0x7F) return fmt::format("'{}'", c);
    if (c == ' ') return "' '";
    if (c == '\t') return "tab";
    base::Utf8Rune r = base::DecodeUtf8(std::string_view(p_, end_ - p_));
    return base::Quote(std::string_view(p_, r.length == 0 ? 1 : r.length));
  }

  static std::string_view Describe(const Value& v) {
    return v.IsTableArray() ? "array of tables" : TypeName(v.type());
  }

  bool AtEnd() const { return p_ >= end_; }

  void SkipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
  }

  void SkipComment() {
    const void* nl = std::memchr(p_, '\n', static_cast<size_t>(end_ - p_));
    // Stops on the LF; a CR right before it was part of the comment line.
    p_ = nl ? static_cast<const char*>(nl) : end_;
  }

  // Consumes a newline (LF or CR LF) when one is here.
  bool SkipNewline() {
    if (p_ < end_ && *p_ == '\n') {
      ++p_;
      ++line_;
      return true;
    }
    if (p_ + 1 < end_ && *p_ == '\r' && p_[1] == '\n') {
      p_ += 2;
      ++line_;
      return true;
    }
    return false;
  }

  // Whitespace, comments and newlines, as allowed inside arrays and inline tables.
  void SkipBlank() {
    for (;;) {
      SkipWs();
      if (p_ >= end_) return;
      if (*p_ == '#') {
        SkipComment();
        continue;
      }
      if (!SkipNewline()) return;
    }
  }

  bool ParseDocument() {
    for (;;) {
      SkipWs();
      if (AtEnd()) break;
      char c = *p_;
      if (c == '#') {
        SkipComment();
        continue;
      }
      if (SkipNewline()) continue;
      if (c == '[') {
        if (!ParseHeader()) return false;
      } else {
        if (!ParseKeyValue(current_, sectionLen_)) return false;
      }
      SkipWs();
      if (!AtEnd() && *p_ == '#') SkipComment();
      if (AtEnd()) break;
      if (*p_ != '\n' && *p_ != '\r') return Fail("expected a newline, found " + Found());
    }
    if (truncated_) return Fail(badMessage_);
    return true;
  }

  // A dotted key whose parts go into path_[base...]; *count gets their number.
  bool ParseKey(size_t base, size_t* count) {
    size_t i = base;
    for (;;) {
      // Key paths are bounded like the nesting of values, so that no
      // document grows deeper than the code that walks it can follow.
      if (i >= kMaxNesting) {
        return Fail(fmt::format("keys nested more than {} deep", kMaxNesting));
      }
      if (path_.size() <= i) path_.resize(i * 2);
      // The part is read apart so that the key read last stays whole in
      // messages until the new part is complete.
      std::string& part = scratch_;
      part.clear();
      if (AtEnd()) return Fail("expected a key, found " + Found());
      char c = *p_;
      if (IsBareKeyChar(c)) {
        // A bare key cannot fail once begun: it goes straight to its slot.
        const char* start = p_;
        while (p_ < end_ && IsBareKeyChar(*p_)) ++p_;
        path_[i].assign(start, static_cast<size_t>(p_ - start));
        pathLen_ = ++i;
        SkipWs();
        if (p_ < end_ && *p_ == '.') {
          ++p_;
          SkipWs();
          continue;
        }
        break;
      } else if (c == '"' || c == '\'') {
        if (p_ + 2 < end_ && p_[1] == c && p_[2] == c) {
          return Fail("a multi-line string cannot be a key");
        }
        if (!(c == '"' ? ParseBasicString(&part) : ParseLiteralString(&part))) return false;
      } else {
        return Fail("expected a key, found " + Found());
      }
      path_[i].swap(part);
      pathLen_ = ++i;
      SkipWs();
      if (p_ < end_ && *p_ == '.') {
        ++p_;
        SkipWs();
        continue;
      }
      break;
    }
    *count = i - base;
    return true;
  }

  bool ParseHeader() {
    ++p_;
    bool array = false;
    if (p_ < end_ && *p_ == '[') {
      array = true;
      ++p_;
    }
    SkipWs();
    size_t n;
    if (!ParseKey(0, &n)) return false;
    if (AtEnd() || *p_ != ']') return Fail("expected ']' after the table name, found " + Found());
    ++p_;
    if (array) {
      if (AtEnd() || *p_ != ']')
        return Fail("expected ']]' after the table name, found " + Found());
      ++p_;
    }
    sectionLen_ = n;
    const int line = line_;

    Table* t = &root_;
    for (size_t i = 0; i + 1 < n; ++i) {
      Value* v = t->Find(path_[i]);
      if (v == nullptr) {
        v = &t->Insert(path_[i], Value::MakeTable(Table(Origin::kImplicit), line));
        t = &v->AsTable();
      } else if (v->type() == Type::kTable) {
        if (v->AsTable().origin() == Origin::kInline) {
          return Fail(fmt::format("cannot add to inline table {}", QuotedPath(i + 1)));
        }
        t = &v->AsTable();
      } else if (v->IsTableArray()) {
        t = &v->AsArray().back().AsTable();
      } else {
        return Fail(
            fmt::format("key {} is already defined as {}", QuotedPath(i + 1), Describe(*v)));
      }
    }
    const std::string& last = path_[n - 1];
    Value* v = t->Find(last);
    if (array) {
      if (v == nullptr) {
        v = &t->Insert(last, Value::MakeArray(Array(), line, true));
      } else if (!v->IsTableArray()) {
        return Fail(fmt::format("cannot define array of tables {}: already defined as {}",
                                QuotedPath(n), Describe(*v)));
      }
      Array& a = v->AsArray();
      a.push_back(Value::MakeTable(Table(Origin::kHeader), line));
      current_ = &a.back().AsTable();
      return true;
    }
    if (v == nullptr) {
      current_ = &t->Insert(last, Value::MakeTable(Table(Origin::kHeader), line)).AsTable();
      return true;
    }
    if (v->type() == Type::kTable && v->AsTable().origin() == Origin::kImplicit) {
      v->AsTable().set_origin(Origin::kHeader);
      v->set_line(line);
      current_ = &v->AsTable();
      return true;
    }
    if (v->type() == Type::kTable) {
      return Fail(fmt::format("table {} is already defined", QuotedPath(n)));
    }
    return Fail(
        fmt::format("cannot define table {}: already defined as {}", QuotedPath(n), Describe(*v)));
  }

  // key = value, into `t`; the key's parts go into path_[base...].
  bool ParseKeyValue(Table* t, size_t base) {
    size_t n;
    if (!ParseKey(base, &n)) return false;
    if (AtEnd() || *p_ != '=') return Fail("expected '=' after the key, found " + Found());
    ++p_;
    SkipWs();
    const size_t depth = base + n;
    const int line = line_;
    for (size_t i = base; i + 1 < depth; ++i) {
      Value* v = t->Find(path_[i]);
      if (v == nullptr) {
        t = &t->Insert(path_[i], Value::MakeTable(Table(Origin::kDotted), line)).AsTable();
      } else if (v->type() == Type::kTable && v->AsTable().origin() == Origin::kDotted) {
        t = &v->AsTable();
      } else if (v->type() == Type::kTable && v->AsTable().origin() == Origin::kImplicit) {
        // Only mentioned on the way to a header's table so far: these dotted
        // keys define it, and no header may define it again.
        t = &v->AsTable();
        t->set_origin(Origin::kDotted);
      } else if (v->type() == Type::kTable && v->AsTable().origin() == Origin::kInline) {
        return Fail(fmt::format("cannot add to inline table {}", QuotedPath(i + 1)));
      } else if (v->type() == Type::kTable) {
        return Fail(
            fmt::format("cannot add to table {} with dotted keys: it is defined by a header",
                        QuotedPath(i + 1)));
      } else {
        return Fail(
            fmt::format("key {} is already defined as {}", QuotedPath(i + 1), Describe(*v)));
      }
    }
    if (t->Find(path_[depth - 1]) != nullptr) {
      return Fail(fmt::format("key {} is already defined", QuotedPath(depth)));
    }
    Value value;
    if (!ParseValue(&value, depth)) return false;
    t->Insert(path_[depth - 1], std::move(value));
    return true;
  }

  // A value; inline tables put their keys at path_[depth...].
  bool ParseValue(Value* out, size_t depth) {
    if (AtEnd()) return Fail("expected a value, found " + Found());
    const int line = line_;
    switch (*p_) {
      case '"': {
        std::string s;
        bool ok = (p_ + 2 < end_ && p_[1] == '"' && p_[2] == '"') ? ParseMultiLineBasicString(&s)
                                                                  : ParseBasicString(&s);
        if (!ok) return false;
        *out = Value::String(std::move(s), line);
        return true;
      }
      case '\'': {
        std::string s;
        bool ok = (p_ + 2 < end_ && p_[1] == '\'' && p_[2] == '\'')
                      ? ParseMultiLineLiteralString(&s)
                      : ParseLiteralString(&s);
        if (!ok) return false;
        *out = Value::String(std::move(s), line);
        return true;
      }
      case '[':
        return ParseArray(out, depth);
      case '{':
        return ParseInlineTable(out, depth);
      default:
        return ParseScalar(out, line);
    }
  }

  // Arrays and inline tables are parsed recursively; a limit on their nesting
  // keeps a hostile document from exhausting the stack.
  bool Enter() {
    if (++nesting_ > kMaxNesting) {
      return Fail(fmt::format("arrays and inline tables nested more than {} deep", kMaxNesting));
    }
    return true;
  }

  bool ParseArray(Value* out, size_t depth) {
    const int line = line_;
    if (!Enter()) return false;
    ++p_;
    Array items;
    for (;;) {
      SkipBlank();
      if (AtEnd()) return Fail("unterminated array");
      if (*p_ == ']') {
        ++p_;
        break;
      }
      Value v;
      if (!ParseValue(&v, depth)) return false;
      items.push_back(std::move(v));
      SkipBlank();
      if (AtEnd()) return Fail("unterminated array");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return Fail("expected ',' or ']' in array, found " + Found());
    }
    --nesting_;
    *out = Value::MakeArray(std::move(items), line);
    return true;
  }

  bool ParseInlineTable(Value* out, size_t depth) {
    const int line = line_;
    if (!Enter()) return false;
    ++p_;
    Table t(Origin::kInline);
    SkipBlank();
    if (!AtEnd() && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (!ParseKeyValue(&t, depth)) return false;
        SkipBlank();
        if (AtEnd()) return Fail("unterminated inline table");
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != ',') return Fail("expected ',' or '}' in inline table, found " + Found());
        ++p_;
        SkipBlank();
        if (!AtEnd() && *p_ == '}') {
          ++p_;
          break;
        }
      }
    }
    --nesting_;
    *out = Value::MakeTable(std::move(t), line);
    return true;
  }

  // The escape sequence at p_ (on the backslash), appended to *out.
  bool ParseEscape(std::string* out) {
    ++p_;
    if (AtEnd()) return Fail("unterminated string");
    char c = *p_;
    switch (c) {
      case 'b':
        out->push_back('\b');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 'e':
        out->push_back('\x1B');
        break;
      case '"':
        out->push_back('"');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case 'x':
      case 'u':
      case 'U': {
        int len = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        char32_t r = 0;
        for (int i = 1; i <= len; ++i) {
          if (p_ + i >= end_ || !IsHexDigit(p_[i])) {
            --p_;
            return Fail(fmt::format("invalid escape sequence \\{}: expected {} hexadecimal digits",
                                    c, len));
          }
          r = (r << 4) | static_cast<char32_t>(HexValue(p_[i]));
        }
        if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
          std::string seq(p_ - 1, static_cast<size_t>(len + 2));
          --p_;
          return Fail(fmt::format("invalid escape sequence {}: not a Unicode scalar value", seq));
        }
        base::AppendUtf8(out, r);
        p_ += len;
        break;
      }
      default: {
        std::string message = (c > 0x20 && c < 0x7F)
                                  ? fmt::format("invalid escape sequence \\{}", c)
                                  : "invalid escape sequence: backslash followed by " + Found();
        --p_;
        return Fail(std::move(message));
      }
    }
    ++p_;
    return true;
  }

  bool ParseBasicString(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && !Is(*p_, kBasicStop)) ++p_;
      out->append(run, static_cast<size_t>(p_ - run));
      if (AtEnd()) return Fail("unterminated string");
      char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return Fail("newline in a single-line string");
      if (!ParseEscape(out)) return false;
    }
  }

  bool ParseLiteralString(std::string* out) {
    ++p_;
    const char* run = p_;
    while (p_ < end_ && !Is(*p_, kLiteralStop)) ++p_;
    if (AtEnd()) return Fail("unterminated string");
    if (*p_ != '\'') return Fail("newline in a single-line string");
    out->append(run, static_cast<size_t>(p_ - run));
    ++p_;
    return true;
  }

  // Counts the run of `q` characters at p_.
  size_t CountRun(char q) const {
    const char* s = p_;
    while (s < end_ && *s == q) ++s;
    return static_cast<size_t>(s - p_);
  }

  bool ParseMultiLineBasicString(std::string* out) {
    p_ += 3;
    SkipNewline();  // a newline right after the opening quotes is not part of the text
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && !Is(*p_, kBasicStop)) ++p_;
      out->append(run, static_cast<size_t>(p_ - run));
      if (AtEnd()) return Fail("unterminated multi-line string");
      char c = *p_;
      if (c == '\n' || c == '\r') {
        SkipNewline();
        out->push_back('\n');
        continue;
      }
      if (c == '"') {
        size_t q = CountRun('"');
        if (q >= 3) {
          // Up to two quotes right before the closing three belong to the text.
          size_t extra = q > 5 ? 2 : q - 3;
          out->append(extra, '"');
          p_ += extra + 3;
          return true;
        }
        out->append(q, '"');
        p_ += q;
        continue;
      }
      // A backslash: an escape, or a line-ending backslash that drops the
      // newline and all whitespace up to the next text.
      const char* s = p_ + 1;
      while (s < end_ && (*s == ' ' || *s == '\t')) ++s;
      if (s < end_ && (*s == '\n' || *s == '\r')) {
        p_ = s;
        while (SkipNewline()) SkipWs();
        continue;
      }
      if (!ParseEscape(out)) return false;
    }
  }

  bool ParseMultiLineLiteralString(std::string* out) {
    p_ += 3;
    SkipNewline();
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && !Is(*p_, kLiteralStop)) ++p_;
      out->append(run, static_cast<size_t>(p_ - run));
      if (AtEnd()) return Fail("unterminated multi-line string");
      if (*p_ != '\'') {
        SkipNewline();
        out->push_back('\n');
        continue;
      }
      size_t q = CountRun('\'');
      if (q >= 3) {
        size_t extra = q > 5 ? 2 : q - 3;
        out->append(extra, '\'');
        p_ += extra + 3;
        return true;
      }
      out->append(q, '\'');
      p_ += q;
    }
  }

  // Booleans, numbers, dates and times.
  bool ParseScalar(Value* out, int line) {
    const char* start = p_;
    while (p_ < end_ && IsTokenChar(*p_)) ++p_;
    // A date, a space and a time make one date-time.
    if (p_ - start == 10 && start[4] == '-' && p_ + 3 < end_ && *p_ == ' ' && IsDigit(p_[1]) &&
        IsDigit(p_[2]) && p_[3] == ':') {
      ++p_;
      while (p_ < end_ && IsTokenChar(*p_)) ++p_;
    }
    std::string_view tok(start, static_cast<size_t>(p_ - start));
    if (tok.empty()) return Fail("expected a value, found " + Found());
    char c0 = tok[0];
    if (c0 == 't' && tok == "true") {
      *out = Value::Boolean(true, line);
      return true;
    }
    if (c0 == 'f' && tok == "false") {
      *out = Value::Boolean(false, line);
      return true;
    }
    if (tok.size() >= 5 && IsDigit(c0) && IsDigit(tok[1]) && tok[2] == ':') {
      DateTime dt;
      size_t i = 0;
      if (!ParseTimeOfDay(tok, &i, &dt) || i != tok.size()) {
        return Fail(fmt::format("invalid time {}", base::Quote(tok)));
      }
      *out = Value::Date(Type::kLocalTime, dt, line);
      return true;
    }
    if (tok.size() >= 10 && IsDigit(c0) && tok[4] == '-') {
      DateTime dt;
      Type type;
      if (!ParseDateTimeToken(tok, &type, &dt)) {
        return Fail(fmt::format("invalid date-time {}", base::Quote(tok)));
      }
      *out = Value::Date(type, dt, line);
      return true;
    }
    return ParseNumber(tok, out, line);
  }

  bool ParseNumber(std::string_view tok, Value* out, int line) {
    std::string_view body = tok;
    bool neg = false;
    bool sign = false;
    if (body[0] == '+' || body[0] == '-') {
      neg = body[0] == '-';
      sign = true;
      body.remove_prefix(1);
    }
    auto invalid = [&] { return Fail(fmt::format("invalid value {}", base::Quote(tok))); };
    if (body.empty()) return invalid();
    if (body == "inf" || body == "nan") {
      double v = body == "inf" ? std::numeric_limits<double>::infinity()
                               : std::numeric_limits<double>::quiet_NaN();
      *out = Value::Float(neg ? -v : v, line);
      return true;
    }
    if (body.size() >= 2 && body[0] == '0' &&
        (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (sign) return invalid();
      int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      uint64_t v;
      bool overflow = false;
      if (!ParseDigits(body.substr(2), base, INT64_MAX, &v, &overflow)) return invalid();
      if (overflow) return Fail(fmt::format("integer {} is out of range", tok));
      *out = Value::Integer(static_cast<int64_t>(v), line);
      return true;
    }
    // Decimal: an integer part without leading zeros, then a fraction and/or
    // an exponent for a float.
    size_t intEnd = 0;
    while (intEnd < body.size() && (IsDigit(body[intEnd]) || body[intEnd] == '_')) ++intEnd;
    std::string_view int_part = body.substr(0, intEnd);
    if (!IsUnderscoredDigits(int_part)) return invalid();
    if (int_part.size() > 1 && int_part[0] == '0') return invalid();
    if (intEnd == body.size()) {
      uint64_t v;
      bool overflow = false;
      uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
      if (!ParseDigits(int_part, 10, limit, &v, &overflow)) return invalid();
      if (overflow) return Fail(fmt::format("integer {} is out of range", tok));
      int64_t iv = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
      *out = Value::Integer(iv, line);
      return true;
    }
    size_t i = intEnd;
    if (body[i] == '.') {
      size_t f = ++i;
      while (i < body.size() && (IsDigit(body[i]) || body[i] == '_')) ++i;
      if (!IsUnderscoredDigits(body.substr(f, i - f))) return invalid();
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      size_t e = i;
      while (i < body.size() && (IsDigit(body[i]) || body[i] == '_')) ++i;
      if (!IsUnderscoredDigits(body.substr(e, i - e))) return invalid();
    }
    if (i != body.size()) return invalid();
    char buf[128];
    std::string big;
    char* b = buf;
    if (body.size() >= sizeof buf) {
      big.resize(body.size() + 1);
      b = big.data();
    }
    size_t len = 0;
    for (char c : body) {
      if (c != '_') b[len++] = c;
    }
    double v;
    auto res = std::from_chars(b, b + len, v);
    if (res.ec == std::errc::result_out_of_range) {
      b[len] = '\0';
      v = std::strtod(b, nullptr);
      if (v != 0.0) return Fail(fmt::format("float {} is out of range", tok));
    } else if (res.ec != std::errc() || res.ptr != b + len) {
      return invalid();
    }
    *out = Value::Float(neg ? -v : v, line);
    return true;
  }

  static constexpr size_t kMaxNesting = 256;

  const char* p_ = nullptr;
  size_t nesting_ = 0;
  const char* end_ = nullptr;
  bool truncated_ = false;
  std::string badMessage_;
  int line_ = 1;
  Table root_;
  Table* current_ = &root_;
  size_t sectionLen_ = 0;
  // The key read last: path_[0, pathLen_). Slots beyond are kept for reuse.
  std::vector<std::string> path_;
  size_t pathLen_ = 0;
  std::string scratch_;
  std::string error_;
};

}  // namespace

base::Result<Table> Parse(std::string_view document) {
  Parser parser(document);
  return parser.Run();
}

}  // namespace toml
