// The LED controller: one call switches every enabled output; a failure of
// one never stops the other. With both outputs enabled the OpenRGB step runs
// on a short-lived thread of its own, so that the relay's frame goes out at
// once whatever the OpenRGB server does; the thread is joined before the call
// returns (or, once a stop is requested, before the next call uses OpenRGB),
// so the controller and its outputs still have one user at a time.
#include "controller/controller.hpp"

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "controller/openrgb/looks.hpp"

namespace controller {

Controller New(const config::Config& cfg) { return New(cfg, openrgb::Options{}); }

Controller New(const config::Config& cfg, const openrgb::Options& options, Probe probe) {
  return Controller(cfg, options, probe);
}

std::unique_ptr<Controller> NewOwned(const config::Config& cfg, const openrgb::Options& options,
                                     Probe probe) {
  return std::unique_ptr<Controller>(new Controller(cfg, options, probe));
}

Controller::Controller(const config::Config& cfg, const openrgb::Options& options, Probe probe)
    : cfg_(&cfg), orgbOptions_(options) {
  if (cfg.OpenRGB.Enabled) {
    if (probe == Probe::kAtNew) {
      // Not cut short: no stop is ever requested on it.
      (void)ProbeOpenRGB();
    } else {
      probeDue_ = true;
    }
  }
  if (cfg.Relay.Enabled) {
    relay_.emplace(relay::New(cfg.Relay.Device, cfg.Relay.Channel, cfg.Relay.Baud));
    base::LogInfof("relay: configured on {} channel {}", cfg.Relay.Device, cfg.Relay.Channel);
  }
}

namespace {

// The lock screen's look of the configuration, for either client.
openrgb::LockLook LockLookOf(const config::OpenRGBConfig& o) {
  openrgb::LockLook locked;
  switch (o.Locked.look) {
    case config::LockedLook::kOff:
      break;
    case config::LockedLook::kDim:
      locked.kind = openrgb::LockLook::Kind::kDim;
      break;
    case config::LockedLook::kColor: {
      locked.kind = openrgb::LockLook::Kind::kColor;
      // Checked when the configuration loaded: six hexadecimal digits.
      uint32_t rgb = 0;
      std::from_chars(o.Locked.color.data(), o.Locked.color.data() + o.Locked.color.size(), rgb,
                      16);
      locked.r = static_cast<uint8_t>(rgb >> 16);
      locked.g = static_cast<uint8_t>(rgb >> 8);
      locked.b = static_cast<uint8_t>(rgb);
      break;
    }
  }
  locked.dim = static_cast<int>(o.Dim);
  return locked;
}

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
  look.locked = LockLookOf(o);
  return look;
}

}  // namespace

base::Result<void> Controller::ConnectOpenRGB(const openrgb::Budget& budget) {
  const config::OpenRGBConfig& o = cfg_->OpenRGB;
  openrgb::Options options = orgbOptions_;
  options.select.devices = o.Devices;
  options.select.exclude = o.Exclude.value_or(std::vector<std::string>{});
  if (o.Transport == config::OpenRGBTransport::kSdk) {
    auto client = openrgb::ConnectSDK(o.Host, o.Port, options, OnLookOf(o), budget);
    if (!client) return base::Fail(client.error());
    orgb_.emplace<openrgb::SdkClient>(std::move(*client));
  } else {
    auto client = openrgb::Connect(o.Host, o.Port, options, OnLookOf(o), budget);
    if (!client) return base::Fail(client.error());
    orgb_.emplace<openrgb::Client>(std::move(*client));
  }
  return {};
}

base::Result<void> Controller::ProbeOpenRGB(const openrgb::Budget& budget) {
  auto ok = ConnectOpenRGB(budget);
  if (!ok) {
    if (!base::IsCancelled(ok.error())) {
      base::LogWarningf("warning: openrgb unavailable: {}", ok.error());
    }
  } else if (auto* sdk = std::get_if<openrgb::SdkClient>(&orgb_)) {
    base::LogInfof("openrgb: connected to {} (protocol {}, {} devices)", sdk->Server(),
                   sdk->Protocol(), sdk->Devices());
  } else {
    base::LogInfo("openrgb: connected via CLI");
  }
  return ok;
}

base::Result<void> Controller::SetOpenRGB(bool on, const openrgb::Budget& budget, bool atStart,
                                          bool locked) {
  if (probeDue_) {
    // The probe that New would have made; the switch goes on after one that
    // failed (its tries probe again), but not after one cut short.
    auto probed = ProbeOpenRGB(budget);
    if (!probed && base::IsCancelled(probed.error())) return probed;
    probeDue_ = false;
  }
  auto command = [&](const openrgb::Budget& b) -> base::Result<void> {
    if (auto* sdk = std::get_if<openrgb::SdkClient>(&orgb_)) {
      if (offNeverBegan_->exchange(false) && on) sdk->OffNeverBegan();
      if (!on && locked) return sdk->SetLocked(b);
      return on ? sdk->SetOn(atStart, b) : sdk->SetAllOff(b);
    }
    auto& cli = *std::get_if<openrgb::Client>(&orgb_);
    if (!on && locked) return cli.SetLocked(b);
    return on ? cli.SetOn(b) : cli.SetAllOff(b);
  };
  if (HasOpenRGB()) return command(budget);
  // No client yet: a server that cannot be reached gets the same tries and
  // pauses as a failing command. Each try probes and, once a probe has
  // succeeded (the client is then kept for good), runs the command once.
  openrgb::Budget once = budget;
  once.tries = 1;
  return openrgb::WithRetries(
      orgbOptions_.retryDelay,
      [&]() -> openrgb::TryResult {
        if (!HasOpenRGB()) {
          if (auto ok = ConnectOpenRGB(budget); !ok) {
            // No program to run, or a port that no server can have: another
            // try would find the same.
            const config::OpenRGBConfig& o = cfg_->OpenRGB;
            bool again = o.Transport == config::OpenRGBTransport::kSdk
                             ? o.Port >= 1 && o.Port <= 65535
                             : !ok.error().Message().starts_with(openrgb::kNotFoundInPath);
            return {std::move(ok), again};
          }
        }
        return {command(once)};
      },
      budget);
}

namespace {

// How the OpenRGB step on its own thread ended, shared with the caller,
// which may stop waiting for it at a stop request.
struct StepEnd {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::optional<base::Error> error;
};

}  // namespace

SwitchResult Controller::Switch(bool on, const SwitchOptions& options) {
  const openrgb::Budget& budget = options.budget;
  const Outputs& which = options.outputs;
  const bool atStart = options.atStart;
  const bool locked = !on && options.locked;
  SwitchResult res;
  const bool withOpenRGB = which.openrgb && cfg_->OpenRGB.Enabled;
  const bool withRelay = which.relay && cfg_->Relay.Enabled && relay_;
  auto relayStep = [&] {
    if (auto r = relay_->Set(on); !r) res.relay = r.error();
  };
  if (withOpenRGB && budget.stop.stop_requested()) {
    // Stopped before it began (the daemon's next event waits already):
    // OpenRGB is not begun, and a step still ending goes on ending.
    if (withRelay) relayStep();
    if (!on) offNeverBegan_->store(true);
    res.openrgb = base::Cancelled();
    return res;
  }
  if (withOpenRGB) StartOpenRGBThread();
  bool relayDone = false;
  if (ending_.joinable()) {
    // The last switch's OpenRGB step, cut short, is still ending (a program
    // being started, then killed): the relay does not wait for it.
    if (withRelay) relayStep();
    relayDone = withRelay;
    ending_.join();
  }
  if (withOpenRGB && withRelay) {
    // The step writes only into `end`, which outlives this call if need be.
    auto end = std::make_shared<StepEnd>();
    auto openrgbStep = [this, end, on, budget, atStart, locked] {
      auto r = SetOpenRGB(on, budget, atStart, locked);
      std::lock_guard lock(end->mu);
      if (!r) end->error = r.error();
      end->done = true;
      end->cv.notify_all();
    };
    std::thread worker;
    if (worker_) {
      worker_->Post(openrgbStep);
    } else {
      try {
        worker = std::thread(openrgbStep);
      } catch (const std::system_error&) {
        // No thread to be had: the relay first, which takes a moment, then OpenRGB.
      }
    }
    if (!relayDone) relayStep();
    if (!worker_ && !worker.joinable()) openrgbStep();
    std::unique_lock lock(end->mu);
    end->cv.wait(lock, budget.stop, [&] { return end->done; });
    if (end->done) {
      res.openrgb = end->error;
      lock.unlock();
      if (worker.joinable()) worker.join();
    } else {
      // Stopped: the step ends on its own in a moment.
      res.openrgb = base::Cancelled();
      lock.unlock();
      // The worker runs it to its end before the next step.
      if (!worker_) ending_ = std::move(worker);
    }
  } else if (withOpenRGB && worker_) {
    // Every OpenRGB step on the one thread that also watches the connection.
    auto end = std::make_shared<StepEnd>();
    worker_->Post([this, end, on, budget, atStart, locked] {
      auto r = SetOpenRGB(on, budget, atStart, locked);
      std::lock_guard lock(end->mu);
      if (!r) end->error = r.error();
      end->done = true;
      end->cv.notify_all();
    });
    std::unique_lock lock(end->mu);
    end->cv.wait(lock, [&] { return end->done; });
    res.openrgb = end->error;
  } else if (withOpenRGB) {
    if (auto r = SetOpenRGB(on, budget, atStart, locked); !r) res.openrgb = r.error();
  } else if (withRelay && !relayDone) {
    relayStep();
  }
  return res;
}

base::Result<void> SwitchResult::Joined() const {
  std::vector<std::string> errs;
  if (openrgb) errs.push_back(fmt::format("openrgb: {}", *openrgb));
  if (relay) errs.push_back(fmt::format("relay: {}", *relay));
  if (errs.empty()) return {};
  // The joined error carries only its text.
  return base::Fail(base::Error(base::FormatList(errs)));
}

void Controller::StartOpenRGBThread() {
  if (worker_ || !cfg_->OpenRGB.Enabled || !orgbOptions_.keepConnection ||
      cfg_->OpenRGB.Transport != config::OpenRGBTransport::kSdk) {
    return;
  }
  worker_ = std::make_unique<openrgb::Worker>([this](std::stop_token stop) {
    if (auto* sdk = std::get_if<openrgb::SdkClient>(&orgb_)) {
      sdk->Watch(std::move(stop));
    } else {
      openrgb::WaitForStop(stop);
    }
  });
}

void Controller::Close() {
  if (ending_.joinable()) ending_.join();
  worker_.reset();
  if (auto* sdk = std::get_if<openrgb::SdkClient>(&orgb_)) (void)sdk->Close();  // cannot fail
}

Controller::~Controller() { Close(); }

}  // namespace controller
