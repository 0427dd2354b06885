// The LED controller: one call switches every enabled output, OpenRGB first
// and then the relay; a failure of one never stops the other.
#include "controller/controller.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/log.hpp"
#include "controller/openrgb/looks.hpp"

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

namespace {

// The switch-on look of the configuration, for either client.
openrgb::OnLook OnLookOf(const config::OpenRGBConfig& o) {
  openrgb::OnLook look;
  // Checked when the configuration loaded: six hexadecimal digits.
  uint32_t rgb = 0xFFFFFF;
  std::from_chars(o.Color.data(), o.Color.data() + o.Color.size(), rgb, 16);
  look.r = static_cast<uint8_t>(rgb >> 16);
  look.g = static_cast<uint8_t>(rgb >> 8);
  look.b = static_cast<uint8_t>(rgb);
  look.profile = o.Profile;
  look.restore = o.Restore;
  if (o.Restore) look.looksFile = openrgb::looks::DefaultPath();
  return look;
}

}  // namespace

base::Result<void> Controller::connectOpenRGB() {
  const config::OpenRGBConfig& o = cfg_->OpenRGB;
  if (o.Transport == config::OpenRGBTransport::kSdk) {
    auto client = openrgb::ConnectSDK(o.Host, o.Port, orgbOptions_, OnLookOf(o));
    if (!client) return base::Fail(client.error());
    orgb_.emplace<openrgb::SdkClient>(std::move(*client));
  } else {
    auto client = openrgb::Connect(o.Host, o.Port, orgbOptions_, OnLookOf(o));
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
    return on ? sdk->SetOn(atStart_) : sdk->SetAllOff();
  }
  auto& cli = *std::get_if<openrgb::Client>(&orgb_);
  return on ? cli.SetOn() : cli.SetAllOff();
}

base::Result<void> Controller::SetLEDsAtStart() {
  atStart_ = true;
  auto r = SetLEDs(true);
  atStart_ = false;
  return r;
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
