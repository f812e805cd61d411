#!/usr/bin/env python3
"""The update server for the updater's tests: one HTTP listener that answers the update
query and serves files, and one control listener that sets what it answers. Both on
127.0.0.1, port 0. The first line on stdout is {"port": P, "control_port": C}; then one
{"event": "request", ...} line for each request the main listener took. Ends when stdin
reaches its end.

Control: POST a JSON object to http://127.0.0.1:C/ and get {"ok": true, ...} back.
  {"op": "answer", "body": text, "status": 200, "stall": false}
      what the query path answers; "stall" holds the connection without a byte sent; a
      3xx status points Location at /elsewhere.
  {"op": "query_path", "path": "/update"}
  {"op": "file", "name": n, "data_b64": b | "path": file | "pattern": size,
   "mode": m, "after": N}
      serves the bytes at /files/<n>. Modes: "range" (206 for a Range, the default),
      "ignore_range" (always 200 and the whole file), "302" (to /files/elsewhere), "416",
      "404", "500", "cut" (the
      announced length, then N bytes and a closed connection), "stall" (N bytes, then the
      connection held), "long" (announces N bytes and sends the whole file),
      "range_from_zero" (206 for a Range, but from byte 0 with its Content-Range). Only
      "ignore_range" disregards a Range; the others count N from its start. "times": K
      (optional) applies the mode to the first K requests only, "range" after them.
  {"op": "requests"}        every request so far: path, raw_query, query, headers
  {"op": "release"}         lets every held connection go (closed without more bytes)
"""
import base64
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

OUT_LOCK = threading.Lock()
STATE_LOCK = threading.Lock()
RELEASE = threading.Event()
HOLD_LIMIT_S = 120

state = {
    "query_path": "/update",
    "answer": {"body": "{}", "status": 200, "stall": False},
    "files": {},
    "requests": [],
}


def emit(obj):
    with OUT_LOCK:
        sys.stdout.write(json.dumps(obj, sort_keys=True) + "\n")
        sys.stdout.flush()


def pattern_bytes(size):
    # Position-dependent, so that a doubled or shifted piece changes the hash.
    block = bytes((i * 7 + 3) & 0xFF for i in range(251))
    reps = size // len(block) + 1
    return (block * reps)[:size]


class FileEntry:
    def __init__(self, op):
        if "data_b64" in op:
            self.data = base64.b64decode(op["data_b64"])
            self.path = None
        elif "path" in op:
            self.data = None
            self.path = op["path"]
        else:
            self.data = pattern_bytes(int(op["pattern"]))
            self.path = None
        self.mode = op.get("mode", "range")
        self.after = int(op.get("after", 0))
        self.times = op.get("times")  # None: every request

    def take_mode(self):
        """The mode of this request: `mode` while its count of times lasts."""
        if self.times is None:
            return self.mode
        if self.times > 0:
            self.times -= 1
            return self.mode
        return "range"

    def size(self):
        return len(self.data) if self.data is not None else os.path.getsize(self.path)

    def chunks(self, start, end):
        """The bytes [start, end) in pieces."""
        if self.data is not None:
            pos = start
            while pos < end:
                n = min(65536, end - pos)
                yield self.data[pos:pos + n]
                pos += n
            return
        with open(self.path, "rb") as f:
            f.seek(start)
            left = end - start
            while left > 0:
                piece = f.read(min(1 << 20, left))
                if not piece:
                    return
                left -= len(piece)
                yield piece


def query_location(host):
    """Where a redirecting query answer points: the same listener, another path."""
    return "http://%s/elsewhere" % host


def parse_range(value, size):
    """The start of "bytes=N-" (or "bytes=N-M"), or None when it is not one."""
    if not value or not value.startswith("bytes="):
        return None
    wanted = value[len("bytes="):].split(",")[0].strip()
    first, _, _last = wanted.partition("-")
    if not first.isdigit():
        return None
    return int(first)


class MainHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def hold(self):
        RELEASE.wait(HOLD_LIMIT_S)
        self.close_connection = True

    def plain(self, status, body=b"", extra=()):
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if body:
            self.wfile.write(body)
        self.close_connection = True

    def do_GET(self):
        parts = urlsplit(self.path)
        record = {
            "event": "request",
            "method": "GET",
            "path": parts.path,
            "raw_query": parts.query,
            "query": [[k, v] for k, v in parse_qsl(parts.query, keep_blank_values=True)],
            "headers": [[k, v] for k, v in self.headers.items()],
        }
        with STATE_LOCK:
            state["requests"].append(record)
            query_path = state["query_path"]
            answer = dict(state["answer"])
            entry = None
            mode = None
            if parts.path.startswith("/files/"):
                entry = state["files"].get(parts.path[len("/files/"):])
                if entry is not None:
                    mode = entry.take_mode()
        emit(record)
        if parts.path == query_path:
            self.answer_query(answer)
        elif entry is not None:
            self.serve_file(entry, mode)
        else:
            self.plain(404, b"not found")

    def answer_query(self, answer):
        if answer.get("stall"):
            self.hold()
            return
        body = answer.get("body", "").encode("utf-8")
        extra = [("Content-Type", "application/json")]
        if 300 <= int(answer.get("status", 200)) < 400:
            extra.append(("Location", query_location(self.headers.get("Host", ""))))
        self.plain(int(answer.get("status", 200)), body, extra)

    def serve_file(self, f, mode):
        size = f.size()
        for code in ("404", "500"):
            if mode == code:
                self.plain(int(code), b"error page")
                return
        if mode == "302":
            self.plain(302, b"", [("Location", "/files/elsewhere")])
            return
        if mode == "416":
            self.plain(416, b"", [("Content-Range", "bytes */%d" % size)])
            return
        start = parse_range(self.headers.get("Range"), size)
        if mode == "ignore_range":
            start = None
        if start is not None and start >= size:
            self.plain(416, b"", [("Content-Range", "bytes */%d" % size)])
            return
        status = 200 if start is None else 206
        start = start or 0
        if mode == "range_from_zero" and status == 206:
            start = 0  # a 206 that claims the whole file
        announced = size - start
        if mode == "long":
            announced = min(f.after, announced)
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(announced))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        end = size
        if mode in ("cut", "stall"):
            end = min(size, start + f.after)
        try:
            for piece in f.chunks(start, end):
                self.wfile.write(piece)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            return
        if mode == "stall":
            self.hold()


class ControlHandler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        try:
            op = json.loads(self.rfile.read(length).decode("utf-8"))
            reply = control(op)
        except (ValueError, KeyError, TypeError, OSError) as e:
            reply = {"ok": False, "error": str(e)}
        body = json.dumps(reply).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def control(op):
    kind = op["op"]
    with STATE_LOCK:
        if kind == "answer":
            state["answer"] = {"body": op.get("body", ""), "status": int(op.get("status", 200)),
                               "stall": bool(op.get("stall", False))}
        elif kind == "query_path":
            state["query_path"] = op["path"]
        elif kind == "file":
            state["files"][op["name"]] = FileEntry(op)
        elif kind == "requests":
            return {"ok": True, "requests": list(state["requests"])}
        elif kind == "release":
            RELEASE.set()
        else:
            return {"ok": False, "error": "unknown op " + str(kind)}
    return {"ok": True}


def main():
    main_server = ThreadingHTTPServer(("127.0.0.1", 0), MainHandler)
    control_server = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    for s in (main_server, control_server):
        s.daemon_threads = True
        threading.Thread(target=s.serve_forever, daemon=True).start()
    emit({"port": main_server.server_address[1], "control_port": control_server.server_address[1]})
    for _ in sys.stdin:
        pass
    # Held connections must not keep the process alive.
    os._exit(0)


if __name__ == "__main__":
    main()
