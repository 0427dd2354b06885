// The OpenRGB command-line client. Every command is a fresh run of `openrgb`
// whose exit status alone says whether it worked; its output only goes into
// error messages. A failed run is retried after a pause, up to kMaxTries
// runs, and each run is bounded by a time limit so a hanging program cannot
// stall the caller for ever.
//
// With a selection, the device numbers come from a listing run just before
// (or the probe's, for a command right after it): the program numbers the
// devices in the order the server gives them, so a device list that changes
// between the two runs can shift them (a number past the new end makes the
// program refuse the command, which is then retried).
#include "controller/openrgb/client.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include "base/cancel.hpp"
#include "base/deadline.hpp"
#include "base/exec.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "controller/openrgb/locked_look.hpp"

namespace openrgb {

std::string ServerAddress(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<Client> Connect(const std::string& host, int64_t port, const Options& options,
                             const OnLook& look, const Budget& budget) {
  auto bin = base::LookPath("openrgb");
  if (!bin) return base::Fail(base::Wrap(bin.error(), kNotFoundInPath));

  std::string server = ServerAddress(host, port);
  base::RunOutput probe = base::RunProgram(*bin, {*bin, "--client", server, "--list-devices"},
                                           budget.Cut(options.runTimeout), budget.stop);
  if (probe.error) {
    return base::Fail(base::Wrapf(*probe.error, "openrgb client connect to {} failed: {}\n{}",
                                  server, *probe.error, probe.output));
  }
  Client client(std::move(*bin), std::move(server), options, look);
  if (!client.chooser_.Everything()) {
    client.probed_ = std::move(probe.output);
    client.probedAt_ = std::chrono::steady_clock::now();
  }
  return client;
}

base::Result<std::vector<std::string>> ParseDeviceListing(std::string_view listing) {
  std::vector<std::string> names;
  // A run's output past its first 64 KiB is left out, marked at the end of
  // what is kept (base::RunOutput); the devices after the cut are unknown.
  const size_t last = listing.rfind('\n') == std::string_view::npos ? 0 : listing.rfind('\n');
  const bool cut =
      listing.ends_with(" more bytes)") && listing.find("\u2026 (", last) != std::string_view::npos;
  size_t lineNo = 0;
  while (!listing.empty()) {
    size_t end = std::min(listing.find('\n'), listing.size());
    std::string_view line = listing.substr(0, end);
    listing.remove_prefix(std::min(end + 1, listing.size()));
    ++lineNo;
    if (cut && listing.empty()) {
      return base::Fail(base::Error("the listing is cut short at 64 KiB"));
    }
    size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits == 0 || line.substr(digits, 2) != ": ") continue;
    uint64_t number = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + digits, number);
    if (ec != std::errc{} || number != names.size()) {
      return base::Fail(base::Errorf("line {} of the listing numbers a device {} where {} was due",
                                     lineNo, line.substr(0, digits), names.size()));
    }
    names.emplace_back(line.substr(digits + 2));
  }
  return names;
}

namespace {

// How a failed run reads: "openrgb [ARGS]: CAUSE\nOUTPUT".
base::Error RunError(const std::vector<std::string>& args, const base::RunOutput& res) {
  return base::Wrapf(*res.error, "openrgb {}: {}\n{}", base::FormatList(args), *res.error,
                     res.output);
}

// How long the probe's listing stands for the device list.
constexpr auto kProbeListingFor = std::chrono::seconds(1);

}  // namespace

base::Result<std::vector<std::string>> Client::ListDevices(const Budget& budget) {
  const std::vector<std::string> args = {"--list-devices"};
  std::string output;
  std::optional<std::string> probed = std::exchange(probed_, std::nullopt);
  if (probed && std::chrono::steady_clock::now() - probedAt_ < kProbeListingFor) {
    output = std::move(*probed);
  } else {
    base::RunOutput res = base::RunProgram(bin_, {bin_, "--client", server_, args[0]},
                                           budget.Cut(options_.runTimeout), budget.stop);
    if (res.error) return base::Fail(RunError(args, res));
    output = std::move(res.output);
  }
  auto names = ParseDeviceListing(output);
  if (!names) {
    return base::Fail(base::Wrapf(names.error(), "openrgb {}: {}\n{}", base::FormatList(args),
                                  names.error(), output));
  }
  return names;
}

std::chrono::milliseconds Budget::Cut(std::chrono::milliseconds limit) const {
  if (!deadline) return limit;
  auto left = std::max(base::MillisecondsUntil(*deadline), std::chrono::milliseconds(1));
  return limit.count() == 0 ? left : std::min(limit, left);
}

base::Result<void> WithRetries(std::chrono::milliseconds delay,
                               const std::function<TryResult()>& tryOnce, const Budget& budget) {
  using Clock = std::chrono::steady_clock;
  const int tries = std::max(budget.tries, 1);
  if (budget.deadline && Clock::now() >= *budget.deadline) {
    return base::Fail(base::Error("out of time before the first try"));
  }
  if (budget.stop.stop_requested()) return base::Fail(base::Cancelled());
  for (int attempt = 0;; ++attempt) {
    TryResult t = tryOnce();
    if (!t.retry || t.result || attempt == tries - 1) return std::move(t.result);
    if (budget.stop.stop_requested()) return std::move(t.result);
    // A pause that ends at the deadline leaves no time for another try.
    if (budget.deadline && Clock::now() + delay >= *budget.deadline) {
      return base::Fail(base::Wrapf(t.result.error(), "out of time after {} {}: {}", attempt + 1,
                                    attempt == 0 ? "try" : "tries", t.result.error()));
    }
    base::LogWarningf("openrgb command failed (attempt {}/{}), retrying in {}: {}", attempt + 1,
                      tries, base::FormatDuration(delay), t.result.error());
    if (!base::SleepFor(delay, budget.stop)) {
      return base::Fail(
          base::Error::Wrap(fmt::format("{} after {} {}: {}", base::Cancelled(), attempt + 1,
                                        attempt == 0 ? "try" : "tries", t.result.error()),
                            base::Cancelled()));
    }
  }
}

namespace {

// What `openrgb --profile NAME` prints, exiting 0, when the profile does not load.
constexpr std::string_view kProfileFailed = "Profile failed to load";

}  // namespace

base::Result<void> Client::Run(const std::vector<std::string>& args, const Budget& budget,
                               const std::string& profile) {
  return WithRetries(
      options_.retryDelay,
      [&]() -> TryResult {
        std::vector<std::string> chosen = args;
        if (!chooser_.Everything()) {
          auto names = ListDevices(budget);
          if (!names) return {base::Fail(names.error())};
          std::vector<uint32_t> ids = chooser_.Choose(*names);
          if (ids.empty()) return {};  // nothing to switch; Choose has said why
          if (args.front() == "--profile") {
            if (ids.size() < names->size()) {
              return {base::Fail(ProfileRefused(look_.profile, LeftOut(*names, ids))), false};
            }
          } else {
            chosen.clear();
            for (uint32_t id : ids) {
              chosen.insert(chosen.end(), {"--device", std::to_string(id)});
              chosen.insert(chosen.end(), args.begin(), args.end());
            }
          }
        }
        std::vector<std::string> argv = {bin_, "--client", server_};
        argv.insert(argv.end(), chosen.begin(), chosen.end());
        base::RunOutput res =
            base::RunProgram(bin_, argv, budget.Cut(options_.runTimeout), budget.stop);
        if (!res.error) {
          // `openrgb --profile` exits 0 also when the profile did not load;
          // only its output tells. A profile it cannot find is missing on
          // every try, so it is not tried again.
          if (!profile.empty() && res.output.find(kProfileFailed) != std::string::npos) {
            return {base::Fail(base::Errorf(
                        "openrgb {}: profile {} did not load (openrgb looks for {}, or {} on "
                        "newer OpenRGB, in its own configuration folder)\n{}",
                        base::FormatList(args), base::Quote(profile), base::Quote(profile + ".orp"),
                        base::Quote("profiles/" + profile + ".json"), res.output)),
                    false};
          }
          return {};
        }
        return {base::Fail(RunError(chosen, res))};
      },
      budget);
}

base::Result<void> Client::SetAllOn(uint8_t r, uint8_t g, uint8_t b, const Budget& budget) {
  return Run({"--mode", "static", "--color", fmt::format("{:02X}{:02X}{:02X}", r, g, b)}, budget);
}

base::Result<void> Client::SetOn(const Budget& budget) {
  if (!look_.profile.empty()) return Run({"--profile", look_.profile}, budget, look_.profile);
  return SetAllOn(look_.r, look_.g, look_.b, budget);
}

base::Result<void> Client::SetAllOff(const Budget& budget) {
  return Run({"--mode", "static", "--color", "000000"}, budget);
}

base::Result<void> Client::SetLocked(const Budget& budget) {
  const LockLook& locked = look_.locked;
  switch (locked.kind) {
    case LockLook::Kind::kOff:
      return SetAllOff(budget);
    case LockLook::Kind::kColor:
      return SetAllOn(locked.r, locked.g, locked.b, budget);
    case LockLook::Kind::kDim:
      break;
  }
  const uint32_t rgb =
      ScaleColor(uint32_t{look_.r} << 16 | uint32_t{look_.g} << 8 | look_.b, locked.dim);
  return SetAllOn(static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                  static_cast<uint8_t>(rgb), budget);
}

base::Result<void> Client::Close() { return {}; }

}  // namespace openrgb
