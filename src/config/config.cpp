// Loading the configuration: the defaults, then the TOML file decoded over
// them. Keys select fields by exact name first, then without regard to letter
// case (Unicode simple case folding); keys that select nothing are skipped;
// kinds are checked (so are a colour's digits, and that restore has transport
// "sdk"), ranges are not. What is skipped, and values of the right kind that
// the program cannot use as written, come back as warnings with their lines;
// they change nothing that is loaded but a screensavers entry that is not a
// D-Bus interface name and a device pattern that is empty or not a string,
// which are left out, and the lock screen's keys (locked, dim, locked_for),
// which keep their defaults. A value that cannot be used stops the load, but
// only once the whole file is decoded, so that every warning comes with the
// error.
//
// How a key is matched with a field's name, and the suggestion for one that
// names nothing: keys.hpp.
#include "config/config.hpp"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/io.hpp"
#include "config/keys.hpp"
#include "toml/toml.hpp"

namespace config {

namespace {

// kPatterns: an array of device name patterns, onto an
// std::optional<std::vector<std::string>> (set, perhaps empty, once the key is
// given).
// kLocked: "off", "dim" or a colour, onto a LockedSetting.
enum class Kind {
  kString,
  kInteger,
  kBoolean,
  kStringArray,
  kTransport,
  kColor,
  kPatterns,
  kLocked
};

// What is wrong with a value of the right kind that the program cannot use as
// written, for the warning that names `key` (the key path as the file spells
// it); nullopt when nothing is.
using ValueWarning = std::optional<std::string> (*)(std::string_view key, const toml::Value& v);

struct Field {
  std::string_view key;
  Kind kind;
  void* target;
  ValueWarning warning = nullptr;
  // For an array of strings: what is wrong with one entry, which is then
  // left out of the loaded list and named in a warning at its own line.
  ValueWarning entryWarning = nullptr;
  // For an integer: the value it keeps instead when `warning` finds fault
  // with the one given (nullopt: it keeps the value given).
  std::optional<int64_t> fallback = std::nullopt;
};

struct Record {
  std::string_view key;
  std::string_view name;
  std::vector<Field> fields;
};

// The relay's line speeds (the relay's own rate table has the same five).
constexpr int64_t kBaudRates[] = {9600, 19200, 38400, 57600, 115200};
// The monitor methods that start a watcher.
constexpr std::string_view kMethods[] = {"all", "screensaver", "logind", "idle"};

std::optional<std::string> PortWarning(std::string_view key, const toml::Value& v) {
  if (v.AsInteger() >= 1 && v.AsInteger() <= 65535) return std::nullopt;
  return fmt::format("{} {} is outside 1-65535", key, v.AsInteger());
}

std::optional<std::string> ChannelWarning(std::string_view key, const toml::Value& v) {
  if (v.AsInteger() >= 1 && v.AsInteger() <= 255) return std::nullopt;
  return fmt::format("{} {} is outside 1-255: the relay frame will carry channel {}", key,
                     v.AsInteger(), static_cast<uint8_t>(v.AsInteger()));
}

std::optional<std::string> BaudWarning(std::string_view key, const toml::Value& v) {
  if (std::ranges::find(kBaudRates, v.AsInteger()) != std::end(kBaudRates)) return std::nullopt;
  return fmt::format("{} {} is not one of {}: every relay switch will fail", key, v.AsInteger(),
                     fmt::join(kBaudRates, ", "));
}

std::optional<std::string> MethodWarning(std::string_view key, const toml::Value& v) {
  if (std::ranges::find(kMethods, v.AsString()) != std::end(kMethods)) return std::nullopt;
  return fmt::format(
      "{} {} watches nothing: the methods are \"all\", \"screensaver\", \"logind\" and "
      "\"idle\"",
      key, base::Quote(v.AsString()));
}

std::optional<std::string> IdleTimeoutWarning(std::string_view key, const toml::Value& v) {
  if (v.AsInteger() >= 0 && v.AsInteger() <= kMaxIdleTimeout) return std::nullopt;
  return fmt::format("{} {} is outside 0-{}: idle is not watched", key, v.AsInteger(),
                     kMaxIdleTimeout);
}

std::optional<std::string> DimWarning(std::string_view key, const toml::Value& v) {
  if (v.AsInteger() >= 1 && v.AsInteger() <= 99) return std::nullopt;
  return fmt::format("{} {} is outside 1-99: the default {} is used", key, v.AsInteger(),
                     OpenRGBConfig{}.Dim);
}

std::optional<std::string> LockedForWarning(std::string_view key, const toml::Value& v) {
  if (v.AsInteger() >= 0 && v.AsInteger() <= kMaxLockedFor) return std::nullopt;
  return fmt::format("{} {} is outside 0-{}: the default {} is used", key, v.AsInteger(),
                     kMaxLockedFor, OpenRGBConfig{}.LockedFor);
}

// Six hexadecimal digits.
bool IsHexColor(std::string_view hex) {
  return hex.size() == 6 && std::ranges::all_of(hex, [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
         });
}

std::string UpperHex(std::string hex) {
  for (char& ch : hex) {
    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return hex;
}

// A D-Bus interface name: two or more elements separated by dots, each of
// ASCII letters, digits and underscores not starting with a digit, at most
// 255 bytes in all (what D-Bus allows; a bus refuses a match
// rule with anything else).
bool IsInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  size_t elements = 0;
  for (size_t start = 0; start <= name.size();) {
    size_t end = std::min(name.find('.', start), name.size());
    std::string_view e = name.substr(start, end - start);
    if (e.empty() || (e[0] >= '0' && e[0] <= '9')) return false;
    for (char c : e) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_')) {
        return false;
      }
    }
    ++elements;
    start = end + 1;
  }
  return elements >= 2;
}

std::optional<std::string> InterfaceNameWarning(std::string_view key, const toml::Value& v) {
  if (IsInterfaceName(v.AsString())) return std::nullopt;
  return fmt::format("{} entry {} is not a D-Bus interface name (left out)", key,
                     base::Quote(v.AsString()));
}

// "unknown key a.b (ignored)", or "unknown table a.b (ignored)" when the value
// is a table or an array of tables; with "; did you mean a.c?" before the
// closing parenthesis when `known` holds a name close to the last key of the
// path (Suggestion).
template <typename F>
Warning Unknown(std::span<const std::string> path, const toml::Value& v,
                const std::vector<F>& known) {
  const bool table = v.type() == toml::Type::kTable || v.IsTableArray();
  std::string hint;
  if (auto meant = Suggestion(known, path.back())) {
    std::vector<std::string> meantPath(path.begin(), path.end());
    meantPath.back() = std::string(*meant);
    hint = fmt::format("; did you mean {}?", toml::FormatKeyPath(meantPath));
  }
  return {v.line(), fmt::format("unknown {} {} (ignored{})", table ? "table" : "key",
                                toml::FormatKeyPath(path), hint)};
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kString:
    case Kind::kTransport:
    case Kind::kColor:
    case Kind::kLocked:
      return "string";
    case Kind::kInteger:
      return "integer";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kStringArray:
    case Kind::kPatterns:
      return "array of strings";
  }
  return "";
}

std::string_view ValueTypeName(const toml::Value& v) {
  return v.IsTableArray() ? "array of tables" : toml::TypeName(v.type());
}

// The field `key` selects: exact name first, then the first in declared order
// that matches without regard to case; nullptr when none does.
template <typename F>
const F* Select(const std::vector<F>& fields, std::string_view key) {
  for (const F& f : fields) {
    if (f.key == key) return &f;
  }
  for (const F& f : fields) {
    if (EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

// Where one field was set, over every table that fills its record ([relay]
// and [RELAY] both fill the relay's): each key that set it, in the order
// they were decoded, the last being the one whose value stays, and the
// warnings about that value (only the value that stays counts).
struct FieldState {
  struct Spot {
    int line;
    std::string key;  // the key path as the file spells it
  };
  std::vector<Spot> spots;
  std::vector<Warning> valueWarnings;
};

// What stopped the load: the first value that cannot be used, and the fields
// such values were meant for, which keep whatever they held.
struct Failure {
  std::optional<base::Error> first;
  std::vector<const void*> fields;

  void Add(base::Error err, const void* field) {
    if (!first) first = std::move(err);
    fields.push_back(field);
  }
  bool Touches(std::initializer_list<const void*> targets) const {
    return std::ranges::any_of(
        targets, [&](const void* t) { return std::ranges::find(fields, t) != fields.end(); });
  }
};

// The kind of TOML value a field takes.
toml::Type WantedType(Kind k) {
  switch (k) {
    case Kind::kString:
    case Kind::kTransport:
    case Kind::kColor:
    case Kind::kLocked:
      return toml::Type::kString;
    case Kind::kInteger:
      return toml::Type::kInteger;
    case Kind::kStringArray:
    case Kind::kPatterns:
      return toml::Type::kArray;
    case Kind::kBoolean:
      break;
  }
  return toml::Type::kBoolean;
}

// What the value is, when the field cannot take it ("" when it can): its
// type, or for an array of strings the type of its first other element.
std::string WrongType(const Field& f, const toml::Value& v) {
  if (v.type() != WantedType(f.kind) || v.IsTableArray()) return std::string(ValueTypeName(v));
  if (f.kind != Kind::kStringArray) return "";
  for (const toml::Value& item : v.AsArray()) {
    if (item.type() != toml::Type::kString) {
      return fmt::format("array with an element of type {}", ValueTypeName(item));
    }
  }
  return "";
}

// What one value set on its field came to.
struct Assigned {
  // Why the field refuses the value (the error, with the key's line).
  std::optional<std::string> refused;
  // What is wrong with a locked look as written, for its warning.
  std::optional<std::string> lockedProblem;
};

// Sets the field from a value of its type; the lists are filled by
// ReadEntries, with their entries' warnings.
Assigned Assign(const Field& f, const toml::Value& v) {
  Assigned out;
  switch (f.kind) {
    case Kind::kString:
      *static_cast<std::string*>(f.target) = v.AsString();
      break;
    case Kind::kInteger:
      *static_cast<int64_t*>(f.target) = v.AsInteger();
      break;
    case Kind::kBoolean:
      *static_cast<bool*>(f.target) = v.AsBoolean();
      break;
    case Kind::kTransport: {
      // Unlike every other key, the value is checked here: a transport
      // that does not exist would otherwise leave the lights unswitched.
      auto* transport = static_cast<OpenRGBTransport*>(f.target);
      if (v.AsString() == "cli") {
        *transport = OpenRGBTransport::kCli;
      } else if (v.AsString() == "sdk") {
        *transport = OpenRGBTransport::kSdk;
      } else {
        out.refused =
            fmt::format("unknown transport {}: want \"cli\" or \"sdk\"", base::Quote(v.AsString()));
      }
      break;
    }
    case Kind::kColor: {
      // Checked here too: a colour that cannot be sent would leave the
      // lights unswitched at every switch-on.
      const std::string& hex = v.AsString();
      if (IsHexColor(hex)) {
        *static_cast<std::string*>(f.target) = UpperHex(hex);
      } else {
        out.refused = fmt::format(
            "colour {} is not six hexadecimal digits (RRGGBB, e.g. "
            "\"FFA000\")",
            base::Quote(hex));
      }
      break;
    }
    case Kind::kLocked: {
      // Unlike the colour, a locked look that cannot be used is a warning:
      // the lock screen then shows what it always has (off).
      auto* locked = static_cast<LockedSetting*>(f.target);
      const std::string& s = v.AsString();
      *locked = {};
      if (s == "dim") {
        locked->look = LockedLook::kDim;
      } else if (IsHexColor(s)) {
        *locked = {LockedLook::kColor, UpperHex(s)};
      } else if (s != "off") {
        out.lockedProblem = base::Quote(s);
      }
      break;
    }
    case Kind::kStringArray:
    case Kind::kPatterns:
      break;
  }
  return out;
}

// Fills a list field from the array `v` at `key`: an entry that is no
// string, or no pattern, is left out with a warning at its own line.
void ReadEntries(const Field& f, const toml::Value& v, const std::string& key, FieldState& state) {
  if (f.kind == Kind::kStringArray) {
    auto* list = static_cast<std::vector<std::string>*>(f.target);
    list->clear();
    for (const toml::Value& item : v.AsArray()) {
      std::optional<std::string> problem =
          f.entryWarning != nullptr ? f.entryWarning(key, item) : std::nullopt;
      if (problem) {
        state.valueWarnings.push_back({item.line(), *std::move(problem)});
      } else {
        list->push_back(item.AsString());
      }
    }
  }
  if (f.kind == Kind::kPatterns) {
    // An entry that is no pattern is left out, but the key stays given: a
    // `devices` list whose every entry is left out chooses no device, not
    // every device.
    auto* list = static_cast<std::optional<std::vector<std::string>>*>(f.target);
    list->emplace();
    for (const toml::Value& item : v.AsArray()) {
      if (item.type() != toml::Type::kString) {
        state.valueWarnings.push_back(
            {item.line(), fmt::format("{} entry of type {} is not a pattern (left out)", key,
                                      ValueTypeName(item))});
      } else if (item.AsString().empty()) {
        state.valueWarnings.push_back(
            {item.line(),
             fmt::format("{} entry \"\" is empty: it matches no device (left out)", key)});
      } else {
        (*list)->push_back(item.AsString());
      }
    }
  }
}

// Decodes one table onto its record. A value that cannot be used stops
// nothing here: it goes into `failed`, the field keeps its value, and the
// rest of the table is decoded on, so that its warnings are still found.
void DecodeRecord(const toml::Table& table, const std::vector<Field>& fields,
                  std::vector<std::string>* path, std::vector<FieldState>* states,
                  std::vector<Warning>* warnings, Failure* failed) {
  for (const toml::Entry& e : table) {
    const Field* f = Select(fields, e.key);
    const toml::Value& v = e.value;
    path->push_back(e.key);
    if (f == nullptr) {
      warnings->push_back(Unknown(*path, v, fields));
      path->pop_back();
      continue;
    }
    if (std::string found = WrongType(*f, v); !found.empty()) {
      failed->Add(toml::KeyError(v.line(), *path,
                                 fmt::format("incompatible types: TOML value has type {}; "
                                             "destination has type {}",
                                             found, KindName(f->kind))),
                  f->target);
      path->pop_back();
      continue;
    }
    const Assigned assigned = Assign(*f, v);
    if (assigned.refused) {
      failed->Add(toml::KeyError(v.line(), *path, *assigned.refused), f->target);
      path->pop_back();
      continue;
    }
    const std::string key = toml::FormatKeyPath(*path);
    path->pop_back();
    FieldState& state = (*states)[static_cast<size_t>(f - fields.data())];
    state.spots.push_back({v.line(), key});
    state.valueWarnings.clear();
    if (assigned.lockedProblem) {
      state.valueWarnings.push_back(
          {v.line(), fmt::format("{} {} is not \"off\", \"dim\" or a colour RRGGBB (e.g. "
                                 "\"202020\"): the default \"off\" is used",
                                 key, *assigned.lockedProblem)});
    }
    ReadEntries(*f, v, key, state);
    if (f->warning != nullptr) {
      if (std::optional<std::string> problem = f->warning(key, v)) {
        state.valueWarnings.push_back({v.line(), *std::move(problem)});
        if (f->fallback) *static_cast<int64_t*>(f->target) = *f->fallback;
      }
    }
  }
}

// The warnings of one record once every table that fills it is decoded: the
// warnings about the values that stay, and every key that another spelling of it
// set again.
void RecordWarnings(const std::vector<FieldState>& states, std::vector<Warning>* warnings) {
  for (const FieldState& state : states) {
    warnings->insert(warnings->end(), state.valueWarnings.begin(), state.valueWarnings.end());
    if (state.spots.size() < 2) continue;
    const FieldState::Spot& used = state.spots.back();
    for (size_t i = 0; i + 1 < state.spots.size(); ++i) {
      warnings->push_back(
          {state.spots[i].line, fmt::format("{} is ignored: {} on line {} is the same key, and "
                                            "its value is used",
                                            state.spots[i].key, used.key, used.line)});
    }
  }
}

// Where the value that stays in `target` was set; nullptr for a default.
const FieldState::Spot* SpotOf(const void* target, const std::vector<Record>& records,
                               const std::vector<std::vector<FieldState>>& states) {
  for (size_t r = 0; r < records.size(); ++r) {
    for (size_t f = 0; f < records[r].fields.size(); ++f) {
      if (records[r].fields[f].target == target && !states[r][f].spots.empty()) {
        return &states[r][f].spots.back();
      }
    }
  }
  return nullptr;
}

// Putting looks back needs the devices' controller data, which only the SDK
// transport reads: `restore` on with any other transport stops the load
// rather than switching on white where the user asked for their looks.
// Checked once every table is decoded, on the values that stay, so neither the
// order of the tables nor the spelling of their names changes the outcome.
base::Result<void> RestoreNeedsSdk(const Config& cfg, const std::vector<Record>& records,
                                   const std::vector<std::vector<FieldState>>& states) {
  const OpenRGBConfig& o = cfg.OpenRGB;
  if (!o.Restore || o.Transport == OpenRGBTransport::kSdk) return {};
  const FieldState::Spot* s = SpotOf(&o.Restore, records, states);
  if (s == nullptr) return {};
  return base::Fail(toml::KeyError(
      s->line, s->key,
      "restore needs transport \"sdk\": only the SDK client can read the devices' looks"));
}

// What in the file can never work with the rest of it: a value checked
// against another field (the output's `enabled`, the transport). A check
// that reads a field whose value could not be used is left out: that field
// holds its default or an earlier value, not what the file meant.
void CrossWarnings(const Config& cfg, const std::vector<Record>& records,
                   const std::vector<std::vector<FieldState>>& states, const Failure& failed,
                   std::vector<Warning>* warnings) {
  auto warn = [&](const void* target, auto message) {
    if (const FieldState::Spot* s = SpotOf(target, records, states)) {
      warnings->push_back({s->line, message(s->key)});
    }
  };
  auto sure = [&](std::initializer_list<const void*> read) { return !failed.Touches(read); };
  if (sure({&cfg.OpenRGB.Enabled, &cfg.OpenRGB.Host}) && cfg.OpenRGB.Enabled &&
      cfg.OpenRGB.Host.empty()) {
    warn(&cfg.OpenRGB.Host, [](const std::string& key) {
      return fmt::format("{} is empty: it names no server", key);
    });
  }
  if (sure({&cfg.OpenRGB.Transport, &cfg.OpenRGB.Host}) &&
      cfg.OpenRGB.Transport == OpenRGBTransport::kCli &&
      cfg.OpenRGB.Host.find(':') != std::string::npos) {
    // The client writes it as [ADDRESS]:PORT, which openrgb splits at the
    // first colon and aborts on.
    warn(&cfg.OpenRGB.Host, [&](const std::string& key) {
      return fmt::format(
          "{} {} is an IPv6 address, which the openrgb program aborts on: with transport \"cli\" "
          "give a host name or an IPv4 address, or use transport \"sdk\"",
          key, base::Quote(cfg.OpenRGB.Host));
    });
  }
  if (sure({&cfg.Monitor.WaitForUnlock, &cfg.Monitor.Method}) && cfg.Monitor.WaitForUnlock &&
      cfg.Monitor.Method != "all" && cfg.Monitor.Method != "logind") {
    // Only the logind watcher sees the session's Lock and Unlock.
    warn(&cfg.Monitor.WaitForUnlock, [&](const std::string& key) {
      return fmt::format(
          "{} is true, but method {} does not follow the session's lock: it changes nothing", key,
          base::Quote(cfg.Monitor.Method));
    });
  }
  if (sure({&cfg.Relay.Enabled, &cfg.Relay.Device}) && cfg.Relay.Enabled &&
      cfg.Relay.Device.empty()) {
    warn(&cfg.Relay.Device, [](const std::string& key) {
      return fmt::format("{} is empty: every relay switch will fail", key);
    });
  }
}

base::Result<void> DecodeOnto(const toml::Table& root, Config* cfg,
                              std::vector<Warning>* warnings) {
  std::vector<Record> records = {
      {"openrgb",
       "OpenRGBConfig",
       {{"host", Kind::kString, &cfg->OpenRGB.Host},
        {"port", Kind::kInteger, &cfg->OpenRGB.Port, PortWarning},
        {"enabled", Kind::kBoolean, &cfg->OpenRGB.Enabled},
        {"transport", Kind::kTransport, &cfg->OpenRGB.Transport},
        {"color", Kind::kColor, &cfg->OpenRGB.Color},
        {"profile", Kind::kString, &cfg->OpenRGB.Profile},
        {"restore", Kind::kBoolean, &cfg->OpenRGB.Restore},
        {"devices", Kind::kPatterns, &cfg->OpenRGB.Devices},
        {"exclude", Kind::kPatterns, &cfg->OpenRGB.Exclude},
        {"locked", Kind::kLocked, &cfg->OpenRGB.Locked},
        {"dim", Kind::kInteger, &cfg->OpenRGB.Dim, DimWarning, nullptr, OpenRGBConfig{}.Dim},
        {"locked_for", Kind::kInteger, &cfg->OpenRGB.LockedFor, LockedForWarning, nullptr,
         OpenRGBConfig{}.LockedFor}}},
      {"relay",
       "RelayConfig",
       {{"device", Kind::kString, &cfg->Relay.Device},
        {"channel", Kind::kInteger, &cfg->Relay.Channel, ChannelWarning},
        {"baud", Kind::kInteger, &cfg->Relay.Baud, BaudWarning},
        {"enabled", Kind::kBoolean, &cfg->Relay.Enabled}}},
      {"monitor",
       "MonitorConfig",
       {{"method", Kind::kString, &cfg->Monitor.Method, MethodWarning},
        {"screensavers", Kind::kStringArray, &cfg->Monitor.Screensavers, nullptr,
         InterfaceNameWarning},
        {"shutdown", Kind::kBoolean, &cfg->Monitor.Shutdown},
        {"idle_timeout", Kind::kInteger, &cfg->Monitor.IdleTimeout, IdleTimeoutWarning},
        {"wait_for_unlock", Kind::kBoolean, &cfg->Monitor.WaitForUnlock}}},
  };
  std::vector<std::vector<FieldState>> states;
  for (const Record& r : records) states.emplace_back(r.fields.size());
  // The whole file is decoded even once a value cannot be used, so that the
  // load's error comes with every warning the file has, whatever its order.
  Failure failed;
  for (const toml::Entry& e : root) {
    const Record* r = Select(records, e.key);
    if (r == nullptr) {
      warnings->push_back(Unknown(std::span(&e.key, 1), e.value, records));
      continue;
    }
    std::vector<std::string> path = {e.key};
    if (e.value.type() != toml::Type::kTable) {
      base::Error err = toml::KeyError(
          e.value.line(), path,
          fmt::format("incompatible types: TOML value has type {}; destination {} expects a table",
                      ValueTypeName(e.value), r->name));
      for (const Field& f : r->fields) failed.Add(err, f.target);
      continue;
    }
    std::vector<FieldState>* recordStates = &states[static_cast<size_t>(r - records.data())];
    DecodeRecord(e.value.AsTable(), r->fields, &path, recordStates, warnings, &failed);
  }
  for (const std::vector<FieldState>& s : states) RecordWarnings(s, warnings);
  CrossWarnings(*cfg, records, states, failed, warnings);
  if (failed.first) return base::Fail(*std::move(failed.first));
  return RestoreNeedsSdk(*cfg, records, states);
}

}  // namespace

base::Result<Config> Decode(std::string_view document, std::vector<Warning>* warnings) {
  if (warnings != nullptr) warnings->clear();
  auto doc = toml::Parse(document);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "parse config"));
  Config cfg;
  std::vector<Warning> found;
  base::Result<void> ok = DecodeOnto(*doc, &cfg, &found);
  std::ranges::stable_sort(found, {}, &Warning::line);
  if (warnings != nullptr) *warnings = std::move(found);
  if (!ok) return base::Fail(base::Wrap(ok.error(), "parse config"));
  return cfg;
}

base::Result<Config> Load(const std::string& path, std::vector<std::string>* warnings,
                          Missing missing) {
  if (warnings != nullptr) warnings->clear();
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(ENOENT)) {
      if (missing == Missing::kWarn && warnings != nullptr) {
        warnings->push_back(
            fmt::format("config: {}: file does not exist, using the built-in defaults", path));
      }
      return Config{};
    }
    return base::Fail(base::Wrap(data.error(), "read config"));
  }
  std::vector<Warning> found;
  auto cfg = Decode(*data, &found);
  if (warnings != nullptr) {
    for (const Warning& w : found) {
      warnings->push_back(w.line > 0 ? fmt::format("config: {}:{}: {}", path, w.line, w.message)
                                     : fmt::format("config: {}: {}", path, w.message));
    }
  }
  return cfg;
}

}  // namespace config
