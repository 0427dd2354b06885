// The LED controller: built once from the configuration, it holds the OpenRGB
// client and the serial relay as far as the configuration enables them and
// switches every enabled output in one call, joining their failures.
#pragma once

#include <optional>
#include <variant>

#include "base/error.hpp"
#include "config/config.hpp"
#include "controller/openrgb/client.hpp"
#include "controller/openrgb/sdk.hpp"
#include "controller/relay/relay.hpp"

namespace controller {

class Controller {
 public:
  // Switches every enabled output on (true) or off (false): OpenRGB first
  // (connecting on first use when New could not), then the relay. Gives no
  // error when every enabled output switched, else one error whose message is
  // "[openrgb: A relay: B]" (the entries that failed) and that wraps nothing.
  base::Result<void> SetLEDs(bool on);
  // Switches on at daemon start: as SetLEDs(true), except that with looks
  // restored an OpenRGB device without a recorded look is left as it is (it
  // shows what the user or OpenRGB set).
  base::Result<void> SetLEDsAtStart();

  // Releases nothing and switches nothing: the lights stay as the last switch
  // left them.
  void Close();

  // For tests: which outputs the controller holds now.
  bool HasOpenRGB() const { return !std::holds_alternative<std::monostate>(orgb_); }
  bool HasRelay() const { return relay_.has_value(); }

 private:
  friend Controller New(const config::Config& cfg, const openrgb::Options& options);
  Controller(const config::Config& cfg, const openrgb::Options& options)
      : cfg_(&cfg), orgbOptions_(options) {}

  base::Result<void> setOpenRGB(bool on);
  // Makes the client of the configured transport: the probe succeeded or
  // the error says why not.
  base::Result<void> connectOpenRGB();

  const config::Config* cfg_;  // owned by the caller, outlives the controller
  bool atStart_ = false;       // within SetLEDsAtStart
  openrgb::Options orgbOptions_;
  // The OpenRGB client of the configured transport, once a probe succeeded.
  std::variant<std::monostate, openrgb::Client, openrgb::SdkClient> orgb_;
  std::optional<relay::Relay> relay_;
};

// Builds the controller and logs what it set up; cannot fail (an OpenRGB
// server that cannot be reached is only a warning). `cfg` must outlive it.
Controller New(const config::Config& cfg);
// The same with the OpenRGB client's pauses and time limit chosen (tests).
Controller New(const config::Config& cfg, const openrgb::Options& options);

}  // namespace controller
