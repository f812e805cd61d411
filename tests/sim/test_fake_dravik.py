"""The fake daemon's own checks: its reader of client.conf, its port report, its answers
from the script, its refusals and its control port. Standard library only."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fake_dravik  # noqa: E402
import nas_wire  # noqa: E402

IPC = "0123456789abcdef0123456789abcdef"
NOTICE = "fedcba9876543210fedcba9876543210"


def read_all(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


class Ui:
    """The tray's listener: takes one message per connection."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(20)
        self.port = self.sock.getsockname()[1]

    def take(self):
        conn, _ = self.sock.accept()
        with conn:
            conn.settimeout(20)
            return nas_wire.decode_value(read_all(conn))

    def close(self):
        self.sock.close()


class FakeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fake-dravik-test-")
        self.drive = os.path.join(self.dir, "c")
        os.makedirs(self.drive)
        self.ui = Ui()
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.ui.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, script=None, conf=None, crlf=True):
        pairs = {"ipc_token": IPC, "notice_token": NOTICE, "ui_port": str(self.ui.port),
                 "pid_file_path": "C:\\Daemon.pid"}
        if conf is not None:
            pairs.update(conf)
        end = "\r\n" if crlf else "\n"
        text = "".join('%s="%s"%s' % (k, v, end) for k, v in sorted(pairs.items()) if v is not None)
        path = os.path.join(self.drive, "client.conf")
        with open(path, "w", newline="") as f:
            f.write(text)
        os.chmod(path, 0o600)
        with open(os.path.join(self.dir, "script.json"), "w") as f:
            json.dump(script or {}, f)
        env = dict(os.environ, FAKE_DRAVIK_DIR=self.dir, WIN32_DRIVE_C=self.drive,
                   FAKE_DRAVIK_SCRIPT=os.path.join(self.dir, "script.json"))
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_dravik.py"),
                                      "c:/CLIENT.conf", str(self.ui.port)], env=env)

    def records(self, until=lambda r: True, timeout=20):
        end = time.monotonic() + timeout
        while True:
            runs = sorted(n for n in os.listdir(self.dir) if n.startswith("run-") and n.endswith(".json"))
            if runs:
                with open(os.path.join(self.dir, runs[-1])) as f:
                    rec = json.load(f)
                if until(rec):
                    return rec
            if time.monotonic() > end:
                self.fail("records never as asked")
            time.sleep(0.01)

    def ask(self, port, message, token=IPC):
        if token is not None:
            message = dict(message, ipc_token=token)
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(nas_wire.encode_value(message))
            data = read_all(s)
        return nas_wire.decode_value(data) if data else None

    def control(self, rec, request):
        with socket.create_connection(("127.0.0.1", rec["control_port"]), timeout=20) as s:
            s.sendall((json.dumps(request) + "\n").encode())
            buf = b""
            while b"\n" not in buf:
                chunk = s.recv(65536)
                if not chunk:
                    return None
                buf += chunk
        return json.loads(buf)

    def test_reader_table(self):
        cases = [
            (b'a="1"\r\nb=\'x"y\'\r\n', {"a": "1", "b": 'x"y'}, ["crlf", "crlf"], None),
            (b"a=bare\nb = \"sp ace\" # note\n", {"a": "bare", "b": "sp ace"}, ["lf", "lf"], None),
            (b"# comment\n\nk=a'b\"c", {"k": "a'b\"c"}, ["lf", "lf", "none"], None),
            (b"k=\"open\n", {}, ["lf"], "line 1: open quote"),
            (b"k=a b\n", {}, ["lf"], "line 1: text after the value"),
        ]
        for data, pairs, ends, err in cases:
            path = os.path.join(self.dir, "r.conf")
            with open(path, "wb") as f:
                f.write(data)
            got_pairs, got_ends, got_err = fake_dravik.read_conf(path)
            self.assertEqual(err, got_err, data)
            self.assertEqual(ends, got_ends, data)
            if err is None:
                self.assertEqual(pairs, got_pairs, data)

    def test_paths_follow_the_drive_map_and_the_case_on_disk(self):
        os.makedirs(os.path.join(self.drive, "Users", "Ann"))
        os.environ["WIN32_DRIVE_C"] = self.drive
        self.assertEqual(os.path.join(self.drive, "Users", "Ann", "new.txt"),
                         fake_dravik.host_path("C:\\users\\ANN\\new.txt"))
        self.assertEqual(os.path.join(self.drive, "Users", "Ann"), fake_dravik.host_path("c:/USERS/ann/"))
        self.assertIsNone(fake_dravik.host_path("relative\\x"))

    def test_start_report_requests_and_stop(self):
        self.start(script={"errors": {"link": "Failed to initialize environment"},
                           "no_reply": ["pause"],
                           "status": {"ack": "ok", "session_list": [{"session_id": 3}]}})
        report = self.ui.take()
        self.assertEqual(NOTICE, report["notice_token"])
        port = report["daemon_port"]
        self.assertGreater(port, self.ui.port)
        rec = self.records(lambda r: r["state"] == "running" and r["reports"])
        self.assertEqual(["c:/CLIENT.conf", str(self.ui.port)], rec["args"])
        self.assertEqual("0600", rec["mode"])
        self.assertEqual(["crlf"] * 4, rec["line_ends"])
        self.assertEqual(IPC, rec["pairs"]["ipc_token"])
        with open(os.path.join(self.drive, "Daemon.pid")) as f:
            self.assertEqual(str(self.proc.pid), f.read())

        self.assertEqual({"ack": "ok"}, self.ask(port, {"action": "resume"}))
        self.assertEqual({"ack": "ok", "error": "Failed to initialize environment"},
                         self.ask(port, {"action": "link"}))
        self.assertIsNone(self.ask(port, {"action": "pause"}))
        self.assertEqual({"ack": "ok", "session_list": [{"session_id": 3}]},
                         self.ask(port, {"action": "get_status"}))
        self.assertIsNone(self.ask(port, {"action": "link"}, token=None))
        self.assertIsNone(self.ask(port, {"action": "link"}, token=NOTICE))
        rec = self.records(lambda r: len(r["requests"]) == 6)
        self.assertEqual([False, False, False, False, True, True], [q["refused"] for q in rec["requests"]])

        self.assertTrue(self.control(rec, {"op": "script", "script": {"ignore_stop": True}})["ok"])
        self.assertIsNone(self.ask(port, {"action": "stop"}))
        self.assertIsNone(self.proc.poll())
        self.control(rec, {"op": "script", "script": {"ignore_stop": False, "exit_code": 7}})
        self.assertIsNone(self.ask(port, {"action": "stop"}))
        self.assertEqual(7, self.proc.wait(20))
        rec = self.records(lambda r: r["state"] == "exited")
        self.assertEqual(7, rec["exit_code"])
        self.assertFalse(os.path.exists(os.path.join(self.drive, "Daemon.pid")))

    def test_notices_and_exit_through_the_control_port(self):
        self.start()
        self.ui.take()
        rec = self.records(lambda r: r["reports"])
        self.assertTrue(self.control(rec, {"op": "notify", "notice": {"notify": "recent_file", "path": "/a"}})["ok"])
        self.assertEqual({"notify": "recent_file", "path": "/a", "notice_token": NOTICE}, self.ui.take())
        self.control(rec, {"op": "notify", "notice": {"notify": "error"}, "token": ""})
        self.assertEqual({"notify": "error"}, self.ui.take())
        self.control(rec, {"op": "exit", "code": 4})
        self.assertEqual(4, self.proc.wait(20))

    def test_scripted_reports(self):
        for script, want in [({"report": "port0"}, lambda m: m["daemon_port"] == 0),
                             ({"report": "wrong_token"}, lambda m: m["notice_token"] != NOTICE),
                             ({"report": "no_token"}, lambda m: "notice_token" not in m)]:
            self.start(script=script)
            self.assertTrue(want(self.ui.take()), script)
            self.proc.kill()
            self.proc.wait()

    def test_ends_without_report(self):
        self.start(script={"exit_before_report": 9})
        self.assertEqual(9, self.proc.wait(20))
        for conf in ({"ipc_token": None}, {"notice_token": "short"}):
            self.start(conf=conf)
            self.assertEqual(255, self.proc.wait(20), conf)
        self.start(conf={"ui_port": "1"}, crlf=False)  # nobody listens there
        self.assertEqual(0, self.proc.wait(20))
        self.assertEqual(["lf"] * 4, self.records(lambda r: r["state"] == "exited")["line_ends"])


if __name__ == "__main__":
    unittest.main()
