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
import base64
import bisect
import copy
import hashlib
import itertools
import json
import os
import random
import select
import shutil
import socket
import socketserver
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import nas_crypto
import nas_wire as wire

KEEP_ALIVE_MESSAGE = {"type": "keep_alive"}
RAW_CAPTURE_LIMIT = 65536


def log(fmt, *args):
    if Server.verbose:
        sys.stderr.write("nas_sim: " + (fmt % args) + "\n")
        sys.stderr.flush()


# ---------------------------------------------------------------- the NAS's shares

# The sync service's 32-bit result codes that the simulator answers with. The class
# (bits 12 to 15) is what a client tells them apart by.
CODE_BAD_SESSION = 0x1001     # class 1: a session the NAS does not grant
CODE_NOT_CONNECTED = 0x1002   # class 1: a request before "connect" on its channel
CODE_NO_VIEW = 0x3001         # class 3: no such view, or a node id of another view
CODE_VIEW_PATH = 0x3003       # a path that is not the view's folder or a folder in it
CODE_BAD_REQUEST = 0x8001     # a request without a member the command needs
CODE_BAD_CONTENT = 0x8002     # uploaded content that does not match its "size" and "hash"
CODE_UPLOAD_NOBASE = 0x9001   # an upload's base version (or named content) is not held
CODE_UPLOAD_BASE_CHANGED = 0x9002  # an upload whose "sync_id" is not the path's version
CODE_RESUME_TOKEN = 0xB002    # a resume token the NAS did not hand out (or has finished)

# Without the crypto library's MD4, files above this size are hashed by the openssl command
# (MD4 from its legacy provider): the simulator's own MD4 manages about 1.5 MB/s.
FAST_MD4_FROM = 256 * 1024

DIR_MODE = 0o755
FILE_MODE = 0o644


# What "query_user_info" says of a view unless the view was given its own (None leaves the
# member out of the reply).
SHARE_INFO_DEFAULTS = {"privilege": "read-write", "version": 1, "share_priv_disabled": 0,
                       "is_encryption": 0, "is_mounted": 1}


class ModelError(Exception):
    """A control request the share model cannot carry out."""


def md4_file(path):
    """A file's MD4 as a record's "hash"; big files go through openssl when the crypto
    library's MD4 is not at hand."""
    if not nas_crypto.FAST_MD4 and os.path.getsize(path) > FAST_MD4_FROM:
        try:
            out = subprocess.run(["openssl", "dgst", "-md4", "-provider", "legacy",
                                  "-provider", "default", "-r", path], check=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout
            digest = out.split()[0].decode("ascii").lower()
            if len(digest) == 32:
                return digest
        except (OSError, subprocess.CalledProcessError, IndexError, UnicodeDecodeError):
            pass
    return nas_crypto.md4_file_hex(path)


def check_item_path(path):
    """An item's path in its view: "/" + names joined by "/", none empty, "." or ".."."""
    if not isinstance(path, str) or not path.startswith("/") or path == "/":
        raise ModelError("item path %r: not of the form /name[/name...]" % (path,))
    for name in path[1:].split("/"):
        if name in ("", ".", "..") or "\0" in name:
            raise ModelError("item path %r: bad name %r" % (path, name))
    return path


def at_or_below(path, base):
    return base == "/" or path == base or path.startswith(base + "/")


def parents_of(path):
    """The folders above an item, the outermost first ("/" not included)."""
    names = path[1:].split("/")[:-1]
    return ["/" + "/".join(names[:i + 1]) for i in range(len(names))]


def _deep_merge(into, extra):
    for k, v in extra.items():
        if isinstance(v, dict) and isinstance(into.get(k), dict):
            _deep_merge(into[k], v)
        else:
            into[k] = v
    return into


def copy_tree(value):
    """A copy of a record: its maps and lists new, the values in them shared (numbers,
    texts and binaries are never changed in place). Much cheaper than copy.deepcopy."""
    if isinstance(value, dict):
        return {k: copy_tree(v) for k, v in value.items()}
    if isinstance(value, list):
        return [copy_tree(v) for v in value]
    return value


def content_of(req):
    """The bytes a control request gives a file: "text", "hex", "b64", "size" (that many
    bytes of a pattern fixed by the path) or "from_file"; None when it gives none."""
    if "text" in req:
        return str(req["text"]).encode("utf-8")
    if "hex" in req:
        return bytes.fromhex(req["hex"])
    if "b64" in req:
        return base64.b64decode(req["b64"])
    if "size" in req:
        size = int(req["size"])
        bits = random.Random(str(req.get("path"))).getrandbits(8 * size) if size > 0 else 0
        return bits.to_bytes(size, "little")
    if "from_file" in req:
        with open(req["from_file"], "rb") as f:
            return f.read()
    return None


class View:
    """One view (share) of the NAS: its ids, the path the NAS knows it by, and the folder
    on disk whose contents it serves. `items` is the view's state as clients see it
    (path -> item); `log` its changes, ascending sync ids."""

    def __init__(self, view_id, node_id, remote_path, name, folder):
        self.view_id = view_id
        self.node_id = node_id
        self.remote_path = remote_path
        self.name = name
        self.folder = folder
        self.items = {}
        self.log = []
        self.log_ids = []       # the log's sync ids, for finding a position in it
        self.last_change = {}   # path -> the sync id of its latest change
        self.versions = {}  # path -> the versions it had, oldest first

    def disk_path(self, path):
        return os.path.join(self.folder, *path[1:].split("/"))

    def item_path(self, request_path):
        """The item path that an upload's "path" names (the view's remote path, then the
        item), or None."""
        if not isinstance(request_path, str):
            return None
        remote = self.remote_path.rstrip("/") or "/"
        if remote == "/":
            rel = request_path
        elif request_path.startswith(remote + "/"):
            rel = request_path[len(remote):]
        else:
            return None
        try:
            return check_item_path(rel)
        except ModelError:
            return None

    def subtree(self, path):
        return sorted(p for p in self.items if at_or_below(p, path))

    def scope(self, request_path):
        """The item path that a client's "path" names in this view ("/" for the view's
        own folder), or None when it names no folder of the view."""
        if not isinstance(request_path, str) or not request_path.startswith("/"):
            return None
        want = request_path.rstrip("/") or "/"
        remote = self.remote_path.rstrip("/") or "/"
        if want == remote:
            return "/"
        if remote == "/":
            base = want
        elif want.startswith(remote + "/"):
            base = want[len(remote):]
        else:
            return None
        try:
            check_item_path(base)
        except ModelError:
            return None
        item = self.items.get(base)
        return base if item is not None and item["is_dir"] else None

    @staticmethod
    def relative(path, base, recursive):
        """An item's path as a session on `base` sees it, or None outside the session."""
        if base == "/":
            rel = path
        elif path.startswith(base + "/"):
            rel = path[len(base):]
        else:
            return None
        if not recursive and rel.count("/") > 1:
            return None
        return rel

    def has_change(self, base, recursive, since):
        for change in reversed(self.log):
            if change["sync_id"] <= since:
                return False
            if self.relative(change["path"], base, recursive) is not None:
                return True
        return False

    def pull(self, base, recursive, since, limit):
        """(records, next sync id): the latest change of each path after `since`, oldest
        first, at most `limit` of them."""
        # From `since` on, the changes that no later change of their path replaces, in the
        # log's order: the batch is found without walking the whole log each time.
        batch = []
        if limit > 0:
            start = bisect.bisect_right(self.log_ids, since)
            for change in itertools.islice(self.log, start, None):
                if self.last_change[change["path"]] != change["sync_id"]:
                    continue
                rel = self.relative(change["path"], base, recursive)
                if rel is not None:
                    batch.append((change, rel))
                    if len(batch) == limit:
                        break
        next_id = batch[-1][0]["sync_id"] if batch else since
        records = []
        for change, rel in batch:
            rec = copy_tree(change["record"])
            rec["path"] = rel
            rec["sync_id"] = change["sync_id"]
            rec["max_id"] = self.max_id(change, next_id)
            records.append(rec)
        return records, next_id

    def max_id(self, change, upto):
        # A folder stands for its tree: the newest change at or below it that the reply
        # covers. A file, and any removal, stands for itself.
        if change["is_removed"] or not change["is_dir"]:
            return change["sync_id"]
        return max(c["sync_id"] for c in self.log
                   if c["sync_id"] <= upto and at_or_below(c["path"], change["path"]))

    def to_json(self, with_items=True):
        out = {"view_id": self.view_id, "node_id": self.node_id,
               "remote_path": self.remote_path, "name": self.name, "folder": self.folder,
               "last_sync_id": self.log[-1]["sync_id"] if self.log else 0}
        if with_items:
            out["items"] = {p: {k: v for k, v in item.items() if k != "disk"}
                            for p, item in sorted(self.items.items())}
            out["versions"] = {p: v for p, v in sorted(self.versions.items())}
        return out


class StoredContent(dict):
    """A content of the store: {"file_id", "size", "hash", "path"}. Content that came in a
    request is written to its "path" only when that is first asked for: most uploaded
    versions are never read again, and a file made costs more than the rest of an upload."""

    _write_lock = threading.Lock()

    def defer(self, path, content):
        self._pending = (path, content)

    def __missing__(self, key):
        if key != "path":
            raise KeyError(key)
        with StoredContent._write_lock:
            if "path" not in self:
                path, content = self._pending
                os.makedirs(os.path.dirname(path), exist_ok=True)
                part = path + ".part"
                with open(part, "wb") as f:
                    f.write(content)
                os.replace(part, path)
                self["path"] = path
                del self._pending
        return dict.__getitem__(self, "path")


class Model:
    """What the NAS holds: accounts, granted sessions and the views with their change
    logs. Request handlers read it; tests change it through the control ops. Every
    change takes the next sync id of one counter for the whole NAS."""

    def __init__(self, settings, base_dir):
        self.settings = settings     # the server's settings (uid and groups of new items)
        self.base_dir = base_dir     # default folders of views: base_dir/<view id>
        self.users = {}              # name -> clear password
        self.sessions = None         # None: any non-empty session is granted; else a set
        self.views = {}              # view id -> View
        self.last_sync_id = 0
        # Every content a file version had, by MD4: {"file_id", "path" (a copy in the
        # store), "size"}. A dry run finds content here; "file_id" names it in uploads.
        self.store_dir = os.path.join(os.path.dirname(os.path.abspath(base_dir)), "store")
        self.contents = {}
        self.by_file_id = {}
        self.next_file_id = 1
        # (view id, item path) -> {"code", "count" (None: every time)}: uploads of the path
        # are refused with the code.
        self.path_errors = {}

    def session_ok(self, session):
        if not isinstance(session, str) or not session:
            return False
        return self.sessions is None or session in self.sessions

    def apply(self, req):
        unknown = set(req) - {"op", "users", "sessions", "views"}
        if unknown:
            raise ModelError("unknown members %s" % sorted(unknown))
        if "users" in req:
            self.users = {str(k): str(v) for k, v in req["users"].items()}
        if "sessions" in req:
            self.sessions = None if req["sessions"] is None else set(req["sessions"])
        return [self.add_view(v) for v in req.get("views", [])]

    def to_json(self):
        return {
            "users": sorted(self.users),
            "sessions": None if self.sessions is None else sorted(self.sessions),
            "views": {str(k): v.to_json(False) for k, v in sorted(self.views.items())},
            "last_sync_id": self.last_sync_id,
        }

    # --- views
    def view(self, view_id):
        try:
            view = self.views.get(int(view_id))
        except (TypeError, ValueError):
            view = None
        if view is None:
            raise ModelError("no view %r" % (view_id,))
        return view

    def add_view(self, req):
        view_id = int(req["view_id"])
        if view_id in self.views:
            raise ModelError("view %d exists" % view_id)
        remote = req.get("remote_path", "/view%d" % view_id)
        if not isinstance(remote, str) or not remote.startswith("/"):
            raise ModelError("remote_path %r does not start with '/'" % (remote,))
        folder = req.get("folder") or os.path.join(self.base_dir, str(view_id))
        os.makedirs(folder, exist_ok=True)
        view = View(view_id, int(req.get("node_id", 0)), remote,
                    str(req.get("name", "view%d" % view_id)), os.path.abspath(folder))
        view.share_info = {k: req[k] for k in SHARE_INFO_DEFAULTS if k in req}
        self.views[view_id] = view
        ids = self.scan(view)  # what the folder holds already is the view's first content
        return {"view": view.to_json(False), "sync_ids": ids}

    def remove_view(self, view_id):
        del self.views[self.view(view_id).view_id]

    # --- the change log
    def _stat(self, view, path):
        st = os.lstat(view.disk_path(path))
        is_dir = stat.S_ISDIR(st.st_mode)
        if not is_dir and not stat.S_ISREG(st.st_mode):
            raise ModelError("%s: neither a file nor a folder" % path)
        return is_dir, st

    def _read_item(self, view, path, attrs, md4=None):
        """The item on disk; `md4` is the file's digest when the caller has just written it."""
        is_dir, st = self._stat(view, path)
        if is_dir:
            md4 = ""
        elif md4 is None:
            md4 = md4_file(view.disk_path(path))
        item = {"is_dir": is_dir, "mtime": int(st.st_mtime), "size": 0 if is_dir else st.st_size,
                "hash": md4,
                "attrs": attrs, "disk": (st.st_size, st.st_mtime_ns)}
        return item

    def _snapshot(self, item):
        groups = self.settings.get("group")
        gid = groups[0] if isinstance(groups, list) and groups and isinstance(groups[0], int) else 0
        rec = {
            "is_dir": 1 if item["is_dir"] else 0,
            "is_removed": 0,
            "mtime": {"mtime": item["mtime"]},
            "mac_attribute": {"hash": "", "size": 0},
            "exec_bit": {"exec_bit": 0},
            "unix_perm": {"uid": int(self.settings.get("uid") or 0), "gid": gid,
                          "mode": DIR_MODE if item["is_dir"] else FILE_MODE},
            "kestrova_acl": {"acl": "", "hash": ""},
            "share_priv": {"disabled": 0, "deny_list": "", "ro_list": "", "rw_list": "",
                           "hash": ""},
        }
        if not item["is_dir"]:
            rec["file"] = {"hash": item["hash"], "size": item["size"]}
        return _deep_merge(rec, copy.deepcopy(item["attrs"]))

    def _log(self, view, path, item, content=None):
        """Logs the item's new state (None: its removal) under the next sync id; `content` is
        the file's bytes when the caller has them at hand."""
        self.last_sync_id += 1
        sync_id = self.last_sync_id
        versions = view.versions.setdefault(path, [])
        if item is None:
            old = view.items.pop(path)
            record = {"is_dir": 1 if old["is_dir"] else 0, "is_removed": 1}
            is_dir = old["is_dir"]
            versions.append({"sync_id": sync_id, "is_removed": True})
        else:
            item["sync_id"] = sync_id
            if not item["is_dir"]:
                item["file_id"] = self.keep_content(view.disk_path(path), item["hash"],
                                                    item["size"], content)
            view.items[path] = item
            record = self._snapshot(item)
            is_dir = item["is_dir"]
            version = {"sync_id": sync_id, "is_dir": is_dir, "mtime": item["mtime"]}
            if not is_dir:
                version.update(file_id=item["file_id"], hash=item["hash"], size=item["size"])
            versions.append(version)
        view.log.append({"sync_id": sync_id, "path": path, "is_removed": item is None,
                         "is_dir": is_dir, "record": record})
        view.log_ids.append(sync_id)
        view.last_change[path] = sync_id
        return sync_id

    def _log_removal(self, view, path):
        # Everything below a folder goes with it, the deepest first.
        return [self._log(view, p, None) for p in reversed(view.subtree(path))]

    def _make_parents(self, view, path):
        ids = []
        for parent in parents_of(path):
            item = view.items.get(parent)
            if item is not None:
                if not item["is_dir"]:
                    raise ModelError("%s: %s is a file" % (path, parent))
                continue
            os.makedirs(view.disk_path(parent), exist_ok=True)
            ids.append(self._log(view, parent, self._read_item(view, parent, {})))
        return ids

    @staticmethod
    def _set_mtime(disk, mtime):
        if mtime is not None:
            os.utime(disk, (int(mtime), int(mtime)))

    def create(self, req):
        view = self.view(req.get("view_id"))
        path = check_item_path(req.get("path"))
        if path in view.items:
            raise ModelError("%s exists" % path)
        data = content_of(req)
        is_dir = bool(req.get("is_dir"))
        if is_dir and data is not None:
            raise ModelError("%s: a folder has no content" % path)
        ids = self._make_parents(view, path)
        disk = view.disk_path(path)
        if is_dir:
            os.makedirs(disk, exist_ok=True)
        else:
            with open(disk, "wb") as f:
                f.write(data or b"")
        self._set_mtime(disk, req.get("mtime"))
        attrs = wire.from_json(req.get("attrs") or {})
        ids.append(self._log(view, path, self._read_item(view, path, attrs)))
        return ids

    def _existing(self, req):
        """(view, path, item) of the item a control request names; it must exist."""
        view = self.view(req.get("view_id"))
        path = check_item_path(req.get("path"))
        item = view.items.get(path)
        if item is None:
            raise ModelError("%s does not exist" % path)
        return view, path, item

    def modify(self, req):
        view, path, old = self._existing(req)
        data = content_of(req)
        disk = view.disk_path(path)
        if data is not None:
            if old["is_dir"]:
                raise ModelError("%s: a folder has no content" % path)
            with open(disk, "wb") as f:
                f.write(data)
        self._set_mtime(disk, req.get("mtime"))
        attrs = _deep_merge(copy.deepcopy(old["attrs"]), wire.from_json(req.get("attrs") or {}))
        return [self._log(view, path, self._read_item(view, path, attrs))]

    def rename(self, req):
        view, path, _ = self._existing(req)
        to = check_item_path(req.get("to"))
        if to in view.items or os.path.lexists(view.disk_path(to)):
            raise ModelError("%s exists" % to)
        if at_or_below(to, path):
            raise ModelError("%s is inside %s" % (to, path))
        parent = parents_of(to)[-1] if parents_of(to) else "/"
        if parent != "/" and not (view.items.get(parent) or {}).get("is_dir"):
            raise ModelError("no folder %s" % parent)
        moved = [(p, to + p[len(path):], view.items[p]["attrs"]) for p in view.subtree(path)]
        os.rename(view.disk_path(path), view.disk_path(to))
        # A rename is the removal of the old paths and the creation of the new ones.
        ids = self._log_removal(view, path)
        for _, new, attrs in moved:
            ids.append(self._log(view, new, self._read_item(view, new, attrs)))
        return ids

    def remove(self, req):
        view, path, item = self._existing(req)
        disk = view.disk_path(path)
        if item["is_dir"]:
            shutil.rmtree(disk)
        else:
            os.remove(disk)
        return self._log_removal(view, path)

    def scan(self, view):
        """Takes what changed in the view's folder behind the model's back into the log:
        removed items first (deepest first), then new and changed ones (parents first).
        Files count as changed when their size or time differs; folders only come and
        go. Links and special files are left out."""
        on_disk = {}
        for root, dirs, files in os.walk(view.folder):
            rel_root = os.path.relpath(root, view.folder)
            prefix = "" if rel_root == "." else "/" + rel_root.replace(os.sep, "/")
            for name in dirs + files:
                path = prefix + "/" + name
                st = os.lstat(os.path.join(root, name))
                if stat.S_ISDIR(st.st_mode):
                    on_disk[path] = True
                elif stat.S_ISREG(st.st_mode):
                    on_disk[path] = False
            dirs[:] = [d for d in dirs if on_disk.get(prefix + "/" + d) is True]
        ids = []
        for path in list(reversed(sorted(view.items))):
            if path in view.items and on_disk.get(path) != view.items[path]["is_dir"]:
                ids += self._log_removal(view, path)
        for path in sorted(on_disk):
            old = view.items.get(path)
            if old is None:
                ids.append(self._log(view, path, self._read_item(view, path, {})))
            elif not old["is_dir"]:
                _, st = self._stat(view, path)
                if old["disk"] != (st.st_size, st.st_mtime_ns):
                    ids.append(self._log(view, path, self._read_item(view, path, old["attrs"])))
        return ids

    # --- content and uploads
    def keep_content(self, disk, md4, size, content=None):
        """The file id of this content, copied into the store when it is new (`content`:
        the file's bytes, when at hand)."""
        held = self.contents.get(md4)
        if held is not None and held["size"] == size:
            return held["file_id"]
        file_id = self.next_file_id
        self.next_file_id += 1
        copy_path = os.path.join(self.store_dir, "%d" % file_id)
        entry = StoredContent(file_id=file_id, size=size, hash=md4)
        if content is None:
            os.makedirs(self.store_dir, exist_ok=True)
            shutil.copyfile(disk, copy_path)
            entry["path"] = copy_path
        else:
            entry.defer(copy_path, content)
        self.contents[md4] = entry
        self.by_file_id[file_id] = entry
        return file_id

    def set_path_error(self, req):
        view = self.view(req.get("view_id"))
        path = check_item_path(req.get("path"))
        if req.get("code") is None:
            self.path_errors.pop((view.view_id, path), None)
        else:
            count = req.get("count")
            self.path_errors[(view.view_id, path)] = {
                "code": int(req["code"]), "count": None if count is None else int(count)}
        return {}

    def _take_path_error(self, view_id, path):
        entry = self.path_errors.get((view_id, path))
        if entry is None:
            return None
        if entry["count"] is not None:
            entry["count"] -= 1
            if entry["count"] <= 0:
                del self.path_errors[(view_id, path)]
        return entry["code"]

    def upload(self, obj, prefix=b""):
        """Serves an "upload" (or "resume_upload", whose data so far is `prefix`): the reply,
        or an error reply. The new version of the path is logged like any change."""
        for key in ("view_id", "node_id", "sync_id", "max_id", "is_dir"):
            if not _is_int(obj.get(key)):
                return _error(CODE_BAD_REQUEST, "missing or malformed \"%s\"" % key)
        view = self.views.get(obj["view_id"])
        if view is None or view.node_id != obj["node_id"]:
            return _error(CODE_NO_VIEW, "no view %d on node %d" % (obj["view_id"], obj["node_id"]))
        path = view.item_path(obj.get("path"))
        if path is None:
            return _error(CODE_VIEW_PATH, "path %r is not in view %d" % (obj.get("path"),
                                                                           view.view_id))
        code = self._take_path_error(view.view_id, path)
        if code is not None:
            return _error(code, "set for %s" % path)
        cur = view.items.get(path)
        if cur is None and obj["sync_id"] != 0:
            return _error(CODE_UPLOAD_NOBASE, "%s has no version %d" % (path, obj["sync_id"]))
        if cur is not None and obj["sync_id"] != cur["sync_id"]:
            return _error(CODE_UPLOAD_BASE_CHANGED, "%s is at version %d, not %d"
                          % (path, cur["sync_id"], obj["sync_id"]))
        mtime = obj.get("mtime") if isinstance(obj.get("mtime"), dict) else {}
        if mtime.get("refer"):
            when = cur["mtime"] if cur is not None else int(time.time())
        elif _is_int(mtime.get("mtime")):
            when = mtime["mtime"]
        else:
            return _error(CODE_BAD_REQUEST, "missing or malformed \"mtime\"")
        dry_run = bool(obj.get("dry_run"))
        disk = view.disk_path(path)
        attrs = copy.deepcopy(cur["attrs"]) if cur is not None else {}
        if obj["is_dir"]:
            if dry_run:
                return {}
            if cur is not None and not cur["is_dir"]:
                self._log_removal(view, path)
                os.remove(disk)
            self._make_parents(view, path)
            os.makedirs(disk, exist_ok=True)
            os.utime(disk, (when, when))
            self._log(view, path, self._read_item(view, path, attrs))
            return self._upload_reply(view, path, False)

        block = obj.get("file")
        if not isinstance(block, dict) or not _is_int(block.get("size")) \
                or not isinstance(block.get("hash"), str):
            return _error(CODE_BAD_REQUEST, "missing or malformed \"file\"")
        if dry_run:
            held = self.contents.get(block["hash"])
            if held is not None and held["size"] == block["size"]:
                return {"file": {"file_id": held["file_id"]}}
            return {}
        scratch = []
        content = None  # the new content, when it came whole in the request
        try:
            if block.get("refer"):
                file_id = block.get("file_id") or 0
                if file_id:
                    source = self.by_file_id.get(file_id)
                elif cur is not None and not cur["is_dir"]:
                    source = self.by_file_id.get(cur["file_id"])
                else:
                    source = None
                if source is None:
                    return _error(CODE_UPLOAD_NOBASE, "no content to refer to for %s" % path)
                new_path = source["path"]
            else:
                data = block.get("data")
                if not isinstance(data, wire.Binary):
                    return _error(CODE_BAD_REQUEST, "missing or malformed \"file\".\"data\"")
                if not block.get("is_delta"):
                    content = bytes(prefix) + data.data
                else:
                    os.makedirs(self.store_dir, exist_ok=True)
                    fd, sent = tempfile.mkstemp(dir=self.store_dir, prefix="sent-")
                    scratch.append(sent)
                    with os.fdopen(fd, "wb") as f:
                        f.write(prefix)
                        f.write(data.data)
                    if cur is None or cur["is_dir"]:
                        return _error(CODE_UPLOAD_NOBASE, "no base for the delta of %s" % path)
                    fd, patched = tempfile.mkstemp(dir=self.store_dir, prefix="patched-")
                    os.close(fd)
                    scratch.append(patched)
                    done = subprocess.run(["rdiff", "--force", "patch",
                                           self.by_file_id[cur["file_id"]]["path"], sent, patched],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    if done.returncode != 0:
                        return _error(CODE_BAD_CONTENT, "the delta of %s does not apply: %s"
                                      % (path, done.stderr.decode("utf-8", "replace").strip()))
                    new_path = patched
            if content is not None:
                size, digest = len(content), nas_crypto.md4_hex(content)
            else:
                size, digest = os.path.getsize(new_path), md4_file(new_path)
            if size != block["size"] or digest != block["hash"]:
                return _error(CODE_BAD_CONTENT, "%s: got %d bytes with MD4 %s, the request says "
                              "%d and %s" % (path, size, digest, block["size"], block["hash"]))
            if cur is not None and cur["is_dir"]:
                self._log_removal(view, path)
                shutil.rmtree(disk)
            self._make_parents(view, path)
            if content is None:
                shutil.copyfile(new_path, disk)
            else:
                with open(disk, "wb") as f:
                    f.write(content)
            os.utime(disk, (when, when))
        finally:
            for name in scratch:
                try:
                    os.remove(name)
                except OSError:
                    pass
        self._log(view, path, self._read_item(view, path, attrs, digest), content)
        return self._upload_reply(view, path, bool(block.get("refer")))

    def _upload_reply(self, view, path, refer):
        item = view.items[path]
        rec = self._snapshot(item)
        reply = {"sync_id": item["sync_id"], "is_dir": rec["is_dir"]}
        if item["is_dir"]:
            reply["max_id"] = max(c["sync_id"] for c in view.log if at_or_below(c["path"], path))
        else:
            reply["max_id"] = item["sync_id"]
            reply["file"] = {"refer": 1 if refer else 0, "file_id": item["file_id"]}
        for key in ("exec_bit", "unix_perm", "kestrova_acl", "share_priv"):
            reply[key] = rec[key]
        reply["share_privilege"] = rec.get("share_privilege",
                                           {"hash": rec["share_priv"].get("hash", "")})
        return reply

    def changes(self, view_id, since):
        views = [self.view(view_id)] if view_id is not None else list(self.views.values())
        out = [dict(c, view_id=v.view_id) for v in views for c in v.log if c["sync_id"] > since]
        return sorted(out, key=lambda c: c["sync_id"])


# ---------------------------------------------------------------- shared state

class Hold:
    """A request held without a reply: a scripted hang, or a long poll waiting for a
    change. `release` lets it go on; `wake` makes a waiting poll look at the model
    again. Both are called under the state's lock, and only while the hold is listed,
    so its pipe is never written after it was closed."""

    def __init__(self, cmd, kind):
        self.cmd = cmd
        self.kind = kind             # "hang" or "poll"
        self.event = threading.Event()
        self.rfd, self.wfd = os.pipe()
        os.set_blocking(self.wfd, False)

    def wake(self):
        try:
            os.write(self.wfd, b"x")
        except OSError:  # a full pipe wakes the poll all the same
            pass

    def release(self):
        self.event.set()
        self.wake()

    def drain(self):
        os.set_blocking(self.rfd, False)
        try:
            while os.read(self.rfd, 4096):
                pass
        except OSError:
            pass

    def close(self):
        os.close(self.rfd)
        os.close(self.wfd)


class State:
    def __init__(self, pass_key, views_dir):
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
            "require_connect": True,  # 6, 31 and 32 only on a channel after "connect"
            "pull_batch": 500,       # records per "pull_event" reply at most
            "long_poll_keepalive": 20,  # seconds between keep-alives of a held poll
            # The user, as "pull_event" reports it (None leaves the member out).
            "uid": 1000,
            "group": [100],
            "is_admin": 0,
            "profiles": [],          # profile files: texts, or {"text"|"hex"|"b64"|"from_file"}
            # The NAS operating system's version ("query_server_info"'s "jxm").
            "jxm_major": 7,
            "jxm_minor": 2,
            "jxm_build": 64570,
            "jxm_fix": 1,
            "jxm_unique": "sim-unique-0001",
            # The parts of a share link ("get_link").
            "link_redirect_server": "relay.sim.test",
            "link_host_id": "sim-host-0001",
            "link_external_ip": "127.0.0.1",
            "link_external_port": "5001",
            "link_use_https": 1,
        }
        self.model = Model(self.settings, views_dir)
        self.scripts = {}            # cmd -> list of behaviours
        self.requests = []
        self.seq = 0
        self.hangs = []              # Hold objects, scripted hangs and waiting polls
        self.closing = False
        self.connections = set()
        self.conn_seq = 0
        self.tls_handshakes = 0
        # Resume tokens handed out: token -> {"session", "view_id", "data": what arrived
        # of the transfer's data so far}.
        self.resume = {}
        self.resume_seq = 0
        self.auth_seq = 0            # sessions that "auth" handed out

    def take_script(self, cmd):
        """The behaviour of the next request of `cmd`; call under the lock."""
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

    def add_hold(self, cmd, kind):
        """A new listed hold, or None when the simulator is closing."""
        hold = Hold(cmd, kind)
        with self.lock:
            if self.closing:
                hold.close()
                return None
            self.hangs.append(hold)
            self.lock.notify_all()
        return hold

    def end_hold(self, hold):
        with self.lock:
            if hold in self.hangs:
                self.hangs.remove(hold)
            hold.close()
            self.lock.notify_all()

    def hang(self, cmd):
        hold = self.add_hold(cmd, "hang")
        if hold is None:
            return
        hold.event.wait()
        self.end_hold(hold)

    def release(self, cmd):
        with self.lock:
            keep = []
            for hold in self.hangs:
                if cmd is None or hold.cmd == cmd:
                    hold.release()
                else:
                    keep.append(hold)
            self.hangs = keep
            self.lock.notify_all()

    def model_changed(self):
        """Called under the lock after the share model changed: waiting polls look."""
        for hold in self.hangs:
            if hold.kind == "poll":
                hold.wake()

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
        self.connected = None    # the accepted "connect": {"session", "view_id"}
        # A scripted cut: bytes of the request body ("drop_after"), or of its binary data
        # ("drop_after_data"), still to be read before the connection is closed.
        self.budget = None
        self.data_budget = None
        self.setting_cut = False     # the data budget is the "upload_cut" setting's
        self.hold_at = None          # bytes of data before the "upload_hold" stall
        self.rec = None              # the record of the request being read
        # Bytes seen with MSG_PEEK and still in the socket, of which `ahead_pos` are read.
        self.ahead = b""
        self.ahead_pos = 0
        with self.state.lock:
            self.state.conn_seq += 1
            self.id = self.state.conn_seq

    def read(self, n):
        if self.budget is None and not self.pending:
            # The common case, in one call: the bytes were peeked at already.
            pos = self.ahead_pos
            end = pos + n
            if end <= len(self.ahead):
                self.ahead_pos = end
                data = self.ahead[pos:end]
                if self.capture is not None and len(self.capture) < RAW_CAPTURE_LIMIT:
                    self.capture += data[:RAW_CAPTURE_LIMIT - len(self.capture)]
                return data
        if self.budget is not None:
            if n > self.budget:
                got = self._read(self.budget)
                self.budget = 0
                err = wire.PeerClosed("request cut by the script")
                err.got = got
                raise err
            self.budget -= n
        return self._read(n)

    def read_data(self, n):
        """A binary value's bytes: read() with the script's cut of the data."""
        if self.hold_at is not None:
            return self._read_data_held(n)
        return self._read_data_cut(n)

    def _read_data_cut(self, n):
        if self.data_budget is not None:
            if n > self.data_budget:
                got = self.read(self.data_budget)
                self.data_budget = 0
                err = wire.PeerClosed("request data cut by the script")
                err.got = got
                raise err
            self.data_budget -= n
        return self.read(n)

    def _read_data_held(self, n):
        """The "upload_hold" setting: after that many bytes of the data the simulator reads
        no more until `release` (of the request's command), so the client's send stalls in
        the middle of its body; the record shows "body_held_at" once the hold is listed.
        What the client does meanwhile (closing, say) is met when reading goes on."""
        at = self.hold_at
        if n <= at:
            self.hold_at = at - n
            return self._read_data_cut(n)
        self.hold_at = None
        head = self._read_data_cut(at)
        self.settle()
        hold = self.state.add_hold(self.rec["cmd"], "hang")
        if hold is not None:
            with self.state.lock:
                _take_download_setting(self.state, "upload_hold")
                self.rec["body_held_at"] = at
                self.state.lock.notify_all()
            hold.event.wait()
            self.state.end_hold(hold)
        return head + self._read_data_cut(n - at)

    def _read(self, n):
        out = bytearray()
        if self.pending:
            take = self.pending[:n]
            self.pending = self.pending[len(take):]
            out += take
        while len(out) < n:
            chunk = self._recv(n - len(out))
            if not chunk:
                raise wire.PeerClosed("peer closed after %d of %d bytes" % (len(out), n))
            out += chunk
        data = bytes(out)
        if self.capture is not None and len(self.capture) < RAW_CAPTURE_LIMIT:
            self.capture += data[:RAW_CAPTURE_LIMIT - len(self.capture)]
        return data

    def read_value(self):
        """The next tagged value, as wire.read_value reads it. A value whose bytes were all
        peeked at already is decoded from them in one go; any other (one still arriving,
        malformed, or read under a script's cut or hold) is read value by value."""
        if (self.budget is None and self.data_budget is None and self.hold_at is None
                and not self.pending and not self.tls and self.ahead_pos < len(self.ahead)):
            start = self.ahead_pos
            try:
                value, end = wire.decode_at(self.ahead, start)
            except Exception:
                pass
            else:
                self.ahead_pos = end
                if self.capture is not None and len(self.capture) < RAW_CAPTURE_LIMIT:
                    self.capture += self.ahead[start:min(end, start + RAW_CAPTURE_LIMIT
                                                         - len(self.capture))]
                return value
        return wire.read_value(self)

    def _recv(self, n):
        """Up to n bytes of the client's, at least one (none: the client closed). A plain
        socket is peeked at in large pieces: one system call a request instead of one a
        value, as a request is read in values of a few bytes each."""
        if self.tls:
            return self.sock.recv(min(n, 1 << 20))
        if self.ahead_pos == len(self.ahead):
            self.settle()
            self.ahead = self.sock.recv(1 << 16, socket.MSG_PEEK)
        take = self.ahead[self.ahead_pos:self.ahead_pos + n]
        self.ahead_pos += len(take)
        return take

    def settle(self):
        """Takes the bytes read so far out of the socket, so that it holds exactly what is
        not read yet: before the simulator waits, answers, hands the socket over or closes
        it, the client meets the same flow control, end and reset as if every byte had been
        taken as it was needed."""
        owed = self.ahead_pos
        self.ahead = b""
        self.ahead_pos = 0
        while owed:
            got = self.sock.recv(owed)
            if not got:
                return
            owed -= len(got)

    def peek(self, n):
        data = self.read(n)
        if self.budget is not None:
            self.budget += len(data)  # read again later, counted then
        if self.capture is not None:
            del self.capture[len(self.capture) - len(data):]
        self.pending = data + self.pending
        return data

    def send(self, data):
        self.settle()
        self.sock.sendall(data)

    def wait_input(self, wake_fd, timeout):
        """Waits up to `timeout` seconds (None: no limit) for bytes from the client or a
        byte on `wake_fd`. Bytes that came are kept for the next read; False when the
        client closed the connection."""
        self.settle()
        if isinstance(self.sock, ssl.SSLSocket) and self.sock.pending():
            ready = [self.sock]
        else:
            ready, _, _ = select.select([self.sock, wake_fd], [], [], timeout)
        if self.sock in ready:
            try:
                data = self.sock.recv(65536)
            except (ssl.SSLError, OSError):
                return False
            if not data:
                return False
            self.pending += data
        return True

    def start_tls(self, which=None):
        if self.pending:
            raise wire.WireError("bytes after the request, before the TLS handshake")
        self.settle()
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

class Deferred:
    """A member of a request's record whose JSON form is made only when the records are
    reported (most never are), by `record_json`."""

    __slots__ = ("make",)

    def __init__(self, make):
        self.make = make


def record_json(value):
    """The `default` of json.dumps for records: a Deferred member's JSON form."""
    if isinstance(value, Deferred):
        return value.make()
    raise TypeError("%r is not JSON serializable" % type(value).__name__)


def deferred_hex(data):
    data = bytes(data)
    return Deferred(data.hex)


def deferred_json(value):
    return Deferred(lambda: wire.to_json(value))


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
        obj = self.conn.read_value()
        self.rec["form"] = "pstream"
        self.rec["object"] = deferred_json(obj)
        return obj

    def finish_reading(self):
        """Records the request; then applies "drop" and "hang". False when the
        connection is to end without a reply."""
        self.conn.settle()
        self.rec["body_hex"] = deferred_hex(self.conn.capture or b"")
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

    def compose(self, reply):
        """The reply (a dict) with "alive" and the script's changes applied."""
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
            elif "alive" not in reply:
                alive = self.state.setting("alive")
                if alive is not None:
                    reply["alive"] = alive
        if "omit" in script and isinstance(reply, dict):
            reply = {k: v for k, v in reply.items() if k not in script["omit"]}
        return reply

    def reply_object(self, reply, composed=False):
        """Sends N keep-alives first, then the reply, composed unless it is already."""
        script = self.script
        if not composed:
            reply = self.compose(reply)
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
    refused = isinstance(reply, dict) and "error" in reply and not req.script.get("tls_after_error")
    if not refused and not req.script.get("no_tls"):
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
    obj = obj if isinstance(obj, dict) else {}
    session = obj.get("session")
    view_id = obj.get("view_id")
    with req.state.lock:
        granted = req.state.model.session_ok(session)
        view_ok = view_id is None or (isinstance(view_id, int)
                                      and view_id in req.state.model.views)
        settings = dict(req.state.settings)
    if not granted:
        reply = _error(7, "invalid session")
    elif not view_ok:
        reply = _error(CODE_NO_VIEW, "no view %r" % (view_id,))
    else:
        reply = {"server": {"package_version": {"major": settings["major"],
                                                "minor": settings["minor"],
                                                "build": settings["build"]}}}
    reply = req.reply_object(reply)
    accepted = isinstance(reply, dict) and "error" not in reply and reply.get("alive", 1) != 0
    if accepted:
        req.conn.connected = {"session": session, "view_id": view_id}
    if (bool(obj.get("do_ssl")) and not req.conn.tls and accepted
            and not req.script.get("no_tls")):
        req.after_reply = "tls"
    return True


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def check_channel_request(req, obj):
    """The checks that "pull_event", "get_profile" and "long_poll" share: a map, a
    granted "session", a channel that has been through "connect". An error reply, or
    None when the request may be served."""
    with req.state.lock:
        return channel_refusal(req, obj)


def channel_refusal(req, obj):
    """check_channel_request under the state's lock, which the caller holds."""
    if not isinstance(obj, dict):
        return _error(CODE_BAD_REQUEST, "the request is not a map")
    granted = req.state.model.session_ok(obj.get("session"))
    need_connect = req.state.settings.get("require_connect")
    if not granted:
        return _error(CODE_BAD_SESSION, "invalid session")
    if need_connect and req.conn.connected is None:
        return _error(CODE_NOT_CONNECTED, "no \"connect\" on this channel")
    return None


def resolve_view(model, wanted):
    """(view, scope, recursive) for a map with "view_id", "node_id", "path" and
    "recursive"; or an error reply. Call under the state's lock."""
    for key in ("view_id", "node_id", "recursive"):
        if not _is_int(wanted.get(key)):
            return _error(CODE_BAD_REQUEST, "missing or malformed \"%s\"" % key)
    if not isinstance(wanted.get("path"), str):
        return _error(CODE_BAD_REQUEST, "missing or malformed \"path\"")
    view = model.views.get(wanted["view_id"])
    if view is None or view.node_id != wanted["node_id"]:
        return _error(CODE_NO_VIEW, "no view %d on node %d" % (wanted["view_id"], wanted["node_id"]))
    scope = view.scope(wanted["path"])
    if scope is None:
        return _error(CODE_VIEW_PATH, "path %r is not in view %d" % (wanted["path"], view.view_id))
    return view, scope, bool(wanted["recursive"])


def user_members(settings):
    """The user's rights and filter profiles as a "pull_event" reply carries them."""
    out = {}
    for key in ("uid", "group", "is_admin"):
        if settings.get(key) is not None:
            out[key] = settings[key]
    if settings.get("profiles") is not None:
        out["profile_list"] = [{"hash": nas_crypto.profile_md5_hex(data)}
                               for data in profile_files(settings)]
    return out


def profile_files(settings):
    files = []
    for entry in settings.get("profiles") or []:
        if isinstance(entry, str):
            files.append(entry.encode("utf-8"))
        else:
            data = content_of(entry)
            if data is None:
                raise ModelError("a profile without content: %r" % (entry,))
            files.append(data)
    return files


def handle_pull_event(req):
    obj = req.read_object()
    if not req.finish_reading():
        return False
    reply = check_channel_request(req, obj)
    if reply is None:
        for key, inner in (("sync_id", None), ("file", "offset"), ("mtime", "offset")):
            value = obj.get(key)
            if inner is not None:
                value = value.get(inner) if isinstance(value, dict) else None
            if not _is_int(value):
                name = key if inner is None else "%s\".\"%s" % (key, inner)
                reply = _error(CODE_BAD_REQUEST, "missing or malformed \"%s\"" % name)
                break
    if reply is None:
        with req.state.lock:
            found = resolve_view(req.state.model, obj)
            if isinstance(found, dict):
                reply = found
            else:
                view, scope, recursive = found
                batch = max(1, int(req.state.settings.get("pull_batch") or 1))
                records, next_id = view.pull(scope, recursive, obj["sync_id"], batch)
                reply = {"event_list": records, "next_sync_id": next_id}
                reply.update(user_members(req.state.settings))
    if "records" in req.script and "event_list" in reply:
        reply["event_list"] = reply["event_list"] + wire.from_json(req.script["records"])
    reply = req.compose(reply)
    if isinstance(reply, dict):
        with req.state.lock:
            req.rec["records"] = len(reply.get("event_list") or [])
            req.rec["next_sync_id"] = reply.get("next_sync_id")
    req.reply_object(reply, composed=True)
    return True


def handle_get_profile(req):
    obj = req.read_object()
    if not req.finish_reading():
        return False
    reply = check_channel_request(req, obj)
    if reply is None:
        with req.state.lock:
            files = profile_files(req.state.settings)
        reply = {"profile_list": [{"hash": nas_crypto.profile_md5_hex(data),
                                   "file": wire.Binary(data)} for data in files]}
    req.reply_object(reply)
    return True


def _poll_changes(model, subscriptions):
    """The view ids, in subscription order and each once, with a change after the sync id
    the client named for it."""
    changed = []
    for view_id, scope, recursive, since in subscriptions:
        view = model.views.get(view_id)
        if view is not None and view_id not in changed and view.has_change(scope, recursive,
                                                                           since):
            changed.append(view_id)
    return changed


def handle_long_poll(req):
    obj = req.read_object()
    hung = bool(req.script.get("hang"))
    if not req.finish_reading():
        return False
    reply = check_channel_request(req, obj)
    subscriptions = []
    if reply is None:
        subscribe = obj.get("subscribe")
        if not isinstance(subscribe, list):
            reply = _error(CODE_BAD_REQUEST, "missing or malformed \"subscribe\"")
    if reply is None:
        with req.state.lock:
            for sub in subscribe:
                if not isinstance(sub, dict) or not _is_int(sub.get("sync_id")):
                    reply = _error(CODE_BAD_REQUEST, "malformed subscription %r"
                                   % (wire.to_json(sub),))
                    break
                found = resolve_view(req.state.model, sub)
                if isinstance(found, dict):
                    reply = found
                    break
                view, scope, recursive = found
                subscriptions.append((view.view_id, scope, recursive, sub["sync_id"]))
    # A scripted reply, error or hang decides by itself; otherwise the poll waits.
    if reply is None and not hung and not ({"reply", "error", "raw_hex"} & set(req.script)):
        if not wait_for_change(req, subscriptions):
            return False
    if reply is None:
        with req.state.lock:
            changes = _poll_changes(req.state.model, subscriptions)
            req.rec["changes"] = changes
        reply = {"changes": changes}
    req.reply_object(reply)
    return True


def wait_for_change(req, subscriptions):
    """Holds a long poll until a subscribed view changes, "release" lets it go or the
    simulator closes, with a keep-alive at each interval. False when the connection is
    to end: the client closed it or the simulator is closing."""
    state = req.state
    with state.lock:
        if _poll_changes(state.model, subscriptions):
            return True
    hold = state.add_hold(req.cmd, "poll")
    if hold is None:
        return False
    req.outcome("held")
    with state.lock:
        req.rec["keepalives_sent"] = 0
    last_beat = time.monotonic()
    try:
        while True:
            with state.lock:
                if state.closing:
                    return False
                if hold.event.is_set():
                    req.rec["outcome"] = "released"
                    return True
                if _poll_changes(state.model, subscriptions):
                    req.rec["outcome"] = "replied"
                    return True
                interval = state.settings.get("long_poll_keepalive")
            timeout = None
            if interval:
                timeout = max(0.0, last_beat + float(interval) - time.monotonic())
            if not req.conn.wait_input(hold.rfd, timeout):
                req.outcome("closed by client")
                return False
            hold.drain()
            if interval and time.monotonic() >= last_beat + float(interval):
                req.conn.send(wire.encode_value(KEEP_ALIVE_MESSAGE))
                last_beat = time.monotonic()
                with state.lock:
                    req.rec["keepalives_sent"] += 1
    finally:
        state.end_hold(hold)


def read_upload_object(req):
    """The request object; a request cut by the script is recorded with what arrived of it
    (outcome "cut", "received" bytes of the body), and the data of a cut "resume_upload"
    under a known token is kept for the transfer's next request."""
    try:
        return req.read_object()
    except wire.PeerClosed as e:
        partial = getattr(e, "partial", None)
        req.rec["form"] = "pstream"
        req.rec["object"] = deferred_json(partial) if partial is not None else None
        req.rec["outcome"] = "cut"
        req.rec["body_hex"] = deferred_hex(req.conn.capture or b"")
        if isinstance(partial, dict):
            block = partial.get("file")
            data = block.get("data") if isinstance(block, dict) else None
            if partial.get("action") == "resume_upload" and isinstance(data, wire.Binary):
                with req.state.lock:
                    job = req.state.resume.get(partial.get("resume_token"))
                    req.rec["resume_token"] = partial.get("resume_token")
                    req.rec["offset"] = len(job["data"]) if job is not None else None
                    if job is not None:
                        job["data"] += data.data
                    if req.conn.setting_cut:
                        _take_download_setting(req.state, "upload_cut")
                req.rec["data_received"] = len(data.data)
        req.state.record(req.rec)
        raise


def handle_upload(req):
    obj = read_upload_object(req)
    if not req.finish_reading():
        return False
    with req.state.lock:
        reply = channel_refusal(req, obj)
        if reply is None:
            try:
                reply = req.state.model.upload(obj)
            except ModelError as e:
                reply = _error(CODE_VIEW_PATH, str(e))
            if "error" not in reply:
                req.state.model_changed()
    req.reply_object(reply)
    return True


def resume_get_token(req, obj):
    with req.state.lock:
        req.state.resume_seq += 1
        token = "rt%d-%s" % (req.state.resume_seq, os.urandom(8).hex())
        req.state.resume[token] = {"session": obj.get("session"), "view_id": obj.get("view_id"),
                                   "data": bytearray()}
    return {"resume_token": token}


def resume_get_status(req, obj):
    with req.state.lock:
        job = req.state.resume.get(obj.get("resume_token"))
        req.rec["resume_token"] = obj.get("resume_token")
        if job is None:
            return _error(CODE_RESUME_TOKEN, "no such resume token")
        req.rec["offset"] = len(job["data"])
        return {"file": {"offset": len(job["data"])}}


def resume_upload(req, obj):
    with req.state.lock:
        token = obj.get("resume_token")
        job = req.state.resume.get(token)
        req.rec["resume_token"] = token
        if job is None:
            return _error(CODE_RESUME_TOKEN, "no such resume token")
        # Where this request's data goes on: the bytes held under the token.
        req.rec["offset"] = len(job["data"])
        try:
            reply = req.state.model.upload(obj, bytes(job["data"]))
        except ModelError as e:
            reply = _error(CODE_VIEW_PATH, str(e))
        if "error" not in reply:
            del req.state.resume[token]
            req.state.model_changed()
        return reply


# --- downloads
CODE_OBJECT_REMOVED = 0x8001  # a download of a path (or version) the view no longer holds
DOWNLOAD_ATTRS = ("mtime", "exec_bit", "unix_perm", "kestrova_acl", "share_priv")


def _take_download_setting(state, key):
    """The value of a download setting that counts its uses ("<key>_times": None for every
    time); None when it is not set or used up. Call under the state's lock."""
    value = state.settings.get(key)
    if value is None:
        return None
    times = state.settings.get(key + "_times")
    if times is not None:
        times = int(times) - 1
        state.settings[key + "_times"] = times
        if times <= 0:
            state.settings[key] = None
            state.settings[key + "_times"] = None
    return value


def _download_version(model, view, path, target):
    """(version, content file) that a download asks for: the version with sync id `target`
    while its content is held, else the path's current state; (None, None) when the path
    is gone. A version is {"sync_id", "is_dir", "mtime"} and, for a file, "hash"."""
    for version in view.versions.get(path, []):
        if version["sync_id"] == target and not version.get("is_removed"):
            if version["is_dir"]:
                return version, None
            held = model.by_file_id.get(version.get("file_id"))
            if held is not None:
                return version, held["path"]
    cur = view.items.get(path)
    if cur is None:
        return None, None
    if cur["is_dir"]:
        return cur, None
    held = model.by_file_id.get(cur.get("file_id"))
    return cur, held["path"] if held is not None else view.disk_path(path)


def _delta_base(model, view, path, base_id, target):
    """The content file of the path's version `base_id` while the simulator holds it and it
    is a file version other than `target`; else None."""
    if not base_id or base_id == target["sync_id"]:
        return None
    for version in view.versions.get(path, []):
        if version["sync_id"] == base_id and not version.get("is_removed") and not version["is_dir"]:
            held = model.by_file_id.get(version.get("file_id"))
            return held["path"] if held is not None else None
    return None


def _rdiff_delta(base, content, wrong):
    """`rdiff delta` of `content` against the signature of `base` the client keeps (MD4, block
    2048, strong sum 8), as bytes; `wrong`: the delta rebuilds the content with its first
    byte changed (one byte more for an empty content)."""
    with tempfile.TemporaryDirectory() as tmp:
        sig = os.path.join(tmp, "sig")
        delta = os.path.join(tmp, "delta")
        source = content
        if wrong:
            with open(content, "rb") as f:
                data = bytearray(f.read())
            if data:
                data[0] ^= 0xFF
            else:
                data = bytearray(b"x")
            source = os.path.join(tmp, "wrong")
            with open(source, "wb") as f:
                f.write(data)
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
        subprocess.run(["rdiff", "--force", "signature", "-H", "md4", "-R", "rollsum", "-b", "2048",
                        "-S", "8", base, sig], **quiet)
        subprocess.run(["rdiff", "--force", "delta", sig, source, delta], **quiet)
        with open(delta, "rb") as f:
            return f.read()


def resume_download(req, obj):
    """A download of one version's content from "file"."offset" on. Returns the reply and
    the body (bytes), or an error reply and None."""
    state = req.state
    with state.lock:
        for key in ("view_id", "node_id", "sync_id", "max_id", "target_sync_id"):
            if not _is_int(obj.get(key)):
                return _error(CODE_BAD_REQUEST, "missing or malformed \"%s\"" % key), None
        block = obj.get("file")
        if not isinstance(block, dict) or not _is_int(block.get("offset")):
            return _error(CODE_BAD_REQUEST, "missing or malformed \"file\".\"offset\""), None
        offset = block["offset"]
        req.rec["offset"] = offset
        token = obj.get("resume_token")
        req.rec["resume_token"] = token
        if token not in state.resume:
            return _error(CODE_RESUME_TOKEN, "no such resume token"), None
        view = state.model.views.get(obj["view_id"])
        if view is None or view.node_id != obj["node_id"]:
            return _error(CODE_NO_VIEW, "no view %d on node %d" % (obj["view_id"], obj["node_id"])), None
        path = view.item_path(obj.get("path"))
        if path is None:
            return _error(CODE_VIEW_PATH, "path %r is not in view %d" % (obj.get("path"),
                                                                           view.view_id)), None
        code = _take_download_setting(state, "download_error")
        if code is not None:
            return _error(int(code), "set for downloads"), None
        version, content = _download_version(state.model, view, path, obj["target_sync_id"])
        if version is None:
            return _error(CODE_OBJECT_REMOVED, "%s is not on the NAS" % path), None
        attrs = (view.items.get(path) or {}).get("attrs", {})
        rec = state.model._snapshot({"is_dir": version["is_dir"], "mtime": version["mtime"],
                                     "hash": version.get("hash", ""), "size": version.get("size", 0),
                                     "attrs": attrs})
        reply = {"sync_id": version["sync_id"], "is_dir": 1 if version["is_dir"] else 0}
        reply["max_id"] = version["sync_id"]
        for key in DOWNLOAD_ATTRS:
            reply[key] = rec[key]
        body = None
        if not version["is_dir"]:
            with open(content, "rb") as f:
                data = f.read()
            size = len(data)
            is_delta = 0
            base = _delta_base(state.model, view, path, obj["sync_id"], version)
            if base is not None:
                # A resumed transfer continues the delta its first part came from.
                job = state.resume[token]
                if offset == 0 or "delta" not in job:
                    wrong = _take_download_setting(state, "download_wrong_delta") is not None
                    job["delta"] = _rdiff_delta(base, content, wrong)
                data = job["delta"]
                is_delta = 1
                req.rec["delta_base"] = obj["sync_id"]
            elif offset == 0 and _take_download_setting(state, "download_wrong_body") is not None:
                data = bytes([data[0] ^ 0xFF]) + data[1:] if data else b"x"
            if offset > len(data):
                return _error(CODE_BAD_REQUEST, "offset %d beyond %d bytes" % (offset, len(data))), None
            body = data[offset:]
            reply["file"] = {"size": size, "hash": version["hash"], "is_delta": is_delta, "refer": 0}
            extra = _take_download_setting(state, "download_extra_body") if offset == 0 else None
            if extra is not None and not is_delta:
                # A body longer than its "size", with the MD4 of all it holds.
                body = data + b"X" * int(extra)
                reply["file"]["hash"] = nas_crypto.md4_hex(body)
            req.rec["served_sync_id"] = version["sync_id"]
            req.rec["body_length"] = len(body)
        if offset > 0 and state.settings.get("download_resumed_bare"):
            for key in DOWNLOAD_ATTRS:
                reply.pop(key, None)
        return reply, body


def reply_download(req, reply, body, where=("file", "data")):
    """Sends the reply with its body as the binary member `where` (a map member of the reply
    and the binary's key in it: "file"."data" unless told otherwise); a cut ("download_cut":
    bytes of the body) closes the connection after that many bytes of it."""
    state = req.state
    outer, inner = where
    if body is None or outer not in reply:
        req.reply_object(reply)
        return True
    with state.lock:
        cut = _take_download_setting(state, "download_cut")
    composed = req.compose(reply)
    if not isinstance(composed, dict) or outer not in composed:
        req.reply_object(composed, composed=True)
        return True
    marker = os.urandom(32)
    composed = dict(composed)
    composed[outer] = dict(composed[outer], **{inner: wire.Binary(marker)})
    encoded = wire.encode_value(composed)
    at = encoded.find(marker)
    head = encoded[:at - 8] + struct.pack(">Q", len(body))
    tail = encoded[at + len(marker):]
    for _ in range(int(req.script.get("keepalives", 0))):
        req.conn.send(wire.encode_value(KEEP_ALIVE_MESSAGE))
    with state.lock:
        hold_at = _take_download_setting(state, "download_hold")
    if hold_at is not None and int(hold_at) < len(body) and (cut is None or int(cut) > int(hold_at)):
        # The transfer stalls after `hold_at` bytes until `release` (27) or the client goes.
        req.conn.send(head + body[:int(hold_at)])
        if not hold_download(req, int(hold_at)):
            req.outcome("closed by client")
            return False
        head, body = b"", body[int(hold_at):]
        if cut is not None:
            cut = int(cut) - int(hold_at)
    if cut is not None and int(cut) < len(body):
        req.conn.send(head + body[:int(cut)])
        req.outcome("cut")
        with state.lock:
            req.rec["body_sent"] = int(cut)
        return False
    req.send_raw(head + body + tail)
    req.outcome("replied", False)
    with state.lock:
        state.resume.pop(req.rec.get("resume_token"), None)
    return True


def hold_download(req, at):
    """Holds a download in the middle of its body: True once released, False when the
    client closed the connection first. The record shows "body_held_at" once the hold is
    listed, so a `release` after a test saw it cannot come too early."""
    state = req.state
    hold = state.add_hold(27, "hang")
    if hold is None:
        return False
    with state.lock:
        req.rec["body_held_at"] = at
    try:
        while not hold.event.is_set():
            ready, _, _ = select.select([req.conn.sock, hold.rfd], [], [], 1.0)
            if req.conn.sock in ready:
                try:
                    peek = req.conn.sock.recv(1, socket.MSG_PEEK)
                except (ssl.SSLError, OSError):
                    return False
                if not peek:
                    return False
                # A client that sends more while the reply is held: looked at after it.
                if not hold.event.wait(0.05):
                    continue
            if hold.rfd in ready:
                hold.drain()
        return True
    finally:
        state.end_hold(hold)


# Command 27 serves the steps of resumable transfers, told apart by "action".
RESUME_ACTIONS = {
    "resume_get_token": resume_get_token,
    "resume_get_status": resume_get_status,
    "resume_upload": resume_upload,
}


def handle_resume_transfer(req):
    obj = read_upload_object(req)
    if not req.finish_reading():
        return False
    reply = check_channel_request(req, obj)
    if reply is None:
        action = RESUME_ACTIONS.get(obj.get("action"))
        if obj.get("action") == "resume_download":
            reply, body = resume_download(req, obj)
            return reply_download(req, reply, body)
        if action is None:
            reply = _error(CODE_BAD_REQUEST, "no resumable step %r" % (obj.get("action"),))
        else:
            reply = action(req, obj)
    req.reply_object(reply)
    return True


CODE_NO_VERSION = 11  # "download": the NAS holds no such version


def ui_download(req, obj):
    """A version download of the UI ("download"): the version "target_sync_id" of "path" in
    "view_id" as the reply and its content as the body, or an error reply and None."""
    state = req.state
    with state.lock:
        reply = check_identity(state, obj)
        if reply is not None:
            return reply, None
        found = _ui_view_and_path(state, obj)
        if isinstance(found, dict):
            return found, None
        view, path = found
        target = obj.get("target_sync_id")
        if not _is_int(target):
            return _error(CODE_BAD_REQUEST, "missing or malformed \"target_sync_id\""), None
        version, content = None, None
        for v in view.versions.get(path, []):
            if v["sync_id"] == target and not v.get("is_removed") and not v["is_dir"]:
                held = state.model.by_file_id.get(v.get("file_id"))
                if held is not None:
                    version, content = v, held["path"]
        if version is None:
            return _error(CODE_NO_VERSION, "no version %d of %s" % (target, path)), None
        with open(content, "rb") as f:
            body = f.read()
        req.rec["served_sync_id"] = target
        req.rec["body_length"] = len(body)
        return {"sync_id": target, "is_dir": 0, "mtime": {"mtime": version["mtime"]},
                "size": len(body), "hash": version["hash"], "data": {}}, body


def handle_download(req):
    obj = req.read_object()
    if not req.finish_reading():
        return False
    reply, body = ui_download(req, obj)
    return reply_download(req, reply, body, ("data", "file"))


# "remove" (15). Codes of its refusals; a test may give any path a code of its own with the
# setting "remove_codes" {request "path": code}.
CODE_REMOVE_NOFILE = 0xA001     # the NAS has no such item
CODE_REMOVE_MODIFIED = 0xA002   # the item changed after the sync id the client knew


def remove_item(state, obj):
    """Carries out a client's "remove" under the state's lock: the reply."""
    for key in ("view_id", "node_id", "sync_id", "max_id"):
        if not _is_int(obj.get(key)):
            return _error(CODE_BAD_REQUEST, "missing or malformed \"%s\"" % key)
    path = obj.get("path")
    if not isinstance(path, str):
        return _error(CODE_BAD_REQUEST, "missing or malformed \"path\"")
    codes = state.settings.get("remove_codes") or {}
    if path in codes:
        return _error(int(codes[path]), "scripted refusal of %s" % path)
    model = state.model
    view = model.views.get(obj["view_id"])
    if view is None or view.node_id != obj["node_id"]:
        return _error(CODE_NO_VIEW, "no view %d on node %d" % (obj["view_id"], obj["node_id"]))
    # The path as the NAS knows it: the view's own path, then the item's path in the view.
    remote = view.remote_path.rstrip("/")
    if remote and not path.startswith(remote + "/"):
        return _error(CODE_VIEW_PATH, "path %r is not in view %d" % (path, view.view_id))
    rel = path[len(remote):]
    try:
        check_item_path(rel)
    except ModelError:
        return _error(CODE_VIEW_PATH, "path %r names no item of view %d" % (path, view.view_id))
    item = view.items.get(rel)
    if item is None:
        return _error(CODE_REMOVE_NOFILE, "no item %s" % rel)
    # A file must still be the version the client knew; a folder's tree must hold no change
    # after the newest one the client knew of it.
    known = obj["max_id"] if item["is_dir"] else obj["sync_id"]
    newest = max(c["sync_id"] for c in view.log if at_or_below(c["path"], rel))
    if newest > known:
        return _error(CODE_REMOVE_MODIFIED, "%s changed at %d, after %d" % (rel, newest, known))
    disk = view.disk_path(rel)
    if item["is_dir"]:
        shutil.rmtree(disk, ignore_errors=True)
    elif os.path.lexists(disk):
        os.remove(disk)
    model._log_removal(view, rel)
    state.model_changed()
    return {}


def handle_remove(req):
    obj = req.read_object()
    if not req.finish_reading():
        return False
    reply = check_channel_request(req, obj)
    if reply is None:
        with req.state.lock:
            reply = remove_item(req.state, obj)
            req.rec["refused"] = reply.get("error", {}).get("code")
    req.reply_object(reply)
    return True


def handle_share_link(req):
    obj = req.read_object()
    if not req.finish_reading():
        return False
    path = obj.get("path", "") if isinstance(obj, dict) else ""
    reply = {"link": "https://127.0.0.1/s/%d" % req.rec["seq"], "path": path}
    reply.update(link_parts(req))
    req.reply_object(reply)
    return True


# ---------------------------------------------------------------- the tray's own queries

CODE_WRONG_PASSWORD = 0x1004  # class 1: a user name whose password does not match


def check_identity(state, obj):
    """A "session" the model grants, else "username" and "password" of one of its accounts.
    An error reply, or None. Call under the state's lock."""
    if not isinstance(obj, dict):
        return _error(CODE_BAD_REQUEST, "the request is not a map")
    session = obj.get("session")
    if session is not None:
        if state.model.session_ok(session):
            return None
        return _error(CODE_BAD_SESSION, "invalid session")
    user = obj.get("username")
    known = state.model.users.get(user) if isinstance(user, str) else None
    if known is None:
        return _error(CODE_BAD_SESSION, "no such user")
    if obj.get("password") != known:
        return _error(CODE_WRONG_PASSWORD, "wrong password")
    return None


def handle_auth(req):
    obj = req.read_object()
    obj = obj if isinstance(obj, dict) else {}
    req.rec["dry_run"] = obj.get("dry_run")
    if not req.finish_reading():
        return False
    with req.state.lock:
        reply = check_identity(req.state, obj)
        if reply is None:
            req.state.auth_seq += 1
            token = "sim-session-%04d" % req.state.auth_seq
            # A dry run only checks the identity: its session is not granted.
            if req.state.model.sessions is not None and not obj.get("dry_run"):
                req.state.model.sessions.add(token)
            reply = {"session": token}
    req.reply_object(reply)
    return True


def handle_query_server_info(req):
    req.read_object()
    if not req.finish_reading():
        return False
    with req.state.lock:
        st = req.state.settings
        reply = {"database_serial": st["serial"], "server_id": st["server_id"],
                 "package_version": {"major": st["major"], "minor": st["minor"],
                                     "build": st["build"]},
                 "jxm": {"major": st["jxm_major"], "minor": st["jxm_minor"],
                         "build": st["jxm_build"], "fix": st["jxm_fix"],
                         "unique": st["jxm_unique"]}}
    req.reply_object(reply)
    return True


def handle_query_user_info(req):
    obj = req.read_object()
    if not req.finish_reading():
        return False
    with req.state.lock:
        reply = check_identity(req.state, obj)
        if reply is None:
            st = req.state.settings
            groups = st.get("group")
            views = []
            for view in sorted(req.state.model.views.values(), key=lambda v: v.view_id):
                entry = {"view_id": view.view_id, "name": view.name}
                info = dict(SHARE_INFO_DEFAULTS)
                info.update(getattr(view, "share_info", {}))
                entry.update({k: v for k, v in info.items() if v is not None})
                views.append(entry)
            reply = {"uid": int(st.get("uid") or 0),
                     "gid": groups[0] if isinstance(groups, list) and groups else 0,
                     "is_admin_group": int(st.get("is_admin") or 0), "view_list": views}
    req.reply_object(reply)
    return True


def _ui_view_and_path(state, obj):
    """(view, item path) that "view_id" and "path" (a path inside the view, "/" its own
    folder) name, or an error reply. Call under the state's lock."""
    view = state.model.views.get(obj.get("view_id")) if _is_int(obj.get("view_id")) else None
    if view is None:
        return _error(CODE_NO_VIEW, "no view %r" % (obj.get("view_id"),))
    path = obj.get("path")
    if not isinstance(path, str) or not path.startswith("/"):
        return _error(CODE_VIEW_PATH, "path %r is not in view %d" % (path, view.view_id))
    path = path.rstrip("/") or "/"
    if path != "/":
        try:
            check_item_path(path)
        except ModelError:
            return _error(CODE_VIEW_PATH, "path %r is not in view %d" % (path, view.view_id))
    return view, path


def handle_list(req):
    obj = req.read_object()
    if not req.finish_reading():
        return False
    with req.state.lock:
        reply = check_identity(req.state, obj)
        if reply is None:
            found = _ui_view_and_path(req.state, obj)
            if isinstance(found, dict):
                reply = found
            else:
                view, path = found
                if path != "/" and not (view.items.get(path) or {}).get("is_dir"):
                    reply = _error(CODE_VIEW_PATH, "%s is no folder of view %d"
                                   % (path, view.view_id))
                else:
                    dirs_only = bool(obj.get("list_dir_only"))
                    nodes = []
                    for p in sorted(view.items):
                        item = view.items[p]
                        if p == path or not at_or_below(p, path) or p.count("/") != \
                                (0 if path == "/" else path.count("/")) + 1:
                            continue
                        if dirs_only and not item["is_dir"]:
                            continue
                        nodes.append({"node_id": item["sync_id"], "name": p.rsplit("/", 1)[1],
                                      "is_dir": 1 if item["is_dir"] else 0})
                    reply = {"node_list": nodes}
    req.reply_object(reply)
    return True


def _version_items(view, path):
    """The versions the model holds of an item, oldest first, as "list_version" lists them."""
    items = []
    for version in view.versions.get(path, []):
        if version.get("is_removed"):
            items.append({"sync_id": version["sync_id"], "is_dir": 0, "is_remove": 1,
                          "path": path, "client_id": ""})
            continue
        rec = {"sync_id": version["sync_id"], "is_dir": 1 if version["is_dir"] else 0,
               "is_remove": 0, "path": path, "client_id": "",
               "mtime": {"mtime": version["mtime"]}, "ctime": version["mtime"],
               "mac_attribute": {"hash": "", "size": 0}, "exec_bit": {"exec_bit": 0}}
        for change in view.log:
            if change["sync_id"] == version["sync_id"]:
                perm = change["record"].get("unix_perm", {})
                rec["unix_perm"] = {"uid": perm.get("uid", 0), "gid": perm.get("gid", 0)}
        if not version["is_dir"]:
            rec["file"] = {"hash": version["hash"], "size": version["size"]}
        items.append(rec)
    return items


def handle_list_version(req):
    obj = req.read_object()
    if not req.finish_reading():
        return False
    with req.state.lock:
        reply = check_identity(req.state, obj)
        if reply is None:
            if "items" in req.script:
                reply = {"items": wire.from_json(req.script["items"])}
            else:
                found = _ui_view_and_path(req.state, obj)
                if isinstance(found, dict):
                    reply = found
                else:
                    view, path = found
                    reply = {"items": _version_items(view, path)}
    req.reply_object(reply)
    return True


def link_parts(req):
    """What "get_link" answers of a share link besides "link", from the settings."""
    with req.state.lock:
        st = req.state.settings
        return {"zephrel": {"redirect_server": st["link_redirect_server"],
                            "host_id": st["link_host_id"]},
                "host": {"external_ip": st["link_external_ip"],
                         "external_port": st["link_external_port"],
                         "use_https": st["link_use_https"]},
                "link_id": "sim-link-%d" % req.rec["seq"]}


def handle_unknown_object(req):
    req.read_object()
    if not req.finish_reading():
        return False
    req.reply_object(_error(3, "command %d is not served by the simulator" % req.cmd))
    return True


# One handler per command. Later commands join here.
HANDLERS = {
    2: handle_keep_alive,
    6: handle_pull_event,
    11: handle_test_connection,
    13: handle_check_user,
    14: handle_connect,
    15: handle_remove,
    17: handle_query_user_info,
    18: handle_auth,
    20: handle_request_ssl,
    22: handle_request_ssl_2,
    23: handle_upload,
    24: handle_download,
    25: handle_query_server_info,
    26: handle_list,
    27: handle_resume_transfer,
    28: handle_list_version,
    29: handle_share_link,
    31: handle_get_profile,
    32: handle_long_poll,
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
            try:
                conn.settle()  # by this thread only: the shutdown closes from its own
            except OSError:
                pass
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
            with state.lock:
                script = state.take_script(header["cmd"])
                hold = state.settings.get("upload_hold")
                hold_times = state.settings.get("upload_hold_times")
            req = Request(conn, header, script)
            conn.capture = bytearray()
            conn.budget = script.get("drop_after")
            conn.data_budget = script.get("drop_after_data")
            conn.setting_cut = False
            conn.rec = req.rec
            conn.hold_at = int(hold) if hold is not None and (hold_times is None or hold_times > 0) \
                else None
            if header["cmd"] == 27 and conn.data_budget is None:
                # "upload_cut": only a request that carries data (a "resume_upload") is cut,
                # and only a cut uses up one of its times.
                with state.lock:
                    cut = state.settings.get("upload_cut")
                    times = state.settings.get("upload_cut_times")
                if cut is not None and (times is None or times > 0):
                    conn.data_budget = int(cut)
                    conn.setting_cut = True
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


def _ids(ids):
    return {"sync_ids": ids, "sync_id": ids[-1] if ids else 0}


def versions_of(model, req):
    """Every version the path has had, oldest first, as logged; a file's names the store copy
    of its content ("content_path"), so a test can compare each committed version whole."""
    view = model.view(req.get("view_id"))
    out = []
    for version in view.versions.get(req.get("path"), []):
        entry = dict(version)
        held = model.by_file_id.get(version.get("file_id"))
        if held is not None:
            entry["content_path"] = held["path"]
        out.append(entry)
    return {"versions": out}


# Control ops on the share model: op -> function(model, request) -> answer members.
SHARE_OPS = {
    "add_view": lambda m, r: m.add_view(r),
    "remove_view": lambda m, r: m.remove_view(r.get("view_id")) or {},
    "create": lambda m, r: _ids(m.create(r)),
    "modify": lambda m, r: _ids(m.modify(r)),
    "rename": lambda m, r: _ids(m.rename(r)),
    "remove": lambda m, r: _ids(m.remove(r)),
    "scan": lambda m, r: _ids(m.scan(m.view(r.get("view_id")))),
    "view": lambda m, r: {"view": m.view(r.get("view_id")).to_json()},
    "changes": lambda m, r: {"changes": m.changes(r.get("view_id"), int(r.get("since", 0)))},
    "path_error": lambda m, r: m.set_path_error(r),
    "versions": versions_of,
}


class Server:
    verbose = False

    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="nas-sim-")
        self.state = State(args.pass_key, os.path.join(self.dir, "views"))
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
                changes = {k: v for k, v in req.items() if k != "op"}
                if "profiles" in changes:
                    profile_files(changes)  # refuse what "get_profile" could not send
                st.settings.update(changes)
                return {"ok": True, "settings": st.settings}
        if op == "model":
            with st.lock:
                added = st.model.apply(req)
                st.model_changed()
                return {"ok": True, "model": st.model.to_json(), "added": added}
        if op in SHARE_OPS:
            with st.lock:
                try:
                    answer = SHARE_OPS[op](st.model, req)
                finally:
                    st.model_changed()
                answer["ok"] = True
                answer.setdefault("last_sync_id", st.model.last_sync_id)
                return json.loads(json.dumps(wire.to_json(answer)))
        if op == "digest":
            data = content_of(req)
            if data is None:
                return {"ok": False, "error": "no content given"}
            return {"ok": True, "md4": nas_crypto.md4_hex(data),
                    "md5": hashlib.md5(data).hexdigest(),
                    "profile_md5": nas_crypto.profile_md5_hex(data), "size": len(data)}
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
                return {"ok": True,
                        "requests": json.loads(json.dumps(reqs, default=record_json))}
        if op == "wait_requests":
            count = int(req.get("count", 1))
            timeout = float(req.get("timeout", 30))
            with st.lock:
                ok = st.lock.wait_for(lambda: len(st.requests) >= count, timeout)
                return {"ok": ok, "count": len(st.requests),
                        "requests": json.loads(json.dumps(st.requests, default=record_json))}
        if op == "wait_hangs":
            # At least "count" held requests, or with "at_most", no more than that.
            if "at_most" in req:
                limit = int(req["at_most"])
                done = lambda: len(st.hangs) <= limit  # noqa: E731
            else:
                count = int(req.get("count", 1))
                done = lambda: len(st.hangs) >= count  # noqa: E731
            with st.lock:
                ok = st.lock.wait_for(done, float(req.get("timeout", 30)))
                return {"ok": ok, "count": len(st.hangs)}
        if op == "release":
            st.release(req.get("cmd"))
            return {"ok": True}
        if op == "status":
            with st.lock:
                return {"ok": True, "connections": len(st.connections),
                        "tls_handshakes": st.tls_handshakes, "hangs": len(st.hangs),
                        "polls": sum(1 for h in st.hangs if h.kind == "poll"),
                        "last_sync_id": st.model.last_sync_id,
                        "requests": len(st.requests)}
        if op == "drop_connections":
            # As a NAS that restarts: every open client connection ends (its serving
            # thread sees the end and cleans up), so the next ones meet the settings now
            # in force, a changed "tls_cert" for one.
            with st.lock:
                conns = list(st.connections)
            for c in conns:
                try:
                    c.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            # Held requests go on only to meet their closed connection.
            st.release(None)
            return {"ok": True, "dropped": len(conns)}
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
