// A monitor running its loop on a thread of its own, for the watcher tests:
// its event queue, configuration and captured log. Start picks the watchers
// (Monitor.Method); Stop ends the loop, closes the queue and drops the
// monitor. Harnesses that set up buses or a compositor first derive from it
// and call Stop in their destructor, so the monitor ends before what it
// watches goes away.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "monitor/monitor.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace testsupport {

struct MonitorRun {
  monitor::EventQueue events{16};
  config::Config cfg;
  std::unique_ptr<LogCapture> log;
  std::stop_source stop;
  std::optional<monitor::Monitor> mon;
  std::thread runner;
  // Set on the monitor before it runs.
  uint64_t callTimeoutUsec = monitor::kCallTimeoutUsec;
  monitor::ReconnectPauses pauses;

  void Start(const std::string& method) {
    log = std::make_unique<LogCapture>();
    cfg.Monitor.Method = method;
    mon.emplace(monitor::New(cfg, events));
    mon->SetCallTimeout(callTimeoutUsec);
    mon->SetReconnectPauses(pauses);
    runner = std::thread([this] {
      auto ran = mon->Run(stop.get_token());
      EXPECT_TRUE(ran.has_value()) << ran.error().Message();
    });
  }

  // Takes the next event, waiting up to `timeout`.
  std::optional<monitor::Event> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::optional<monitor::EventItem> item;
    Eventually([&] { return (item = events.TryReceive()).has_value(); }, timeout);
    if (!item) return std::nullopt;
    return item->event;
  }

  void Stop() {
    if (!runner.joinable()) return;
    stop.request_stop();
    events.Close();
    runner.join();
    mon.reset();
  }

  ~MonitorRun() { Stop(); }
};

}  // namespace testsupport
