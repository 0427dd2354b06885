// The OpenRGB SDK client: sets every device of an OpenRGB server to one
// static colour by talking the server's own network protocol over TCP,
// without the `openrgb` program. Each switch is one connection (for a
// one-shot command the probe's, which has done the first steps): agree on a
// protocol version, read every controller, pick each one's mode, send the
// mode and the colours, wait for the answer to a last request, which shows
// that the server has handled everything before it, and read back each
// device changed (one that does not show its update yet gets it once more;
// one still wrong fails the switch). A failed switch is tried again like the
// command-line client's commands. A connection that ends with replies still
// owed is drained, never simply closed (sdk_drain.hpp).
//
// Switching on sets a colour, or loads a profile the server keeps; with
// looks restored, every switch-off first records each device's look (from the
// controller data it reads anyway) in a file, synced before the off look goes
// out, and the next switch-on puts each recorded device back as it was; later
// switch-ons leave it as it is until the next switch-off, unless it shows the
// off look again: no switch-on leaves a device dark.
//
// With a selection of devices (Options::select), everything above concerns
// the chosen devices only: the others are read, since their names decide,
// but never recorded, changed or given a look back.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "controller/openrgb/client.hpp"
#include "controller/openrgb/select.hpp"

namespace openrgb {

// A connection whose greeting is done (sdk_exchange.hpp).
struct Greeted;
// The connection kept open with Options::keepConnection (sdk_session.hpp).
struct Session;

class SdkClient {
 public:
  // What a switch does: a given colour, off, on with the client's look.
  enum class Action { kColor, kOff, kOn, kOnAtStart, kLocked };

  // Sets every device to the static colour (r, g, b).
  base::Result<void> SetAllOn(uint8_t r, uint8_t g, uint8_t b, const Budget& budget = Budget{});
  // Sets every device to black; with looks restored, first records the look
  // of each device that does not show the off look already (one that does
  // keeps the look recorded before, also across the tries of this switch).
  base::Result<void> SetAllOff(const Budget& budget = Budget{});
  // The lock screen's look (OnLook::locked, not kOff), recorded first as a
  // switch-off records (the look a device shows before the lock, never the
  // locked look): dimmed, each device's record dimmed (locked_look.hpp), the
  // colour scaled where none fits, in its static mode where its mode can
  // show no dimming (one line names those); a colour, that colour.
  base::Result<void> SetLocked(const Budget& budget = Budget{});
  // Switches on with the look the client was made with: each recorded look
  // put back (restore) and marked so, a device whose look an earlier
  // switch-on put back left as it is, then the profile or the colour for
  // every device without a record (or with one that no longer fits it). A
  // device that shows the off look always gets a look: its record when one
  // fits, also one marked as put back (a switch-off whose record failed left
  // it the newest), else the profile or colour. With `atStart` (the daemon
  // starting) and looks restored, devices without a recorded look that are
  // not in the off look are left as they are too.
  base::Result<void> SetOn(bool atStart = false, const Budget& budget = Budget{});
  // A switch-off that changes nothing on the devices (cut short by a newer
  // event before any request that changes the lights went out, or one that
  // never began) leaves them as they were: after it, each switch-on leaves a
  // device without a record as it is unless it shows the off look,
  // since the colour or profile would paint over its own look. SetAllOff
  // notes this itself; OffNeverBegan tells of one that never reached it.
  void OffNeverBegan() { offChangedNothing_ = true; }
  // Closes the probe's connection if no switch took it; no other connection
  // outlives its switch.
  base::Result<void> Close();

  // What the probe found: the address it reached ("127.0.0.1:6742",
  // "[::1]:6742"), the protocol version agreed on and the number of devices.
  const std::string& Server() const { return server_; }
  uint32_t Protocol() const { return protocol_; }
  uint32_t Devices() const { return devices_; }

  // With Options::keepConnection, between switches on the thread that runs
  // them: waits on the kept connection until `stop` is requested, following
  // the server's device list (sdk_session.cpp); without, returns at once.
  void Watch(std::stop_token stop);

 private:
  friend base::Result<SdkClient> ConnectSDK(const std::string& host, int64_t port,
                                            const Options& options, const OnLook& look,
                                            const Budget& budget);
  SdkClient(std::string host, int64_t port, const Options& options, OnLook look);

  // One switch: up to budget.tries exchanges, retryDelay apart.
  base::Result<void> SetAll(Action action, uint32_t color, const Budget& budget);
  // Logs a problem with the looks file (a warning) unless it was the last
  // one logged.
  void ReportLooksProblem(const std::string& line);

  std::string host_;
  int64_t port_;
  Options options_;
  OnLook look_;
  std::string reported_;
  // The last switch-off sent nothing that changes the lights.
  bool offChangedNothing_ = false;
  Chooser chooser_;
  std::string server_;
  uint32_t protocol_ = 0;
  uint32_t devices_ = 0;
  // The probe's connection with Options::keepProbe, until the first switch
  // takes it.
  std::unique_ptr<Greeted, void (*)(Greeted*)> kept_;

  // The kept connection (sdk_session.cpp): what arrived on it, a lost one
  // made again, and the round that brings changed devices to the wanted state.
  void Drain();
  void Reconnect(const base::CancelFd& cancel);
  void Follow(const base::CancelFd& cancel);
  std::unique_ptr<Session, void (*)(Session*)> session_;
};

// Probes the server once (connect, protocol version, controller count) and
// gives a client for it; with Options::keepProbe the client keeps the
// connection for its first switch. Errors name the address and what failed:
// "connect [::1]:6742: Connection refused", "127.0.0.1:6742: no answer within
// 5s", "port 70000 is outside 1-65535". The exchange's time limit is cut by
// `budget`.
base::Result<SdkClient> ConnectSDK(const std::string& host, int64_t port,
                                   const Options& options = Options{},
                                   const OnLook& look = OnLook{}, const Budget& budget = Budget{});

}  // namespace openrgb
