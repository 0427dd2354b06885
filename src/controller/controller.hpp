// The LED controller: built once from the configuration, it holds the OpenRGB
// client and the serial relay as far as the configuration enables them and
// switches every enabled output in one call, joining their failures. The
// outputs switch side by side: neither waits for the other's tries or pauses.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/error.hpp"
#include "config/config.hpp"
#include "controller/openrgb/client.hpp"
#include "controller/openrgb/sdk.hpp"
#include "controller/openrgb/sdk_session.hpp"
#include "controller/relay/relay.hpp"

namespace controller {

// Which outputs a switch covers (each only when the configuration enables it).
struct Outputs {
  bool openrgb = true;
  bool relay = true;
};

// How one switch goes, named at the call (designated initializers):
// `ctl.Switch(true, {.budget = b, .atStart = true})`.
struct SwitchOptions {
  // Bounds the OpenRGB step's tries, pauses, time limits and stop request.
  openrgb::Budget budget = {};
  // The outputs it covers.
  Outputs outputs = {};
  // The daemon starting: with looks restored, an OpenRGB device without a
  // recorded look is left as it is (it shows what the user or OpenRGB set)
  // unless it shows the off look.
  bool atStart = false;
  // For a switch-off: OpenRGB shows the lock screen's look (openrgb.locked;
  // off where that is "off") instead of off. The relay goes off all the same:
  // it has no dimmer.
  bool locked = false;
};

// When the OpenRGB server is first probed: as the controller is made (the
// one-shot commands), or at the start of the first switch, on the OpenRGB
// step's thread, so that the relay never waits for it and a stop request
// cuts it short like the rest of the switch (the daemon).
enum class Probe { kAtNew, kInFirstSwitch };

// How each output of one switch ended: the error of each that failed.
struct SwitchResult {
  std::optional<base::Error> openrgb;
  std::optional<base::Error> relay;

  // No error when both switched, else one error whose message is
  // "[openrgb: A relay: B]" (the entries that failed, OpenRGB first) and that
  // wraps nothing.
  base::Result<void> Joined() const;
};

class Controller {
 public:
  // Switches every enabled output on (true) or off (false), both at once:
  // the OpenRGB step (connecting first when there is no client yet, which
  // counts as part of a try) on a thread of its own while the relay switches
  // on the caller's, joined before it returns. `options.budget` bounds the
  // OpenRGB step's tries, pauses, time limits and stop request
  // (openrgb::Budget); the relay's one write has its own short limit. An OpenRGB step cut short
  // by a stop request fails with an error that base::IsCancelled recognises;
  // with both outputs the call returns at the stop request without waiting
  // for the step to end (a program being started cannot be stopped at once):
  // the next call switches its relay first and then waits for that step
  // before it uses OpenRGB. A call whose stop is requested before it begins
  // switches the relay alone and fails OpenRGB's part as cut short.
  SwitchResult Switch(bool on, const SwitchOptions& options = {});

  // Switch with every output and the default budget, joined.
  base::Result<void> SetLEDs(bool on) { return Switch(on).Joined(); }

  // Switches nothing: the lights stay as the last switch left them. Waits for
  // an OpenRGB step still ending (also the destructor) and closes a kept SDK
  // connection once no reply is owed on it.
  void Close();

  // With a kept SDK connection (openrgb::Options::keepConnection), starts the
  // OpenRGB thread that watches it between switches, if it is not running
  // yet; the first switch does it. Otherwise does nothing.
  void StartOpenRGBThread();

  // Never moved or copied: the OpenRGB step's thread, which may still be
  // ending after a switch returned, refers to it. New gives it as a value
  // that is built where the caller keeps it; NewOwned on the heap, for a
  // holder that replaces it (the daemon's reload).
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  ~Controller();

  // Whether it holds the OpenRGB client (a probe has succeeded; kept for
  // good from then on).
  bool HasOpenRGB() const { return !std::holds_alternative<std::monostate>(orgb_); }

  // The configuration it was built from.
  const config::Config& Settings() const { return *cfg_; }

 private:
  friend Controller New(const config::Config& cfg, const openrgb::Options& options, Probe probe);
  friend std::unique_ptr<Controller> NewOwned(const config::Config& cfg,
                                              const openrgb::Options& options, Probe probe);
  // Builds it as New says.
  Controller(const config::Config& cfg, const openrgb::Options& options, Probe probe);

  base::Result<void> SetOpenRGB(bool on, const openrgb::Budget& budget, bool atStart, bool locked);
  // Makes the client of the configured transport: the probe succeeded or
  // the error says why not. The probe's time limit is cut by `budget`.
  base::Result<void> ConnectOpenRGB(const openrgb::Budget& budget = openrgb::Budget{});
  // The first probe, which logs what it found: "openrgb: connected ..." or
  // "warning: openrgb unavailable: ERROR" (nothing when it is cut short).
  base::Result<void> ProbeOpenRGB(const openrgb::Budget& budget = openrgb::Budget{});

  const config::Config* cfg_;  // owned by the caller, outlives the controller
  openrgb::Options orgbOptions_;
  // The OpenRGB client of the configured transport, once a probe succeeded.
  std::variant<std::monostate, openrgb::Client, openrgb::SdkClient> orgb_;
  std::optional<relay::Relay> relay_;
  // Probe::kInFirstSwitch: the first probe is still to come (again after one
  // cut short).
  bool probeDue_ = false;
  // A switch-off stopped before it began OpenRGB, not yet told to the SDK
  // client (which only the OpenRGB step touches; a step may still be ending
  // when it is set).
  std::unique_ptr<std::atomic<bool>> offNeverBegan_ = std::make_unique<std::atomic<bool>>(false);
  // The OpenRGB step of a switch that returned at its stop request, until
  // the next switch (or Close) has waited for it.
  std::thread ending_;
  // With openrgb::Options::keepConnection and the SDK transport: the OpenRGB
  // thread, long-lived, made by the first switch (the controller does not
  // move after that); every OpenRGB step runs on it, and between steps it
  // watches the kept connection (openrgb::SdkClient::Watch).
  std::unique_ptr<openrgb::Worker> worker_;
};

// Builds the controller and logs what it set up; cannot fail (an OpenRGB
// server that cannot be reached is only a warning). `cfg` must outlive it.
Controller New(const config::Config& cfg);
// The same with the OpenRGB client's pauses and time limit chosen (tests),
// and when the server is first probed.
Controller New(const config::Config& cfg, const openrgb::Options& options,
               Probe probe = Probe::kAtNew);
// The same, held on the heap.
std::unique_ptr<Controller> NewOwned(const config::Config& cfg, const openrgb::Options& options,
                                     Probe probe = Probe::kAtNew);

}  // namespace controller
