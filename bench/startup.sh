#!/usr/bin/env bash
# Start-up and exit cost of the whole process: `lumenwatch off` with both
# outputs disabled against /bin/true, spawned alternately in one run so both
# see the same machine state. Prints the median and the 90th percentile of
# each and the difference of the medians (target: under 2 ms).
#
#   bench/startup.sh [BINARY] [RUNS]     (default build-run/lumenwatch, 2000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build-run/lumenwatch}
runs=${2:-2000}
[ -x "$bin" ] || { echo "no binary at $bin (build it first)" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '[openrgb]\nenabled = false\n[relay]\nenabled = false\n' > "$dir/config.toml"

/usr/bin/python3 - "$bin" "$dir/config.toml" "$runs" <<'PY'
import os, sys, time, statistics
bin, cfg, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
devnull = os.open("/dev/null", os.O_RDWR)
cmds = {
    "lumenwatch off": [bin, "--config", cfg, "off"],
    "/bin/true": ["/bin/true"],
}
times = {k: [] for k in cmds}
def once(argv):
    t = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                       (os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status = os.waitpid(pid, 0)
    dt = time.perf_counter_ns() - t
    if status != 0:
        sys.exit(f"{argv} exited with status {status}")
    return dt
for _ in range(50):  # warm the page cache and the dynamic loader
    for argv in cmds.values():
        once(argv)
for _ in range(runs):
    for name, argv in cmds.items():
        times[name].append(once(argv))
def ms(ns): return f"{ns / 1e6:.3f} ms"
for name, t in times.items():
    t.sort()
    print(f"{name:16} median {ms(statistics.median(t))}  p90 {ms(t[int(len(t) * 0.9)])}  ({len(t)} runs)")
d = statistics.median(times["lumenwatch off"]) - statistics.median(times["/bin/true"])
print(f"{'difference':16} median {ms(d)}  (target: under 2 ms)")
PY
