#!/usr/bin/env python3
"""A demo of the sync daemon: the NAS simulator serves a small share, dravik.exe keeps a
local folder in sync with it, and this script stands in for the tray program.

Written apart from the client: it speaks the daemon's IPC with the simulator's own
encoder (tests/sim/nas_wire.py). Runs until Ctrl-C, then sends the tray's stop sequence.
"""
import argparse
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "sim"))
import nas_wire as wire  # noqa: E402

VIEW_ID, NODE_ID, CONN_ID, SESS_ID = 7, 3, 1, 1


def find_dravik(build):
    # The daemon the build links, not a staged copy of the installation's package.
    built = os.path.join(build, "client", "dravik.exe")
    if os.path.exists(built):
        return built
    for d, _, files in os.walk(build):
        if "dravik.exe" in files:
            return os.path.join(d, "dravik.exe")
    return None


class Tray:
    """The tray's listening port: the daemon reports its own port here, then sends notices."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.daemon_port = None
        self.got = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                data = b""
                try:
                    while True:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    continue
            try:
                value = wire.decode_value(data)
            except Exception:  # a notice we cannot read is only shown
                print("tray: unreadable message of %d bytes" % len(data))
                continue
            if isinstance(value, dict) and "daemon_port" in value:
                self.daemon_port = int(value["daemon_port"])
                self.got.set()
            elif isinstance(value, dict) and value.get("notify"):
                print("notice: %s %s" % (value.get("notify"), value.get("path", "")))


def ask(port, token, request):
    request = dict(request, ipc_token=token)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(wire.encode_value(request))
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    if not data:
        return None
    return wire.decode_value(data)


class Sim:
    def __init__(self):
        script = os.path.join(ROOT, "tests", "sim", "nas_sim.py")
        self.proc = subprocess.Popen([sys.executable, script], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.info = json.loads(self.proc.stdout.readline())
        self.ctl = socket.create_connection(("127.0.0.1", self.info["control_port"]))
        self.reader = self.ctl.makefile("r")

    def call(self, **req):
        self.ctl.sendall((json.dumps(req) + "\n").encode())
        answer = json.loads(self.reader.readline())
        if not answer.get("ok", False):
            raise RuntimeError("simulator: %s" % answer)
        return answer

    def stop(self):
        try:
            self.call(op="shutdown")
        except Exception:
            pass
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def start_sim(session, remote_path, folder, view_id=VIEW_ID, node_id=NODE_ID):
    """The NAS simulator with one granted session and one view of `folder`."""
    sim = Sim()
    sim.call(op="model", sessions=[session])
    # The simulator sends no record of the share's root: an administrator passes the access
    # check of top-level changes.
    sim.call(op="set", is_admin=1)
    sim.call(op="add_view", view_id=view_id, node_id=node_id, remote_path=remote_path,
             folder=folder)
    return sim


def write_config(config, name, tray_port, ipc_token, notice_token, level, extra=""):
    """The daemon's files in `config`, its folder C:\\<name>: the session's filters (every
    file), the system filter, the log levels and client.conf (readable by its owner only)."""
    sess_conf = os.path.join(config, "session", "conf")
    with open(os.path.join(sess_conf, "whitelist.filter"), "w") as f:
        f.write('[File]\nwhite_ext = "*"\n')
    for filter_name in ("blacklist.filter", "force-hash-check-list.filter"):
        open(os.path.join(sess_conf, filter_name), "w").close()
    open(os.path.join(config, "filter"), "w").close()
    with open(os.path.join(config, "levels"), "w") as f:
        f.write("client_debug=%d\n" % level)
    fd = os.open(os.path.join(config, "client.conf"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    c = "C:\\" + name
    with os.fdopen(fd, "w") as f:
        f.write("db_path={c}\\db\nlog_path={c}\\log\n"
                "config_path={c}\nsystem_filter_path={c}\\filter\n"
                "pid_file_path={c}\\daemon.pid\nlog_file_path={c}\\daemon.log\n"
                "log_level_file_path={c}\\levels\ncert_path={c}\\certs.pem\n"
                "fstat_db_path={c}\\file-status.sqlite\n"
                "filter_db_path={c}\\filter.sqlite\n".format(c=c))
        f.write("ui_port=%d\nipc_token=%s\nnotice_token=%s\n%s"
                % (tray_port, ipc_token, notice_token, extra))


def stop_daemon(port, token):
    """The tray's stop sequence; a daemon that is gone already is no fault here."""
    for req in ({"action": "pause", "connection_id": 0},
                {"action": "remove_session", "connection_id": 0},
                {"action": "unlink_connection", "connection_id": 0},
                {"action": "stop", "connection_id": 0}):
        try:
            ask(port, token, req)
        except OSError:
            pass


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--home", default=None, help="the daemon's home (its drive C:)")
    p.add_argument("--seconds", type=float, default=0, help="stop after this long (0: at Ctrl-C)")
    args = p.parse_args()

    dravik = find_dravik(args.build)
    if not dravik:
        sys.exit("demo: dravik.exe is not built under %s" % args.build)
    home = os.path.abspath(args.home or os.path.join(args.build, "demo-home"))
    drive_c = os.path.join(home, ".win32", "c")
    config = os.path.join(drive_c, "DemoConfig")
    local = os.path.join(drive_c, "DemoSync")
    share = os.path.join(home, "share")
    for d in (os.path.join(config, "conf"), os.path.join(config, "session", "conf"), local, share):
        os.makedirs(d, exist_ok=True)

    # The demo share: a few files and folders.
    demo_files = {"readme.txt": "Change me on either side.\n",
                  "docs/plan.txt": "1. sync\n2. enjoy\n",
                  "docs/notes/first.txt": "a note\n"}
    for rel, text in demo_files.items():
        path = os.path.join(share, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write(text)
    os.makedirs(os.path.join(share, "photos"), exist_ok=True)

    session_token = secrets.token_hex(16)
    ipc_token, notice_token = secrets.token_hex(16), secrets.token_hex(16)
    sim = start_sim(session_token, "/Demo", share)

    tray = Tray()
    write_config(config, "DemoConfig", tray.port, ipc_token, notice_token, 6, "worker_count=2\n")

    env = dict(os.environ, HOME=home)
    daemon = subprocess.Popen([dravik, "C:\\DemoConfig\\client.conf", str(tray.port)], env=env)
    try:
        if not tray.got.wait(30):
            raise RuntimeError("dravik.exe did not report its port")
        port = tray.daemon_port
        steps = [
            {"action": "link"},
            {"action": "link_connection", "connection_id": CONN_ID, "server_ip": "127.0.0.1",
             "server_port": sim.info["port"], "session": session_token, "username": "demo",
             "computer_name": "DEMO-PC", "package_version": 3400},
            {"action": "add_session", "connection_id": CONN_ID, "session_id": SESS_ID,
             "view_id": VIEW_ID, "node_id": NODE_ID, "remote_path": "/Demo", "share_name": "Demo",
             "config_path": "C:\\DemoConfig\\session", "sync_folder": "C:\\DemoSync"},
            {"action": "resume", "session_id": SESS_ID},
        ]
        for req in steps:
            reply = ask(port, ipc_token, req)
            print("%s -> %s" % (req["action"], reply))
            if not isinstance(reply, dict) or "error" in reply:
                raise RuntimeError("%s failed" % req["action"])
        print()
        print("Local folder (the PC's C:\\DemoSync): %s" % local)
        print("The share's folder on the NAS:       %s" % share)
        print("Daemon log:                          %s" % os.path.join(config, "daemon.log"))
        print("Create or change a file in either folder; Ctrl-C ends the demo.")
        stop = threading.Event()
        signal.signal(signal.SIGINT, lambda *_: stop.set())
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        started = time.monotonic()
        while not stop.is_set():
            # A change made in the share's folder by hand reaches the NAS's log here.
            try:
                sim.call(op="scan", view_id=VIEW_ID)
            except RuntimeError:
                pass
            stop.wait(1)
            if args.seconds and time.monotonic() - started > args.seconds:
                break
        print("stopping")
        stop_daemon(port, ipc_token)
        print("dravik.exe exited with %d" % daemon.wait(timeout=60))
    finally:
        if daemon.poll() is None:
            daemon.terminate()
            daemon.wait(timeout=10)
        sim.stop()


if __name__ == "__main__":
    main()
