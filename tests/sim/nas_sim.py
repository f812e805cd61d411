#!/usr/bin/env python3
"""NAS sync service simulator for the tests.

Listens on 127.0.0.1 with a port the kernel picks and prints one JSON line on stdout:
    {"port": P, "control_port": C, "ca_file": ..., "cert_file": ..., "key_file": ...,
     "foreign_cert_file": ..., "dir": ...}
Tests drive it through the control port (one JSON object per line, one answer line per
request); see README.md. The simulator exits on the "shutdown" request or when its
standard input reaches end of file (so it never outlives the test that started it).
"""

import argparse
import json
import os
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import traceback

import nas_crypto
import nas_wire as wire

KEEP_ALIVE_MESSAGE = {"type": "keep_alive"}
RAW_CAPTURE_LIMIT = 65536


def log(fmt, *args):
    if Server.verbose:
        sys.stderr.write("nas_sim: " + (fmt % args) + "\n")
        sys.stderr.flush()


# ---------------------------------------------------------------- the in-memory NAS

class Model:
    """What the NAS holds: accounts, granted sessions and the shares (views) with their
    files. Request handlers read and change it; tests fill it through "model"."""

    def __init__(self):
        self.users = {}          # name -> clear password
        self.sessions = None     # None: any non-empty session is granted; else a set
        self.shares = {}         # view id -> {"name": ..., "files": {path: entry}}
        self.next_sync_id = 1

    def session_ok(self, session):
        if not isinstance(session, str) or not session:
            return False
        return self.sessions is None or session in self.sessions

    def add_share(self, view_id, name):
        self.shares.setdefault(int(view_id), {"name": name, "files": {}})["name"] = name

    def put_file(self, view_id, path, entry):
        share = self.shares.setdefault(int(view_id), {"name": "share%d" % view_id, "files": {}})
        entry = dict(entry)
        entry.setdefault("sync_id", self.next_sync_id)
        self.next_sync_id = max(self.next_sync_id, int(entry["sync_id"])) + 1
        share["files"][path] = entry
        return entry

    def apply(self, req):
        if "users" in req:
            self.users = {str(k): str(v) for k, v in req["users"].items()}
        if "sessions" in req:
            self.sessions = None if req["sessions"] is None else set(req["sessions"])
        for share in req.get("add_shares", []):
            self.add_share(share["view_id"], share.get("name", ""))
        for f in req.get("put_files", []):
            self.put_file(f["view_id"], f["path"], f.get("entry", {}))

    def to_json(self):
        return {
            "users": sorted(self.users),
            "sessions": None if self.sessions is None else sorted(self.sessions),
            "shares": {str(k): {"name": v["name"], "files": wire.to_json(v["files"])}
                       for k, v in self.shares.items()},
        }


# ---------------------------------------------------------------- shared state

class State:
    def __init__(self, pass_key):
        self.lock = threading.Condition()
        self.pass_key = pass_key
        self.settings = {
            "build": 3400,           # the server's package build ("connect" replies)
            "major": 3,
            "minor": 1,
            "alive": 30,             # "alive" of PStream replies; None leaves it out
            "proto_version": 70,     # protocol version byte of the test connection
            "serial": "SIM-SERIAL-0001",
            "server_id": "sim-server-0001",
            "ssl_response_option": 0,
            "tls_cert": "main",      # "main" (signed by the test CA) or "foreign"
        }
        self.model = Model()
        self.scripts = {}            # cmd -> list of behaviours
        self.requests = []
        self.seq = 0
        self.hangs = []              # [cmd, threading.Event]
        self.closing = False
        self.connections = set()
        self.conn_seq = 0
        self.tls_handshakes = 0

    def take_script(self, cmd):
        with self.lock:
            queue = self.scripts.get(cmd)
            if not queue:
                return {}
            entry = queue[0]
            if not entry.get("persist"):
                queue.pop(0)
            return entry

    def record(self, rec):
        with self.lock:
            self.seq += 1
            rec["seq"] = self.seq
            self.requests.append(rec)
            self.lock.notify_all()
        return rec

    def hang(self, cmd):
        event = threading.Event()
        with self.lock:
            if self.closing:
                return
            self.hangs.append([cmd, event])
            self.lock.notify_all()
        event.wait()

    def release(self, cmd):
        with self.lock:
            keep = []
            for entry in self.hangs:
                if cmd is None or entry[0] == cmd:
                    entry[1].set()
                else:
                    keep.append(entry)
            self.hangs = keep

    def setting(self, key):
        with self.lock:
            return self.settings.get(key)


# ---------------------------------------------------------------- one client connection

class Conn:
    def __init__(self, server, sock):
        self.server = server
        self.state = server.state
        self.sock = sock
        self.tls = False
        self.pending = b""
        self.capture = None
        with self.state.lock:
            self.state.conn_seq += 1
            self.id = self.state.conn_seq

    def read(self, n):
        out = bytearray()
        if self.pending:
            take = self.pending[:n]
            self.pending = self.pending[len(take):]
            out += take
        while len(out) < n:
            chunk = self.sock.recv(min(n - len(out), 1 << 20))
            if not chunk:
                raise wire.PeerClosed("peer closed after %d of %d bytes" % (len(out), n))
            out += chunk
        data = bytes(out)
        if self.capture is not None and len(self.capture) < RAW_CAPTURE_LIMIT:
            self.capture += data[:RAW_CAPTURE_LIMIT - len(self.capture)]
        return data

    def peek(self, n):
        data = self.read(n)
        if self.capture is not None:
            del self.capture[len(self.capture) - len(data):]
        self.pending = data + self.pending
        return data

    def send(self, data):
        self.sock.sendall(data)

    def start_tls(self, which=None):
        if self.pending:
            raise wire.WireError("bytes after the request, before the TLS handshake")
        which = which or self.state.setting("tls_cert")
        ctx = self.server.tls_contexts[which]
        self.sock = ctx.wrap_socket(self.sock, server_side=True)
        self.tls = True
        with self.state.lock:
            self.state.tls_handshakes += 1
        log("conn %d: TLS with the %s certificate", self.id, which)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


# ---------------------------------------------------------------- request handlers

class Request:
    """One request being served: its record, its behaviour script and the connection."""

    def __init__(self, conn, header, script):
        self.conn = conn
        self.state = conn.state
        self.header = header
        self.cmd = header["cmd"]
        self.script = script
        self.rec = {
            "conn": conn.id,
            "cmd": self.cmd,
            "cmd_name": wire.COMMAND_NAMES.get(self.cmd, "unknown"),
            "magic": header["magic"],
            "version": header["version"],
            "pkt_len": header["pkt_len"],
            "tls": conn.tls,
            "header_hex": wire.encode_header(self.cmd, header["pkt_len"], header["version"],
                                             header["magic"]).hex(),
        }
        self.after_reply = None  # "tls" to start TLS once the reply is out

    def outcome(self, text, replace=True):
        # The record is visible to the control thread once stored; change it under lock.
        with self.state.lock:
            if replace or "outcome" not in self.rec:
                self.rec["outcome"] = text

    # --- reading
    def read_sections(self, count):
        sections = []
        for _ in range(count):
            sid, value = wire.read_section(self.conn)
            sections.append((sid, value))
        self.rec["form"] = "sections"
        self.rec["sections"] = [wire.section_to_json(s, v) for s, v in sections]
        return sections

    def read_object(self):
        obj = wire.read_value(self.conn)
        self.rec["form"] = "pstream"
        self.rec["object"] = wire.to_json(obj)
        return obj

    def finish_reading(self):
        """Records the request; then applies "drop" and "hang". False when the
        connection is to end without a reply."""
        self.rec["body_hex"] = bytes(self.conn.capture or b"").hex()
        self.state.record(self.rec)
        if self.script.get("drop"):
            self.outcome("dropped")
            return False
        if self.script.get("hang"):
            self.outcome("hung")
            self.state.hang(self.cmd)
            if self.state.closing:
                return False
            self.outcome("released")
        return True

    # --- replying
    def send_raw(self, data):
        truncate = self.script.get("truncate")
        if truncate is not None:
            self.conn.send(data[:int(truncate)])
            self.outcome("truncated")
            raise wire.PeerClosed("reply cut after %d bytes" % int(truncate))
        self.conn.send(data)

    def reply_sections(self, sections, header_cmd=None):
        """sections: (id, value) pairs. The script may replace the header's command, the
        sections or the whole reply."""
        if "raw_hex" in self.script:
            self.send_raw(bytes.fromhex(self.script["raw_hex"]))
            return
        if "sections" in self.script:
            sections = [(wire.SECTION_IDS[s] if isinstance(s, str) else s,
                         bytes.fromhex(v["hex"]) if isinstance(v, dict) else v)
                        for s, v in self.script["sections"]]
        cmd = self.script.get("header_cmd", self.cmd if header_cmd is None else header_cmd)
        data = wire.encode_header(cmd, 0, self.state.setting("proto_version"),
                                  self.script.get("magic", wire.MAGIC))
        for sid, value in sections:
            data += wire.encode_section(sid, value)
        self.send_raw(data)
        self.outcome("replied", False)

    def reply_object(self, reply):
        """Sends N keep-alives first, then the reply (a dict) with "alive" and the
        script's changes applied."""
        script = self.script
        if "error" in script:
            reply = {"error": {"code": script["error"],
                               "reason": script.get("reason", "scripted error")}}
        if "reply" in script:
            reply = wire.from_json(script["reply"])
        if "merge" in script:
            reply = dict(reply)
            reply.update(wire.from_json(script["merge"]))
        if isinstance(reply, dict) and "reply" not in script:
            reply = dict(reply)
            if "alive" in script:
                if script["alive"] is None:
                    reply.pop("alive", None)
                else:
                    reply["alive"] = script["alive"]
            elif "alive" not in reply and self.state.setting("alive") is not None:
                reply["alive"] = self.state.setting("alive")
        for _ in range(int(script.get("keepalives", 0))):
            self.conn.send(wire.encode_value(KEEP_ALIVE_MESSAGE))
        if "raw_hex" in script:
            self.send_raw(bytes.fromhex(script["raw_hex"]))
        else:
            self.send_raw(wire.encode_value(reply))
        self.outcome("replied", False)
        return reply


def _error(code, reason):
    return {"error": {"code": code, "reason": reason}}


def handle_test_connection(req):
    if not req.finish_reading():
        return False
    res = int(req.script.get("error", 1))
    sections = [(1, res)]
    if res == 1:
        sections += [(28, req.state.setting("proto_version")),
                     (27, req.state.setting("serial")),
                     (29, req.state.setting("server_id"))]
    req.reply_sections(sections)
    return True


def handle_check_user(req):
    sections = dict(req.read_sections(2))
    user = sections.get(3, b"").decode("utf-8", "replace")
    enc = sections.get(4, b"")
    clear = nas_crypto.sync_pass_dec(enc, req.state.pass_key)
    req.rec["user"] = user
    req.rec["password"] = None if clear is None else clear.decode("utf-8", "replace")
    if not req.finish_reading():
        return False
    with req.state.lock:
        known = req.state.model.users.get(user)
    if known is None:
        res = 4
    elif clear is None or clear.decode("utf-8", "replace") != known:
        res = 5
    else:
        res = 1
    res = int(req.script.get("error", res))
    req.reply_sections([(1, res)])
    return True


def handle_request_ssl(req):
    if not req.finish_reading():
        return False
    req.outcome("tls")
    if not req.script.get("no_tls"):
        req.after_reply = "tls"
    return True


def handle_request_ssl_2(req):
    first = req.conn.peek(1)[0]
    if first == wire.TAG_MAP:
        return handle_encrypt_channel(req)
    sections = req.read_sections(2)
    req.rec["variant"] = "sections"
    if sections[0][0] == 41:
        req.rec["proto_ver"] = sections[0][1].decode("utf-8", "replace")
    if not req.finish_reading():
        return False
    res = int(req.script.get("error", 1))
    reply = [(1, res)]
    if res != 10:
        reply.append((46, req.state.setting("ssl_response_option")))
    req.reply_sections(reply)
    if res == 1 and not req.script.get("no_tls"):
        req.after_reply = "tls"
    return True


def handle_encrypt_channel(req):
    req.rec["variant"] = "encrypt_channel"
    req.read_object()
    if not req.finish_reading():
        return False
    reply = req.reply_object({})
    if not (isinstance(reply, dict) and "error" in reply) and not req.script.get("no_tls"):
        req.after_reply = "tls"
    return True


def handle_keep_alive(req):
    sections = req.read_sections(3)
    req.rec["keep_alive"] = {wire.SECTIONS[s][0]: v for s, v in sections}
    if not req.finish_reading():
        return False
    req.outcome("no reply")
    return True


def handle_connect(req):
    obj = req.read_object()
    if not req.finish_reading():
        return False
    session = obj.get("session") if isinstance(obj, dict) else None
    with req.state.lock:
        granted = req.state.model.session_ok(session)
        settings = dict(req.state.settings)
    if granted:
        reply = {"server": {"package_version": {"major": settings["major"],
                                                "minor": settings["minor"],
                                                "build": settings["build"]}}}
    else:
        reply = _error(7, "invalid session")
    reply = req.reply_object(reply)
    wants_tls = isinstance(obj, dict) and bool(obj.get("do_ssl"))
    if (wants_tls and not req.conn.tls and isinstance(reply, dict) and "error" not in reply
            and reply.get("alive", 1) != 0 and not req.script.get("no_tls")):
        req.after_reply = "tls"
    return True


def handle_download(req):
    req.read_object()
    if not req.finish_reading():
        return False
    req.reply_object(_error(11, "no such file version"))
    return True


def handle_share_link(req):
    obj = req.read_object()
    if not req.finish_reading():
        return False
    path = obj.get("path", "") if isinstance(obj, dict) else ""
    req.reply_object({"link": "https://127.0.0.1/s/%d" % req.rec["seq"], "path": path})
    return True


def handle_unknown_object(req):
    req.read_object()
    if not req.finish_reading():
        return False
    req.reply_object(_error(3, "command %d is not served by the simulator" % req.cmd))
    return True


# One handler per command. Later commands join here.
HANDLERS = {
    2: handle_keep_alive,
    11: handle_test_connection,
    13: handle_check_user,
    14: handle_connect,
    20: handle_request_ssl,
    22: handle_request_ssl_2,
    24: handle_download,
    29: handle_share_link,
}


class NasHandler(socketserver.BaseRequestHandler):
    def handle(self):
        # Replies follow requests at once; waiting for delayed acknowledgements (TLS session
        # tickets before the first reply) would only slow the tests down.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        server = self.server.sim
        state = server.state
        conn = Conn(server, self.request)
        with state.lock:
            if state.closing:
                conn.close()
                return
            state.connections.add(conn)
        try:
            self.serve(conn)
        except (wire.PeerClosed, ConnectionError, ssl.SSLError, OSError) as e:
            log("conn %d: %s", conn.id, e)
        except wire.WireError as e:
            log("conn %d: malformed: %s", conn.id, e)
            state.record({"conn": conn.id, "error": "malformed: %s" % e})
        except Exception:  # a fault of the simulator itself: say so loudly
            traceback.print_exc()
            state.record({"conn": conn.id, "error": "simulator fault"})
        finally:
            with state.lock:
                state.connections.discard(conn)
            conn.close()

    def serve(self, conn):
        state = conn.state
        while True:
            conn.capture = None
            try:
                raw = conn.read(8)
            except wire.PeerClosed:
                return
            header = wire.decode_header(raw)
            if header["magic"] != wire.MAGIC:
                state.record({"conn": conn.id, "error": "bad magic",
                              "header_hex": raw.hex()})
                return
            script = state.take_script(header["cmd"])
            req = Request(conn, header, script)
            conn.capture = bytearray()
            if script.get("drop") == "header":
                req.rec["outcome"] = "dropped"
                state.record(req.rec)
                return
            handler = HANDLERS.get(header["cmd"], handle_unknown_object)
            if not handler(req):
                return
            if req.after_reply == "tls":
                conn.start_tls(script.get("tls_cert"))
            if script.get("close_after"):
                return


# ---------------------------------------------------------------- control interface

class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            line = line.strip()
            if not line:
                continue
            try:
                answer = self.server.sim.control(json.loads(line))
            except Exception as e:  # report, keep the control connection
                answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
            self.wfile.write((json.dumps(answer) + "\n").encode("utf-8"))
            self.wfile.flush()


class ThreadingServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = False


def _encode_request(req):
    data = b""
    if "header" in req:
        h = req["header"]
        data += wire.encode_header(int(h.get("cmd", 0)), int(h.get("pkt_len", 0)),
                                   int(h.get("version", wire.CLIENT_VERSION)),
                                   int(h.get("magic", wire.MAGIC)))
    if "sections" in req:
        section_list = []
        for sid, value in req["sections"]:
            if isinstance(value, dict) and "enc" in value:
                value = nas_crypto.sync_pass_enc(value["enc"])
            section_list.append([sid, value])
        data += wire.encode_sections(section_list)
    if "object" in req:
        data += wire.encode_value(wire.from_json(req["object"]))
    return data


def _decode_request(req):
    reader = wire.BytesReader(bytes.fromhex(req["hex"]))
    out = {}
    if req.get("header"):
        out["header"] = wire.decode_header(reader.read(8))
    if "sections" in req:
        out["sections"] = [wire.section_to_json(*wire.read_section(reader))
                           for _ in range(int(req["sections"]))]
    if req.get("object"):
        out["object"] = wire.to_json(wire.read_value(reader))
    out["rest_hex"] = reader.read(reader.remaining()).hex()
    return out


class Server:
    verbose = False

    def __init__(self, args):
        self.args = args
        self.state = State(args.pass_key)
        self.dir = tempfile.mkdtemp(prefix="nas-sim-")
        self.files = self.make_certificates()
        self.tls_contexts = {}
        for which in ("main", "foreign"):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.files[which + "_cert"], self.files[which + "_key"])
            self.tls_contexts[which] = ctx
        self.nas = ThreadingServer(("127.0.0.1", 0), NasHandler)
        self.nas.sim = self
        self.ctl = ThreadingServer(("127.0.0.1", 0), ControlHandler)
        self.ctl.sim = self
        self.done = threading.Event()

    def make_certificates(self):
        d = self.dir
        name = self.args.server_name
        san = "subjectAltName=DNS:%s,DNS:localhost,IP:127.0.0.1" % name

        def run(*cmd):
            subprocess.run(["openssl"] + list(cmd), check=True, cwd=d,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Tessary Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=" + name)
        with open(os.path.join(d, "server.ext"), "w") as f:
            f.write(san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
        run("req", "-x509", *ec, "-keyout", "foreign.key", "-out", "foreign.pem", "-days", "2",
            "-subj", "/CN=" + name, "-addext", san)
        j = lambda f: os.path.join(d, f)
        return {"ca_file": j("ca.pem"), "main_cert": j("server.pem"),
                "main_key": j("server.key"), "foreign_cert": j("foreign.pem"),
                "foreign_key": j("foreign.key")}

    def control(self, req):
        op = req.get("op")
        st = self.state
        if op == "ping":
            return {"ok": True}
        if op == "set":
            with st.lock:
                for k, v in req.items():
                    if k != "op":
                        st.settings[k] = v
            return {"ok": True, "settings": st.settings}
        if op == "model":
            with st.lock:
                st.model.apply(req)
                return {"ok": True, "model": st.model.to_json()}
        if op == "script":
            entry = {k: v for k, v in req.items() if k not in ("op", "cmd")}
            with st.lock:
                st.scripts.setdefault(int(req["cmd"]), []).append(entry)
            return {"ok": True}
        if op == "clear_scripts":
            with st.lock:
                st.scripts.clear()
            return {"ok": True}
        if op == "requests":
            with st.lock:
                reqs = [r for r in st.requests
                        if "cmd" not in req or r.get("cmd") == req["cmd"]]
                if req.get("clear"):
                    st.requests = []
                return {"ok": True, "requests": json.loads(json.dumps(reqs))}
        if op == "wait_requests":
            count = int(req.get("count", 1))
            timeout = float(req.get("timeout", 30))
            with st.lock:
                ok = st.lock.wait_for(lambda: len(st.requests) >= count, timeout)
                return {"ok": ok, "count": len(st.requests),
                        "requests": json.loads(json.dumps(st.requests))}
        if op == "wait_hangs":
            count = int(req.get("count", 1))
            with st.lock:
                ok = st.lock.wait_for(lambda: len(st.hangs) >= count,
                                      float(req.get("timeout", 30)))
                return {"ok": ok, "count": len(st.hangs)}
        if op == "release":
            st.release(req.get("cmd"))
            return {"ok": True}
        if op == "status":
            with st.lock:
                return {"ok": True, "connections": len(st.connections),
                        "tls_handshakes": st.tls_handshakes, "hangs": len(st.hangs),
                        "requests": len(st.requests)}
        if op == "encode":
            return {"ok": True, "hex": _encode_request(req).hex()}
        if op == "decode":
            return {"ok": True, **_decode_request(req)}
        if op == "syncpass_enc":
            return {"ok": True, "text": nas_crypto.sync_pass_enc(req["text"], st.pass_key)}
        if op == "syncpass_dec":
            clear = nas_crypto.sync_pass_dec(req["text"], st.pass_key)
            return {"ok": True, "text": None if clear is None else clear.decode("utf-8", "replace")}
        if op == "shutdown":
            threading.Thread(target=self.shutdown, daemon=True).start()
            return {"ok": True}
        return {"ok": False, "error": "unknown op %r" % op}

    def shutdown(self):
        st = self.state
        with st.lock:
            if st.closing:
                return
            st.closing = True
            conns = list(st.connections)
        st.release(None)
        for c in conns:
            c.close()
        self.nas.shutdown()
        self.ctl.shutdown()
        self.done.set()

    def run(self):
        threading.Thread(target=self.nas.serve_forever, args=(0.05,), daemon=True).start()
        threading.Thread(target=self.ctl.serve_forever, args=(0.05,), daemon=True).start()
        info = {"port": self.nas.server_address[1], "control_port": self.ctl.server_address[1],
                "ca_file": self.files["ca_file"], "cert_file": self.files["main_cert"],
                "key_file": self.files["main_key"],
                "foreign_cert_file": self.files["foreign_cert"], "dir": self.dir}
        sys.stdout.write(json.dumps(info) + "\n")
        sys.stdout.flush()
        if not self.args.no_stdin_watch:
            threading.Thread(target=self.watch_stdin, daemon=True).start()
        self.done.wait()
        self.nas.server_close()
        self.ctl.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def watch_stdin(self):
        # The raw descriptor, not sys.stdin: a daemon thread blocked in the buffered
        # reader would hold its lock while the interpreter shuts down.
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        self.shutdown()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--pass-key", default=nas_crypto.DEFAULT_KEY_HEX,
                   help="hex key of the password scrambling")
    p.add_argument("--server-name", default="nas.test",
                   help="DNS name in the test certificate (localhost and 127.0.0.1 are always in)")
    p.add_argument("--no-stdin-watch", action="store_true",
                   help="keep running when standard input ends")
    p.add_argument("--verbose", action="store_true", help="log connections to stderr")
    args = p.parse_args()
    Server.verbose = args.verbose
    Server(args).run()
    sys.stdout.flush()
    sys.stderr.flush()
    # Handler threads may still sit in a socket call; nothing of theirs needs finishing.
    os._exit(0)


if __name__ == "__main__":
    main()
