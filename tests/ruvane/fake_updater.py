# The updater program as the update server hands it out, for the tests: it appends one JSON
# line {"argv": [...], "cwd": "..."} to the file that FAKE_UPDATER_RECORD names, and ends.
# The test serves it with a "#!" line of the interpreter before this text.
import json
import os
import sys

record = os.environ.get("FAKE_UPDATER_RECORD")
if record:
    with open(record, "a", encoding="utf-8") as f:
        f.write(json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd()}) + "\n")
