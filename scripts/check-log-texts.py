#!/usr/bin/env python3
"""Checks that rewritten log calls write the same text as before: every call of
Logger::LogMsg and KVELProxyLogMsg, after preprocessing, has the same level, the same format
(with the source name of TLOG_LINE put back in) and the same arguments, in the same order,
in the working copy as in a git revision. Line numbers are not compared. The old text is
preprocessed inside a copy of the whole revision, so that headers changed with it (a logging
macro of a header, the family itself) are compared as well.

  scripts/check-log-texts.py [--rev REV] [--build DIR] FILE...

REV defaults to HEAD, DIR (for compile_commands.json) to build.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from log_calls import literal_spans, split_args

SINKS = re.compile(r"(?<![\w:])(?:::)?(Logger::LogMsg|KVELProxyLogMsg)\s*\(")
# The expansion of TLOG_SOURCE_ARGS (log-line.h), folded into one marker argument.
SOURCE_ARGS = re.compile(
    r'::std::integral_constant<int, ::tlog::NameLength\("([^"]*)"\)>::value,\s*'
    r'&"\1"\[::std::integral_constant<::std::size_t, ::tlog::NameStart\("\1"\)>::value\]')
SOURCE_MARK = re.compile(r'^TLOG_SOURCE\("(.*)"\)$')


def literal_text(arg):
    """The joined contents of an argument made of string literals only, or None."""
    spans = literal_spans(arg)
    return None if spans is None else "".join(arg[i + 1:j - 1] for i, j in spans)


def norm(arg):
    return " ".join(arg.replace("::Logger::", "Logger::").split())


def calls(text):
    text = SOURCE_ARGS.sub(lambda m: 'TLOG_SOURCE("%s")' % m.group(1), text)
    found = []
    for m in SINKS.finditer(text):
        line_start = text.rfind("\n", 0, m.start()) + 1
        head = text[line_start:m.start()]
        if re.search(r"\b(void|int)\s*$", head) or "static" in head:
            continue  # a declaration
        args, _ = split_args(text, m.end() - 1)
        args = [a.strip() for a in args]
        if len(args) < 3:
            continue
        fmt = literal_text(args[2])
        rest = args[3:]
        if fmt is None:
            found.append((m.group(1), norm(args[0]), None, [norm(a) for a in rest]))
            continue
        if rest and SOURCE_MARK.match(rest[0]):
            path = SOURCE_MARK.match(rest[0]).group(1)
            name = os.path.splitext(path.replace("\\\\", "/").split("/")[-1])[0]
            fmt = fmt.replace("%.*s", name, 1)
            rest = rest[1:]
        if "(%d)" in fmt and rest:
            rest = rest[1:]  # the line number
        found.append((m.group(1), norm(args[0]), fmt, [norm(a) for a in rest]))
    return found


def preprocess(command, source, directory, moved=None):
    """`moved` = (root, copy): include folders of the source tree are taken from the copy."""
    args = command.split()
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = True
            continue
        if moved and a.startswith("-I"):
            path, (root, copy) = os.path.realpath(a[2:]), moved
            build = os.path.realpath(directory)
            inside = lambda p, d: p == d or p.startswith(d + os.sep)
            if inside(path, root) and not inside(path, build):  # generated headers stay
                a = "-I" + os.path.join(copy, os.path.relpath(path, root))
        out.append(a)
    out += ["-E", "-P", source]
    return subprocess.run(out, cwd=directory, check=True, capture_output=True, text=True).stdout


def main(argv):
    rev, build, files = "HEAD", "build", []
    while argv:
        a = argv.pop(0)
        if a == "--rev":
            rev = argv.pop(0)
        elif a == "--build":
            build = argv.pop(0)
        else:
            files.append(a)
    db = {os.path.realpath(e["file"]): e for e in json.load(open(os.path.join(build, "compile_commands.json")))}
    root = os.path.realpath(subprocess.run(["git", "rev-parse", "--show-toplevel"], check=True,
                                           capture_output=True, text=True).stdout.strip())
    copy = tempfile.mkdtemp(prefix="check-log-texts-")
    try:
        archive = subprocess.run(["git", "archive", rev], check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", copy], input=archive, check=True)
        failed = check(files, db, root, copy)
    finally:
        shutil.rmtree(copy)
    return 1 if failed else 0


def check(files, db, root, copy):
    failed = 0
    for f in files:
        entry = db.get(os.path.realpath(f))
        if entry is None:
            print("%s: not in compile_commands.json" % f)
            failed += 1
            continue
        rel = os.path.relpath(os.path.realpath(f), root)
        old_path = os.path.join(copy, rel)
        if not os.path.exists(old_path):
            print("%s: not in the old revision" % f)
            failed += 1
            continue
        before = calls(preprocess(entry["command"], old_path, entry["directory"], (root, copy)))
        after = calls(preprocess(entry["command"], os.path.realpath(f), entry["directory"]))
        if before == after:
            print("%s: %d log calls, texts unchanged" % (f, len(after)))
            continue
        failed += 1
        print("%s: log texts differ (%d calls before, %d after)" % (f, len(before), len(after)))
        for i in range(max(len(before), len(after))):
            b = before[i] if i < len(before) else None
            a = after[i] if i < len(after) else None
            if a != b:
                print("  before: %r\n  after:  %r" % (b, a))
    return failed


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
