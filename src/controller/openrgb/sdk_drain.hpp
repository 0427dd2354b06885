// Ending an SDK connection that may still be answered. OpenRGB 0.9 and 1.0rc3
// write each reply with two plain sends and leave SIGPIPE at its default: a
// client that closes its socket while a reply is owed makes the second send
// fail with EPIPE, which kills the whole server (unless whatever started it
// ignores SIGPIPE, as systemd does for its services). So a connection that
// still owes replies is not closed but handed here: its sending side is shut
// down (the server reads the end of input once it has answered what it was
// asked, and closes the connection itself), and one thread reads and drops
// whatever arrives until the server has closed it, then closes it too.
//
// Nothing waits for that: the hand-over is one shutdown and a push onto a
// list, so the next switch, the relay and a sleep's switch-off go ahead at
// once. What the drain may take is bounded (DrainLimits): a socket is closed
// anyway once its time is up or once it has brought its byte allowance, and
// when more sockets than the limit are draining, the oldest is closed. A
// server that never answers is thus closed after the time bound, as before.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/fd.hpp"

namespace openrgb {

struct DrainLimits {
  // How long one socket may take to be closed by the server. A live server
  // answers what it owes within milliseconds, OpenRGB 0.9's Nagle-bound
  // server within tens of them per reply; one that has not answered in this
  // time is taken as one that never will.
  std::chrono::milliseconds time{3000};
  // What one socket may bring before it is closed anyway: far more than the
  // replies a switch keeps owed (at most 64 controller blocks of a few
  // kilobytes), far less than a server sending without end would.
  size_t bytes = size_t{16} << 20;
  // How many sockets may drain at once; a switch leaves at most one, so only
  // a server that keeps every connection open for the whole time bound while
  // events come fast reaches it.
  size_t sockets = 8;
};

// Shuts down the sending side of `fd` and hands it to the drain thread
// (started on the first call); never blocks on the server.
void Drain(base::Fd fd);
// Waits until every socket handed over is closed, at most until `limit`
// passes: a one-shot command's process and the daemon wait here before they
// end, since their exit would close the sockets with the replies still owed.
void AwaitDrains(std::chrono::milliseconds limit = DrainLimits{}.time);
// The sockets still draining.
size_t Draining();
// Sockets closed by a bound rather than by the server, since the start.
size_t DrainsCutOff();
// Replaces the limits (the tests' shorter ones), giving the old ones.
DrainLimits SetDrainLimits(DrainLimits limits);

}  // namespace openrgb
