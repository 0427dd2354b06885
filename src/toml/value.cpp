// The document model: ordered tables with a hash index for large ones, type
// names and the key-path form used in messages.
#include <fmt/format.h>

#include <functional>

#include "base/format.hpp"
#include "toml/toml.hpp"

namespace toml {

namespace {

// Tables up to this size are searched linearly; larger ones get an index.
constexpr size_t kLinearLimit = 16;

// Keeps only the low 32 bits of std::hash so that the hash and a position fit in one 64-bit index
// slot. The standard fixes no particular hash values, so they are good only for the in-memory
// index.
uint32_t HashKey(std::string_view key) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(key));
}

bool IsBareKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kString:
      return "string";
    case Type::kInteger:
      return "integer";
    case Type::kFloat:
      return "float";
    case Type::kBoolean:
      return "boolean";
    case Type::kOffsetDateTime:
      return "offset datetime";
    case Type::kLocalDateTime:
      return "local datetime";
    case Type::kLocalDate:
      return "local date";
    case Type::kLocalTime:
      return "local time";
    case Type::kArray:
      return "array";
    case Type::kTable:
      return "table";
  }
  // Reached only when `t` holds a value outside the enumerators.
  return "unknown";
}

Table::Table() = default;
Table::Table(Origin origin) : origin_(origin) {}
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() = default;

namespace {

// Scalars and empty containers don't count: destroying them goes no deeper, so they can stay where
// they are.
bool IsNonEmptyContainer(const Value& v) {
  return (v.type() == Type::kArray && !v.AsArray().empty()) ||
         (v.type() == Type::kTable && !v.AsTable().empty());
}

}  // namespace

Value::~Value() {
  if (type_ != Type::kArray && type_ != Type::kTable) return;
  std::vector<Value> pending;
  DetachNested(&pending);
  while (!pending.empty()) {
    // Moved out and popped before detaching, because DetachNested appends to `pending` and may
    // reallocate it. For [[[1]]] the list holds [[1]], then [1], then nothing, so it is never more
    // than one level of destructor deep.
    Value v = std::move(pending.back());
    pending.pop_back();
    v.DetachNested(&pending);
    // v now holds no non-empty container, so its destruction stops here.
  }
}

// Moved-from items stay in their container as empty arrays or tables, so a second pass, such as
// the one in v's own destructor, finds nothing to move.
void Value::DetachNested(std::vector<Value>* out) {
  if (auto* a = std::get_if<Array>(&data_)) {
    for (Value& item : *a) {
      if (IsNonEmptyContainer(item)) out->push_back(std::move(item));
    }
  } else if (auto* t = std::get_if<Table>(&data_)) {
    for (Entry& e : t->entries_) {
      if (IsNonEmptyContainer(e.value)) out->push_back(std::move(e.value));
    }
  }
}

size_t Table::size() const { return entries_.size(); }
// Entry pointers last only until an Insert that makes entries_ reallocate.
const Entry* Table::begin() const { return entries_.data(); }
const Entry* Table::end() const { return entries_.data() + entries_.size(); }

// The index slot holding `key`, or the empty slot where it would go.
size_t Table::Slot(std::string_view key, uint32_t hash) const {
  // The mask works as a modulo only because Reindex makes the size a power of two.
  size_t mask = index_.size() - 1;
  // Probing has no bound of its own: it ends because Insert keeps at least half the slots empty.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint64_t s = index_[i];
    if (s == 0) return i;
    // The stored hash rules out most other keys without a string comparison. The low half is the
    // position plus one, so a used slot is never 0, even when the hash is.
    if (static_cast<uint32_t>(s >> 32) == hash &&
        entries_[static_cast<uint32_t>(s) - 1].key == key) {
      return i;
    }
  }
}

const Value* Table::Find(std::string_view key) const {
  if (index_.empty()) {
    for (const Entry& e : entries_) {
      if (e.key == key) return &e.value;
    }
    return nullptr;
  }
  uint64_t s = index_[Slot(key, HashKey(key))];
  return s == 0 ? nullptr : &entries_[static_cast<uint32_t>(s) - 1].value;
}

Value* Table::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Table*>(this)->Find(key));
}

Value& Table::Insert(std::string_view key, Value value) {
  if (entries_.empty()) entries_.reserve(8);
  entries_.emplace_back(key, std::move(value));
  size_t n = entries_.size();
  // The 17th entry builds the first index, with 128 slots; the 65th (65 * 2 > 128) rebuilds it
  // with 512.
  if (index_.empty()) {
    if (n > kLinearLimit) Reindex();
  } else if (n * 2 > index_.size()) {
    Reindex();
  } else {
    uint32_t h = HashKey(key);
    // The new entry is already the last one, so `n` is its position plus one.
    index_[Slot(key, h)] = (static_cast<uint64_t>(h) << 32) | n;
  }
  return entries_.back().value;
}

void Table::Reindex() {
  size_t cap = 16;
  while (cap < entries_.size() * 4) cap *= 2;
  index_.assign(cap, 0);
  for (size_t i = 0; i < entries_.size(); ++i) {
    uint32_t h = HashKey(entries_[i].key);
    index_[Slot(entries_[i].key, h)] = (static_cast<uint64_t>(h) << 32) | (i + 1);
  }
}

std::string FormatKeyPath(std::span<const std::string> path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.push_back('.');
    const std::string& part = path[i];
    // An empty part must be quoted, or it would vanish between the dots: {"a", ""} gives a."".
    bool bare = !part.empty();
    for (char c : part) bare = bare && IsBareKeyChar(c);
    if (bare) {
      out += part;
      continue;
    }
    out.push_back('"');
    for (char c : part) {
      // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the
      // control-character test below; as unsigned they are copied unchanged.
      auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (u < 0x20 || u == 0x7F) {
        out += fmt::format("\\u{:04X}", u);
      } else {
        out.push_back(c);
      }
    }
    out.push_back('"');
  }
  return out;
}

base::Error KeyError(int line, std::span<const std::string> path, std::string_view message) {
  return KeyError(line, FormatKeyPath(path), message);
}

base::Error KeyError(int line, std::string_view formattedPath, std::string_view message) {
  std::string key = base::Quote(formattedPath);
  if (line <= 0) return base::Errorf("toml: (last key {}): {}", key, message);
  return base::Errorf("toml: line {} (last key {}): {}", line, key, message);
}

}  // namespace toml
