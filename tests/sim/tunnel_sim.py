#!/usr/bin/env python3
"""Tunnel-service simulator: TLS with a test certificate made at start, the upgrade
request, "X-Target-Status", then plain relaying to the target on the same TCP connection.

Listens on 127.0.0.1 with a port the kernel picks and prints one JSON line on stdout:
    {"port": P, "ca_file": ..., "cert_file": ..., "key_file": ..., "dir": ...}
then one JSON line per request ("request" with what it checked). The token constants are
given on the command line, as the client's settings give them to the client. Exits when its
standard input reaches end of file. See README-routes.md.
"""

import argparse
import base64
import hashlib
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile

import route_crypto as rc
from ntlm_proxy import parse_head, pump, serve_loopback
from sim_io import emit


def make_certs(folder, name):
    """A test CA and a server certificate for `name` (a DNS entry only), made with the
    openssl command line."""
    def run(*cmd):
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca_key, ca_crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, crt = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n" % name)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out",
        ca_crt, "-days", "2", "-subj", "/CN=Tunnel Test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=%s" % name)
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key,
        "-CAcreateserial", "-out", crt, "-days", "2", "-extfile", ext)
    return ca_crt, crt, key


def decode_token(text, multiplier, addend, iv):
    """The plaintext of a token, or None when it is refused."""
    try:
        blob = base64.b64decode(text, validate=True)
    except ValueError:
        return None
    if len(blob) < 27 or blob[0:2] != b"\xff\xff" or struct.unpack(">H", blob[2:4])[0] > 1:
        return None
    n = struct.unpack(">I", blob[20:24])[0]
    if n == 0 or n % 8 or len(blob) != n + 26:
        return None
    seed = struct.unpack(">I", blob[10:14])[0]
    k = struct.pack(">I", (seed * multiplier + addend) & 0xFFFFFFFF)
    key = (hashlib.sha1(k).digest() + hashlib.md5(k).digest())[:24]
    plain = rc.des3_cbc_decrypt(key, iv, blob[24:24 + n])
    pad = plain[-1]
    if pad < 1 or pad > 8 or plain[-pad:] != bytes([pad]) * pad:
        return None
    return plain[:-pad]


class TlsOverSocket:
    """Server-side TLS run through memory buffers, so that the raw socket can carry plain
    bytes again once the handshake's answer has gone out (the client drops TLS without a
    closing alert)."""

    def __init__(self, ctx, sock):
        self.sock = sock
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=True)

    def _flush(self):
        data = self.out.read()
        if data:
            self.sock.sendall(data)

    def _feed(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        self.inc.write(data)

    def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                self._flush()
                return
            except ssl.SSLWantReadError:
                self._flush()
                self._feed()

    def read_head(self):
        buf = b""
        while b"\r\n\r\n" not in buf:
            if len(buf) > 65536:
                raise ConnectionError("request too long")
            try:
                buf += self.obj.read(4096)
            except ssl.SSLWantReadError:
                self._flush()
                self._feed()
        return buf

    def write(self, data):
        self.obj.write(data)
        self._flush()


class Service:
    def __init__(self, args, ctx):
        self.args = args
        self.ctx = ctx
        self.iv = bytes.fromhex(args.iv)

    def handle(self, sock):
        try:
            tls = TlsOverSocket(self.ctx, sock)
            tls.handshake()
            request_line, headers = parse_head(tls.read_head().split(b"\r\n\r\n", 1)[0])
            hdr = {k.lower(): v for k, v in headers}
            target_host = hdr.get("x-target-host", "")
            target_port = hdr.get("x-target-port", "")
            token = hdr.get("x-authtoken", "")
            plain = decode_token(token, self.args.multiplier, self.args.addend, self.iv)
            expected = ("%s:%s" % (target_host, target_port)).encode() + b"\0"
            token_ok = plain == expected
            blob_len = len(base64.b64decode(token or b"", validate=False))
            event = {"event": "request", "line": request_line, "host": hdr.get("host"),
                     "upgrade": hdr.get("upgrade"), "target": "%s:%s" % (target_host, target_port),
                     "token_ok": token_ok, "token_len": len(token),
                     "blob_len": blob_len}
            upstream = None
            if self.args.status is not None:
                status = self.args.status
            elif not token_ok or request_line != "GET /kvel-tunnel HTTP/1.1" or \
                    hdr.get("upgrade") != "KestrovaTunnel" or hdr.get("host") != self.args.host:
                status = 400
            elif target_host not in ("127.0.0.1", "::1"):
                status = 401
            else:
                try:
                    upstream = socket.create_connection((target_host, int(target_port)), timeout=10)
                    status = 0
                except (OSError, ValueError):
                    status = 402
            event["status"] = status
            emit(event)
            answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: KestrovaTunnel\r\n"
            if not self.args.no_status:
                answer += "%s: %d\r\n" % (self.args.status_key, status)
            answer += "\r\n"
            tls.write(answer.encode())
            if upstream is None:
                # Hold the connection until the client closes it.
                while sock.recv(65536):
                    pass
                return
            if tls.inc.pending:
                upstream.sendall(tls.inc.read())
            pump(sock, upstream)
        except (OSError, ssl.SSLError, ConnectionError) as e:
            emit({"event": "error", "text": str(e)})
        finally:
            sock.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="tunnel.test",
                   help="the service's host name: certificate name and expected Host header")
    p.add_argument("--cert-name", default=None, help="name in the certificate (default: --host)")
    p.add_argument("--multiplier", type=lambda s: int(s, 0), required=True)
    p.add_argument("--addend", type=lambda s: int(s, 0), required=True)
    p.add_argument("--iv", required=True, help="16 hex digits")
    p.add_argument("--status", type=int, default=None, help="always answer with this status")
    p.add_argument("--no-status", action="store_true", help="answer without X-Target-Status")
    p.add_argument("--status-key", default="X-Target-Status", help="spelling of the status key")
    p.add_argument("--dir", default=None, help="folder for the certificates (default: temporary)")
    args = p.parse_args()

    # The test ends us with SIGTERM right after closing our input: clean up then too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    folder = args.dir or tempfile.mkdtemp(prefix="tunnel_sim_")
    try:
        ca, crt, key = make_certs(folder, args.cert_name or args.host)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        service = Service(args, ctx)
        srv = serve_loopback(lambda conn, _n: service.handle(conn))
        emit({"port": srv.getsockname()[1], "ca_file": ca, "cert_file": crt, "key_file": key,
              "dir": folder})
        sys.stdin.read()
        srv.close()
    finally:
        if args.dir is None:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
