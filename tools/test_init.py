#!/usr/bin/env python3
"""A process 1 for running the tests under, one that reaps or one that never does.

    unshare -fp --mount-proc python3 tools/test_init.py --reap COMMAND [ARGS...]
    unshare -fp --mount-proc python3 tools/test_init.py --never-reap COMMAND [ARGS...]

Runs COMMAND as its one child in a new pid namespace, where the kernel hands
every orphan to process 1. With --reap it waits for any child, as systemd or
tini does, so orphans are reaped as they end; with --never-reap it waits for
COMMAND alone (waitpid on its pid), so every orphan stays a zombie. SIGCHLD
keeps its default disposition either way: ignoring it would make the kernel
reap them. At the end it says how many orphans it reaped or how many zombies
are left, and exits with COMMAND's status.
"""
import os
import sys


def zombies():
    n = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        n += state == "Z"
    return n


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("--reap", "--never-reap"):
        sys.exit("usage: test_init.py --reap|--never-reap COMMAND [ARGS...]")
    reap = sys.argv[1] == "--reap"
    if os.getpid() != 1:
        sys.exit("test_init.py: not process 1 (run it under unshare -fp --mount-proc)")
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(sys.argv[2], sys.argv[2:])
        finally:
            os._exit(127)
    if reap:
        orphans = 0
        while True:
            ended, status = os.wait()
            if ended == pid:
                break
            orphans += 1
        print(f"test_init: reaped {orphans} orphans", file=sys.stderr)
    else:
        _, status = os.waitpid(pid, 0)
        print(f"test_init: {zombies()} zombies left unreaped", file=sys.stderr)
    sys.exit(os.waitstatus_to_exitcode(status))


main()
