"""What the simulators share on their standard streams: JSON lines out (the start line,
then events) and, for the relay simulators, JSON control lines in, each answered by
{"event": "ack", "seq": N, "ok": ...}."""
import json
import sys
import threading

OUT_LOCK = threading.Lock()

# What a malformed control line or operation raises; it is answered, not fatal.
CONTROL_ERRORS = (ValueError, KeyError, TypeError, AttributeError)


def emit(obj):
    with OUT_LOCK:
        sys.stdout.write(json.dumps(obj, sort_keys=True) + "\n")
        sys.stdout.flush()


def serve_control(control, errors=CONTROL_ERRORS):
    """Answers every control line of standard input with control(op)'s ack, until its end."""
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            op = json.loads(line)
            ack = control(op)
        except errors as e:
            op, ack = {}, {"ok": False, "error": str(e)}
        ack.update({"event": "ack", "seq": op.get("seq") if isinstance(op, dict) else None})
        emit(ack)
