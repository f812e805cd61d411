"""A stand-in for the sync daemon, started by the tray's daemon manager in its place (the
helper installs it as R/app/bin/dravik.exe). Python 3, standard library only; the object
stream is nas_wire's own encoder, so a fault shared with the tray's stream cannot hide.

    dravik.exe <client.conf path> <UI port>

Environment:
  FAKE_DRAVIK_DIR     folder for the records: run-<start ns>-<pid>.json (rewritten after every
                      change, so it holds what happened also after the fake has ended) and
                      run-<start ns>-<pid>.log
  FAKE_DRAVIK_SCRIPT  a JSON file with the behaviour of this run (README-fake-dravik.md)
  WIN32_DRIVE_<L>     the host folder of drive L: (Z: is "/", C: "$HOME/.win32/c" by default)
"""

import json
import os
import re
import socket
import stat
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nas_wire  # noqa: E402

TOKEN_RE = re.compile(r"^[0-9a-f]{32}$")
REQUEST_DEADLINE_S = 5.0


# ------------------------------------------------------------------ drive letters and paths

def drive_root(letter):
    letter = letter.upper()
    v = os.environ.get("WIN32_DRIVE_" + letter)
    if v:
        return v
    if letter == "Z":
        return "/"
    if letter == "C":
        return os.path.join(os.path.expanduser("~"), ".win32", "c")
    return None


def host_path(win):
    """A Windows path (either separator) as a host path: each existing component found by its
    exact name first, else without regard to case, as the layer does."""
    if len(win) >= 2 and win[1] == ":" and win[0].isalpha():
        root = drive_root(win[0])
        if root is None:
            return None
        rest = win[2:]
    elif win.startswith("/"):
        return win
    else:
        return None
    parts = [p for p in re.split(r"[\\/]", rest) if p not in ("", ".")]
    cur = root
    for i, name in enumerate(parts):
        if name == "..":
            cur = os.path.dirname(cur.rstrip("/")) or "/"
            continue
        exact = os.path.join(cur, name)
        if os.path.lexists(exact):
            cur = exact
            continue
        found = None
        try:
            for entry in os.listdir(cur):
                if entry.lower() == name.lower():
                    found = entry
                    break
        except OSError:
            pass
        cur = os.path.join(cur, found if found else name)
    return cur


# ------------------------------------------------------------------ client.conf, read apart

def read_conf(path):
    """Our own reader: '#' comments, key=value with '...' or "..." quotes or a bare value
    (up to a blank); lines end in LF or CR LF. Returns (pairs, line ends, error or None)."""
    with open(path, "rb") as f:
        data = f.read()
    pairs, ends = {}, []
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    for n, raw in enumerate(lines):
        last = n == len(lines) - 1
        if raw.endswith(b"\r"):
            ends.append("crlf")
            raw = raw[:-1]
        elif last and not data.endswith(b"\n"):
            ends.append("none")
        else:
            ends.append("lf")
        line = raw.decode("utf-8", "surrogateescape").strip(" \t")
        if not line or line.startswith("#"):
            continue
        m = re.match(r"^([A-Za-z0-9._-]*)[ \t]*=[ \t]*(.*)$", line)
        if not m:
            return pairs, ends, "line %d: no key=value" % (n + 1)
        key, rest = m.group(1), m.group(2)
        if rest[:1] in ("'", '"'):
            q = rest[0]
            end = rest.find(q, 1)
            if end < 0:
                return pairs, ends, "line %d: open quote" % (n + 1)
            value, tail = rest[1:end], rest[end + 1:]
        else:
            value = rest.split(" ", 1)[0]
            tail = rest[len(value):]
            if value == "":
                return pairs, ends, "line %d: no value" % (n + 1)
        tail = tail.strip(" \t")
        if tail and not tail.startswith("#"):
            return pairs, ends, "line %d: text after the value" % (n + 1)
        pairs[key] = value
    return pairs, ends, None


# ------------------------------------------------------------------ the run's records

class Run:
    def __init__(self):
        self.lock = threading.RLock()
        self.dir = os.environ.get("FAKE_DRAVIK_DIR") or "."
        stem = "run-%d-%d" % (time.time_ns(), os.getpid())
        self.path = os.path.join(self.dir, stem + ".json")
        self.log_path = os.path.join(self.dir, stem + ".log")
        self.script = {}
        sp = os.environ.get("FAKE_DRAVIK_SCRIPT")
        if sp and os.path.exists(sp):
            with open(sp) as f:
                self.script = json.load(f)
        self.rec = {"pid": os.getpid(), "args": sys.argv[1:], "state": "starting",
                    "script": self.script, "pairs": None, "line_ends": None, "mode": None,
                    "config_error": None, "config_host_path": None, "ui_port": None,
                    "daemon_port": None, "control_port": None, "reports": [], "notices": [],
                    "requests": [], "exit_code": None, "pid_file": None}
        self.pid_file = None
        self.ipc_token = None
        self.notice_token = None
        self.save()

    def log(self, text):
        with open(self.log_path, "a") as f:
            f.write("%.3f %s\n" % (time.time(), text))

    def save(self):
        with self.lock:
            tmp = self.path + ".tmp"
            with open(tmp, "w") as f:
                json.dump(self.rec, f)
            os.replace(tmp, self.path)

    def set(self, **kw):
        with self.lock:
            self.rec.update(kw)
            self.save()

    def append(self, key, item):
        with self.lock:
            self.rec[key].append(item)
            self.save()

    def exit(self, code):
        with self.lock:
            if self.pid_file:
                try:
                    os.remove(self.pid_file)
                except OSError:
                    pass
            self.rec["state"] = "exited"
            self.rec["exit_code"] = code
            self.save()
        os._exit(code & 0xFF)


RUN = None


# ------------------------------------------------------------------ the object stream

class SocketReader:
    def __init__(self, sock, deadline):
        self.sock = sock
        self.deadline = deadline

    def read(self, n):
        out = b""
        while len(out) < n:
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise nas_wire.PeerClosed("deadline")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(n - len(out))
            except socket.timeout:
                raise nas_wire.PeerClosed("deadline")
            if not chunk:
                raise nas_wire.PeerClosed("closed")
            out += chunk
        return out


def send_to_ui(message):
    s = socket.create_connection(("127.0.0.1", RUN.rec["ui_port"]), timeout=5)
    try:
        s.sendall(nas_wire.encode_value(message))
    finally:
        s.close()


def report_port(port):
    mode = RUN.script.get("report", "normal")
    if mode == "none":
        return True
    msg = {"daemon_port": 0 if mode == "port0" else port}
    if mode == "wrong_token":
        msg["notice_token"] = "0" * 32 if RUN.notice_token != "0" * 32 else "1" * 32
    elif mode != "no_token":
        msg["notice_token"] = RUN.notice_token
    try:
        send_to_ui(msg)
    except OSError as e:
        RUN.log("port report failed: %s" % e)
        return False
    RUN.append("reports", {"time": time.time(), "message": msg})
    return True


# ------------------------------------------------------------------ requests

def default_reply(action):
    if action == "get_status":
        return RUN.script.get("status", {"ack": "ok", "connection_list": None,
                                         "session_list": None, "worker_list": None})
    reply = dict(RUN.script.get("replies", {}).get(action, {"ack": "ok"}))
    err = RUN.script.get("errors", {}).get(action)
    if err is not None:
        reply["error"] = err
    return reply


def serve_one(conn):
    try:
        req = nas_wire.read_value(SocketReader(conn, time.monotonic() + REQUEST_DEADLINE_S))
    except (nas_wire.PeerClosed, nas_wire.WireError, IndexError, struct.error) as e:
        RUN.append("requests", {"time": time.time(), "request": None, "refused": True,
                                "why": str(e)})
        return
    ok = isinstance(req, dict) and req.get("ipc_token") == RUN.ipc_token
    action = req.get("action") if isinstance(req, dict) else None
    RUN.append("requests", {"time": time.time(), "request": nas_wire.to_json(req),
                            "refused": not ok})
    if not ok:
        return  # unanswered, as the daemon does
    delay = RUN.script.get("delay", {}).get(action)
    if delay:
        time.sleep(float(delay))
    if action == "stop":
        if not RUN.script.get("ignore_stop"):
            conn.close()
            RUN.exit(int(RUN.script.get("exit_code", 0)))
        return
    if action in RUN.script.get("no_reply", []):
        return
    conn.sendall(nas_wire.encode_value(nas_wire.from_json(default_reply(action))))


def serve(listener):
    while True:
        conn, _ = listener.accept()
        try:
            serve_one(conn)
        except OSError as e:
            RUN.log("serving: %s" % e)
        finally:
            conn.close()


# ------------------------------------------------------------------ control port

def control_one(req):
    op = req.get("op")
    if op == "ping":
        return {"ok": True}
    if op == "records":
        with RUN.lock:
            return {"ok": True, "records": RUN.rec}
    if op == "script":
        with RUN.lock:
            RUN.script.update(req.get("script", {}))
            RUN.rec["script"] = RUN.script
            RUN.save()
        return {"ok": True}
    if op == "notify":
        msg = dict(nas_wire.from_json(req.get("notice", {})))
        if "token" in req:
            if req["token"]:  # "" sends none at all
                msg["notice_token"] = req["token"]
        else:
            msg["notice_token"] = RUN.notice_token
        try:
            send_to_ui(msg)
        except OSError as e:
            return {"ok": False, "error": str(e)}
        RUN.append("notices", {"time": time.time(), "message": nas_wire.to_json(msg)})
        return {"ok": True}
    if op == "exit":
        RUN.exit(int(req.get("code", 0)))
    return {"ok": False, "error": "unknown op %r" % op}


def control_client(conn):
    buf = b""
    with conn:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                try:
                    answer = control_one(json.loads(line))
                except Exception as e:  # the test sees what went wrong
                    answer = {"ok": False, "error": repr(e)}
                conn.sendall((json.dumps(answer) + "\n").encode())


def control(listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=control_client, args=(conn,), daemon=True).start()


# ------------------------------------------------------------------ start

def main():
    global RUN
    RUN = Run()
    args = sys.argv[1:]
    if len(args) > 2 or not args:
        RUN.exit(-1)
    conf_host = host_path(args[0])
    RUN.set(config_host_path=conf_host)
    try:
        pairs, ends, err = read_conf(conf_host)
        mode = "%04o" % stat.S_IMODE(os.stat(conf_host).st_mode)
    except (OSError, TypeError) as e:
        pairs, ends, err, mode = None, None, "cannot read: %s" % e, None
    RUN.set(pairs=pairs, line_ends=ends, mode=mode, config_error=err)
    if err:
        RUN.exit(-1)
    RUN.ipc_token = pairs.get("ipc_token")
    RUN.notice_token = pairs.get("notice_token")
    for t in (RUN.ipc_token, RUN.notice_token):
        if t is None or not TOKEN_RE.match(t):
            RUN.exit(-1)
    try:
        ui_port = int(pairs.get("ui_port", "1024"))
    except ValueError:
        ui_port = 0
    RUN.set(ui_port=ui_port)

    pid_win = pairs.get("pid_file_path")
    if pid_win:
        RUN.pid_file = host_path(pid_win)
        with open(RUN.pid_file, "w") as f:
            f.write("%d" % os.getpid())
        RUN.set(pid_file=RUN.pid_file)

    ctl = socket.socket()
    ctl.bind(("127.0.0.1", 0))
    ctl.listen(8)
    threading.Thread(target=control, args=(ctl,), daemon=True).start()
    RUN.set(control_port=ctl.getsockname()[1], state="running")

    if "exit_before_report" in RUN.script:
        RUN.exit(int(RUN.script["exit_before_report"]))

    listener = socket.socket()
    port = ui_port + 1
    while True:
        if port > 65535:
            RUN.exit(0)
        try:
            listener.bind(("127.0.0.1", port))
            break
        except OSError:
            port += 1
    listener.listen(32)
    RUN.set(daemon_port=port)
    if not report_port(port):
        RUN.exit(0)  # nobody listens on the UI port: the daemon ends at once
    serve(listener)


if __name__ == "__main__":
    main()
