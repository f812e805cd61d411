#!/usr/bin/env python3
"""First sync (download) of N files by dravik.exe with a tray that accepts every notice and
with one that keeps its port but never accepts: after the daemon's port report it stops
calling accept and its accept queue is full, so every connect to it hangs in the handshake.

The goal is the same wall time within 1.2x. Each run is timed from "resume" until the folder
holds every file; the tray's stop sequence is timed after it. Prints each run, then the
medians, the ratio stalled/accepting per pair of runs, and its spread.

Usage: python3 bench/e2e/stalled_tray_bench.py [--build build] [--files 2000] [--size 4096]
       [--runs 3]. Everything it makes lies in a temporary folder that it deletes.
"""
import argparse
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sync_bench  # noqa: E402
from sync_bench import ROOT, PER_FOLDER, find_dravik, wire  # noqa: E402

stop_times = []


class StalledTray(sync_bench.Tray):
    """Takes the daemon's port report, then never accepts again, its queue kept full."""

    def __init__(self):
        self.fillers = []
        super().__init__()

    def run(self):
        while self.daemon_port is None:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                try:
                    value = wire.read_value(sync_bench.Reader(conn))
                except Exception:  # a message it cannot read changes nothing here
                    continue
            if isinstance(value, dict) and "daemon_port" in value:
                self.stall()
                self.daemon_port = int(value["daemon_port"])
                self.got.set()

    def stall(self):
        """Fills the accept queue (a backlog of 16): every later connect hangs in the handshake."""
        for _ in range(20):
            f = socket.socket()
            f.setblocking(False)
            try:
                f.connect(("127.0.0.1", self.port))
            except OSError:
                pass
            self.fillers.append(f)


def timed_stop(port, token):
    started = time.monotonic()
    sync_bench.demo.stop_daemon(port, token)
    stop_times.append(time.monotonic() - started)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--files", type=int, default=2000)
    p.add_argument("--size", type=int, default=4096)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--limit", type=int, default=1800, help="seconds a run may take")
    args = p.parse_args()
    dravik = find_dravik(args.build)
    if not dravik:
        sys.exit("bench: dravik.exe is not built under %s" % args.build)
    names = ["d%03d/f%05d.bin" % (i // PER_FOLDER, i) for i in range(args.files)]
    print("%d files of %d bytes, %d runs; load average %.2f" %
          (args.files, args.size, args.runs, os.getloadavg()[0]))
    sync_bench.stop_daemon = timed_stop
    accepting_tray = sync_bench.Tray
    times = {"accepting": [], "stalled": []}
    stops = {"accepting": [], "stalled": []}
    for _ in range(args.runs):
        for kind in times:
            sync_bench.Tray = accepting_tray if kind == "accepting" else StalledTray
            work = tempfile.mkdtemp(prefix="tessary-bench-")
            try:
                t = sync_bench.run_dravik(dravik, work, names, args.size, "download", args.limit)
            finally:
                shutil.rmtree(work, ignore_errors=True)
            times[kind].append(t)
            stops[kind].append(stop_times[-1])
            print("  %-9s sync %7.2f s, stop sequence %5.2f s" % (kind, t, stop_times[-1]), flush=True)
    ratios = [s / a for s, a in zip(times["stalled"], times["accepting"])]
    for kind in times:
        print("%s tray: sync %.2f s (%.2f-%.2f), stop sequence %.2f s (max %.2f)" %
              (kind, statistics.median(times[kind]), min(times[kind]), max(times[kind]),
               statistics.median(stops[kind]), max(stops[kind])))
    print("stalled/accepting: %.2f (%.2f-%.2f)" % (statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
