#!/usr/bin/env python3
"""Writes the seed inputs of the stream fuzz target: the encodings of the byte table and
some malformed ones. Run from this folder; the files go to corpus/, which also keeps
inputs found while fuzzing."""
import os
import struct

def s(text):
    b = text.encode()
    return b"\x10" + struct.pack(">H", len(b)) + b

def i(v):
    for w in (1, 2, 4, 8):
        if v < 1 << (8 * w):
            return b"\x01" + bytes([w]) + v.to_bytes(w, "big")

seeds = {
    "int-0": i(0), "int-255": i(255), "int-256": i(256), "int-65536": i(65536),
    "int-2p32": i(1 << 32), "null": b"\x00\x00", "empty-map": b"\x42\x40",
    "empty-array": b"\x41\x40", "empty-string": s(""),
    "action-map": b"\x42" + s("action") + s("x") + s("b") + i(1) + b"\x40",
    "nested": b"\x41\x00\x00" + s("ab") + b"\x42" + s("k") + b"\x41\x40\x40\x40",
    "request": b"\x42" + s("action") + s("add_session") + s("session_id") + i(7)
               + s("list") + b"\x41" + s("a") + i(1 << 40) + b"\x40" + b"\x40",
    "binary": b"\x42" + s("data") + b"\x30" + struct.pack(">Q", 5) + b"hello" + b"\x40",
    "bad-null": b"\x00\x01", "width-9": b"\x01\x09" + bytes(9), "bad-key": b"\x42\x01\x01\x01\x40",
    "deep": b"\x41" * 65 + b"\x40" * 65, "truncated": b"\x10\x00\x05ab",
}
os.makedirs("corpus", exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join("corpus", name), "wb") as f:
        f.write(data)
