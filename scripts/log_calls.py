"""Reading C++ call arguments as text, shared by check-log-texts.py and convert-log-calls.py."""


def skip_literal(s, i):
    """Index after the string or char literal starting at s[i]."""
    q = s[i]
    i += 1
    while s[i] != q:
        i += 2 if s[i] == "\\" else 1
    return i + 1


def starts_literal(s, i):
    """Whether s[i] opens a string or char literal (a quote after a digit separates digits)."""
    return s[i] in "\"'" and not (s[i] == "'" and i > 0 and s[i - 1].isdigit())


def split_args(s, open_at):
    """(args as text, index after ')') of the call whose '(' is at open_at."""
    depth, i, start, args = 0, open_at, open_at + 1, []
    while True:
        c = s[i]
        if starts_literal(s, i):
            i = skip_literal(s, i)
            continue
        if s.startswith("//", i):
            i = s.find("\n", i)
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(s[start:i])
                return args, i + 1
        elif c == "," and depth == 1:
            args.append(s[start:i])
            start = i + 1
        i += 1


def literal_spans(text):
    """(start, end) of each string literal of an argument made only of literals and white
    space, or None when anything else stands in it."""
    out, i = [], 0
    while i < len(text):
        if text[i].isspace():
            i += 1
        elif text[i] == '"':
            j = skip_literal(text, i)
            out.append((i, j))
            i = j
        else:
            return None
    return out
