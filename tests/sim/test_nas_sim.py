#!/usr/bin/env python3
"""Checks of the simulator itself: its encoder against the protocol's byte fixtures,
its password cipher against a fixed vector, and its control interface end to end."""

import json
import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import nas_crypto  # noqa: E402
import nas_wire as wire  # noqa: E402


class WireFixtures(unittest.TestCase):
    def test_values(self):
        cases = [
            (255, "0101ff"), (256, "01020100"), (65536, "010400010000"),
            (1 << 32, "01080000000100000000"), (0, "010100"), (None, "0000"),
            ({}, "4240"), ([], "4140"), ("", "100000"),
            ({"_action": "x", "b": 1},
             "42" "100006" + b"action".hex() + "100001" + b"x".hex() + "100001" + b"b".hex()
             + "010101" "40"),
        ]
        for value, hexed in cases:
            with self.subTest(value=value):
                self.assertEqual(wire.encode_value(value).hex(), hexed)
                back = wire.decode_value(bytes.fromhex(hexed))
                if isinstance(value, dict):
                    value = {k.lstrip("_"): v for k, v in value.items()}
                self.assertEqual(back, value)

    def test_malformed(self):
        for hexed in ["0001", "4201010140", "0109" + "00" * 9, "40", "99"]:
            with self.subTest(hexed=hexed):
                with self.assertRaises(wire.WireError):
                    wire.decode_value(bytes.fromhex(hexed))
        with self.assertRaises(wire.PeerClosed):
            wire.decode_value(bytes.fromhex("1000050102"))

    def test_header_and_sections(self):
        self.assertEqual(wire.encode_header(14).hex(), "25521814460e0000")
        # ObjectMetadata of size 5, mtime 7 and an empty hash.
        self.assertEqual(wire.encode_sections([[18, 5], [17, 7], [16, ""]]).hex(),
                         "120000000000000005" "1100000007" "100000")
        self.assertEqual(wire.encode_sections([[41, "3.1.3320"]]).hex(),
                         "290008" + b"3.1.3320".hex())
        # Keep-alive control for 30 seconds.
        self.assertEqual(wire.encode_sections([[42, 0], [43, 1], [30, 30]]).hex(),
                         "2a00000000" "2b00000001" "1e0000001e")


class Cipher(unittest.TestCase):
    def test_vector_and_round_trip(self):
        self.assertEqual(nas_crypto.sync_pass_enc("secret"), "4WPj0IDl")
        self.assertEqual(nas_crypto.sync_pass_enc(""), "")
        for text in ["a", "secret", "pässwörd with spaces", "x" * 100]:
            enc = nas_crypto.sync_pass_enc(text)
            self.assertEqual(len(enc), 4 * ((len(text.encode()) + 2) // 3))
            self.assertEqual(nas_crypto.sync_pass_dec(enc), text.encode())
        self.assertIsNone(nas_crypto.sync_pass_dec("abc"))
        self.assertIsNone(nas_crypto.sync_pass_dec("ab\ncd=="))


class Reader:
    def __init__(self, sock):
        self.sock = sock

    def read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise wire.PeerClosed("closed")
            out += chunk
        return out


class Simulator(unittest.TestCase):
    def setUp(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "nas_sim.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.info = json.loads(self.proc.stdout.readline())
        self.ctl = socket.create_connection(("127.0.0.1", self.info["control_port"]))
        self.ctl_file = self.ctl.makefile("rwb")

    def tearDown(self):
        self.call(op="shutdown")
        self.ctl.close()
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.wait(30)

    def call(self, **req):
        self.ctl_file.write((json.dumps(req) + "\n").encode())
        self.ctl_file.flush()
        return json.loads(self.ctl_file.readline())

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.info["port"]))
        self.addCleanup(s.close)
        return s, Reader(s)

    def test_scripted_connect_with_keepalives_then_tls(self):
        self.call(op="set", build=3321)
        self.call(op="script", cmd=14, keepalives=2, alive=45)
        s, r = self.connect()
        s.sendall(wire.encode_header(14) + wire.encode_value(
            {"_action": "connect", "session": "S", "do_ssl": True}))
        self.assertEqual(wire.read_value(r), {"type": "keep_alive"})
        self.assertEqual(wire.read_value(r), {"type": "keep_alive"})
        reply = wire.read_value(r)
        self.assertEqual(reply["alive"], 45)
        self.assertEqual(reply["server"]["package_version"]["build"], 3321)
        import ssl
        ctx = ssl.create_default_context(cafile=self.info["ca_file"])
        tls = ctx.wrap_socket(s, server_hostname="localhost")
        self.addCleanup(tls.close)
        tls.sendall(wire.encode_header(11))
        tr = Reader(tls)
        self.assertEqual(wire.decode_header(tr.read(8))["cmd"], 11)
        self.assertEqual(wire.read_section(tr), (1, 1))
        reqs = self.call(op="wait_requests", count=2)["requests"]
        self.assertEqual([q["cmd"] for q in reqs], [14, 11])
        self.assertEqual(reqs[0]["object"]["session"], "S")
        self.assertFalse(reqs[0]["tls"])
        self.assertTrue(reqs[1]["tls"])

    def test_drop_hang_and_release(self):
        self.call(op="script", cmd=29, drop=True)
        s, r = self.connect()
        s.sendall(wire.encode_header(29) + wire.encode_value({"_action": "get_link"}))
        self.assertEqual(s.recv(1), b"")
        self.call(op="script", cmd=29, hang=True)
        s, r = self.connect()
        s.sendall(wire.encode_header(29) + wire.encode_value({"_action": "get_link"}))
        self.assertTrue(self.call(op="wait_hangs", count=1)["ok"])
        self.call(op="release", cmd=29)
        self.assertIn("link", wire.read_value(r))

    def test_check_user_decodes_the_password(self):
        self.call(op="model", users={"alice": "secret"})
        for password, res in [("secret", 1), ("wrong", 5)]:
            s, r = self.connect()
            s.sendall(wire.encode_header(13) + wire.encode_section(3, "alice")
                      + wire.encode_section(4, nas_crypto.sync_pass_enc(password)))
            wire.decode_header(r.read(8))
            self.assertEqual(wire.read_section(r), (1, res))
        reqs = self.call(op="requests", cmd=13)["requests"]
        self.assertEqual([q["password"] for q in reqs], ["secret", "wrong"])

    def test_section_form_ssl_with_upgrade_result(self):
        self.call(op="script", cmd=22, error=10)
        s, r = self.connect()
        s.sendall(wire.encode_header(22) + wire.encode_sections([[41, "3.1.3320"], [45, 0]]))
        self.assertEqual(wire.decode_header(r.read(8))["cmd"], 22)
        self.assertEqual(wire.read_section(r), (1, 10))
        req = self.call(op="wait_requests", count=1)["requests"][0]
        self.assertEqual(req["variant"], "sections")
        self.assertEqual(req["proto_ver"], "3.1.3320")

    def test_bad_magic_closes(self):
        s, r = self.connect()
        s.sendall(bytes.fromhex("00000000460b0000"))
        self.assertEqual(s.recv(1), b"")
        self.assertEqual(self.call(op="wait_requests", count=1)["requests"][0]["error"],
                         "bad magic")


if __name__ == "__main__":
    unittest.main()
