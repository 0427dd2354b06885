// The LED controller: one call switches every enabled output, OpenRGB first
// and then the relay; a failure of one never stops the other.
#include "controller/controller.hpp"

#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/log.hpp"

namespace controller {

Controller New(const config::Config& cfg) { return New(cfg, openrgb::Options{}); }

Controller New(const config::Config& cfg, const openrgb::Options& options) {
  Controller c(cfg, options);
  if (cfg.OpenRGB.Enabled) {
    auto client = openrgb::Connect(cfg.OpenRGB.Host, cfg.OpenRGB.Port, options);
    if (!client) {
      base::Logf("warning: openrgb unavailable: {}", client.error());
    } else {
      c.orgb_.emplace(std::move(*client));
      base::Log("openrgb: connected via CLI");
    }
  }
  if (cfg.Relay.Enabled) {
    c.relay_.emplace(relay::New(cfg.Relay.Device, cfg.Relay.Channel, cfg.Relay.Baud));
    base::Logf("relay: configured on {} channel {}", cfg.Relay.Device, cfg.Relay.Channel);
  }
  return c;
}

base::Result<void> Controller::setOpenRGB(bool on) {
  if (!orgb_) {
    auto client = openrgb::Connect(cfg_->OpenRGB.Host, cfg_->OpenRGB.Port, orgbOptions_);
    if (!client) return base::Fail(client.error());
    orgb_.emplace(std::move(*client));  // kept for good from here on
  }
  return on ? orgb_->SetAllOn(255, 255, 255) : orgb_->SetAllOff();
}

base::Result<void> Controller::SetLEDs(bool on) {
  std::vector<std::string> errs;
  if (cfg_->OpenRGB.Enabled) {
    if (auto r = setOpenRGB(on); !r) errs.push_back(fmt::format("openrgb: {}", r.error()));
  }
  if (cfg_->Relay.Enabled && relay_) {
    if (auto r = relay_->Set(on); !r) errs.push_back(fmt::format("relay: {}", r.error()));
  }
  if (errs.empty()) return {};
  // The joined error carries only its text.
  return base::Fail(base::Error(base::FormatList(errs)));
}

void Controller::Close() {}

}  // namespace controller
