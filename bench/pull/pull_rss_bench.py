#!/usr/bin/env python3
"""Peak resident memory of dravik.exe while it pulls one NAS reply of many records.

The NAS simulator holds N small files and answers the first "pull_event" with all of them
in one reply (its "pull_batch" set above N). dravik.exe is linked, the session added, and
its resident set read (the idle figure); then its peak is reset (/proc/PID/clear_refs),
the session resumed, and the peak read once every file has arrived (or after --limit
seconds: the peak of a pull comes early, while the reply and its events are held).

  per record = (peak - idle) / N

Usage: python3 bench/pull/pull_rss_bench.py [--build build] [--dravik path] [--files 100000]
       [--runs 3] [--limit 900]. Everything it makes lies in a temporary folder that it
deletes; the simulator and the daemon are stopped at the end of each run.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "e2e"))
import sync_bench as sb  # noqa: E402
from demo import ask, find_dravik, stop_daemon  # noqa: E402

SIZE = 16


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for process %d" % (field, pid))


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def present(root, names):
    return sum(1 for rel in names if os.path.exists(os.path.join(root, rel)))


def run(dravik, work, files, limit):
    """(idle KiB, peak KiB, seconds, files present)."""
    home = os.path.join(work, "home")
    config = os.path.join(home, ".win32", "c", "BenchConfig")
    local = os.path.join(home, ".win32", "c", "BenchSync")
    share = os.path.join(work, "share")
    for d in (os.path.join(config, "session", "conf"), local, share):
        os.makedirs(d, exist_ok=True)
    names = sb.make_tree(share, files, SIZE)
    sim = sb.start_sim(share)
    sim.call(op="set", pull_batch=files + files // sb.PER_FOLDER + 10)
    try:
        daemon, _tray, port, ipc_token = sb.start_daemon(dravik, config, home)
    except Exception:
        sb.stop_sim(sim)
        raise
    try:
        sb.link_session(port, ipc_token, sim.info["port"])
        time.sleep(1)
        idle = status_kib(daemon.pid, "VmRSS")
        reset_peak(daemon.pid)
        started = time.monotonic()
        ask(port, ipc_token, {"action": "resume", "session_id": 1})
        sb.wait_complete(local, names, SIZE, limit)
        took = time.monotonic() - started
        peak = status_kib(daemon.pid, "VmHWM")
        got = present(local, names)
        stop_daemon(port, ipc_token)
        daemon.wait(timeout=60)
        return idle, peak, took, got
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait()
        sb.stop_sim(sim)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--dravik", help="the dravik.exe to measure (default: the build's)")
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--limit", type=int, default=900)
    args = ap.parse_args()
    dravik = args.dravik or find_dravik(args.build)
    per_record = []
    for i in range(args.runs):
        work = tempfile.mkdtemp(prefix="pull-rss-bench-")
        try:
            idle, peak, took, got = run(dravik, work, args.files, args.limit)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if got == 0:
            # Nothing applied: under load the simulator may not have answered the pull
            # within the channel's time-out; the peak then says nothing about the pull.
            print("run %d: no file arrived within %d s; not counted (try a longer --limit)"
                  % (i + 1, args.limit), flush=True)
            continue
        per = (peak - idle) * 1024.0 / args.files
        per_record.append(per)
        print("run %d: idle %.1f MB, peak %.1f MB, %.0f bytes a record above idle; %d of %d "
              "files in %.0f s" % (i + 1, idle / 1024.0, peak / 1024.0, per, got, args.files, took),
              flush=True)
    if not per_record:
        return
    print("per record above idle: median %.0f bytes (%.0f-%.0f) over %d runs"
          % (statistics.median(per_record), min(per_record), max(per_record), len(per_record)))


if __name__ == "__main__":
    main()
