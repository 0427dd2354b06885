// The option parser for text-valued options: one or two dashes, values after
// "=" or in the next argument, parsing that stops at the first non-option.
#include "base/flags.hpp"

#include <fmt/format.h>

#include "base/format.hpp"

namespace base {

void FlagSet::String(std::string name, std::string* target, std::string defaultValue,
                     std::string help) {
  *target = defaultValue;
  flags_.insert_or_assign(std::move(name), Flag{target, std::move(defaultValue), std::move(help)});
}

void FlagSet::Action(std::string name, std::string help) {
  flags_.insert_or_assign(std::move(name), Flag{nullptr, "", std::move(help)});
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  message_.clear();
  action_.clear();
  Outcome outcome = Outcome::kOk;
  while (ParseOne(args, outcome)) {
  }
  if (outcome == Outcome::kOk) rest_.assign(args.begin(), args.end());
  return outcome;
}

bool FlagSet::ParseOne(std::span<const std::string>& args, Outcome& outcome) {
  if (args.empty()) return false;
  const std::string& arg = args.front();
  // "-" alone and anything not starting with a dash end parsing and stay.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends parsing and is dropped
      args = args.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    message_ = fmt::format("bad flag syntax: {}", arg);
    outcome = Outcome::kError;
    return false;
  }
  args = args.subspan(1);

  bool hasValue = false;
  std::string_view value;
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "h" || name == "help") {
      outcome = Outcome::kHelp;
    } else {
      message_ = fmt::format("flag provided but not defined: -{}", name);
      outcome = Outcome::kError;
    }
    return false;
  }
  if (it->second.target == nullptr) {
    action_ = it->first;
    outcome = Outcome::kAction;
    return false;
  }
  // A text option takes the whole next argument when "=" gave no value,
  // whatever that argument holds.
  if (!hasValue && !args.empty()) {
    value = args.front();
    args = args.subspan(1);
    hasValue = true;
  }
  if (!hasValue) {
    message_ = fmt::format("flag needs an argument: -{}", name);
    outcome = Outcome::kError;
    return false;
  }
  *it->second.target = std::string(value);
  it->second.given = true;
  return true;
}

bool FlagSet::Given(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    if (flag.target == nullptr) {
      out += fmt::format("  -{}\n    \t{}\n", name, flag.help);
      continue;
    }
    out += fmt::format("  -{} string\n    \t{}", name, flag.help);
    if (!flag.defaultValue.empty()) out += fmt::format(" (default {})", Quote(flag.defaultValue));
    out += '\n';
  }
  return out;
}

}  // namespace base
