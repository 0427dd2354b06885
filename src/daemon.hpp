// The daemon mode of the entry: switches the lights on, starts the display
// and sleep monitor, turns each display event into one switch, and stops on
// SIGINT or SIGTERM, leaving the lights as they are.
#pragma once

#include "config/config.hpp"
#include "controller/controller.hpp"
#include "monitor/monitor.hpp"

// Runs the daemon with the loaded configuration, which must live for the rest
// of the process. Never returns: ends the process with _exit(0) after a
// SIGINT or SIGTERM.
[[noreturn]] void RunDaemon(const config::Config& cfg);

namespace daemon_loop {

// One event taken by the loop: DisplayOn or DisplayOff gives its log line and
// one SetLEDs (and its error line when that fails); any other value does
// nothing. The item, with a sleep delay lock it may carry, is released right
// after the switch returns. (Declared here for its unit test.)
void HandleEvent(controller::Controller& ctl, monitor::EventItem item);

}  // namespace daemon_loop
