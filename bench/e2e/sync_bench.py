#!/usr/bin/env python3
"""First sync of many small files, both ways, by dravik.exe and by two baselines.

  download: the share holds N files, the local folder is empty;
  upload:   the local folder holds N files, the share is empty.

dravik.exe is timed from "resume" until the other side holds every file with its content
(the change time of the last file put in place; the polls that wait for it are 0.2 s apart).
In the same run a plain sequential client of the same protocol (written here, on the
simulator's own encoder) does the same transfers against the same simulator, so the ratio
shows what the daemon's machinery costs or gains over one request after another. For
orientation, rsync to an rsync daemon on loopback moves the same files.

Per dravik run it also reports: dravik's own CPU and the simulator's CPU per file, the
requests the simulator took and the notices the tray got per file, the time from "resume"
to the first file in place, dravik's peak resident memory, and, from 20 000 files on, how
much longer the last 10 000 files took than the first 10 000 (the file times of the side
that receives tell when each file was put in place). Every figure is given as the median
with the lowest and highest of the runs.

--idle N links three sessions of N files each, lets them sync, and then measures dravik's
CPU over a minute of doing nothing.

Usage: python3 bench/e2e/sync_bench.py [--build build] [--files 1000,10000,50000]
       [--size 4096] [--runs 3] [--directions download,upload] [--idle 10000]
       [--dravik path/to/dravik.exe] [--only-dravik] [--parallel 3] [--perf out-prefix]
       [--work-dir DIR].
       --parallel K (default 3, dravik's workers) also runs K plain clients side by side, each
       in its own process with a share of the files: the fastest this simulator serves the
       same transfers, whatever the client. --only-dravik leaves out the baselines (and so
       the ratios); --perf records a call-graph profile of dravik from "resume" to the last
       file (perf record), one file a run.
       Everything else it makes lies in a temporary folder (in DIR, by default the system's)
       that it deletes. A folder on another file system (a RAM disk, say) shows how much of a
       figure is that of the disk's file creation and flushes.
"""
import argparse
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "sim"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import nas_crypto  # noqa: E402
import nas_wire as wire  # noqa: E402
import demo  # noqa: E402
from demo import Tray, ask, stop_daemon, write_config  # noqa: E402

# The demo's tray prints every notice; here they are only counted.
NOTICES = [0]


def _count_notice(*args, **kwargs):
    if args and isinstance(args[0], str) and args[0].startswith("notice:"):
        NOTICES[0] += 1


demo.print = _count_notice

VIEW_ID, NODE_ID = 7, 3
REMOTE = "/Bench"
SESSION = "bench-session-token"
PER_FOLDER = 100


def find_dravik(build):
    """The daemon the build links (build/client), not a staged copy of an earlier install."""
    linked = os.path.join(build, "client", "dravik.exe")
    return linked if os.path.exists(linked) else demo.find_dravik(build)


def make_tree(root, files, size):
    """N files of `size` bytes in folders of PER_FOLDER, each file's bytes its own."""
    names = []
    for i in range(files):
        rel = "d%03d/f%05d.bin" % (i // PER_FOLDER, i)
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        seed = ("%08d" % i).encode()
        with open(path, "wb") as f:
            f.write((seed * (size // len(seed) + 1))[:size])
        names.append(rel)
    return names


def cpu_seconds(pid):
    """User and system CPU of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def arrival_figures(root, names, started):
    """From the change times of the files put in place: seconds to the first and to the
    last, and the seconds the first and the last 10 000 took (None below 20 000 files)."""
    times = sorted(os.stat(os.path.join(root, rel)).st_ctime for rel in names)
    first, last = times[0] - started, times[-1] - started
    if len(times) < 20000:
        return first, last, None, None
    return first, last, times[9999] - started, times[-1] - times[-10001]


def complete(root, names, size):
    """True when every file is there with its full size (contents are checked once, after)."""
    for rel in names:
        try:
            if os.stat(os.path.join(root, rel)).st_size != size:
                return False
        except OSError:
            return False
    return True


def same_contents(a, b, names):
    for rel in names:
        with open(os.path.join(a, rel), "rb") as f, open(os.path.join(b, rel), "rb") as g:
            if f.read() != g.read():
                return False
    return True


def wait_complete(root, names, size, limit):
    end = time.monotonic() + limit
    # Checking from the last file first keeps each poll short while files still arrive.
    rev = list(reversed(names))
    while time.monotonic() < end:
        if complete(root, rev, size):
            return True
        time.sleep(0.2)
    return False


class Reader:
    def __init__(self, sock):
        self.sock = sock

    def read(self, n):
        out = bytearray()
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise wire.PeerClosed("closed")
            out += chunk
        return bytes(out)


class PlainClient:
    """One channel, one request after another: what a client without workers, queues or
    databases does for the same first sync."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.reader = Reader(self.sock)
        self.call(14, {"_action": "connect", "session": SESSION, "view_id": VIEW_ID})

    def call(self, cmd, obj):
        self.sock.sendall(wire.encode_header(cmd) + wire.encode_value(obj))
        while True:
            reply = wire.read_value(self.reader)
            if reply != {"type": "keep_alive"}:
                break
        if isinstance(reply, dict) and "error" in reply:
            raise RuntimeError("simulator refused: %s" % (reply["error"],))
        return reply

    def close(self):
        self.sock.close()

    def pull_all(self):
        since, records = 0, []
        while True:
            reply = self.call(6, {"_action": "pull_event", "sync_id": since, "session": SESSION,
                                  "path": REMOTE, "view_id": VIEW_ID, "node_id": NODE_ID,
                                  "recursive": 1, "file": {"offset": 0}, "mtime": {"offset": 0}})
            records += reply["event_list"]
            if reply["next_sync_id"] == since:
                break
            since = reply["next_sync_id"]
        return records

    def download_all(self, local, records=None):
        if records is None:
            records = self.pull_all()
        for rec in records:
            target = os.path.join(local, rec["path"].lstrip("/"))
            if rec.get("is_removed"):
                continue
            if rec["is_dir"]:
                os.makedirs(target, exist_ok=True)
                continue
            token = self.call(27, {"_action": "resume_get_token",
                                   "session": SESSION, "view_id": VIEW_ID})["resume_token"]
            got = self.call(27, {"_action": "resume_download",
                                 "session": SESSION, "resume_token": token, "view_id": VIEW_ID,
                                 "node_id": NODE_ID, "sync_id": 0, "max_id": 0,
                                 "target_sync_id": rec["sync_id"], "path": REMOTE + rec["path"],
                                 "file": {"offset": 0}})
            data = got["file"]["data"].data
            if nas_crypto.md4_hex(data) != got["file"]["hash"]:
                raise RuntimeError("wrong content for %s" % rec["path"])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            part = target + ".part"
            with open(part, "wb") as f:
                f.write(data)
            os.replace(part, target)
            mtime = got.get("mtime", {}).get("mtime")
            if mtime:
                os.utime(target, (mtime, mtime))

    def upload_all(self, local, names, folders=True, files=True):
        for folder in sorted({os.path.dirname(n) for n in names}) if folders else ():
            self.call(23, {"_action": "upload", "session": SESSION, "view_id": VIEW_ID,
                           "node_id": NODE_ID, "sync_id": 0, "max_id": 0,
                           "path": REMOTE + "/" + folder, "is_dir": 1,
                           "mtime": {"refer": 0, "mtime": int(time.time())}})
        for rel in names if files else ():
            path = os.path.join(local, rel)
            with open(path, "rb") as f:
                data = f.read()
            self.call(23, {"_action": "upload", "session": SESSION, "view_id": VIEW_ID,
                           "node_id": NODE_ID, "sync_id": 0, "max_id": 0,
                           "path": REMOTE + "/" + rel, "is_dir": 0,
                           "file": {"size": len(data), "hash": nas_crypto.md4_hex(data),
                                    "refer": 0, "is_delta": 0, "data": wire.Binary(data)},
                           "mtime": {"refer": 0, "mtime": int(os.stat(path).st_mtime)}})


def stop_sim(sim):
    """The simulator's shutdown, given time to let go of a large share, then its end."""
    try:
        sim.call(op="shutdown")
    except Exception:
        pass
    sim.proc.stdin.close()
    try:
        sim.proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        sim.proc.kill()
        sim.proc.wait()


def start_sim(share):
    return demo.start_sim(SESSION, REMOTE, share, VIEW_ID, NODE_ID)


def start_daemon(dravik, config, home):
    """dravik.exe on the files written into `config` (C:\\BenchConfig of drive C under
    `home`), once it has reported its port to a tray of its own, which takes its notices for
    as long as the caller keeps it: (process, tray, port, ipc token)."""
    tray = Tray()
    ipc_token, notice_token = os.urandom(16).hex(), os.urandom(16).hex()
    write_config(config, "BenchConfig", tray.port, ipc_token, notice_token, 3)
    daemon = subprocess.Popen([dravik, "C:\\BenchConfig\\client.conf", str(tray.port)],
                              env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL)
    if not tray.got.wait(30):
        daemon.kill()
        daemon.wait()
        raise RuntimeError("dravik.exe did not report its port")
    return daemon, tray, tray.daemon_port, ipc_token


def link_session(port, ipc_token, sim_port):
    """"link", the connection and the session as pellora sends them; the session stays
    paused until its "resume"."""
    for req in ({"action": "link"},
                {"action": "link_connection", "connection_id": 1, "server_ip": "127.0.0.1",
                 "server_port": sim_port, "session": SESSION, "username": "bench",
                 "computer_name": "BENCH-PC", "package_version": 3400},
                {"action": "add_session", "connection_id": 1, "session_id": 1,
                 "view_id": VIEW_ID, "node_id": NODE_ID, "remote_path": REMOTE,
                 "share_name": "Bench", "config_path": "C:\\BenchConfig\\session",
                 "sync_folder": "C:\\BenchSync"}):
        reply = ask(port, ipc_token, req)
        if not isinstance(reply, dict) or "error" in reply:
            raise RuntimeError("%s failed: %s" % (req["action"], reply))


def start_perf(pid, prefix):
    """perf record of `pid` into a new file named after `prefix`, or None without a prefix."""
    if not prefix:
        return None
    n = 0
    while os.path.exists("%s.%d.data" % (prefix, n)):
        n += 1
    # DWARF stacks: the build keeps no frame pointers. BENCH_PERF_HZ lowers the rate for
    # long runs (the files grow with it).
    hz = os.environ.get("BENCH_PERF_HZ", "250")
    proc = subprocess.Popen(["perf", "record", "-q", "--call-graph", "dwarf,32768", "-F", hz,
                             "-p", str(pid), "-o", "%s.%d.data" % (prefix, n)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    return proc


def stop_perf(proc):
    if proc is not None:
        proc.send_signal(2)
        proc.wait()


def run_dravik(dravik, work, names, size, direction, limit, perf=None):
    """Seconds from "resume" until the other side is complete."""
    home = os.path.join(work, "home")
    drive_c = os.path.join(home, ".win32", "c")
    config = os.path.join(drive_c, "BenchConfig")
    local = os.path.join(drive_c, "BenchSync")
    share = os.path.join(work, "share")
    sess_conf = os.path.join(config, "session", "conf")
    for d in (sess_conf, local, share):
        os.makedirs(d, exist_ok=True)
    source, target = (share, local) if direction == "download" else (local, share)
    make_tree(source, len(names), size)
    sim = start_sim(share)
    daemon, _tray, port, ipc_token = start_daemon(dravik, config, home)
    try:
        link_session(port, ipc_token, sim.info["port"])
        sim_cpu0, cpu0 = cpu_seconds(sim.proc.pid), cpu_seconds(daemon.pid)
        requests0 = sim.call(op="status")["requests"]
        NOTICES[0] = 0
        profiler = start_perf(daemon.pid, perf)
        started, wall = time.monotonic(), time.time()
        ask(port, ipc_token, {"action": "resume", "session_id": 1})
        if not wait_complete(target, names, size, limit):
            raise RuntimeError("dravik.exe did not finish the %s within %d s" % (direction, limit))
        took = time.monotonic() - started
        stop_perf(profiler)
        out = {"time": took, "cpu": cpu_seconds(daemon.pid) - cpu0,
               "sim_cpu": cpu_seconds(sim.proc.pid) - sim_cpu0,
               "requests": sim.call(op="status")["requests"] - requests0,
               "notices": NOTICES[0], "rss": peak_rss_mib(daemon.pid)}
        if not same_contents(source, target, names):
            raise RuntimeError("dravik.exe: contents differ after the %s" % direction)
        out["first"], last, out["first10k"], out["last10k"] = arrival_figures(target, names, wall)
        # The last file's own time, not the poll that saw it: the polls come 0.2 s apart.
        if 0 < last <= took:
            out["time"] = last
        stop_daemon(port, ipc_token)
        daemon.wait(timeout=60)
        return out
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait()
        stop_sim(sim)


def _plain_part(port, direction, local, part):
    """One of several plain clients: its own process, channel and share of the files."""
    client = PlainClient(port)
    if direction == "download":
        client.download_all(local, part)
    else:
        client.upload_all(local, part, folders=False)
    client.close()


def run_plain(work, names, size, direction, parallel=1):
    """One plain client, or `parallel` of them in their own processes, each with a share of
    the files (the folders and the listing done first by one): how fast the simulator
    serves when the client adds nothing."""
    local = os.path.join(work, "local")
    share = os.path.join(work, "share")
    os.makedirs(local)
    os.makedirs(share)
    source, target = (share, local) if direction == "download" else (local, share)
    make_tree(source, len(names), size)
    sim = start_sim(share)
    try:
        started = time.monotonic()
        client = PlainClient(sim.info["port"])
        if parallel == 1:
            if direction == "download":
                client.download_all(local)
            else:
                client.upload_all(local, names)
        else:
            if direction == "download":
                items = client.pull_all()
                for rec in items:
                    if rec["is_dir"] and not rec.get("is_removed"):
                        os.makedirs(os.path.join(local, rec["path"].lstrip("/")), exist_ok=True)
                items = [rec for rec in items if not rec["is_dir"]]
            else:
                client.upload_all(local, names, files=False)
                items = names
            ctx = multiprocessing.get_context("fork")
            procs = [ctx.Process(target=_plain_part,
                                 args=(sim.info["port"], direction, local, items[i::parallel]))
                     for i in range(parallel)]
            for proc in procs:
                proc.start()
            for proc in procs:
                proc.join()
                if proc.exitcode != 0:
                    raise RuntimeError("plain client: a part of the %s failed" % direction)
        client.close()
        took = time.monotonic() - started
        if not complete(target, names, size) or not same_contents(source, target, names):
            raise RuntimeError("plain client: %s incomplete" % direction)
        return took
    finally:
        stop_sim(sim)


def run_rsync(work, names, size, direction):
    src = os.path.join(work, "src")
    dst = os.path.join(work, "dst")
    os.makedirs(dst)
    make_tree(src, len(names), size)
    conf = os.path.join(work, "rsyncd.conf")
    with open(conf, "w") as f:
        # The daemon runs as this user, not as the "nobody" it would switch to under root.
        f.write("use chroot = no\nuid = %d\ngid = %d\n[bench]\npath = %s\nread only = no\n" %
                (os.getuid(), os.getgid(), dst if direction == "upload" else src))
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    daemon = subprocess.Popen(["rsync", "--daemon", "--no-detach", "--config=" + conf,
                               "--address=127.0.0.1", "--port=%d" % port],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        url = "rsync://127.0.0.1:%d/bench/" % port
        for _ in range(100):
            if subprocess.run(["rsync", url], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.05)
        if direction == "upload":
            args, target, source = ["rsync", "-a", src + "/", url], dst, src
        else:
            local = os.path.join(work, "local")
            args, target, source = ["rsync", "-a", url, local + "/"], local, src
        started = time.monotonic()
        subprocess.run(args, check=True)
        took = time.monotonic() - started
        if not same_contents(source, target, names):
            raise RuntimeError("rsync: %s incomplete" % direction)
        return took
    finally:
        daemon.terminate()
        daemon.wait()


def spread(values):
    return "%.3g (%.3g-%.3g)" % (statistics.median(values), min(values), max(values))


def bench_files(dravik, files, args):
    names = ["d%03d/f%05d.bin" % (i // PER_FOLDER, i) for i in range(files)]
    print("%d files of %d bytes, %d runs; load average %.2f" %
          (files, args.size, args.runs, os.getloadavg()[0]), flush=True)
    for direction in args.directions.split(","):
        times = {"dravik": [], "plain": [], "parallel": [], "rsync": []}
        figures = []
        for _ in range(args.runs):
            for kind in times:
                if kind == "rsync" and (args.no_rsync or not shutil.which("rsync")):
                    continue
                if kind != "dravik" and args.only_dravik:
                    continue
                if kind == "parallel" and args.parallel < 2:
                    continue
                work = tempfile.mkdtemp(prefix="tessary-bench-", dir=args.work_dir)
                try:
                    if kind == "dravik":
                        fig = run_dravik(dravik, work, names, args.size, direction, args.limit,
                                         args.perf)
                        figures.append(fig)
                        t = fig["time"]
                        print("  %-8s dravik CPU %.2f ms, simulator CPU %.2f ms, %.2f requests, "
                              "%.2f notices a file; first file %.3f s, RSS %.1f MiB%s" %
                              (direction, fig["cpu"] * 1000 / files, fig["sim_cpu"] * 1000 / files,
                               fig["requests"] / files, fig["notices"] / files, fig["first"],
                               fig["rss"], "" if fig["last10k"] is None else
                               "; first 10 000 %.1f s, last 10 000 %.1f s" %
                               (fig["first10k"], fig["last10k"])), flush=True)
                    elif kind == "plain":
                        t = run_plain(work, names, args.size, direction)
                    elif kind == "parallel":
                        t = run_plain(work, names, args.size, direction, args.parallel)
                    else:
                        t = run_rsync(work, names, args.size, direction)
                finally:
                    shutil.rmtree(work, ignore_errors=True)
                times[kind].append(t)
                print("  %-8s %-6s %7.2f s" % (direction, kind, t), flush=True)
        if times["plain"]:
            ratios = [d / p for d, p in zip(times["dravik"], times["plain"])]
            print("%s, %d files: dravik %s s, plain client %s s; dravik/plain %s" %
                  (direction, files, spread(times["dravik"]), spread(times["plain"]),
                   spread(ratios)))
        else:
            print("%s, %d files: dravik %s s" % (direction, files, spread(times["dravik"])))
        if times["parallel"]:
            print("%s, %d files: %d plain clients side by side %s s, %s of one; dravik/them %s" %
                  (direction, files, args.parallel, spread(times["parallel"]),
                   spread([q / p for q, p in zip(times["parallel"], times["plain"])]),
                   spread([d / q for d, q in zip(times["dravik"], times["parallel"])])))
        if times["rsync"]:
            print("%s, %d files: rsync daemon on loopback %s s; dravik/rsync %s" %
                  (direction, files, spread(times["rsync"]),
                   spread([d / r for d, r in zip(times["dravik"], times["rsync"])])))
        per = lambda key: [f[key] / files for f in figures]  # noqa: E731
        print("%s, %d files: dravik CPU %s ms a file, simulator CPU %s ms a file, %s requests "
              "and %s notices a file, first file after %s s, peak RSS %s MiB" %
              (direction, files, spread([v * 1000 for v in per("cpu")]),
               spread([v * 1000 for v in per("sim_cpu")]), spread(per("requests")),
               spread(per("notices")), spread([f["first"] for f in figures]),
               spread([f["rss"] for f in figures])))
        if figures[0]["last10k"] is not None:
            print("%s, %d files: first 10 000 in %s s, last 10 000 in %s s; last/first %s" %
                  (direction, files, spread([f["first10k"] for f in figures]),
                   spread([f["last10k"] for f in figures]),
                   spread([f["last10k"] / f["first10k"] for f in figures])), flush=True)


def bench_idle(dravik, files, args):
    """Three sessions of `files` files each, synced; then dravik's CPU over a minute."""
    work = tempfile.mkdtemp(prefix="tessary-bench-", dir=args.work_dir)
    try:
        home = os.path.join(work, "home")
        drive_c = os.path.join(home, ".win32", "c")
        config = os.path.join(drive_c, "BenchConfig")
        names = ["d%03d/f%05d.bin" % (i // PER_FOLDER, i) for i in range(files)]
        shares, locals_ = [], []
        os.makedirs(os.path.join(config, "session", "conf"))
        for n in range(3):
            share = os.path.join(work, "share%d" % n)
            local = os.path.join(drive_c, "BenchSync%d" % n)
            os.makedirs(os.path.join(config, "session%d" % n, "conf"))
            os.makedirs(local)
            make_tree(share, files, args.size)
            shares.append(share)
            locals_.append(local)
        sim = start_sim(shares[0])
        for n in (1, 2):
            sim.call(op="add_view", view_id=VIEW_ID + n, node_id=NODE_ID,
                     remote_path=REMOTE + str(n), folder=shares[n])
        daemon, _tray, port, ipc_token = start_daemon(dravik, config, home)
        try:
            # The session filters write_config made, for each of the three sessions.
            for n in range(3):
                for name in os.listdir(os.path.join(config, "session", "conf")):
                    shutil.copy(os.path.join(config, "session", "conf", name),
                                os.path.join(config, "session%d" % n, "conf", name))
            for req in ({"action": "link"},
                        {"action": "link_connection", "connection_id": 1, "server_ip": "127.0.0.1",
                         "server_port": sim.info["port"], "session": SESSION, "username": "bench",
                         "computer_name": "BENCH-PC", "package_version": 3400}):
                ask(port, ipc_token, req)
            for n in range(3):
                reply = ask(port, ipc_token, {
                    "action": "add_session", "connection_id": 1, "session_id": n + 1,
                    "view_id": VIEW_ID + n, "node_id": NODE_ID,
                    "remote_path": REMOTE + (str(n) if n else ""), "share_name": "Bench%d" % n,
                    "config_path": "C:\\BenchConfig\\session%d" % n,
                    "sync_folder": "C:\\BenchSync%d" % n})
                if not isinstance(reply, dict) or "error" in reply:
                    raise RuntimeError("add_session failed: %s" % reply)
                ask(port, ipc_token, {"action": "resume", "session_id": n + 1})
            for local in locals_:
                if not wait_complete(local, names, args.size, args.limit):
                    raise RuntimeError("dravik.exe did not finish the sessions' sync")
            # The last rows and notices settle before the minute is counted.
            time.sleep(15)
            cpu0 = cpu_seconds(daemon.pid)
            time.sleep(60)
            used = cpu_seconds(daemon.pid) - cpu0
            print("idle, 3 sessions of %d files: dravik %.3f CPU s a minute, peak RSS %.1f MiB" %
                  (files, used, peak_rss_mib(daemon.pid)), flush=True)
            stop_daemon(port, ipc_token)
            daemon.wait(timeout=60)
        finally:
            if daemon.poll() is None:
                daemon.kill()
                daemon.wait()
            stop_sim(sim)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--files", default="10000", help="file counts, comma-separated")
    p.add_argument("--size", type=int, default=4096)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--limit", type=int, default=3600, help="seconds a dravik run may take")
    p.add_argument("--no-rsync", action="store_true")
    p.add_argument("--directions", default="download,upload", help="download, upload or both")
    p.add_argument("--idle", type=int, default=0, help="files a session for the idle figure")
    p.add_argument("--dravik", help="the daemon to run (default: the one the build links)")
    p.add_argument("--only-dravik", action="store_true", help="no plain client, no rsync")
    p.add_argument("--parallel", type=int, default=3,
                   help="plain clients side by side for the simulator's ceiling (below 2: none)")
    p.add_argument("--perf", help="record a perf profile of each dravik run: prefix of the files")
    p.add_argument("--work-dir", default=None,
                   help="folder for the runs' temporary folders (default: the system's)")
    args = p.parse_args()
    dravik = args.dravik or find_dravik(args.build)
    if not dravik:
        sys.exit("bench: dravik.exe is not built under %s" % args.build)
    print("dravik: %s" % dravik)
    for files in (int(f) for f in args.files.split(",") if f):
        bench_files(dravik, files, args)
    if args.idle:
        bench_idle(dravik, args.idle, args)


if __name__ == "__main__":
    main()
