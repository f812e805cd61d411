#!/usr/bin/env python3
"""The NAS's relay end: speaks the relay frames of a tunnel over the TCP connection of
udt_pipe (which carries the UDT stream's bytes unchanged), connects each opened session to
a target (a TCP echo server of its own, or --target-port), and can be told to misbehave.

    python3 relay_sim.py --udt-pipe PATH --check-constant C [--id RELAY_ID]
                         [--target-port N] [--service S]

It starts udt_pipe, whose UDT port is the relay end's address. Start line:
    {"port": UDT_PORT, "notify_port": N, "echo_port": E}
The echo simulator sends {"id", "ip", "port"} (the query's source) to the notify port as
one UDP datagram; relay_sim then has udt_pipe rendezvous-connect there (a "connect"
control line does the same directly). Events: "punch", "pipe" (udt_pipe's own lines),
"tunnel" (the TCP side of udt_pipe connected), "open", "first_data", "teardown",
"close", "unknown_data", "bad_header", "frame" (any other type), "target_closed",
"tunnel_end". See README-relay.md for the control lines.
"""

import argparse
import json
import os
import socket
import subprocess
import threading

import relay_crypto as rc
from sim_io import emit, serve_control



def echo_server():
    """A loopback TCP echo server; its port."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)

    def echo(conn):
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except OSError:
            pass
        conn.close()

    def loop():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=echo, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv.getsockname()[1]


class RelayEnd:
    def __init__(self, args, pipe, pipe_listener):
        self.args = args
        self.constant = args.check_constant
        self.pipe = pipe                    # the udt_pipe process
        self.listener = pipe_listener       # where udt_pipe connects its TCP side
        self.conn = None                    # that connection
        self.send_lock = threading.Lock()
        self.lock = threading.Lock()
        self.reading = threading.Event()
        self.reading.set()
        self.connected = threading.Event()
        self.sessions = {}                  # session -> target socket
        self.stats = {}                     # session -> {"rx", "tx"}
        self.frames = {}                    # type -> count
        self.bytes_in = 0
        self.bytes_out = 0
        self.punched = False

    # ---- rendezvous

    def punch(self, ip, port):
        with self.lock:
            if self.punched:
                return False
            self.punched = True
        emit({"event": "punch", "ip": ip, "port": port})
        line = "connect %s %d %d\n" % (ip, port, self.listener.getsockname()[1])
        self.pipe.stdin.write(line.encode())
        self.pipe.stdin.flush()
        return True

    def notify_loop(self, sock):
        while True:
            data, _ = sock.recvfrom(4096)
            try:
                msg = json.loads(data.decode())
            except ValueError:
                continue
            if self.args.id is not None and msg.get("id") != self.args.id:
                emit({"event": "punch_ignored", "id": msg.get("id")})
                continue
            self.punch(msg["ip"], int(msg["port"]))

    def accept_loop(self):
        conn, _ = self.listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn = conn
        self.connected.set()
        emit({"event": "tunnel"})
        self.read_frames()

    # ---- frames to the daemon

    def send(self, raw):
        conn = self.conn
        if conn is None:
            return False
        with self.send_lock:
            try:
                conn.sendall(raw)
            except OSError:
                return False
            self.bytes_out += len(raw)
        return True

    def send_frame(self, session, ftype, payload=b"", service=None):
        service = self.args.service if service is None else service
        return self.send(rc.encode_frame(session, service, ftype, payload, self.constant))

    def target_loop(self, session, sock):
        try:
            while True:
                data = sock.recv(rc.MAX_PAYLOAD)
                if not data:
                    break
                with self.lock:
                    if session in self.stats:
                        self.stats[session]["tx"] += len(data)
                self.send_frame(session, rc.DATA, data)
        except OSError:
            pass
        with self.lock:
            live = self.sessions.get(session) is sock
            if live:
                del self.sessions[session]
        if live:
            emit({"event": "target_closed", "session": session})
            self.send_frame(session, rc.TEARDOWN)

    # ---- frames from the daemon

    def read_frames(self):
        buf = bytearray()
        why = "pipe closed"
        while True:
            self.reading.wait()
            try:
                data = self.conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            self.bytes_in += len(data)
            buf += data
            bad = False
            while len(buf) >= rc.HEADER_SIZE:
                session, service, ftype, length, ok = rc.decode_header(bytes(buf[:8]),
                                                                       self.constant)
                if not ok:
                    emit({"event": "bad_header", "hex": bytes(buf[:8]).hex()})
                    bad = True
                    break
                if len(buf) < rc.HEADER_SIZE + length:
                    break
                payload = bytes(buf[8:8 + length])
                del buf[:8 + length]
                if self.handle(session, service, ftype, payload):
                    why = "close frame"
                    bad = True
                    break
            if bad:
                if why != "close frame":
                    why = "bad header"
                break
        self.end_tunnel(why)

    def handle(self, session, service, ftype, payload):
        """True when the tunnel ends."""
        with self.lock:
            self.frames[ftype] = self.frames.get(ftype, 0) + 1
        if ftype == rc.OPEN:
            emit({"event": "open", "session": session, "service": service})
            with self.lock:
                old = self.sessions.pop(session, None)
                self.stats[session] = {"rx": 0, "tx": 0, "first": False}
            if old is not None:
                emit({"event": "reopen", "session": session})
                old.close()
            try:
                sock = socket.create_connection(("127.0.0.1", self.args.target_port))
            except OSError:
                self.send_frame(session, rc.TEARDOWN)
                return False
            with self.lock:
                self.sessions[session] = sock
            threading.Thread(target=self.target_loop, args=(session, sock), daemon=True).start()
        elif ftype == rc.DATA:
            with self.lock:
                sock = self.sessions.get(session)
                st = self.stats.get(session)
                first = st is not None and not st["first"]
                if st is not None:
                    st["rx"] += len(payload)
                    st["first"] = True
            if sock is None:
                emit({"event": "unknown_data", "session": session, "length": len(payload)})
                return False
            if first:
                emit({"event": "first_data", "session": session, "length": len(payload)})
            try:
                sock.sendall(payload)
            except OSError:
                pass
        elif ftype == rc.TEARDOWN:
            emit({"event": "teardown", "session": session})
            with self.lock:
                sock = self.sessions.pop(session, None)
            if sock is not None:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()
        elif ftype == rc.CLOSE:
            emit({"event": "close", "session": session, "service": service})
            return True
        else:
            emit({"event": "frame", "type": ftype, "session": session})
        return False

    def end_tunnel(self, why):
        with self.lock:
            socks = list(self.sessions.values())
            self.sessions.clear()
        for s in socks:
            try:
                s.close()
            except OSError:
                pass
        self.drop()
        emit({"event": "tunnel_end", "why": why})

    def drop(self):
        conn = self.conn
        if conn is not None:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # ---- control lines

    def control(self, op):
        kind = op.get("op")
        if kind == "connect":
            self.punch(op["ip"], int(op["port"]))
            return {"ok": True}
        if kind == "wait_tunnel":
            return {"ok": self.connected.wait(float(op.get("timeout", 10)))}
        if kind == "stats":
            with self.lock:
                return {"ok": True, "bytes_in": self.bytes_in, "bytes_out": self.bytes_out,
                        "sessions": {str(k): {"rx": v["rx"], "tx": v["tx"]}
                                     for k, v in self.stats.items()},
                        "open": sorted(self.sessions.keys()),
                        "frames": {str(k): v for k, v in self.frames.items()}}
        if self.conn is None and kind != "pause" and kind != "resume":
            return {"ok": False, "error": "no tunnel yet"}
        if kind == "send_close":
            ok = self.send_frame(0, rc.CLOSE, service=0)
        elif kind == "send_bad_header":
            ok = self.send(rc.encode_frame(int(op.get("session", 1)), self.args.service,
                                           rc.DATA, b"", self.constant, check=0xDEAD))
        elif kind == "send_data":
            payload = bytes.fromhex(op["hex"]) if "hex" in op else op["text"].encode()
            ok = self.send_frame(int(op["session"]), rc.DATA, payload)
        elif kind == "send_open":
            ok = self.send_frame(int(op["session"]), rc.OPEN)
        elif kind == "send_teardown":
            ok = self.send_frame(int(op["session"]), rc.TEARDOWN)
        elif kind == "pause":
            self.reading.clear()
            ok = True
        elif kind == "resume":
            self.reading.set()
            ok = True
        elif kind == "drop":
            self.drop()
            ok = True
        else:
            return {"ok": False, "error": "unknown op %r" % kind}
        return {"ok": bool(ok)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--udt-pipe", required=True)
    ap.add_argument("--check-constant", type=lambda t: int(t, 0), required=True)
    ap.add_argument("--id", default=None, help="answer only punches for this relay ID")
    ap.add_argument("--target-port", type=int, default=0, help="0: an echo server of its own")
    ap.add_argument("--service", type=int, default=7)
    args = ap.parse_args()

    echo_port = echo_server()
    if args.target_port == 0:
        args.target_port = echo_port

    pipe = subprocess.Popen([args.udt_pipe], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    first = json.loads(pipe.stdout.readline().decode())
    if "port" not in first:
        raise SystemExit("udt_pipe did not start")

    def pipe_lines():
        for line in pipe.stdout:
            try:
                emit({"event": "pipe", "line": json.loads(line.decode())})
            except ValueError:
                pass

    threading.Thread(target=pipe_lines, daemon=True).start()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    notify = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    notify.bind(("127.0.0.1", 0))

    end = RelayEnd(args, pipe, listener)
    threading.Thread(target=end.notify_loop, args=(notify,), daemon=True).start()
    threading.Thread(target=end.accept_loop, daemon=True).start()
    emit({"port": first["port"], "notify_port": notify.getsockname()[1],
          "echo_port": echo_port, "target_port": args.target_port})

    serve_control(end.control)
    try:
        pipe.kill()
    except OSError:
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
