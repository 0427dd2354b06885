// The OpenRGB command-line client. Every command is a fresh run of `openrgb`
// whose exit status alone says whether it worked; its output only goes into
// error messages. A failed run is retried after a pause, up to maxRetries
// runs, and each run is bounded by a time limit so a hanging program cannot
// stall the caller for ever.
#include "controller/openrgb/client.hpp"

#include <thread>

#include "base/exec.hpp"
#include "base/format.hpp"
#include "base/log.hpp"

namespace openrgb {

std::string serverAddress(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<Client> Connect(const std::string& host, int64_t port, const Options& options,
                             const OnLook& look) {
  auto bin = base::LookPath("openrgb");
  if (!bin) return base::Fail(base::Wrap(bin.error(), "openrgb not found in PATH"));

  std::string server = serverAddress(host, port);
  base::RunOutput probe =
      base::RunProgram(*bin, {*bin, "--client", server, "--list-devices"}, options.runTimeout);
  if (probe.error) {
    return base::Fail(base::Wrapf(*probe.error, "openrgb client connect to {} failed: {}\n{}",
                                  server, *probe.error, probe.output));
  }
  return Client(std::move(*bin), std::move(server), options, look);
}

base::Result<void> WithRetries(std::chrono::milliseconds delay,
                               const std::function<TryResult()>& tryOnce) {
  for (int attempt = 0;; ++attempt) {
    TryResult t = tryOnce();
    if (!t.retry || t.result || attempt == maxRetries - 1) return std::move(t.result);
    base::Logf("openrgb command failed (attempt {}/{}), retrying in {}: {}", attempt + 1,
               maxRetries, base::FormatDuration(delay), t.result.error());
    std::this_thread::sleep_for(delay);
  }
}

base::Result<void> Client::run(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {bin_, "--client", server_};
  argv.insert(argv.end(), args.begin(), args.end());
  return WithRetries(options_.retryDelay, [&]() -> TryResult {
    base::RunOutput res = base::RunProgram(bin_, argv, options_.runTimeout);
    if (!res.error) return {};
    return {base::Fail(base::Wrapf(*res.error, "openrgb {}: {}\n{}", base::FormatList(args),
                                   *res.error, res.output))};
  });
}

base::Result<void> Client::SetAllOn(uint8_t r, uint8_t g, uint8_t b) {
  return run({"--mode", "static", "--color", fmt::format("{:02X}{:02X}{:02X}", r, g, b)});
}

base::Result<void> Client::SetOn() {
  if (!look_.profile.empty()) return run({"--profile", look_.profile});
  return SetAllOn(look_.r, look_.g, look_.b);
}

base::Result<void> Client::SetAllOff() { return run({"--mode", "static", "--color", "000000"}); }

base::Result<void> Client::Close() { return {}; }

}  // namespace openrgb
