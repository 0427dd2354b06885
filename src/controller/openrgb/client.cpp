// The OpenRGB command-line client. Every command is a fresh run of `openrgb`
// whose exit status alone says whether it worked; its output only goes into
// error messages. A failed run is retried after a pause, up to maxRetries
// runs, and each run is bounded by a time limit so a hanging program cannot
// stall the caller for ever.
#include "controller/openrgb/client.hpp"

#include <algorithm>

#include "base/cancel.hpp"
#include "base/exec.hpp"
#include "base/format.hpp"
#include "base/log.hpp"

namespace openrgb {

std::string serverAddress(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<Client> Connect(const std::string& host, int64_t port, const Options& options,
                             const OnLook& look, const Budget& budget) {
  auto bin = base::LookPath("openrgb");
  if (!bin) return base::Fail(base::Wrap(bin.error(), kNotFoundInPath));

  std::string server = serverAddress(host, port);
  base::RunOutput probe = base::RunProgram(*bin, {*bin, "--client", server, "--list-devices"},
                                           budget.Cut(options.runTimeout), budget.stop);
  if (probe.error) {
    return base::Fail(base::Wrapf(*probe.error, "openrgb client connect to {} failed: {}\n{}",
                                  server, *probe.error, probe.output));
  }
  return Client(std::move(*bin), std::move(server), options, look);
}

std::chrono::milliseconds Budget::Cut(std::chrono::milliseconds limit) const {
  if (!deadline) return limit;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  left = std::max(left, std::chrono::milliseconds(1));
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
    base::Logf("openrgb command failed (attempt {}/{}), retrying in {}: {}", attempt + 1, tries,
               base::FormatDuration(delay), t.result.error());
    if (!base::SleepFor(delay, budget.stop)) {
      return base::Fail(
          base::Error::Wrap(fmt::format("{} after {} {}: {}", base::Cancelled(), attempt + 1,
                                        attempt == 0 ? "try" : "tries", t.result.error()),
                            base::Cancelled()));
    }
  }
}

base::Result<void> Client::run(const std::vector<std::string>& args, const Budget& budget) {
  std::vector<std::string> argv = {bin_, "--client", server_};
  argv.insert(argv.end(), args.begin(), args.end());
  return WithRetries(
      options_.retryDelay,
      [&]() -> TryResult {
        base::RunOutput res =
            base::RunProgram(bin_, argv, budget.Cut(options_.runTimeout), budget.stop);
        if (!res.error) return {};
        return {base::Fail(base::Wrapf(*res.error, "openrgb {}: {}\n{}", base::FormatList(args),
                                       *res.error, res.output))};
      },
      budget);
}

base::Result<void> Client::SetAllOn(uint8_t r, uint8_t g, uint8_t b, const Budget& budget) {
  return run({"--mode", "static", "--color", fmt::format("{:02X}{:02X}{:02X}", r, g, b)}, budget);
}

base::Result<void> Client::SetOn(const Budget& budget) {
  if (!look_.profile.empty()) return run({"--profile", look_.profile}, budget);
  return SetAllOn(look_.r, look_.g, look_.b, budget);
}

base::Result<void> Client::SetAllOff(const Budget& budget) {
  return run({"--mode", "static", "--color", "000000"}, budget);
}

base::Result<void> Client::Close() { return {}; }

}  // namespace openrgb
