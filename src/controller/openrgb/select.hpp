// Which OpenRGB devices a switch touches: the configuration's `devices`
// patterns (only the devices whose name matches one of them) and then its
// `exclude` patterns (every device but those), matched against each device's
// name as the server reports it. Both clients choose this way before they
// read or change a device; the devices left out are never touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace openrgb {

struct Selection {
  // Only the devices that match one of these; nullopt for every device (an
  // empty list given in the file chooses none).
  std::optional<std::vector<std::string>> devices;
  // Of those, the devices that match none of these.
  std::vector<std::string> exclude;

  bool Everything() const { return !devices && exclude.empty(); }
  bool operator==(const Selection&) const = default;
};

// Whether `name` matches `pattern` as a shell glob without regard to letter
// case (ASCII): '*' stands for any run of characters, '?' for any one
// byte, and every other character for itself. A NUL in either matches
// nothing. At most the product of the two lengths in steps.
bool Matches(std::string_view pattern, std::string_view name);

// A pattern made ready once for matching many names (Matches).
class Glob {
 public:
  explicit Glob(std::string_view pattern);
  // Whether `name`, already Folded, matches.
  bool MatchesFolded(std::string_view name) const;
  // `s` with ASCII capitals in lower case.
  static std::string Folded(std::string_view s);

 private:
  std::vector<std::string> parts_;  // the folded pattern split at each '*'
  size_t fixed_ = 0;                // the bytes other than '*': a name has at least these
  bool star_ = false;               // any '*' (without one, a name has exactly `fixed_`)
  bool valid_;                      // no NUL
};

// Applies a selection to the device lists a client reads, and tells the user
// once per device list what in the selection does not fit it.
class Chooser {
 public:
  explicit Chooser(Selection selection = {});

  // Whether every device is chosen with no need to know the devices.
  bool Everything() const { return selection_.Everything(); }

  // The indices into `names` (the server's devices, in its order) of the
  // devices chosen. When `names` differs from the list of the call before,
  // logs one warning for the `devices` patterns that match no device and one
  // for such `exclude` patterns, naming the devices the server has, and one
  // when devices are there but all are left out ("nothing is switched").
  // Each names at most five patterns and five devices, each cut to 64 bytes,
  // and says how many more. Matches each pattern against each name at most
  // once.
  std::vector<uint32_t> Choose(const std::vector<std::string>& names);

 private:
  Selection selection_;
  std::vector<Glob> devices_, exclude_;           // the selection's patterns, made ready
  std::optional<std::vector<std::string>> seen_;  // the names of the last call
};

// The names in `names` whose indices `chosen` (ascending, as Choose gives
// them) does not hold.
std::vector<std::string> LeftOut(const std::vector<std::string>& names,
                                 const std::vector<uint32_t>& chosen);

// Why a switch-on that would load `profile` is refused while the devices
// `leftOut` are left out: OpenRGB loads a profile onto every device it has.
base::Error ProfileRefused(std::string_view profile, const std::vector<std::string>& leftOut);

}  // namespace openrgb
