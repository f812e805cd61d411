#!/usr/bin/env python3
"""Checks of the simulator itself: its encoder against the protocol's byte fixtures,
its password cipher against a fixed vector, and its control interface end to end."""

import json
import os
import socket
import subprocess
import sys
import time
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
            # Keys in the byte order of their UTF-8 form, the underscore dropped after.
            ({"b": 1, "\u00e9": 3, "_a": 2},
             "42" "100001" "61" "010102" "100001" "62" "010101" "100002" "c3a9" "010103" "40"),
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

    def test_decoding_bytes_at_hand_agrees_with_reading(self):
        # What is decoded in one go from bytes already received is what reading value by
        # value gives; bytes that end inside the value, or a malformed one, are refused, so
        # the reader falls back to reading (which then tells the fault as always).
        value = {"action": "upload", "n": [0, 255, 1 << 40, None, "", "a\0b"],
                 "file": {"data": wire.Binary(bytes(range(256)) * 3), "deep": [[[]]]}}
        data = b"\x01\x01\x07" + wire.encode_value(value) + b"after"
        got, end = wire.decode_at(data, 3)
        self.assertEqual(got, wire.decode_value(data[3:-5]))
        self.assertEqual(data[end:], b"after")
        whole = data[3:-5]
        for cut in range(len(whole)):
            with self.assertRaises(Exception):
                wire.decode_at(whole[:cut], 0)
        for hexed in ["0001", "4201010140", "0109" + "00" * 9, "40", "99",
                      "41" * (wire.MAX_DEPTH + 1) + "40" * (wire.MAX_DEPTH + 1)]:
            with self.subTest(hexed=hexed[:20]):
                with self.assertRaises(wire.WireError):
                    wire.decode_at(bytes.fromhex(hexed), 0)
                with self.assertRaises(wire.WireError):
                    wire.decode_value(bytes.fromhex(hexed))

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


class Digests(unittest.TestCase):
    def test_md4_vectors(self):
        # The test suite of the MD4 definition, and lengths around the padding edges.
        cases = [
            (b"", "31d6cfe0d16ae931b73c59d7e0c089c0"),
            (b"a", "bde52cb31de33e46245e05fbdbd6fb24"),
            (b"abc", "a448017aaf21d8525fc10ae87aa6729d"),
            (b"message digest", "d9130a8164549fe818874806e1c7014b"),
            (b"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"),
            (b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
             "043f8582f241db351ce627e153e7f0e4"),
            (b"1234567890" * 8, "e33b4ddc9c38f2199c3e7b164fcc0536"),
        ]
        # The crypto library's MD4 where there is one, and the own one it falls back to.
        for impl in {nas_crypto.MD4, nas_crypto.PyMD4}:
            for data, hexed in cases:
                with self.subTest(impl=impl.__name__, data=data):
                    self.assertEqual(impl(data).hexdigest(), hexed)
            # Fed in pieces that straddle the 64-byte blocks, the digest is the same, and a
            # digest taken on the way leaves the rest of the input to come.
            data = bytes(range(256)) * 3
            for size in (55, 56, 63, 64, 65, 119, 120, 128):
                h = impl()
                for off in range(0, size, 7):
                    h.update(data[off:min(off + 7, size)])
                    self.assertEqual(h.hexdigest(), nas_crypto.PyMD4(data[:off + 7][:size]).hexdigest())
                self.assertEqual(h.hexdigest(), impl(data[:size]).hexdigest())
                self.assertEqual(len(h.hexdigest()), 32)

    def test_profile_digest_reads_the_file_as_text(self):
        import hashlib
        lf = b"[Common]\nname = a\n"
        self.assertEqual(nas_crypto.profile_md5_hex(lf), hashlib.md5(lf).hexdigest())
        self.assertEqual(nas_crypto.profile_md5_hex(b"[Common]\r\nname = a\r\n"),
                         hashlib.md5(lf).hexdigest())
        # A lone CR stays; the text ends at a NUL byte.
        self.assertEqual(nas_crypto.profile_md5_hex(b"a\rb"), hashlib.md5(b"a\rb").hexdigest())
        self.assertEqual(nas_crypto.profile_md5_hex(b"ab\0cd"), hashlib.md5(b"ab").hexdigest())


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


class SimulatorBase(unittest.TestCase):
    """A simulator of its own per test, and its control link."""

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


class Simulator(SimulatorBase):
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

    def test_hold_ends_when_released_or_client_closes(self):
        self.call(op="script", cmd=29, hang=True)
        s, r = self.connect()
        s.sendall(wire.encode_header(29) + wire.encode_value({"_action": "get_link"}))
        self.assertTrue(self.call(op="wait_hangs", count=1)["ok"])
        self.call(op="release")
        self.assertTrue(self.call(op="wait_hangs", at_most=0)["ok"])

    def test_drop_connections_ends_open_and_held_ones_and_later_ones_see_the_settings(self):
        # One idle connection and one with a held request: both end. A new one is served,
        # with the certificate set meanwhile.
        idle, idle_r = self.connect()
        s, r = self.connect()
        self.call(op="script", cmd=29, hang=True)
        s.sendall(wire.encode_header(29) + wire.encode_value({"_action": "get_link"}))
        self.assertTrue(self.call(op="wait_hangs", count=1)["ok"])
        self.call(op="set", tls_cert="foreign")
        self.assertEqual(self.call(op="drop_connections")["dropped"], 2)
        self.assertEqual(idle.recv(1), b"")
        self.assertEqual(s.recv(1), b"")
        self.assertTrue(self.call(op="wait_hangs", at_most=0)["ok"])
        s, r = self.connect()
        s.sendall(wire.encode_header(14) + wire.encode_value(
            {"_action": "connect", "session": "S", "do_ssl": True}))
        self.assertIn("server", wire.read_value(r))
        import ssl
        ctx = ssl.create_default_context(cafile=self.info["ca_file"])
        with self.assertRaises(ssl.SSLCertVerificationError):
            ctx.wrap_socket(s, server_hostname="localhost")

    def test_bad_magic_closes(self):
        s, r = self.connect()
        s.sendall(bytes.fromhex("00000000460b0000"))
        self.assertEqual(s.recv(1), b"")
        self.assertEqual(self.call(op="wait_requests", count=1)["requests"][0]["error"],
                         "bad magic")



def request(cmd, obj):
    return wire.encode_header(cmd) + wire.encode_value(obj)


def read_reply(r):
    """The next object that is not a keep-alive, and how many keep-alives came first."""
    beats = 0
    while True:
        obj = wire.read_value(r)
        if obj != {"type": "keep_alive"}:
            return obj, beats
        beats += 1


class ShareClient(SimulatorBase):
    """A client of the share model: a view, channels after "connect", pulls."""

    SESSION = "sess-1"

    def setUp(self):
        super().setUp()
        self.view = self.ok(op="add_view", view_id=7, node_id=3, remote_path="/Sync")["view"]

    def ok(self, **req):
        answer = self.call(**req)
        self.assertTrue(answer["ok"], answer)
        return answer

    def channel(self, view_id=7):
        s, r = self.connect()
        s.sendall(request(14, {"_action": "connect", "session": self.SESSION,
                               "view_id": view_id}))
        reply, _ = read_reply(r)
        self.assertNotIn("error", reply)
        return s, r

    def pull(self, since, chan=None, **over):
        s, r = chan or self.channel()
        req = {"_action": "pull_event", "sync_id": since, "session": self.SESSION,
               "path": "/Sync", "view_id": 7, "node_id": 3, "recursive": 1,
               "file": {"offset": 0}, "mtime": {"offset": 0}}
        req.update(over)
        for key in [k for k, v in over.items() if v is None]:
            del req[key]
        s.sendall(request(6, req))
        return read_reply(r)[0]

    def pull_all(self, since=0):
        """Pulls until nothing is new: every record and the final position."""
        chan = self.channel()
        records = []
        while True:
            reply = self.pull(since, chan)
            records += reply["event_list"]
            if reply["next_sync_id"] == since:
                return records, since
            since = reply["next_sync_id"]


class ShareModel(ShareClient):
    """The share model as a client meets it: "connect" with a view, "pull_event",
    "long_poll" and "get_profile", with the control ops changing the NAS side."""

    def test_records_carry_the_items_state(self):
        self.ok(op="create", view_id=7, path="/a.txt", text="hello", mtime=1700000000)
        self.ok(op="create", view_id=7, path="/d", is_dir=True, mtime=1700000100,
                attrs={"kestrova_acl": {"acl": "u:1:rw", "hash": "h1"}})
        reply = self.pull(0)
        self.assertEqual(reply["next_sync_id"], 2)
        self.assertEqual(reply["alive"], 30)
        self.assertEqual(reply["uid"], 1000)
        self.assertEqual(reply["group"], [100])
        self.assertEqual(reply["is_admin"], 0)
        self.assertEqual(reply["profile_list"], [])
        f, d = reply["event_list"]
        self.assertEqual(f, {
            "is_dir": 0, "is_removed": 0, "path": "/a.txt", "sync_id": 1, "max_id": 1,
            "file": {"hash": nas_crypto.md4_hex(b"hello"), "size": 5},
            "mtime": {"mtime": 1700000000}, "mac_attribute": {"hash": "", "size": 0},
            "exec_bit": {"exec_bit": 0}, "unix_perm": {"uid": 1000, "gid": 100, "mode": 0o644},
            "kestrova_acl": {"acl": "", "hash": ""},
            "share_priv": {"disabled": 0, "deny_list": "", "ro_list": "", "rw_list": "",
                           "hash": ""}})
        self.assertEqual((d["is_dir"], d["path"], d["mtime"], d["kestrova_acl"]),
                         (1, "/d", {"mtime": 1700000100}, {"acl": "u:1:rw", "hash": "h1"}))
        self.assertNotIn("file", d)
        with open(os.path.join(self.view["folder"], "a.txt"), "rb") as fh:
            self.assertEqual(fh.read(), b"hello")
        # Nothing new: the position comes back unchanged.
        again = self.pull(2)
        self.assertEqual((again["event_list"], again["next_sync_id"]), ([], 2))

    def test_latest_change_per_path_oldest_first(self):
        steps = [
            dict(op="create", path="/d/f", text="1"),      # 1 /d, 2 /d/f
            dict(op="create", path="/b", text="b"),        # 3
            dict(op="modify", path="/d/f", text="22"),     # 4
            dict(op="rename", path="/d", to="/e"),         # 5 -/d/f, 6 -/d, 7 /e, 8 /e/f
            dict(op="create", path="/c", is_dir=True),     # 9
            dict(op="remove", path="/b"),                  # 10
            dict(op="modify", path="/e/f", mtime=5),       # 11
        ]
        for step in steps:
            self.ok(view_id=7, **step)
        want = [("/d/f", 5, 1), ("/d", 6, 1), ("/e", 7, 0), ("/c", 9, 0), ("/b", 10, 1),
                ("/e/f", 11, 0)]
        records, last = self.pull_all()
        self.assertEqual(last, 11)
        self.assertEqual([(r["path"], r["sync_id"], r["is_removed"]) for r in records], want)
        self.assertEqual(records[-1]["file"], {"hash": nas_crypto.md4_hex(b"22"), "size": 2})
        # A removal says only what went.
        self.assertEqual(records[0], {"is_dir": 0, "is_removed": 1, "path": "/d/f",
                                      "sync_id": 5, "max_id": 5})
        # From a later position only what came after it.
        records, _ = self.pull_all(8)
        self.assertEqual([r["path"] for r in records], ["/c", "/b", "/e/f"])
        # Small batches give the same records, and every reply ends at its last record.
        self.ok(op="set", pull_batch=4)
        chan = self.channel()
        batches, since = [], 0
        while True:
            reply = self.pull(since, chan)
            if reply["next_sync_id"] == since:
                break
            self.assertLessEqual(len(reply["event_list"]), 4)
            self.assertEqual(reply["next_sync_id"], reply["event_list"][-1]["sync_id"])
            batches.append([r["path"] for r in reply["event_list"]])
            since = reply["next_sync_id"]
        self.assertEqual(batches, [["/d/f", "/d", "/e", "/c"], ["/b", "/e/f"]])

    def test_content_forms_and_the_record_hash(self):
        src = os.path.join(self.info["dir"], "src.bin")
        with open(src, "wb") as f:
            f.write(b"from a file")
        forms = [({"text": "t\u00e9"}, "t\u00e9".encode()), ({"hex": "00ff"}, b"\0\xff"),
                 ({"b64": "YWJj"}, b"abc"), ({"from_file": src}, b"from a file"),
                 ({"size": 70000}, None)]
        for i, (form, data) in enumerate(forms):
            with self.subTest(form=list(form)):
                path = "/f%d" % i
                self.ok(op="create", view_id=7, path=path, **form)
                with open(os.path.join(self.view["folder"], path[1:]), "rb") as f:
                    on_disk = f.read()
                if data is not None:
                    self.assertEqual(on_disk, data)
                rec = self.pull(i)["event_list"][0]
                self.assertEqual(rec["file"], {"hash": nas_crypto.md4_hex(on_disk),
                                               "size": len(on_disk)})
        self.assertEqual(len(on_disk), 70000)

    def test_folder_max_id_covers_its_tree_up_to_the_reply(self):
        self.ok(op="create", view_id=7, path="/d", is_dir=True)   # 1
        self.ok(op="create", view_id=7, path="/d/f", text="x")    # 2
        self.ok(op="create", view_id=7, path="/g", text="y")      # 3
        reply = self.pull(0)
        self.assertEqual([(r["path"], r["max_id"]) for r in reply["event_list"]],
                         [("/d", 2), ("/d/f", 2), ("/g", 3)])
        self.ok(op="set", pull_batch=1)
        self.assertEqual(self.pull(0)["event_list"][0]["max_id"], 1)

    def test_session_scope(self):
        self.ok(op="create", view_id=7, path="/top.txt", text="t")
        self.ok(op="create", view_id=7, path="/sub/in.txt", text="i")
        self.ok(op="create", view_id=7, path="/sub/deep/x.txt", text="x")
        cases = [
            ({}, ["/top.txt", "/sub", "/sub/in.txt", "/sub/deep", "/sub/deep/x.txt"]),
            ({"recursive": 0}, ["/top.txt", "/sub"]),
            ({"path": "/Sync/sub"}, ["/in.txt", "/deep", "/deep/x.txt"]),
            ({"path": "/Sync/sub/", "recursive": 0}, ["/in.txt", "/deep"]),
        ]
        for over, paths in cases:
            with self.subTest(over=over):
                reply = self.pull(0, **over)
                self.assertEqual([r["path"] for r in reply["event_list"]], paths)

    def test_refusals(self):
        self.ok(op="model", sessions=[self.SESSION])
        cases = [
            ({"path": "/Other"}, 0x3003),
            ({"path": "/Sync/none"}, 0x3003),
            ({"path": "/Sync/../x"}, 0x3003),
            ({"view_id": 8}, 0x3001),
            ({"node_id": 4}, 0x3001),
            ({"session": "stranger"}, 0x1001),
            ({"sync_id": None}, 0x8001),
            ({"mtime": {}}, 0x8001),
            ({"recursive": "yes"}, 0x8001),
        ]
        for over, code in cases:
            with self.subTest(over=over):
                self.assertEqual(self.pull(0, **over)["error"]["code"], code)
        # A channel that skipped "connect" is refused; "connect" names an existing view.
        s, r = self.connect()
        s.sendall(request(6, {"_action": "pull_event", "session": self.SESSION}))
        self.assertEqual(read_reply(r)[0]["error"]["code"], 0x1002)
        s.sendall(request(14, {"_action": "connect", "session": self.SESSION, "view_id": 9}))
        self.assertEqual(read_reply(r)[0]["error"]["code"], 0x3001)

    def test_scripts_serve_pull_event(self):
        self.ok(op="create", view_id=7, path="/a", text="a")
        chan = self.channel()
        self.ok(op="script", cmd=6, keepalives=2, records=[{"path": "/../x", "sync_id": 9}],
                omit=["is_admin", "profile_list"])
        s, r = chan
        s.sendall(request(6, {"_action": "pull_event", "sync_id": 0, "session": self.SESSION,
                              "path": "/Sync", "view_id": 7, "node_id": 3, "recursive": 1,
                              "file": {"offset": 0}, "mtime": {"offset": 0}}))
        reply, beats = read_reply(r)
        self.assertEqual(beats, 2)
        self.assertEqual([e["path"] for e in reply["event_list"]], ["/a", "/../x"])
        self.assertEqual(reply["next_sync_id"], 1)
        self.assertNotIn("is_admin", reply)
        self.assertNotIn("profile_list", reply)
        self.ok(op="script", cmd=6, error=0x3002)
        self.assertEqual(self.pull(0, chan)["error"]["code"], 0x3002)
        pulls = self.call(op="requests", cmd=6)["requests"]
        self.assertEqual([p.get("records") for p in pulls], [2, 0])
        self.assertEqual(pulls[0]["object"]["view_id"], 7)
        # Held until released, then the model's reply; dropped, no reply at all.
        self.ok(op="script", cmd=6, hang=True)
        s.sendall(request(6, {"_action": "pull_event", "sync_id": 0, "session": self.SESSION,
                              "path": "/Sync", "view_id": 7, "node_id": 3, "recursive": 1,
                              "file": {"offset": 0}, "mtime": {"offset": 0}}))
        self.assertTrue(self.ok(op="wait_hangs", count=1)["ok"])
        self.ok(op="create", view_id=7, path="/b", text="b")
        self.ok(op="release", cmd=6)
        self.assertEqual([e["path"] for e in read_reply(r)[0]["event_list"]], ["/a", "/b"])
        self.ok(op="script", cmd=6, drop=True)
        s.sendall(request(6, {"_action": "pull_event"}))
        self.assertEqual(s.recv(1), b"")

    def test_user_and_profiles_from_the_settings(self):
        lf = "[Common]\nname = *.tmp\n"
        crlf = "[Common]\r\nname = *.bak\r\n"
        self.ok(op="set", uid=501, group=[100, 101], is_admin=1, profiles=[lf, {"text": crlf}])
        reply = self.pull(0)
        import hashlib
        hashes = [hashlib.md5(lf.encode()).hexdigest(),
                  hashlib.md5(crlf.replace("\r\n", "\n").encode()).hexdigest()]
        self.assertEqual((reply["uid"], reply["group"], reply["is_admin"]), (501, [100, 101], 1))
        self.assertEqual(reply["profile_list"], [{"hash": h} for h in hashes])
        s, r = self.channel()
        s.sendall(request(31, {"_action": "get_profile", "session": self.SESSION}))
        got = read_reply(r)[0]
        self.assertEqual([p["hash"] for p in got["profile_list"]], hashes)
        self.assertEqual([p["file"] for p in got["profile_list"]],
                         [wire.Binary(lf.encode()), wire.Binary(crlf.encode())])
        self.ok(op="set", uid=None, group=None, is_admin=None, profiles=None)
        reply = self.pull(0)
        for key in ("uid", "group", "is_admin", "profile_list"):
            self.assertNotIn(key, reply)
        self.assertFalse(self.call(op="set", profiles=[{"nothing": 1}])["ok"])

    def test_scan_takes_what_changed_on_disk(self):
        folder = self.view["folder"]
        os.makedirs(os.path.join(folder, "n"))
        with open(os.path.join(folder, "n", "f.bin"), "wb") as f:
            f.write(b"abc")
        os.symlink("/etc", os.path.join(folder, "link"))
        self.assertEqual(self.ok(op="scan", view_id=7)["sync_ids"], [1, 2])
        self.assertEqual(self.ok(op="scan", view_id=7)["sync_ids"], [])
        with open(os.path.join(folder, "n", "f.bin"), "ab") as f:
            f.write(b"d")
        self.assertEqual(self.ok(op="scan", view_id=7)["sync_ids"], [3])
        import shutil
        shutil.rmtree(os.path.join(folder, "n"))
        self.assertEqual(self.ok(op="scan", view_id=7)["sync_ids"], [4, 5])
        records, _ = self.pull_all()
        self.assertEqual([(r["path"], r["is_removed"]) for r in records],
                         [("/n/f.bin", 1), ("/n", 1)])
        # A folder that holds files before it becomes a view starts with them.
        pre = os.path.join(self.info["dir"], "pre")
        os.makedirs(os.path.join(pre, "x"))
        added = self.ok(op="add_view", view_id=8, node_id=3, remote_path="/Pre", folder=pre)
        self.assertEqual(added["sync_ids"], [6])

    def test_control_ops_refuse_bad_changes(self):
        self.ok(op="create", view_id=7, path="/f", text="x")
        bad = [
            dict(op="create", path="/f", text="again"),
            dict(op="create", path="/f/g", text="under a file"),
            dict(op="create", path="/../escape", text="x"),
            dict(op="create", path="relative", text="x"),
            dict(op="create", path="/d", is_dir=True, text="x"),
            dict(op="modify", path="/none", text="x"),
            dict(op="rename", path="/f", to="/f/g"),
            dict(op="rename", path="/none", to="/g"),
            dict(op="rename", path="/f", to="/nodir/g"),
            dict(op="remove", path="/none"),
            dict(op="create", view_id=99, path="/x", text="x"),
        ]
        for req in bad:
            with self.subTest(req=req):
                req.setdefault("view_id", 7)
                answer = self.call(**req)
                self.assertFalse(answer["ok"])
                self.assertIn("ModelError", answer["error"])
        self.assertFalse(os.path.exists(os.path.join(self.info["dir"], "escape")))
        self.assertFalse(self.call(op="model", add_shares=[{"view_id": 1}])["ok"])
        self.assertEqual(self.ok(op="changes", view_id=7)["last_sync_id"], 1)

    def poll(self, subs, chan=None):
        s, r = chan or self.channel()
        s.sendall(request(32, {"_action": "long_poll", "session": self.SESSION,
                               "subscribe": [dict(dict(path="/Sync", view_id=7, node_id=3,
                                                       recursive=1), **sub) for sub in subs]}))
        return s, r

    def test_long_poll_waits_for_a_change_of_its_views(self):
        self.ok(op="add_view", view_id=8, node_id=3, remote_path="/Sync")
        self.ok(op="create", view_id=7, path="/a", text="a")              # 1
        # A change after the sync id already there: answered at once.
        _, r = self.poll([{"sync_id": 0}])
        self.assertEqual(read_reply(r), ({"changes": [7], "alive": 30}, 0))
        # Up to date: held until a subscribed view changes; other views do not count.
        s, r = self.poll([{"sync_id": 1}, {"sync_id": 0, "view_id": 8}])
        self.assertTrue(self.ok(op="wait_hangs", count=1)["ok"])
        self.assertEqual(self.ok(op="status")["polls"], 1)
        self.ok(op="add_view", view_id=9, node_id=3, remote_path="/Else")
        self.ok(op="create", view_id=9, path="/x", text="x")
        self.ok(op="create", view_id=8, path="/y", text="y")
        self.assertEqual(read_reply(r)[0]["changes"], [8])
        held = self.call(op="requests", cmd=32)["requests"][-1]
        self.assertEqual((held["outcome"], held["changes"]), ("replied", [8]))
        self.assertTrue(self.ok(op="wait_hangs", at_most=0)["ok"])

    def test_long_poll_keepalives_release_and_close(self):
        self.ok(op="set", long_poll_keepalive=0.02)
        s, r = self.poll([{"sync_id": 0}])
        self.assertEqual(wire.read_value(r), {"type": "keep_alive"})
        self.assertEqual(wire.read_value(r), {"type": "keep_alive"})
        self.ok(op="release", cmd=32)
        self.assertEqual(read_reply(r)[0], {"changes": [], "alive": 30})
        self.assertEqual(self.call(op="requests", cmd=32)["requests"][0]["outcome"], "released")
        # Held again on the same channel; the client gives up and closes.
        self.ok(op="set", long_poll_keepalive=None)
        self.poll([{"sync_id": 0}], (s, r))
        self.assertTrue(self.ok(op="wait_hangs", count=1)["ok"])
        s.close()
        self.assertTrue(self.ok(op="wait_hangs", at_most=0)["ok"])
        self.assertEqual(self.call(op="wait_requests", count=3)["requests"][-1]["outcome"],
                         "closed by client")

    def test_long_poll_scripts_and_refusals(self):
        cases = [
            ({"reply": {"alive": 30}}, [{"sync_id": 0}], {"alive": 30}),
            ({"error": 0x3001}, [{"sync_id": 0}], None),
            ({}, [{"sync_id": 0, "view_id": 5}], None),
            ({}, [{"sync_id": 0, "path": "/No"}], None),
            ({}, [{"path": "/Sync"}], None),
        ]
        codes = [None, 0x3001, 0x3001, 0x3003, 0x8001]
        for (script, subs, want), code in zip(cases, codes):
            with self.subTest(script=script, subs=subs):
                if script:
                    self.ok(op="script", cmd=32, **script)
                s, r = self.channel()
                s.sendall(request(32, {"_action": "long_poll", "session": self.SESSION,
                                       "subscribe": [dict(dict(view_id=7, node_id=3,
                                                               recursive=1, path="/Sync"),
                                                          **sub) for sub in subs]}))
                reply = read_reply(r)[0]
                if code is None:
                    self.assertEqual(reply, want)
                else:
                    self.assertEqual(reply["error"]["code"], code)
        # A scripted hang holds the poll like any other: "release" answers it.
        self.ok(op="create", view_id=7, path="/a", text="a")
        self.ok(op="script", cmd=32, hang=True, keepalives=1)
        _, r = self.poll([{"sync_id": 0}])
        self.assertTrue(self.ok(op="wait_hangs", count=1)["ok"])
        self.ok(op="release")
        self.assertEqual(read_reply(r), ({"changes": [7], "alive": 30}, 1))

    def remove(self, path, sync_id, max_id, chan=None, **over):
        s, r = chan or self.channel()
        req = {"_action": "remove", "session": self.SESSION, "view_id": 7, "node_id": 3,
               "sync_id": sync_id, "max_id": max_id, "path": path}
        req.update(over)
        s.sendall(request(15, req))
        return read_reply(r)[0]

    def test_remove_takes_the_item_and_its_tree(self):
        self.ok(op="create", view_id=7, path="/a.txt", text="a")     # 1
        self.ok(op="create", view_id=7, path="/d/e/f.txt", text="f")  # 2 /d, 3 /d/e, 4 /d/e/f.txt
        folder = self.view["folder"]
        self.assertEqual(self.remove("/Sync/a.txt", 1, 1), {"alive": 30})
        self.assertEqual(self.remove("/Sync/d", 2, 4), {"alive": 30})
        self.assertEqual(self.ok(op="view", view_id=7)["view"]["items"], {})
        self.assertEqual(os.listdir(folder), [])
        # The removals are logged as any change, the deepest first, and pulled as such.
        changes = [(c["path"], c["is_removed"]) for c in self.ok(op="changes", since=4)["changes"]]
        self.assertEqual(changes, [("/a.txt", True), ("/d/e/f.txt", True), ("/d/e", True),
                                   ("/d", True)])
        records, last = self.pull_all(4)
        self.assertEqual(last, 8)
        self.assertTrue(all(r["is_removed"] == 1 for r in records))

    def test_remove_refusals(self):
        self.ok(op="model", sessions=[self.SESSION])
        self.ok(op="create", view_id=7, path="/a.txt", text="a")     # 1
        self.ok(op="modify", view_id=7, path="/a.txt", text="b")     # 2
        self.ok(op="create", view_id=7, path="/d/f.txt", text="f")   # 3 /d, 4 /d/f.txt
        self.ok(op="modify", view_id=7, path="/d/f.txt", text="g")   # 5
        self.ok(op="set", remove_codes={"/Sync/locked.txt": 0xA003, "/Sync/d/f.txt": 0x4003})
        cases = [
            ("/Sync/none.txt", 9, 9, {}, 0xA001),
            ("/Sync/a.txt", 1, 1, {}, 0xA002),     # changed after the client's version
            ("/Sync/d", 3, 4, {}, 0xA002),         # a change in its tree after max_id
            ("/Sync/locked.txt", 1, 1, {}, 0xA003),
            ("/Sync/d/f.txt", 5, 5, {}, 0x4003),
            ("/Other/a.txt", 2, 2, {}, 0x3003),
            ("/Sync", 2, 5, {}, 0x3003),
            ("/Sync/../a.txt", 2, 2, {}, 0x3003),
            ("/Sync/a.txt", 2, 2, {"view_id": 8}, 0x3001),
            ("/Sync/a.txt", 2, 2, {"node_id": 4}, 0x3001),
            ("/Sync/a.txt", 2, 2, {"node_id": "x"}, 0x8001),
            ("/Sync/a.txt", 2, 2, {"session": "stranger"}, 0x1001),
        ]
        for path, sync_id, max_id, over, code in cases:
            with self.subTest(path=path, over=over):
                reply = self.remove(path, sync_id, max_id, **over)
                self.assertEqual(reply["error"]["code"], code, reply)
        self.assertEqual(sorted(self.ok(op="view", view_id=7)["view"]["items"]),
                         ["/a.txt", "/d", "/d/f.txt"])
        # The current ids go through.
        self.assertEqual(self.remove("/Sync/a.txt", 2, 2), {"alive": 30})
        # A code set for a path inside a folder does not stop the folder's removal.
        self.assertEqual(self.remove("/Sync/d", 3, 5), {"alive": 30})
        self.assertEqual(self.ok(op="view", view_id=7)["view"]["items"], {})
        # A view that the NAS knows by "/" takes the item's path as it is.
        self.ok(op="add_view", view_id=9, node_id=5, remote_path="/")
        x = self.ok(op="create", view_id=9, path="/x.txt", text="x")["sync_id"]
        self.assertEqual(self.remove("/x.txt", x, x, chan=self.channel(9), view_id=9, node_id=5),
                         {"alive": 30})

    def test_digest_op(self):
        d = self.ok(op="digest", text="a\r\nb")
        import hashlib
        self.assertEqual((d["md4"], d["md5"], d["profile_md5"], d["size"]),
                         (nas_crypto.md4_hex(b"a\r\nb"), hashlib.md5(b"a\r\nb").hexdigest(),
                          hashlib.md5(b"a\nb").hexdigest(), 4))


class Uploads(ShareClient):
    """"upload" (23) and the resumable steps of 27 against the share model."""

    def upload(self, chan=None, cmd=23, **over):
        s, r = chan or self.channel()
        req = {"_action": "upload", "session": self.SESSION, "view_id": 7, "node_id": 3,
               "sync_id": 0, "max_id": 0, "path": "/Sync/f.bin", "is_dir": 0,
               "mtime": {"refer": 0, "mtime": 1700000000}}
        req.update(over)
        s.sendall(request(cmd, req))
        return read_reply(r)[0]

    @staticmethod
    def block(data, **over):
        out = {"size": len(data), "hash": nas_crypto.md4_hex(data), "refer": 0, "is_delta": 0,
               "data": wire.Binary(data)}
        out.update(over)
        return out

    def rdiff_delta(self, base, new):
        import tempfile
        d = tempfile.mkdtemp()
        self.addCleanup(__import__("shutil").rmtree, d)
        paths = {n: os.path.join(d, n) for n in ("base", "new", "sig", "delta")}
        for n, data in (("base", base), ("new", new)):
            with open(paths[n], "wb") as f:
                f.write(data)
        subprocess.run(["rdiff", "-b", "2048", "-S", "8", "-H", "md4", "signature",
                        paths["base"], paths["sig"]], check=True)
        subprocess.run(["rdiff", "delta", paths["sig"], paths["new"], paths["delta"]], check=True)
        with open(paths["delta"], "rb") as f:
            return f.read()

    def test_whole_delta_refer_and_refusals(self):
        base = bytes(range(256)) * 40
        first = self.upload(file=self.block(base))
        self.assertEqual((first["sync_id"], first["max_id"], first["is_dir"]), (1, 1, 0))
        self.assertEqual(first["file"]["refer"], 0)
        self.assertEqual(first["unix_perm"], {"uid": 1000, "gid": 100, "mode": 0o644})
        self.assertEqual(first["share_privilege"], {"hash": ""})
        item = self.ok(op="view", view_id=7)["view"]["items"]["/f.bin"]
        self.assertEqual((item["hash"], item["size"], item["mtime"]),
                         (nas_crypto.md4_hex(base), len(base), 1700000000))

        new = base[:5000] + b"changed" + base[5000:]
        delta = self.rdiff_delta(base, new)
        second = self.upload(sync_id=1, max_id=1, file=self.block(delta, is_delta=1,
                                                                  size=len(new),
                                                                  hash=nas_crypto.md4_hex(new)))
        self.assertEqual(second["sync_id"], 2)
        with open(os.path.join(self.view["folder"], "f.bin"), "rb") as f:
            self.assertEqual(f.read(), new)

        # The content as it stands, with a new time only.
        third = self.upload(sync_id=2, max_id=2, mtime={"refer": 0, "mtime": 1700000500},
                            file={"size": len(new), "hash": nas_crypto.md4_hex(new), "refer": 1})
        self.assertEqual((third["sync_id"], third["file"]["refer"]), (3, 1))
        versions = self.ok(op="view", view_id=7)["view"]["versions"]["/f.bin"]
        self.assertEqual([v["sync_id"] for v in versions], [1, 2, 3])
        self.assertEqual(versions[1]["file_id"], versions[2]["file_id"])
        self.assertEqual(versions[2]["mtime"], 1700000500)

        for over, code in [
                ({"sync_id": 2}, 0x9002),                      # a stale base
                ({"path": "/Sync/none", "sync_id": 9}, 0x9001),  # no base at all
                ({"sync_id": 3, "file": self.block(b"x", hash="0" * 32)}, 0x8002),
                ({"sync_id": 3, "file": self.block(b"not a delta", is_delta=1)}, 0x8002),
                ({"path": "/Other/f.bin"}, 0x3003),
                ({"node_id": 4}, 0x3001),
        ]:
            with self.subTest(over=over):
                req = {"file": self.block(b"abc")}
                req.update(over)
                self.assertEqual(self.upload(**req)["error"]["code"], code)
        self.ok(op="path_error", view_id=7, path="/f.bin", code=0x6002, count=1)
        self.assertEqual(self.upload(sync_id=3, file=self.block(b"abc"))["error"]["code"], 0x6002)
        self.assertNotIn("error", self.upload(sync_id=3, file=self.block(b"abc")))

    def test_requests_in_pieces_or_back_to_back_are_read_as_sent(self):
        # Three requests in one write, then one a byte at a time: each is served, answered
        # in order and recorded with its own bytes; the content is stored and read back.
        bodies = [request(14, {"_action": "connect", "session": self.SESSION, "view_id": 7})]
        datas = [b"first" * 900, b"second" * 700, b"third"]
        for i, data in enumerate(datas):
            bodies.append(request(23, {"_action": "upload", "session": self.SESSION,
                                       "view_id": 7, "node_id": 3, "sync_id": 0, "max_id": 0,
                                       "path": "/Sync/p%d" % i, "is_dir": 0,
                                       "mtime": {"refer": 0, "mtime": 1700000000},
                                       "file": self.block(data)}))
        s, r = self.connect()
        s.sendall(b"".join(bodies[:3]))
        for byte in bodies[3]:
            s.sendall(bytes([byte]))
        replies = [read_reply(r)[0] for _ in bodies]
        self.assertNotIn("error", replies[0])
        self.assertEqual([q["sync_id"] for q in replies[1:]], [1, 2, 3])
        recs = self.ok(op="requests")["requests"]
        self.assertEqual([bytes.fromhex(q["header_hex"]) + bytes.fromhex(q["body_hex"])
                          for q in recs], bodies)
        self.assertEqual(recs[3]["object"]["file"]["data"], {"$binary": datas[2].hex()})
        self.assertEqual(recs[1]["object"]["file"]["data"]["$binary_len"], len(datas[0]))
        versions = self.ok(op="versions", view_id=7, path="/p1")["versions"]
        with open(versions[-1]["content_path"], "rb") as f:
            self.assertEqual(f.read(), datas[1])

    def test_folder_and_dry_run(self):
        folder = self.upload(path="/Sync/d/e", is_dir=1)
        self.assertEqual(folder["is_dir"], 1)
        self.assertNotIn("file", folder)
        items = self.ok(op="view", view_id=7)["view"]["items"]
        self.assertTrue(items["/d"]["is_dir"] and items["/d/e"]["is_dir"])
        data = b"held content"
        self.upload(path="/Sync/held", file=self.block(data))
        held_id = self.ok(op="view", view_id=7)["view"]["items"]["/held"]["file_id"]
        dry = {"size": len(data), "hash": nas_crypto.md4_hex(data), "refer": 0}
        self.assertEqual(self.upload(path="/Sync/x", dry_run=1, file=dry)["file"],
                         {"file_id": held_id})
        other = dict(dry, hash="0" * 32)
        self.assertNotIn("file", self.upload(path="/Sync/x", dry_run=1, file=other))
        # A reference to held content by its id makes a new file of it.
        made = self.upload(path="/Sync/x", file=dict(dry, refer=1, file_id=held_id))
        self.assertEqual(made["file"], {"refer": 1, "file_id": held_id})

    def test_cut_transfer_and_status(self):
        data = bytes(range(256)) * 4096  # 1 MiB
        chan = self.channel()
        token = self.upload(chan, cmd=27, _action="resume_get_token")["resume_token"]
        self.ok(op="script", cmd=27, drop_after_data=300000)
        s, r = chan
        s.sendall(request(27, {"_action": "resume_upload", "_resume_token": token,
                               "session": self.SESSION, "view_id": 7, "node_id": 3,
                               "sync_id": 0, "max_id": 0, "path": "/Sync/big",
                               "is_dir": 0, "mtime": {"refer": 0, "mtime": 5},
                               "file": self.block(data)}))
        self.assertEqual(s.recv(1), b"")
        status = self.upload(cmd=27, _action="resume_get_status", _resume_token=token)
        self.assertEqual(status["file"], {"offset": 300000})
        self.assertEqual(self.upload(cmd=27, _action="resume_get_status",
                                     _resume_token="no-such")["error"]["code"], 0xB002)
        done = self.upload(cmd=27, _action="resume_upload", _resume_token=token,
                           path="/Sync/big", mtime={"refer": 0, "mtime": 5},
                           file=dict(self.block(data), data=wire.Binary(data[300000:])))
        self.assertNotIn("error", done)
        with open(os.path.join(self.view["folder"], "big"), "rb") as f:
            self.assertEqual(f.read(), data)
        # A reply or a cut can reach us before the simulator records its outcome: wait for it.
        deadline = time.monotonic() + 30
        while True:
            cut = [q for q in self.ok(op="requests", cmd=27)["requests"]
                   if q.get("outcome") == "cut"]
            if cut or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        self.assertEqual(len(cut), 1)
        self.assertEqual(cut[0]["data_received"], 300000)
        # The transfer is over: its token is gone.
        self.assertEqual(self.upload(cmd=27, _action="resume_get_status",
                                     _resume_token=token)["error"]["code"], 0xB002)

    def wait_request(self, cond):
        """The first request record of 27 that `cond` accepts, waiting for its outcome."""
        deadline = time.monotonic() + 30
        while True:
            found = [q for q in self.ok(op="requests", cmd=27)["requests"] if cond(q)]
            if found or time.monotonic() > deadline:
                return found[0] if found else None
            time.sleep(0.01)

    def test_upload_cut_setting_counts_cuts_only(self):
        data = bytes(range(256)) * 4096  # 1 MiB
        self.ok(op="set", upload_cut=300000, upload_cut_times=1)
        chan = self.channel()
        # A step without data is not cut and uses up nothing.
        token = self.upload(chan, cmd=27, _action="resume_get_token")["resume_token"]
        s, r = chan
        s.sendall(request(27, {"_action": "resume_upload", "_resume_token": token,
                               "session": self.SESSION, "view_id": 7, "node_id": 3,
                               "sync_id": 0, "max_id": 0, "path": "/Sync/big",
                               "is_dir": 0, "mtime": {"refer": 0, "mtime": 5},
                               "file": self.block(data)}))
        self.assertEqual(s.recv(1), b"")
        cut = self.wait_request(lambda q: q.get("outcome") == "cut")
        self.assertEqual((cut["data_received"], cut["offset"], cut["resume_token"]),
                         (300000, 0, token))
        status = self.upload(cmd=27, _action="resume_get_status", _resume_token=token)
        self.assertEqual(status["file"], {"offset": 300000})
        # Used up: the rest goes through whole.
        done = self.upload(cmd=27, _action="resume_upload", _resume_token=token,
                           path="/Sync/big", mtime={"refer": 0, "mtime": 5},
                           file=dict(self.block(data), data=wire.Binary(data[300000:])))
        self.assertNotIn("error", done)
        rest = self.wait_request(lambda q: q.get("outcome") == "replied" and
                                 q["object"].get("action") == "resume_upload")
        self.assertEqual((rest["offset"], rest["resume_token"]), (300000, token))
        with open(os.path.join(self.view["folder"], "big"), "rb") as f:
            self.assertEqual(f.read(), data)

    def test_download_hold_waits_for_release(self):
        data = bytes(range(256)) * 4096
        self.ok(op="create", view_id=7, path="/big", hex=data.hex())
        self.ok(op="set", download_hold=100000, download_hold_times=1)
        chan = self.channel()
        token = self.upload(chan, cmd=27, _action="resume_get_token")["resume_token"]
        s, r = chan
        sync_id = self.ok(op="view", view_id=7)["view"]["items"]["/big"]["sync_id"]
        ask = {"_action": "resume_download", "_resume_token": token, "session": self.SESSION,
               "view_id": 7, "node_id": 3, "sync_id": 0, "max_id": 0,
               "target_sync_id": sync_id, "path": "/Sync/big", "file": {"offset": 0}}
        s.sendall(request(27, ask))
        self.assertTrue(self.ok(op="wait_hangs", count=1, timeout=30)["ok"])
        held = self.wait_request(lambda q: "body_held_at" in q)
        self.assertEqual(held["body_held_at"], 100000)
        self.ok(op="release", cmd=27)
        reply, _ = read_reply(r)
        self.assertEqual(reply["file"]["data"], wire.Binary(data))
        # Used up: the next download is not held.
        token = self.upload(chan, cmd=27, _action="resume_get_token")["resume_token"]
        s.sendall(request(27, dict(ask, _resume_token=token)))
        self.assertEqual(read_reply(r)[0]["file"]["data"], wire.Binary(data))

    def test_fast_md4_matches_the_own_one(self):
        import tempfile
        import nas_sim
        fd, name = tempfile.mkstemp()
        self.addCleanup(os.remove, name)
        with os.fdopen(fd, "wb") as f:
            f.write(bytes(range(251)) * 1200)  # above the openssl command's threshold
        own = nas_crypto.PyMD4()
        with open(name, "rb") as f:
            own.update(f.read())
        self.assertEqual(nas_sim.md4_file(name), own.hexdigest())
        self.assertEqual(nas_crypto.md4_file_hex(name), own.hexdigest())


class TrayQueries(SimulatorBase):
    """The requests of the tray program's own client: identity, granted sessions, views."""

    def ask(self, cmd, **obj):
        s, r = self.connect()
        s.sendall(wire.encode_header(cmd) + wire.encode_value(obj))
        return wire.read_value(r)

    def test_auth_grants_a_session_unless_dry_run(self):
        self.call(op="model", users={"bob": "pw"}, sessions=["old"])
        cases = [({"username": "bob", "password": "no"}, 0x1004),
                 ({"username": "eve", "password": "pw"}, 0x1001),
                 ({"session": "nope"}, 0x1001),
                 ({"session": "old"}, None)]
        for identity, code in cases:
            reply = self.ask(18, _action="auth", client="PC", dry_run=False, **identity)
            self.assertEqual(reply.get("error", {}).get("code"), code, identity)
        dry = self.ask(18, _action="auth", username="bob", password="pw", dry_run=True)["session"]
        real = self.ask(18, _action="auth", username="bob", password="pw", dry_run=False)["session"]
        self.assertNotEqual(dry, real)
        self.assertIn("error", self.ask(17, _action="query_user_info", session=dry))
        self.assertNotIn("error", self.ask(17, _action="query_user_info", session=real))
        recs = self.call(op="requests", cmd=18)["requests"]
        self.assertEqual(recs[-2]["dry_run"], 1)

    def test_views_lists_and_versions(self):
        self.call(op="model", views=[{"view_id": 3, "node_id": 1, "remote_path": "/S",
                                      "privilege": "read-only", "version": None}])
        self.call(op="create", view_id=3, path="/d/f.txt", text="x")
        self.call(op="modify", view_id=3, path="/d/f.txt", text="yy")
        views = self.ask(17, _action="query_user_info", session="any")["view_list"]
        self.assertEqual(views, [{"view_id": 3, "name": "view3", "privilege": "read-only",
                                  "share_priv_disabled": 0, "is_encryption": 0, "is_mounted": 1}])
        nodes = self.ask(26, _action="list", session="s", view_id=3, path="/", list_dir_only=True)
        self.assertEqual([n["name"] for n in nodes["node_list"]], ["d"])
        self.assertEqual([n["name"] for n in self.ask(26, _action="list", session="s", view_id=3,
                                                      path="/d")["node_list"]], ["f.txt"])
        self.assertEqual(self.ask(26, _action="list", session="s", view_id=3,
                                  path="/d/f.txt")["error"]["code"], 0x3003)
        items = self.ask(28, _action="list_version", session="s", view_id=3, path="/d/f.txt")["items"]
        self.assertEqual([i["file"]["size"] for i in items], [1, 2])
        self.assertEqual(self.ask(28, _action="list_version", session="s", view_id=3,
                                  path="/none")["items"], [])


if __name__ == "__main__":
    unittest.main()
