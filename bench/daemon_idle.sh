#!/usr/bin/env bash
# The idle daemon and the road of one event, measured against private buses:
# - memory of the idle daemon with both watchers listening (VmRSS, RssAnon;
#   targets: under 4 MiB and under 512 KiB);
# - its wake-ups while idle: voluntary context switches of all its threads,
#   before and after IDLE seconds (target: unchanged);
# - the same with the Wayland idle watcher on as well (idle_timeout = 300,
#   against Debian's sway run headless as the user nobody; skipped when sway
#   is not installed): memory, threads (target: as without it) and wake-ups
#   while idle (target: unchanged);
# - the same while the idle watcher waits for a display that is not there
#   (idle_timeout = 300, no WAYLAND_DISPLAY, python3-dbusmock's systemd as the
#   user manager on the session bus, its environment without one): once the
#   pauses between tries have grown to 30 s, the tries over IDLE seconds
#   (each asks the manager, which logs it; target: at most one per 30 s),
#   the context switches over the same time (target: those of the tries
#   alone) and threads (target: 2, as without the idle watcher);
# - the latency from sending ActiveChanged on the session bus to the start of
#   the openrgb run (a static stand-in that notes CLOCK_MONOTONIC first thing
#   in main, so the figure includes posix_spawn and exec; target: median
#   under 1 ms), over N signals.
#
# - the same with transport = "sdk" and the connection the daemon keeps open
#   to the stand-in SDK server (build-bench/bench/bench-sdk-server, or
#   SDK_SERVER): memory, threads (target: 3, the OpenRGB thread waiting on
#   the connection) and wake-ups while idle (target: unchanged);
#
#   bench/daemon_idle.sh [BINARY]     env: IDLE=60 N=300 WAYLAND=1 NODISPLAY=1 SDK=1 (0: skip them)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build-run/lumenwatch}
idle=${IDLE:-60}
n=${N:-300}
[ -x "$bin" ] || { echo "no binary at $bin (build it first)" >&2; exit 1; }

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir" ${wl:+"$wl"}
}
trap cleanup EXIT

start_bus() {  # type
  cat > "$dir/$1.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$1</type>
  <listen>unix:path=$dir/$1.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/><allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/$1.conf" --nofork --print-address=1 >"$dir/$1.addr" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$dir/$1.addr" ] && return; sleep 0.05; done
  echo "dbus-daemon ($1) did not start" >&2; exit 1
}
start_bus session
start_bus system
export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/session.sock
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/system.sock
/usr/bin/python3 -m dbusmock --system --template logind >/dev/null 2>&1 &
pids+=($!)
gdbus wait --system --timeout 10 org.freedesktop.login1

# The stand-in openrgb: the probe succeeds; a colour run appends the time at
# which it started to $LW_BENCH_LOG.
mkdir "$dir/bin"
cat > "$dir/openrgb.c" <<'C'
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (argc > 3 && strcmp(argv[3], "--list-devices") == 0) return 0;
  int fd = open(getenv("LW_BENCH_LOG"), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  dprintf(fd, "%lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
  return close(fd) != 0;
}
C
cc -O2 -static -o "$dir/bin/openrgb" "$dir/openrgb.c"

export LW_BENCH_LOG=$dir/runs.log
ctxsw() { cat /proc/$1/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
field() { awk -v k="$2:" '$1 == k {print $2, $3}' /proc/$1/status; }

# Starts the daemon with config file $1, log $2, and waits for the listening
# lines named in the remaining arguments; sets $daemon.
start_daemon() {
  local conf=$1 log=$2
  shift 2
  PATH="$dir/bin:$PATH" "$bin" --config "$conf" 2>"$log" &
  daemon=$!
  pids+=($daemon)
  for _ in $(seq 200); do
    local all=1
    for want in "$@"; do grep -q "$want" "$log" || all=0; done
    [ $all = 1 ] && break
    sleep 0.05
  done
  for want in "$@"; do grep -q "$want" "$log" || { cat "$log" >&2; exit 1; }; done
  sleep 1
}

# Memory, threads and wake-ups of the idle daemon $daemon, labelled $1; the
# wake-ups' target is $2 ("unchanged" unless given).
measure_idle() {
  echo "$1: VmRSS $(field $daemon VmRSS)  RssAnon $(field $daemon RssAnon)  RssFile $(field $daemon RssFile)  threads $(field $daemon Threads | cut -d' ' -f1)  (targets: VmRSS < 4 MiB, RssAnon < 512 KiB)"
  local before after
  before=$(ctxsw $daemon)
  sleep "$idle"
  after=$(ctxsw $daemon)
  echo "$1: voluntary context switches over ${idle} s idle: $before -> $after (target: ${2:-unchanged})"
  switches=$((after - before))
}

printf '[relay]\nenabled = false\n[monitor]\nmethod = "all"\n' > "$dir/config.toml"
start_daemon "$dir/config.toml" "$dir/daemon.log" 'screensaver monitor: listening' 'logind monitor: listening'
measure_idle "idle daemon"

if [ "${WAYLAND:-1}" != 0 ] && command -v sway >/dev/null; then
  # sway refuses root: as root it runs as nobody, in a runtime directory of its own.
  wl=$(mktemp -d)  # beside $dir, which nobody cannot enter
  asuser=()
  if [ "$(id -u)" = 0 ]; then
    chown 65534:65534 "$wl"
    asuser=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  printf 'xwayland disable\n' > "$wl/config"
  env -u WAYLAND_DISPLAY -u DISPLAY XDG_RUNTIME_DIR="$wl" HOME="$wl" WLR_BACKENDS=headless \
    WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 "${asuser[@]}" sway -c "$wl/config" \
    >"$dir/sway.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do ls "$wl" | grep -qx 'wayland-[0-9]*' && break; sleep 0.05; done
  display=$(ls "$wl" | grep -x 'wayland-[0-9]*' | head -1)
  [ -n "$display" ] || { cat "$dir/sway.log" >&2; exit 1; }
  printf '[relay]\nenabled = false\n[monitor]\nmethod = "all"\nidle_timeout = 300\n' > "$dir/config-wl.toml"
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  XDG_RUNTIME_DIR="$wl" WAYLAND_DISPLAY=$display \
    start_daemon "$dir/config-wl.toml" "$dir/daemon-wl.log" 'screensaver monitor: listening' \
    'logind monitor: listening' 'idle monitor: listening (kde-idle, 300s)'
  measure_idle "idle daemon with the Wayland idle watcher"
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  start_daemon "$dir/config.toml" "$dir/daemon.log" 'screensaver monitor: listening' 'logind monitor: listening'
fi

if [ "${NODISPLAY:-1}" != 0 ]; then
  # The user manager: dbusmock's systemd on the session bus, logging each
  # call; its environment names no display.
  /usr/bin/python3 -m dbusmock --session --template systemd -l "$dir/systemd.log" >/dev/null 2>&1 &
  pids+=($!)
  gdbus wait --session --timeout 10 org.freedesktop.systemd1
  gdbus call --session -d org.freedesktop.systemd1 -o /org/freedesktop/systemd1 \
    -m org.freedesktop.DBus.Mock.AddProperty org.freedesktop.systemd1.Manager Environment \
    "<@as ['HOME=$dir']>" >/dev/null
  mkdir "$dir/runtime"
  printf '[relay]\nenabled = false\n[monitor]\nmethod = "all"\nidle_timeout = 300\n' > "$dir/config-nd.toml"
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  tries() { grep -c 'Get /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager.Environment' "$dir/systemd.log" || true; }
  unset WAYLAND_DISPLAY WAYLAND_SOCKET
  XDG_RUNTIME_DIR="$dir/runtime" start_daemon "$dir/config-nd.toml" "$dir/daemon-nd.log" 'screensaver monitor: listening' \
    'logind monitor: listening' 'idle monitor: cannot connect to Wayland display'
  # Tries at 0, 1, 3, 7, 15 and 31 s: from the sixth on, 30 s apart.
  for _ in $(seq 450); do [ "$(tries)" -ge 6 ] && break; sleep 0.1; done
  [ "$(tries)" -ge 6 ] || { echo "the idle watcher did not try six times in 45 s" >&2; cat "$dir/daemon-nd.log" >&2; exit 1; }
  sleep 1
  t0=$(tries)
  measure_idle "idle daemon waiting for a Wayland display" "those of the tries alone"
  t1=$(tries)
  echo "idle daemon waiting for a Wayland display: tries over ${idle} s: $((t1 - t0)) (target: at most $(( (idle + 29) / 30 )), one per 30 s), context switches per try: $(( switches / (t1 > t0 ? t1 - t0 : 1) )); lines logged: $(wc -l < "$dir/daemon-nd.log") ($(grep -c 'idle monitor' "$dir/daemon-nd.log") of the idle watcher)"
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  start_daemon "$dir/config.toml" "$dir/daemon.log" 'screensaver monitor: listening' 'logind monitor: listening'
fi

if [ "${SDK:-1}" != 0 ]; then
  # transport = "sdk": the daemon keeps one connection to the stand-in SDK
  # server (bench-sdk-server, built with the benchmarks) and waits on it.
  server_bin=${SDK_SERVER:-$root/build-bench/bench/bench-sdk-server}
  if [ -x "$server_bin" ]; then
    mkfifo "$dir/sdk.in"
    "$server_bin" < "$dir/sdk.in" > "$dir/sdk.port" &
    pids+=($!)
    exec 9>"$dir/sdk.in"  # the server serves until this closes
    for _ in $(seq 100); do [ -s "$dir/sdk.port" ] && break; sleep 0.05; done
    printf '[openrgb]\ntransport = "sdk"\nhost = "127.0.0.1"\nport = %s\n[relay]\nenabled = false\n[monitor]\nmethod = "all"\n' \
      "$(cat "$dir/sdk.port")" > "$dir/config-sdk.toml"
    kill "$daemon"; wait "$daemon" 2>/dev/null || true
    start_daemon "$dir/config-sdk.toml" "$dir/daemon-sdk.log" 'screensaver monitor: listening' \
      'logind monitor: listening' 'openrgb: connected to'
    measure_idle "idle daemon with the SDK connection kept (threads: target 3, the OpenRGB thread waiting on it)"
    echo "idle daemon with the SDK connection kept: connections to the server: $(ls -l /proc/$daemon/fd 2>/dev/null | grep -c socket) sockets in all; lines logged: $(wc -l < "$dir/daemon-sdk.log")"
    kill "$daemon"; wait "$daemon" 2>/dev/null || true
    exec 9>&-
    start_daemon "$dir/config.toml" "$dir/daemon.log" 'screensaver monitor: listening' 'logind monitor: listening'
  else
    echo "no stand-in SDK server at $server_bin (build the benchmarks, or set SDK_SERVER): the SDK case is skipped"
  fi
fi

: > "$LW_BENCH_LOG"
/usr/bin/python3 - "$n" "$LW_BENCH_LOG" <<'PY'
import os, statistics, sys, time
import dbus, dbus.lowlevel
n, log = int(sys.argv[1]), sys.argv[2]
conn = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
def runs():
    with open(log) as f:
        return [int(x) for x in f.read().split()]
lat = []
for i in range(n):
    msg = dbus.lowlevel.SignalMessage("/org/freedesktop/ScreenSaver",
                                      "org.freedesktop.ScreenSaver", "ActiveChanged")
    msg.append(i % 2 == 0, signature="b")
    t0 = time.monotonic_ns()
    conn.send_message(msg)
    conn.flush()
    deadline = time.monotonic() + 10
    while len(got := runs()) <= i:
        if time.monotonic() > deadline:
            sys.exit(f"signal {i}: no openrgb run within 10 s")
        time.sleep(0.0002)
    lat.append(got[i] - t0)
    time.sleep(0.01)  # let the run end and the loop go back to waiting
lat.sort()
# The same stand-in spawned straight from here: the part of the figure that
# is process start-up (posix_spawn, exec, the stand-in's own start).
bin_ = os.path.join(os.path.dirname(log), "bin", "openrgb")
spawn = []
for i in range(n):
    t0 = time.monotonic_ns()
    pid = os.posix_spawn(bin_, [bin_, "--client", "x", "--mode"], os.environ)
    os.waitpid(pid, 0)
    spawn.append(runs()[-1] - t0)
spawn.sort()
ms = lambda ns: f"{ns / 1e6:.3f} ms"
print(f"bus signal -> openrgb run started: median {ms(statistics.median(lat))}  "
      f"p90 {ms(lat[int(n * 0.9)])}  p99 {ms(lat[int(n * 0.99)])}  max {ms(lat[-1])}  "
      f"({n} signals; target: median < 1 ms)")
print(f"of which process start-up (the stand-in spawned alone): median {ms(statistics.median(spawn))}")
PY
