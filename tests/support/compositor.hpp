// Wayland compositors for the tests, each in a runtime directory of its own
// (never the machine's): the stand-in compositor (tests/compositor), driven
// by commands, and Debian's sway, run headless.
//
//   testsupport::FakeCompositor comp;          // offers ext_idle_notifier_v1
//   ASSERT_TRUE(comp.Ok()) << comp.Error();
//   env.Set("XDG_RUNTIME_DIR", comp.RuntimeDir());
//   env.Set("WAYLAND_DISPLAY", comp.Display());
//   comp.Command("idle");                      // every notification goes idle
//
// Both are ended (and reaped) by their destructors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_bus.hpp"

namespace testsupport {

class FakeCompositor {
 public:
  // args: the stand-in's options ("--no-ext", "--kde", "--no-seat"); start
  // false leaves it to Start (the runtime directory and the display's name
  // are there already, the socket not yet).
  explicit FakeCompositor(const std::vector<std::string>& args = {}, bool start = true);
  ~FakeCompositor();
  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

  bool Ok() const { return ready_; }
  const std::string& Error() const { return error_; }
  const std::string& RuntimeDir() const { return dir_.Path(); }
  const std::string& Display() const { return display_; }

  // Sends one command and gives its answer line (without the newline), once
  // the events it caused have been sent; "" when none came within 10 s.
  // "exit" has no answer: it waits for the stand-in to end instead.
  std::string Command(const std::string& cmd);

  // Ends the stand-in with SIGKILL, as a compositor that crashes, and reaps
  // it; its socket file stays behind.
  void Kill();
  // Starts it (again, after "exit" or Kill) with the same options in the
  // same runtime directory and on the same display; true once it listens.
  bool Start();

 private:
  void Reap();

  std::vector<std::string> args_;
  TempDir dir_;
  std::string display_ = "wayland-test";
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;  // its standard input and output
  bool ready_ = false;
  std::string error_;
  std::string pending_;  // read past the last answer
};

// A Unix socket where a compositor's would be that accepts connections and
// never says anything, as a compositor that hangs: the kernel completes a
// connect while the socket listens, and Accept takes them one by one.
class SilentDisplay {
 public:
  // Listens on DIR/NAME.
  SilentDisplay(const std::string& dir, const std::string& name);
  ~SilentDisplay();
  SilentDisplay(const SilentDisplay&) = delete;
  SilentDisplay& operator=(const SilentDisplay&) = delete;

  bool Ok() const { return fd_ >= 0; }
  // Accepts the next connection, waiting up to `timeout`; the accepted
  // connections stay open and silent. False when none came.
  bool Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many of the accepted connections the client has closed (their read
  // gives end of file).
  int ClosedByClient();

 private:
  int fd_ = -1;
  std::string path_;
  std::vector<int> accepted_;
};

// Debian's sway, headless (WLR_BACKENDS=headless WLR_RENDERER=pixman, no
// input devices, no Xwayland), run as the unprivileged user nobody when the
// tests run as root (sway refuses root). Its only seat is seat0.
class Sway {
 public:
  Sway();
  bool Ok() const { return !display_.empty(); }
  const std::string& Error() const { return error_; }
  const std::string& RuntimeDir() const { return dir_.Path(); }
  const std::string& Display() const { return display_; }
  // swaymsg with ARGS against this sway.
  RunResult Msg(const std::vector<std::string>& args) const;
  // Ends sway (SIGTERM) and reaps it.
  void Kill() { child_.reset(); }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::string display_, ipc_, error_;
};

}  // namespace testsupport
