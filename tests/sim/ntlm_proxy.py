#!/usr/bin/env python3
"""HTTP CONNECT proxy simulator with NTLM (versions 1 and 2) and Basic authentication.

Listens on 127.0.0.1 with a port the kernel picks and prints one JSON line on stdout:
    {"port": P}
then one JSON line per event ("request", "auth", "connect") for the test to read. Answers a
CONNECT without credentials with 407 and the offered schemes, an NTLM negotiate message
with a challenge (same connection), checks the authenticate message against the password
it was given, and after a 200 relays bytes to the target (loopback targets only). Exits
when its standard input reaches end of file. See README-routes.md.
"""

import argparse
import base64
import hashlib
import hmac
import os
import socket
import struct
import sys
import threading

import route_crypto as rc
from sim_io import emit


def read_head(sock, buf):
    """Reads up to the blank line. (head bytes, rest) or (None, b"") at close."""
    while b"\r\n\r\n" not in buf:
        if len(buf) > 65536:
            return None, b""
        data = sock.recv(4096)
        if not data:
            return None, b""
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head, rest


def parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers.append((k.strip(), v.strip()))
    return lines[0], headers


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def desc(msg, off):
    length, _maxlen, offset = struct.unpack_from("<HHI", msg, off)
    return msg[offset:offset + length]


class Proxy:
    def __init__(self, args):
        self.args = args
        self.offers = [s for s in args.offer.split(",") if s]
        self.accept = set(s for s in args.accept.split(",") if s)
        self.target_info = (struct.pack("<HH", 2, 18) + rc.utf16("SIMDOMAIN") +
                            struct.pack("<HH", 1, 10) + rc.utf16("PROXY") +
                            struct.pack("<HH", 0, 0))

    # ------------------------------------------------------------------ answers
    def send_407(self, sock, challenge=None, body=0, unframed=False):
        lines = ["HTTP/1.1 407 Proxy Authentication Required"]
        if challenge is not None:
            lines.append("Proxy-Authenticate: NTLM " + base64.b64encode(challenge).decode())
        else:
            for scheme in self.offers:
                if scheme == "ntlm":
                    lines.append("Proxy-Authenticate: NTLM")
                elif scheme == "basic":
                    lines.append('Proxy-Authenticate: Basic realm="sim"')
        if unframed:
            lines.append("Content-Type: text/html")
        else:
            lines.append("Content-Length: %d" % body)
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + b"x" * body)

    def challenge_message(self, challenge):
        flags = self.args.flags
        name = rc.utf16("SIMDOMAIN")
        ti = self.target_info
        off_name = 48
        off_ti = off_name + len(name)
        msg = (b"NTLMSSP\0" + struct.pack("<I", 2) +
               struct.pack("<HHI", len(name), len(name), off_name) + struct.pack("<I", flags) +
               challenge + b"\0" * 8 + struct.pack("<HHI", len(ti), len(ti), off_ti) + name + ti)
        if self.args.challenge_size:
            msg = msg[:self.args.challenge_size]
        return msg

    # ------------------------------------------------------------------ checks
    def check_basic(self, value):
        try:
            user, _, password = base64.b64decode(value).decode("utf-8").partition(":")
        except Exception:
            return False
        return "basic" in self.accept and user == self.args.user and password == self.args.password

    def check_type3(self, msg, challenge, challenge_msg, conn):
        info = {"event": "auth", "conn": conn}
        lm, nt = desc(msg, 12), desc(msg, 20)
        domain = desc(msg, 28).decode("utf-16-le")
        user = desc(msg, 36).decode("utf-16-le")
        workstation = desc(msg, 44).decode("utf-16-le")
        flags = struct.unpack_from("<I", msg, 60)[0]
        sent_flags = struct.unpack_from("<I", challenge_msg, 20)[0] if len(challenge_msg) >= 24 else 0
        info.update(user=user, domain=domain, workstation=workstation, lm_len=len(lm),
                    nt_len=len(nt), flags_copied=(flags == sent_flags))
        ok = user == self.args.user
        if len(nt) == 24:
            info["scheme"] = "ntlmv1"
            ok = ok and "ntlmv1" in self.accept
            ok = ok and nt == rc.desl(rc.nt_hash(self.args.password), challenge)
            if lm:
                ok = ok and lm == rc.desl(rc.lm_hash(self.args.password), challenge)
        else:
            info["scheme"] = "ntlmv2"
            ok = ok and "ntlmv2" in self.accept and len(nt) >= 48 and len(lm) == 24
            if ok:
                key = rc.ntlmv2_hash(user, domain, self.args.password)
                blob = nt[16:]
                proof = hmac.new(key, challenge + blob, hashlib.md5).digest()
                lmv2 = hmac.new(key, challenge + lm[16:], hashlib.md5).digest()
                has_ti = len(challenge_msg) >= 46
                expect_ti = self.target_info if has_ti else b""
                info["blob_len"] = len(blob)
                ok = (proof == nt[:16] and lmv2 == lm[:16] and blob[:4] == b"\x01\x01\0\0" and
                      blob[28:28 + len(expect_ti)] == expect_ti)
        info["ok"] = bool(ok)
        emit(info)
        return ok

    # ------------------------------------------------------------------ connection
    def handle(self, sock, conn):
        buf = b""
        challenge = None
        challenge_msg = b""
        try:
            while True:
                head, buf = read_head(sock, buf)
                if head is None:
                    return
                request_line, headers = parse_head(head)
                parts = request_line.split()
                auth = header(headers, "Proxy-Authorization")
                kind = "none"
                if auth:
                    kind = auth.split(" ", 1)[0].lower()
                emit({"event": "request", "conn": conn, "line": request_line, "auth": kind,
                      "proxy_connection": header(headers, "Proxy-Connection"),
                      "host": header(headers, "Host"),
                      "content_length": header(headers, "Content-Length")})
                if self.args.status:
                    sock.sendall(("HTTP/1.1 %d Refused\r\nContent-Length: 0\r\n\r\n"
                                  % self.args.status).encode())
                    return
                if len(parts) != 3 or parts[0] != "CONNECT":
                    sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                    return
                target = parts[1]
                if not auth:
                    if not self.offers:
                        return self.relay(sock, target)
                    self.send_407(sock, body=self.args.body)
                    return
                scheme, _, value = auth.partition(" ")
                if scheme.lower() == "basic":
                    if self.check_basic(value.strip()):
                        emit({"event": "auth", "conn": conn, "scheme": "basic", "ok": True})
                        return self.relay(sock, target)
                    emit({"event": "auth", "conn": conn, "scheme": "basic", "ok": False})
                    self.send_407(sock)
                    return
                if scheme.upper() != "NTLM":
                    self.send_407(sock)
                    return
                msg = base64.b64decode(value.strip())
                mtype = struct.unpack_from("<I", msg, 8)[0] if len(msg) >= 12 else 0
                if mtype == 1:
                    flags = struct.unpack_from("<I", msg, 12)[0]
                    emit({"event": "negotiate", "conn": conn, "flags": flags, "len": len(msg),
                          "workstation": desc(msg, 24).decode("latin-1"),
                          "domain": desc(msg, 16).decode("latin-1")})
                    challenge = os.urandom(8)
                    challenge_msg = self.challenge_message(challenge)
                    self.send_407(sock, challenge=challenge_msg, body=self.args.challenge_body,
                                  unframed=self.args.challenge_unframed)
                    continue
                if mtype == 3 and challenge is not None and self.check_type3(msg, challenge,
                                                                            challenge_msg, conn):
                    return self.relay(sock, target)
                self.send_407(sock)
                return
        except (OSError, ValueError, struct.error) as e:
            emit({"event": "error", "text": str(e)})
        finally:
            sock.close()

    def relay(self, sock, target):
        host, _, port = target.rpartition(":")
        if host not in ("127.0.0.1", "localhost", "[::1]", "::1"):
            sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            up = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            sock.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        emit({"event": "connect", "target": target})
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        pump(sock, up)


def pump(a, b):
    """Copies bytes both ways until either side closes."""
    def copy(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (dst, src):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    a.settimeout(None)
    b.settimeout(None)
    t = threading.Thread(target=copy, args=(b, a), daemon=True)
    t.start()
    copy(a, b)
    t.join(10)
    b.close()


def serve_loopback(handle):
    """Listens on 127.0.0.1 with a port the kernel picks and runs handle(conn, n) for the
    n-th connection in a thread of its own. The listening socket."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)

    def accept_loop():
        count = 0
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            count += 1
            threading.Thread(target=handle, args=(conn, count), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    return srv


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--offer", default="ntlm",
                   help="schemes named in the first 407, comma-separated: ntlm, basic "
                        "(empty: no authentication needed)")
    p.add_argument("--accept", default="ntlmv1,ntlmv2,basic",
                   help="schemes whose credentials are accepted")
    p.add_argument("--status", type=int, default=0, help="answer every request with this status")
    p.add_argument("--body", type=int, default=0, help="body bytes of the first 407")
    p.add_argument("--challenge-body", type=int, default=0,
                   help="body bytes (with Content-Length) of the 407 carrying the challenge")
    p.add_argument("--challenge-unframed", action="store_true",
                   help="the challenge's 407 has a Content-Type and no Content-Length")
    p.add_argument("--challenge-size", type=int, default=0,
                   help="cut the challenge message to this many bytes")
    p.add_argument("--flags", type=lambda s: int(s, 0), default=0xA2898205,
                   help="flags of the challenge message")
    args = p.parse_args()

    srv = serve_loopback(Proxy(args).handle)
    emit({"port": srv.getsockname()[1]})
    sys.stdin.read()  # until the test closes our standard input
    srv.close()


if __name__ == "__main__":
    main()
