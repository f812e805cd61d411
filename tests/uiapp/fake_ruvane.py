# ruvane.exe as the auto-update checker's tests see it: it appends {"argv": [...], "stdin": ...}
# to runs.jsonl beside itself, then ends with the code that exit_code_<n> (n: its run, from 1)
# or else exit_code beside itself names (0 without either). With a file "hold" beside itself it
# first waits until "release" appears there.
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(sys.argv[0]))
data = sys.stdin.buffer.read().decode("utf-8", "replace")
with open(os.path.join(here, "runs.jsonl"), "a+", encoding="utf-8") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "stdin": data}) + "\n")
    f.seek(0)
    run = sum(1 for line in f if line.strip())
if os.path.exists(os.path.join(here, "hold")):
    while not os.path.exists(os.path.join(here, "release")):
        time.sleep(0.01)
code = 0
for name in ("exit_code_%d" % run, "exit_code"):
    try:
        with open(os.path.join(here, name), encoding="utf-8") as f:
            code = int(f.read().strip() or "0")
        break
    except OSError:
        pass
sys.exit(code)
