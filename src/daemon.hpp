// The daemon mode of the entry: switches the lights on, starts the display
// and sleep monitor, turns each display event into one switch, and stops on
// SIGINT or SIGTERM, leaving the lights as they are.
#pragma once

#include "config/config.hpp"

// Runs the daemon with the loaded configuration, which must live for the rest
// of the process. Never returns: ends the process with _exit(0) after a
// SIGINT or SIGTERM.
[[noreturn]] void RunDaemon(const config::Config& cfg);
