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
    if (auto ok = c.connectOpenRGB(); !ok) {
      base::Logf("warning: openrgb unavailable: {}", ok.error());
    } else if (auto* sdk = std::get_if<openrgb::SdkClient>(&c.orgb_)) {
      base::Logf("openrgb: connected to {} (protocol {}, {} devices)", sdk->Server(),
                 sdk->Protocol(), sdk->Devices());
    } else {
      base::Log("openrgb: connected via CLI");
    }
  }
  if (cfg.Relay.Enabled) {
    c.relay_.emplace(relay::New(cfg.Relay.Device, cfg.Relay.Channel, cfg.Relay.Baud));
    base::Logf("relay: configured on {} channel {}", cfg.Relay.Device, cfg.Relay.Channel);
  }
  return c;
}

base::Result<void> Controller::connectOpenRGB() {
  const config::OpenRGBConfig& o = cfg_->OpenRGB;
  if (o.Transport == config::OpenRGBTransport::kSdk) {
    auto client = openrgb::ConnectSDK(o.Host, o.Port, orgbOptions_);
    if (!client) return base::Fail(client.error());
    orgb_.emplace<openrgb::SdkClient>(std::move(*client));
  } else {
    auto client = openrgb::Connect(o.Host, o.Port, orgbOptions_);
    if (!client) return base::Fail(client.error());
    orgb_.emplace<openrgb::Client>(std::move(*client));
  }
  return {};
}

base::Result<void> Controller::setOpenRGB(bool on) {
  if (!HasOpenRGB()) {
    // Kept for good from here on.
    if (auto ok = connectOpenRGB(); !ok) return ok;
  }
  if (auto* sdk = std::get_if<openrgb::SdkClient>(&orgb_)) {
    return on ? sdk->SetAllOn(255, 255, 255) : sdk->SetAllOff();
  }
  auto& cli = *std::get_if<openrgb::Client>(&orgb_);
  return on ? cli.SetAllOn(255, 255, 255) : cli.SetAllOff();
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
