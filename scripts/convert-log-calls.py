#!/usr/bin/env python3
"""Turns log calls that type their "[TAG] source(%d): " by hand, and the per-file macros that
build it, into TLOG (lib/log.h) and PROXY_LOG (kvelproxy/lib/proxy_log.h).

  scripts/convert-log-calls.py --list FILE...     show every log call and what it becomes
  scripts/convert-log-calls.py FILE...            rewrite the files in place

A call is rewritten only when its text stays the same: the level is a constant, the tag is
written at the start of the format literal (or given to the file's macro), the source name is
the file's own and the first argument after the format is __LINE__. A tag that is not the
level's becomes TLOG_TAGGED; a literal format with no tag and no "(%d)" at all becomes
TLOG_UNTAGGED. Anything else is left and reported. Once no call uses a per-file
macro, its #define goes. Format the touched lines afterwards:
  git clang-format --style "{BasedOnStyle: Google, ColumnLimit: 100, SortIncludes: false}"
"""
import os
import re
import sys

from log_calls import literal_spans, skip_literal, split_args, starts_literal

LEVELS = {"CRIT": "[CRIT]", "ERR": "[ERROR]", "WARNING": "[WARNING]", "NOTICE": "[NOTE]",
          "INFO": "[INFO]", "DEBUG": "[DEBUG]"}
TAG_WORDS = {v[1:-1]: k for k, v in LEVELS.items()}  # "ERROR" -> "ERR"
LOGGER_LEVEL = re.compile(r"^(?:::)?(?:Logger::)?L_([A-Z]+)$")
PROXY_LEVEL = re.compile(r"^PROXY_LOG_([A-Z]+)$")
PREFIX = re.compile(r'^\[([A-Z]+)\] ([A-Za-z0-9_.-]+)\(%d\): ')
PREFIX_ANYWHERE = re.compile(r'\[[A-Z]+\]|\(%d\)')


def code_spans(s):
    """Marks which characters are code (not comment, not literal)."""
    mask = bytearray(len(s))
    i = 0
    while i < len(s):
        if s.startswith("//", i):
            j = s.find("\n", i)
            i = len(s) if j < 0 else j
        elif s.startswith("/*", i):
            i = s.find("*/", i) + 2
        elif starts_literal(s, i):
            i = skip_literal(s, i)
        else:
            mask[i] = 1
            i += 1
    return mask


def literals(text):
    """The string literals of an argument made only of literals, or None."""
    return literal_spans(text) or None


def strip_prefix(fmt_text):
    """(tag word, source name, format text without the prefix) or None."""
    spans = literals(fmt_text)
    if spans is None:
        return None
    a, b = spans[0]
    body = fmt_text[a + 1:b - 1]
    m = PREFIX.match(body)
    if not m:
        return None
    rest = body[m.end():]
    if rest:
        new = fmt_text[:a] + '"' + rest + '"' + fmt_text[b:]
    elif len(spans) > 1:
        new = fmt_text[:a] + fmt_text[spans[1][0]:]
    else:
        new = fmt_text[:a] + '""' + fmt_text[b:]
    return m.group(1), m.group(2), new


def join_literals(fmt_text):
    """One literal for a format split over several (clang-format splits it again where long).
    Pieces that end in a numeric escape stay apart: joining would extend the escape."""
    spans = literals(fmt_text)
    if spans is None or len(spans) < 2:
        return fmt_text
    parts = [fmt_text[a + 1:b - 1] for a, b in spans]
    if any(re.search(r"\\(x[0-9A-Fa-f]*|[0-7]{1,2})$", p) for p in parts[:-1]):
        return fmt_text
    return fmt_text[:spans[0][0]] + '"' + "".join(parts) + '"' + fmt_text[spans[-1][1]:]


def define_body(s, name):
    m = re.search(r"^#define %s\(([^)]*)\)((?:.*\\\n)*.*)$" % re.escape(name), s, re.M)
    if not m:
        return None
    return m, [p.strip() for p in m.group(1).split(",")], " ".join(m.group(2).replace("\\\n", " ").split())


def file_macros(s):
    """Per-file log macros: name -> dict(kind, sink, component, source, level, tag)."""
    macros = {}
    for m in re.finditer(r"^#define (\w+)\(", s, re.M):
        name = m.group(1)
        _, params, body = define_body(s, name)
        t = re.match(r'^Logger::LogMsg\(level, (.+?), "\[" tag "\] ([\w.-]+)\(%d\): " fmt, __LINE__, '
                     r'##__VA_ARGS__\)$', body)
        if params == ["level", "tag", "fmt", "..."] and t:
            macros[name] = dict(kind="tagged", sink="logger", component=t.group(1), source=t.group(2))
            continue
        t = re.match(r'^PROXY_PRINT_MSG\(level, PROXY_LOG_COMPONENT, "\[" tag "\] ([\w.-]+)\(%d\): " '
                     r'fmt, __LINE__, ##__VA_ARGS__\)$', body)
        if params == ["level", "tag", "fmt", "..."] and t:
            macros[name] = dict(kind="tagged", sink="proxy", component=None, source=t.group(1))
            continue
        t = re.match(r"^Logger::LogMsg\(level, (.+?), __VA_ARGS__\)$", body)
        if params == ["level", "..."] and t:
            macros[name] = dict(kind="plain", sink="logger", component=t.group(1))
    for m in re.finditer(r"^#define (\w+)\(", s, re.M):
        name = m.group(1)
        _, params, body = define_body(s, name)
        t = re.match(r'^(\w+)\(((?:Logger::L|PROXY_LOG)_[A-Z]+), "([A-Z]+)", fmt, ##__VA_ARGS__\)$', body)
        if params == ["fmt", "..."] and t and macros.get(t.group(1), {}).get("kind") == "tagged":
            base = macros[t.group(1)]
            macros[name] = dict(base, kind="fixed", base=t.group(1), level=t.group(2), tag=t.group(3))
    return macros


def level_name(text, sink):
    m = (LOGGER_LEVEL if sink == "logger" else PROXY_LEVEL).match(text.strip())
    return m.group(1) if m and m.group(1) in LEVELS else None


def build(sink, level, tag_word, component, fmt, rest):
    fmt = join_literals(fmt)
    args = "".join("," + a for a in rest)
    if sink == "proxy":
        if TAG_WORDS.get(tag_word) != level:
            return None  # the proxy family has no tagged form
        return "PROXY_LOG(%s,%s%s)" % (level, fmt, args)
    if TAG_WORDS.get(tag_word) == level:
        return "TLOG(%s, %s,%s%s)" % (level, component.strip(), fmt, args)
    return 'TLOG_TAGGED(%s, "[%s]", %s,%s%s)' % (level, tag_word, component.strip(), fmt, args)


def convert_call(name, args, macros, source):
    """(replacement or None, reason)."""
    if name in ("Logger::LogMsg", "PROXY_PRINT_MSG") or macros.get(name, {}).get("kind") == "plain":
        if name == "Logger::LogMsg":
            sink, level_t, comp, fmt, rest = "logger", args[0], args[1], args[2], args[3:]
        elif name == "PROXY_PRINT_MSG":
            if args[1].strip() != "PROXY_LOG_COMPONENT":
                return None, "component is not PROXY_LOG_COMPONENT"
            sink, level_t, comp, fmt, rest = "proxy", args[0], None, args[2], args[3:]
        else:
            sink, level_t, comp, fmt, rest = "logger", args[0], macros[name]["component"], args[1], args[2:]
        level = level_name(level_t, sink)
        if level is None:
            return None, "level %r is not a constant" % level_t.strip()
        p = strip_prefix(fmt)
        if p is None:
            if sink == "logger" and literals(fmt) is not None and not PREFIX_ANYWHERE.search(fmt):
                return "TLOG_UNTAGGED(%s, %s,%s%s)" % (level, comp.strip(), join_literals(fmt),
                                                       "".join("," + a for a in rest)), ""
            return None, "format does not start with \"[TAG] source(%d): \""
        tag_word, src, fmt = p
        if src != source:
            return None, "source name %r is not the file's (%r)" % (src, source)
        if not rest or rest[0].strip() != "__LINE__":
            return None, "the first argument after the format is not __LINE__"
        out = build(sink, level, tag_word, comp, fmt, rest[1:])
        return (out, "") if out else (None, "tag does not match the level")
    mac = macros[name]
    if mac["source"] != source:
        return None, "macro's source name %r is not the file's (%r)" % (mac["source"], source)
    if mac["kind"] == "tagged":
        level = level_name(args[0], mac["sink"])
        tag = literals(args[1])
        if level is None or tag is None or len(tag) != 1:
            return None, "level or tag is not a constant"
        a, b = tag[0]
        tag_word, fmt, rest = args[1].strip()[1:-1], args[2], args[3:]
    else:
        level = level_name(mac["level"], mac["sink"])
        tag_word, fmt, rest = mac["tag"], args[0], args[1:]
    if literals(fmt) is None:
        return None, "format is not a string literal"
    out = build(mac["sink"], level, tag_word, mac["component"], fmt, rest)
    return (out, "") if out else (None, "tag does not match the level")


def headers_using(name):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        for f in files:
            if f.endswith(".h"):
                text = open(os.path.join(folder, f), errors="replace").read()
                if re.search(r"(?<![\w:])%s\s*\(" % re.escape(name), text):
                    found.append(os.path.relpath(os.path.join(folder, f), root))
    return found


def process(path, write):
    s = open(path).read()
    source = os.path.splitext(os.path.basename(path))[0]
    macros = file_macros(s)
    names = ["Logger::LogMsg", "PROXY_PRINT_MSG"] + list(macros)
    pattern = re.compile(r"(?<![\w:])(%s)\s*\(" % "|".join(re.escape(n) for n in names))
    mask = code_spans(s)
    edits, report = [], []
    for m in pattern.finditer(s):
        if not mask[m.start()]:
            continue
        line_start = s.rfind("\n", 0, m.start()) + 1
        if s[line_start:m.start()].lstrip().startswith("#"):
            continue  # a definition
        # Skip lines that continue a #define.
        prev = s.rfind("\n", 0, line_start - 1) + 1 if line_start else 0
        if line_start and s[prev:line_start - 1].rstrip().endswith("\\"):
            continue
        name = m.group(1)
        args, end = split_args(s, m.end() - 1)
        line = s.count("\n", 0, m.start()) + 1
        new, why = convert_call(name, args, macros, source)
        report.append((line, name, new, why))
        if new:
            edits.append((m.start(), end, new))
    for line, name, new, why in report:
        print("%s:%d: %s -> %s" % (path, line, name, new.split("(")[0] if new else "LEFT (%s)" % why))
    if not write:
        return
    for a, b, new in reversed(edits):
        s = s[:a] + new + s[b:]
    # Per-file macros that no call uses any more go (wrappers first, then their bases),
    # unless a header uses them in its own macros (lib/proto-step.h did with LOG_ERR).
    for name in sorted(macros, key=lambda n: macros[n]["kind"] != "fixed"):
        uses = [m for m in re.finditer(r"(?<![\w:])%s\s*\(" % re.escape(name), s)]
        headers = headers_using(name)
        if headers:
            print("%s: %s kept, used by %s" % (path, name, " ".join(headers)))
        elif len(uses) == 1:  # the definition alone
            m, _, _ = define_body(s, name)
            s = s[:m.start()] + s[m.end() + 1:]
    s = re.sub(r"\n\n\n+", "\n\n", s)
    if "TLOG(" in s or "TLOG_TAGGED(" in s:
        if '#include "log.h"' not in s:
            if re.search(r"\bLogger::", s):
                s = s.replace('#include "logger.h"\n', '#include "log.h"\n#include "logger.h"\n', 1)
            else:
                s = s.replace('#include "logger.h"\n', '#include "log.h"\n', 1)
        if '#include "log.h"' not in s:
            print("%s: add #include \"log.h\" by hand" % path)
    open(path, "w").write(s)


def main(argv):
    write = True
    if argv and argv[0] == "--list":
        write, argv = False, argv[1:]
    if not argv:
        print(__doc__)
        return 2
    for path in argv:
        process(path, write)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
