#!/usr/bin/env python3
"""Archives for the launcher's tests, written with Python's own tarfile and zipfile, so that
what the extractor reads is not made by the library that reads it.

  make_archive.py tree OUT FORMAT FOLDER   FOLDER's content (folders first, sorted);
                                           FORMAT tar.gz, tar.xz or zip
  make_archive.py many OUT N               N entries: a folder per ten, files in them
  make_archive.py empty OUT                a tar.gz without entries
  make_archive.py hostile OUT KIND [ARG]   one entry the extractor must refuse, after a
                                           harmless file "ok": KIND dotdot, nested, abs (ARG
                                           the absolute path), drive, symlink (link "l" to
                                           ARG, then "l/f"), hardlink, fifo
"""
import io
import os
import sys
import tarfile
import zipfile


def add_file(tar, name, data=b"data\n", mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    info.mtime = 1700000000
    tar.addfile(info, io.BytesIO(data))


def add_special(tar, name, kind, target=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    info.mtime = 1700000000
    tar.addfile(info)


def tree(out, fmt, folder):
    entries = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for d in dirs:
            entries.append(os.path.relpath(os.path.join(root, d), folder) + "/")
        for f in sorted(files):
            entries.append(os.path.relpath(os.path.join(root, f), folder))
    entries.sort(key=lambda e: (not e.endswith("/"), e))
    if fmt == "zip":
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for e in entries:
                z.write(os.path.join(folder, e), e)
        return
    mode = {"tar.gz": "w:gz", "tar.xz": "w:xz", "tar": "w"}[fmt]
    with tarfile.open(out, mode, format=tarfile.PAX_FORMAT) as tar:
        for e in entries:
            tar.add(os.path.join(folder, e), e.rstrip("/"), recursive=False)


def many(out, n):
    with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for i in range(n):
            if i % 10 == 0:
                add_special(tar, "d%03d" % (i // 10), tarfile.DIRTYPE)
            else:
                add_file(tar, "d%03d/f%03d" % (i // 10, i), b"entry %d\n" % i)


def hostile(out, kind, arg):
    with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        add_file(tar, "ok")
        if kind == "dotdot":
            add_file(tar, "../x")
        elif kind == "nested":
            add_file(tar, "a/../../x")
        elif kind == "abs":
            add_file(tar, arg)
        elif kind == "drive":
            add_file(tar, "C:/x")
        elif kind == "symlink":
            add_special(tar, "l", tarfile.SYMTYPE, arg)
            add_file(tar, "l/f")
        elif kind == "hardlink":
            add_special(tar, "h", tarfile.LNKTYPE, "../../x")
        elif kind == "fifo":
            add_special(tar, "p", tarfile.FIFOTYPE)
        else:
            raise SystemExit("unknown kind " + kind)


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    what, out = argv[1], argv[2]
    if what == "tree":
        tree(out, argv[3], argv[4])
    elif what == "many":
        many(out, int(argv[3]))
    elif what == "empty":
        tarfile.open(out, "w:gz").close()
    elif what == "hostile":
        hostile(out, argv[3], argv[4] if len(argv) > 4 else "")
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
