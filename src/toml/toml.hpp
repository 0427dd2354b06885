// A TOML 1.1 reader: the document model (tables that keep their insertion
// order, values that remember the line of their key) and a parser that
// accepts exactly valid TOML 1.1.
//
// Every error the parser gives reads "toml: line N (last key "a.b"): MESSAGE",
// or "toml: line N: MESSAGE" while no key has been read yet.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace toml {

enum class Type : uint8_t {
  kString,
  kInteger,
  kFloat,
  kBoolean,
  kOffsetDateTime,
  kLocalDateTime,
  kLocalDate,
  kLocalTime,
  kArray,
  kTable,
};

// "string", "integer", "float", "boolean", "offset datetime", "local datetime",
// "local date", "local time", "array", "table".
std::string_view TypeName(Type t);

// A date, a time or both; which fields mean something follows from the
// value's type. The offset is only set for offset date-times.
struct DateTime {
  int16_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint32_t nanosecond = 0;
  int16_t offset_minutes = 0;
};

class Value;
struct Entry;
using Array = std::vector<Value>;

// How a table came into being. It decides what may later add to the table:
// an implicit table (an intermediate part of a [header] path) may be defined
// once, by its own header or by dotted keys; a header table and a table made
// by dotted keys may not be defined again by a header; dotted keys may not
// extend a header table; nothing extends an inline table. Headers may always
// add sub-tables to header, implicit and dotted tables.
enum class Origin : uint8_t { kImplicit, kHeader, kDotted, kInline };

class Table {
 public:
  Table();
  explicit Table(Origin origin);
  Table(Table&&) noexcept;
  Table& operator=(Table&&) noexcept;
  ~Table();

  size_t size() const;
  bool empty() const { return size() == 0; }
  const Entry* begin() const;
  const Entry* end() const;

  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Adds `key`, which must not be present yet, and gives its value.
  Value& Insert(std::string_view key, Value value);

  Origin origin() const { return origin_; }
  void set_origin(Origin o) { origin_ = o; }

 private:
  friend class Value;  // takes nested values apart on destruction

  size_t Slot(std::string_view key, uint32_t hash) const;
  void Reindex();

  std::vector<Entry> entries_;
  // Open-addressing index over entries_ (hash << 32 | position + 1), built
  // once the table outgrows a linear scan.
  std::vector<uint64_t> index_;
  Origin origin_ = Origin::kImplicit;
};

class Value {
 public:
  Value() : data_(false) {}
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes nested arrays and tables apart with a work list instead of
  // recursion, so destroying a deep document needs no more stack than a
  // flat one.
  ~Value();

  static Value String(std::string s, int line) { return Value(Type::kString, line, std::move(s)); }
  static Value Integer(int64_t v, int line) { return Value(Type::kInteger, line, v); }
  static Value Float(double v, int line) { return Value(Type::kFloat, line, v); }
  static Value Boolean(bool v, int line) { return Value(Type::kBoolean, line, v); }
  // `type` is one of the four date/time types.
  static Value Date(Type type, DateTime v, int line) { return Value(type, line, v); }
  static Value MakeArray(Array a, int line, bool ofTables = false) {
    Value v(Type::kArray, line, std::move(a));
    v.tableArray_ = ofTables;
    return v;
  }
  static Value MakeTable(Table t, int line) { return Value(Type::kTable, line, std::move(t)); }

  Type type() const { return type_; }
  // The line of the key that defined this value (for array elements, the
  // line where the element starts; for tables made by headers, the header's).
  int line() const { return static_cast<int>(line_); }
  void set_line(int line) { line_ = static_cast<uint32_t>(line); }
  // True for an array made by [[name]] headers.
  bool IsTableArray() const { return tableArray_; }

  const std::string& AsString() const { return *std::get_if<std::string>(&data_); }
  int64_t AsInteger() const { return *std::get_if<int64_t>(&data_); }
  double AsFloat() const { return *std::get_if<double>(&data_); }
  bool AsBoolean() const { return *std::get_if<bool>(&data_); }
  const DateTime& AsDateTime() const { return *std::get_if<DateTime>(&data_); }
  const Array& AsArray() const { return *std::get_if<Array>(&data_); }
  Array& AsArray() { return *std::get_if<Array>(&data_); }
  const Table& AsTable() const { return *std::get_if<Table>(&data_); }
  Table& AsTable() { return *std::get_if<Table>(&data_); }

 private:
  template <typename T>
  Value(Type type, int line, T&& v)
      : type_(type), line_(static_cast<uint32_t>(line)), data_(std::forward<T>(v)) {}

  // Moves every array or table directly inside this value that is not
  // empty to the end of `out`.
  void DetachNested(std::vector<Value>* out);

  Type type_ = Type::kBoolean;
  bool tableArray_ = false;
  uint32_t line_ = 0;
  std::variant<bool, int64_t, double, DateTime, std::string, Array, Table> data_;
};

struct Entry {
  Entry(std::string_view k, Value&& v) : key(k), value(std::move(v)) {}

  std::string key;
  Value value;
};

// Parses a whole document. A leading UTF-8 byte-order mark is skipped.
base::Result<Table> Parse(std::string_view document);

// The dotted form of a key path: parts that are bare keys as they are, others
// as quoted TOML strings ("a.\"b c\"").
std::string FormatKeyPath(std::span<const std::string> path);

// An error in the reader's form for a value that sits under `path` at `line`:
// "toml: line N (last key "a.b"): MESSAGE", or "toml: (last key "a.b"): MESSAGE"
// when line is 0.
base::Error KeyError(int line, std::span<const std::string> path, std::string_view message);
// The same for a key path already written out as FormatKeyPath writes it.
base::Error KeyError(int line, std::string_view formattedPath, std::string_view message);

}  // namespace toml
