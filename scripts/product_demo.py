#!/usr/bin/env python3
"""The whole product on a demo drive: the installation folder that the build made is
installed into a demo drive C:, the NAS simulator serves a demo share, and launcher.exe
installs the per-user copy and starts pellora, which starts kintrel and dravik and keeps a
local folder in sync with the share.

With a desktop (DISPLAY or WAYLAND_DISPLAY) the user completes the setup wizard with the
address, user and password printed here. Without one, the first run is completed by
demo-first-run (the wizard's own pages and commit) and everything runs on an Xvfb screen;
the script waits until the share's files are in the local folder and the session is up to
date, and writes pictures of the tray menu and of the control centre into the demo folder.

Ctrl-C, or --seconds, ends pellora (which stops dravik and kintrel), then the simulator.
"""
import argparse
import getpass
import os
import secrets
import shutil
import signal
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import demo  # noqa: E402  (the simulator's handle)

SHARE = "Demo"
DEMO_FILES = {"readme.txt": "Change me on either side.\n",
              "docs/plan.txt": "1. sync\n2. enjoy\n",
              "docs/notes/first.txt": "a note\n"}


def log(text):
    print("demo: " + text, flush=True)


def find(build, name):
    for d, _, files in os.walk(build):
        if name in files and "demo" not in os.path.relpath(d, build).split(os.sep)[:1]:
            return os.path.join(d, name)
    return None


def start_xvfb():
    """An Xvfb screen of our own; its display number comes back on a pipe."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number


def tree(folder):
    """Relative path -> content of every file below `folder`."""
    out = {}
    for d, _, files in os.walk(folder):
        for n in files:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, folder)
            # The working folder and the folder's icon file are the client's own.
            if rel.split(os.sep)[0].startswith(".Kestrova") or rel == "desktop.ini":
                continue
            try:
                with open(p, "rb") as f:
                    out[rel] = f.read()
            except OSError:
                pass
    return out


def wait_for(what, done, seconds, alive=None):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if done():
            return True
        if alive is not None and not alive():
            raise RuntimeError("%s: the program ended" % what)
        time.sleep(0.5)
    raise RuntimeError("%s: not within %d s" % (what, seconds))


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--seconds", type=float, default=0, help="end after this long (0: at Ctrl-C)")
    args = p.parse_args()
    build = os.path.abspath(args.build)
    demo_dir = os.path.join(build, "demo")
    drive_c = os.path.join(demo_dir, "c")
    share = os.path.join(demo_dir, "share")
    user = getpass.getuser()
    local_win = "C:\\Users\\%s\\Tessary Demo" % user
    local = os.path.join(drive_c, "Users", user, "Tessary Demo")
    root_win = "C:\\Users\\%s\\AppData\\Local\\Tessary" % user
    root = os.path.join(drive_c, "Users", user, "AppData", "Local", "Tessary")
    installation = os.path.join(drive_c, "Program Files (x86)", "Kestrova", "Tessary")

    # A fresh demo: its drive C:, its share and its runtime folder.
    shutil.rmtree(demo_dir, ignore_errors=True)
    runtime = os.path.join(demo_dir, "run")
    for d in (drive_c, share, runtime):
        os.makedirs(d, exist_ok=True)
    os.chmod(runtime, 0o700)
    for rel, text in DEMO_FILES.items():
        path = os.path.join(share, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    os.makedirs(os.path.join(share, "photos"), exist_ok=True)

    env = dict(os.environ, WIN32_DRIVE_C=drive_c, WIN32_RUNTIME_DIR=runtime, WIN32_COMPUTERNAME="DEMO-PC",
               BUILD_DIR=build, INSTALL_SKIP_BUILD="1")
    env.pop("QT_QPA_PLATFORM", None)
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "install.sh"), drive_c], env=env, check=True)
    launcher = os.path.join(installation, "bin", "launcher.exe")
    if not os.path.exists(launcher):
        raise SystemExit("demo: the installation has no launcher.exe")

    password = secrets.token_urlsafe(12)
    session = secrets.token_hex(16)
    sim = demo.Sim()
    sim.call(op="model", users={"demo": password}, sessions=[session])
    sim.call(op="set", is_admin=1)
    # The tray sends no node id or remote path: dravik asks for the view id as the node and the
    # share's root.
    sim.call(op="add_view", view_id=demo.VIEW_ID, node_id=demo.VIEW_ID, remote_path="/", folder=share,
             name=SHARE)
    address = "127.0.0.1:%d" % sim.info["port"]

    desktop = bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
    xvfb = None
    procs = []
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    started = time.monotonic()
    try:
        programs_log = open(os.path.join(demo_dir, "programs.log"), "w")
        pid_file = os.path.join(root, "ui.pid")

        def start_launcher(what, *more):
            log("starting launcher.exe%s (%s)" % ("".join(" " + m for m in more), what))
            proc = subprocess.Popen([launcher, *more], env=env, stdout=programs_log, stderr=subprocess.STDOUT)
            procs.append(proc)
            return proc

        t0 = time.monotonic()
        if desktop:
            print()
            print("In the setup wizard, enter:")
            print("  NAS address: %s" % address)
            print("  User:        demo")
            print("  Password:    %s" % password)
            print("accept the demo NAS's certificate (Proceed anyway) and pick the share %s." % SHARE)
            print()
            start_launcher("installs the per-user copy, starts pellora")
            wait_for("pellora's start", lambda: os.path.exists(pid_file), 120)
        else:
            xvfb, display = start_xvfb()
            env["DISPLAY"] = display
            tray_host = start_tray_host(build, env, demo_dir)
            procs.append(tray_host)
            # The first start installs the per-user copy and opens the setup wizard on the
            # screen; the wizard's steps are then done by its own code, with the tray ended.
            start_launcher("installs the per-user copy, starts pellora, which opens the wizard")
            wait_for("pellora's start", lambda: os.path.exists(pid_file), 120)
            log("per-user copy installed in %s" % os.path.join(root, "app"))
            end_pellora(root)
            log("first run without a desktop: linking %s as demo, share %s to %s" % (address, SHARE, local_win))
            r = subprocess.run([find(build, "demo-first-run"), root_win, address, "demo", "DEMO-PC", SHARE,
                                local_win], input=password + "\n", text=True,
                               env=dict(env, QT_QPA_PLATFORM="offscreen"), stderr=programs_log)
            if r.returncode != 0:
                raise RuntimeError("the first run failed (log: %s)" % os.path.join(root, "log", "ui.log"))
            # The tray's status changes are logged at debug level: the demo turns that on to
            # see pellora report the session up to date.
            with open(os.path.join(root, "app", "log_template", "syncfolder_c.debug"), "a") as f:
                f.write("tray_updator_debug=7\n")
            t1, since = time.monotonic(), log_size(root)
            start_launcher("starts pellora, which starts kintrel and dravik")
            wait_for("pellora's start", lambda: os.path.exists(pid_file), 120)
            want = {k.replace("/", os.sep): v.encode() for k, v in DEMO_FILES.items()}
            wait_for("the demo share in the local folder", lambda: tree(local) == want, 180,
                     alive=lambda: os.path.exists(pid_file))
            log("the share's files are in %s, %.1f s after the start" % (local, time.monotonic() - t1))
            wait_for("the session up to date", lambda: up_to_date(root, since), 120, alive=lambda: os.path.exists(pid_file))
            log("pellora reports the session up to date, %.1f s after the start (%.1f s since the first)"
                % (time.monotonic() - t1, time.monotonic() - t0))
            take_pictures(build, env, demo_dir, tray_host, start_launcher)

        print()
        print("Local folder (the PC's %s): %s" % (local_win, local))
        print("The share's folder on the NAS:   %s" % share)
        print("Logs:                            %s" % os.path.join(root, "log"))
        print("Create or change a file in either folder; Ctrl-C ends the demo.")
        while not stop.is_set():
            try:
                sim.call(op="scan", view_id=demo.VIEW_ID)  # a change made in the share by hand
            except RuntimeError:
                pass
            stop.wait(1)
            if args.seconds and time.monotonic() - started > args.seconds:
                break
    finally:
        end_pellora(root)
        for proc in procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
        sim.stop()
        if xvfb:
            xvfb.terminate()
            xvfb.wait(timeout=10)


def read_pid(path):
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    digits = "".join(ch for ch in text if ch.isdigit())
    return int(digits) if digits else None


def end_pellora(root):
    """SIGTERM ends pellora through its quit: dravik stopped, kintrel ended, ui.pid removed."""
    pid = read_pid(os.path.join(root, "ui.pid"))
    if not pid:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.monotonic() + 60
    while time.monotonic() < end and os.path.exists(os.path.join(root, "ui.pid")):
        time.sleep(0.2)
    log("pellora ended" if not os.path.exists(os.path.join(root, "ui.pid")) else "pellora did not end in 60 s")


def log_size(root):
    try:
        return os.path.getsize(os.path.join(root, "log", "ui.log"))
    except OSError:
        return 0


def up_to_date(root, since):
    """The tray's status loop took the session to up to date after `since` bytes of its log."""
    try:
        with open(os.path.join(root, "log", "ui.log"), "rb") as f:
            f.seek(since)
            return b"HandleUpToDateEvent start" in f.read()
    except OSError:
        return False


def start_tray_host(build, env, demo_dir):
    record = os.path.join(demo_dir, "tray-host.log")
    proc = subprocess.Popen([find(build, "tray-host"), record], env=env)
    wait_for("the tray host", lambda: os.path.exists(record), 20, alive=lambda: proc.poll() is None)
    proc.record = record
    return proc


def docks(host):
    try:
        with open(host.record) as f:
            return sum(1 for line in f if line.startswith("dock "))
    except OSError:
        return 0


def grab(build, env, path):
    r = subprocess.run([find(build, "demo-screen-grab"), path], env=env)
    if r.returncode == 0:
        log("picture: %s" % path)
    return r.returncode == 0


def take_pictures(build, env, demo_dir, tray_host, start_launcher):
    """The tray menu (a right click on the docked icon) and the control centre (a second
    start, which the running pellora answers by showing it), from the Xvfb screen."""
    pictures = os.path.join(demo_dir, "pictures")
    os.makedirs(pictures, exist_ok=True)
    try:
        wait_for("the tray icon", lambda: docks(tray_host) >= 1, 30)
        time.sleep(1)  # the icon is drawn after it docks
        os.kill(tray_host.pid, signal.SIGUSR1)
        time.sleep(1.5)  # the menu opens
        grab(build, env, os.path.join(pictures, "tray-menu.png"))
        os.kill(tray_host.pid, signal.SIGUSR2)  # a left click closes it again
    except RuntimeError as e:
        log("no picture of the tray menu: %s" % e)
    proc = start_launcher("a second start: the running pellora shows its control centre")
    try:
        proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        pass
    time.sleep(2)  # the window is shown and drawn
    grab(build, env, os.path.join(pictures, "control-centre.png"))


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        sys.exit("demo: %s" % e)
