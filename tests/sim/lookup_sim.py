#!/usr/bin/env python3
"""Lookup-service simulator: HTTP POST "/Serv.php" with one JSON object per request and one
JSON object per reply, one handler per "command", scripted replies per command.

Listens on 127.0.0.1 with a port the kernel picks and prints one JSON line on stdout:
    {"port": P}
then one JSON line per request ("request") and per control line ("ack"). Control lines
come on standard input, one JSON object each (see README-relay.md); the simulator exits
when its standard input reaches end of file.

A new command is one function in HANDLERS: it takes the parsed request and the shared
State and gives the reply object.
"""

import argparse
import base64
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from sim_io import emit, serve_control

MAX_BODY = 1 << 20  # a request body above this is refused, not read


class State:
    """What the handlers answer from, and the scripts that override them."""

    def __init__(self, args):
        self.lock = threading.Lock()
        # Values of the built-in handlers; control line {"op": "config"} changes them.
        self.config = {
            "echo_sites": list(args.echo_site or []),
            "echo_port": args.echo_port,
            # The tray's commands: the NASes the service knows, by "serverID" (see
            # README-relay.md, "Scenario"), and the lookup hosts it names in "sites".
            "servers": {},
            "sites": [],
        }
        self.scripts = {}   # command -> script object (see README-relay.md)
        self.holds = {}     # command -> threading.Event of a "silent" script
        self.count = 0

    def script_of(self, command, host=None):
        """The script of one listener (host name) for the command, else the one of all."""
        with self.lock:
            if host is not None and script_key(command, host) in self.scripts:
                return self.scripts[script_key(command, host)]
            return self.scripts.get(command)

    def set_script(self, command, script):
        with self.lock:
            old = self.holds.pop(command, None)
            if script is None:
                self.scripts.pop(command, None)
            else:
                self.scripts[command] = script
                if script.get("kind") == "silent":
                    self.holds[command] = threading.Event()
        if old is not None:
            old.set()  # requests held by the replaced script go on with the new one

    def hold_of(self, command, host=None):
        with self.lock:
            if host is not None and script_key(command, host) in self.holds:
                return self.holds[script_key(command, host)]
            return self.holds.get(command)

    def next_number(self):
        with self.lock:
            self.count += 1
            return self.count


def script_key(command, host):
    """Scripts of one listener only are kept under "<host>|<command>"."""
    return command if host is None else "%s|%s" % (host, command)


# ------------------------------------------------------------------ command handlers

def handle_get_echo_list(request, state, host=None):
    with state.lock:
        return {"errno": 0, "sites": list(state.config["echo_sites"]),
                "port": state.config["echo_port"]}


def known_server(request, state, host):
    """The scenario entry of the request's "serverID" when this listener knows it."""
    with state.lock:
        entry = state.config["servers"].get(request.get("serverID"))
    if not isinstance(entry, dict):
        return None
    hosts = entry.get("hosts")
    if hosts is not None and host not in hosts:
        return None
    return entry


def handle_get_server_info(request, state, host=None):
    """errno 0 with the entry's "info" (its "server", "service", "env", ... as they stand)
    where the server is known; else the entry's "errno" (4, invalid server id, by default)
    and the lookup hosts of "sites"."""
    entry = known_server(request, state, host)
    if entry is not None and "errno" not in entry:
        reply = {"errno": 0}
        reply.update(entry.get("info", {}))
        return reply
    with state.lock:
        sites = list(state.config["sites"])
    return {"errno": entry["errno"] if entry is not None else 4, "sites": sites}


def handle_request_tunnel(request, state, host=None):
    """The entry's "tunnel" (the "service" keys of a relay) with errno "tunnel_errno" (0),
    where the server is known; else errno 4."""
    entry = known_server(request, state, host)
    if entry is None:
        return {"errno": 4}
    reply = {"errno": entry.get("tunnel_errno", 0)}
    if "tunnel" in entry:
        reply["service"] = entry["tunnel"]
    return reply


def handle_get_site_list(request, state, host=None):
    with state.lock:
        return {"errno": 0, "sites": list(state.config["sites"])}


# "command" -> handler(request object, State, listener name) -> reply object
HANDLERS = {
    "get_echo_list": handle_get_echo_list,
    "get_server_info": handle_get_server_info,
    "request_tunnel": handle_request_tunnel,
    "get_site_list": handle_get_site_list,
}

ERRNO_INVALID_COMMAND = 3


def padded_reply(size):
    """A well-formed reply of exactly `size` bytes (at least its frame): what a service
    could answer were it not so large."""
    head = '{"errno":0,"sites":["127.0.0.1"],"port":1,"pad":"'
    tail = '"}'
    fill = max(0, size - len(head) - len(tail))
    return (head + "x" * fill + tail).encode()


# ------------------------------------------------------------------ HTTP

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None  # set at start

    def log_message(self, fmt, *args):  # stdout carries events only
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                line = self.rfile.readline(64)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline(64)
                    return body
                if len(body) + size > MAX_BODY:
                    return None
                body += self.rfile.read(size)
                self.rfile.readline(64)
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            return None
        return self.rfile.read(length)

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=UTF-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass
        self.close_connection = True

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def serve(self, method):
        state = self.state
        body = self.read_body()
        n = state.next_number()
        record = {"event": "request", "n": n, "host": self.server.host_name,
                  "method": method, "path": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()],
                  "body_b64": base64.b64encode(body or b"").decode(),
                  "body": (body or b"").decode("latin-1"), "command": None}
        request = None
        if body is not None:
            try:
                request = json.loads(body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                request = None
        if isinstance(request, dict) and isinstance(request.get("command"), str):
            record["command"] = request["command"]
        emit(record)
        if body is None:
            return self.answer(413, b"")
        if method != "POST" or self.path != "/Serv.php":
            return self.answer(404, b"")
        command = record["command"]
        if command is None:
            return self.answer(200, json.dumps({"errno": ERRNO_INVALID_COMMAND}).encode())
        self.reply_to(command, request)

    def reply_to(self, command, request):
        state = self.state
        host = self.server.host_name
        while True:
            script = state.script_of(command, host)
            if script is None or script.get("kind") != "silent":
                break
            hold = state.hold_of(command, host)
            if hold is None:
                break
            hold.wait()
        status = int(script.get("status", 200)) if script else 200
        if script is None or script.get("kind") == "default":
            handler = HANDLERS.get(command)
            reply = handler(request, state, host) if handler else {"errno": ERRNO_INVALID_COMMAND}
            body = json.dumps(reply).encode()
        elif script["kind"] == "json":
            body = json.dumps(script["reply"]).encode()
        elif script["kind"] == "text":
            body = script["text"].encode("utf-8")
        elif script["kind"] == "size":
            body = padded_reply(int(script["bytes"]))
        elif script["kind"] == "close":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        else:
            body = b""
        self.answer(status, body)


# ------------------------------------------------------------------ control

def control(state, op):
    """One control line. Gives the fields of its "ack" (besides "seq")."""
    kind = op.get("op")
    command = script_key(op.get("command", ""), op.get("host"))
    if kind == "reply":
        state.set_script(command, {"kind": "json", "reply": op["reply"],
                                   "status": op.get("status", 200)})
    elif kind == "text":
        state.set_script(command, {"kind": "text", "text": op["text"],
                                   "status": op.get("status", 200)})
    elif kind == "size":
        state.set_script(command, {"kind": "size", "bytes": op["bytes"]})
    elif kind == "silent":
        state.set_script(command, {"kind": "silent"})
    elif kind == "close":
        state.set_script(command, {"kind": "close"})
    elif kind in ("release", "default"):
        state.set_script(command, None)
    elif kind == "config":
        with state.lock:
            state.config[op["key"]] = op["value"]
    else:
        return {"ok": False, "error": "unknown op %r" % kind}
    return {"ok": True}


class Listener(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, name, context=None):
        super().__init__(("127.0.0.1", 0), Handler)
        self.host_name = name
        self.context = context

    def finish_request(self, request, client_address):
        # The handshake on the request's own thread, so a stalled client holds no other.
        if self.context is not None:
            request.settimeout(10)
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                emit({"event": "tls_failed", "host": self.host_name})
                return
            try:
                super().finish_request(request, client_address)
            finally:
                request.close()
            return
        super().finish_request(request, client_address)


def make_certs(folder):
    """A test CA and two server certificates: "https" names 127.0.0.1 and localhost,
    "https_other" only other.test. Made with the openssl command line."""
    def run(*cmd):
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca_key, ca_crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out",
        ca_crt, "-days", "2", "-subj", "/CN=Lookup Test CA")
    out = {}
    for name, san in (("https", "IP:127.0.0.1,DNS:localhost"), ("https_other", "DNS:other.test")):
        key, csr, crt, ext = (os.path.join(folder, name + e) for e in (".key", ".csr", ".pem", ".cnf"))
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % san)
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=%s" % san.split(",")[0].split(":")[1])
        run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
            "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        out[name] = ctx
    return ca_crt, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--echo-site", action="append", help="an echo server's IPv4 address")
    ap.add_argument("--echo-port", type=int, default=0)
    ap.add_argument("--site", action="append", default=[],
                    help="another plain listener, by its name")
    ap.add_argument("--https", action="store_true",
                    help="two TLS listeners, 'https' and 'https_other', with a test CA")
    args = ap.parse_args()

    state = State(args)
    Handler.state = state
    listeners = [Listener("main")] + [Listener(name) for name in args.site]
    info = {}
    folder = None
    if args.https:
        folder = tempfile.mkdtemp(prefix="lookup_sim_")
        ca_file, contexts = make_certs(folder)
        listeners += [Listener(name, ctx) for name, ctx in contexts.items()]
        info["ca_file"] = ca_file
    for server in listeners:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    server = listeners[0]
    info["port"] = server.server_address[1]
    info["ports"] = {l.host_name: l.server_address[1] for l in listeners}
    emit(info)

    serve_control(lambda op: control(state, op))
    if folder is not None:
        shutil.rmtree(folder, ignore_errors=True)
    os._exit(0)  # held requests and open connections end with the process


if __name__ == "__main__":
    main()
