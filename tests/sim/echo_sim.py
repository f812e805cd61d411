#!/usr/bin/env python3
"""Echo-server simulator: UDP servers on 127.0.0.1, each a socket of its own, that answer
the 148-byte command packet asking for a NAS's address (code 1) with the address of the
NAS's relay end, and tell that relay end where the query came from.

    python3 echo_sim.py [--servers N] [--nas ID=IP:PORT:NOTIFY ...] [--mode MODE]

Start line: {"port": P, "sites": ["127.0.0.1", ...], "decoy_port": D}: server i listens on
127.0.0.(i+1) at the one port P, as the lookup reply names one port for every site. Events: "query"
(server, src_ip, src_port, length, ok, code, option, id) for every datagram, "answer"
(server, mode, to), "notify" (id, to, src_port). Control lines on standard input:
    {"op": "nas", "id": ID, "ip": IP, "port": PORT, "notify": NOTIFY_PORT}
    {"op": "mode", "mode": MODE[, "server": i]}
Modes: "normal", "short" (147 bytes), "bad_checksum", "other_code", "decoy" (a well-formed
answer from a foreign port first, then the real one), "silent".
Exits when its standard input reaches end of file. See README-relay.md.
"""

import argparse
import json
import os
import socket
import struct
import threading

import relay_crypto as rc
from sim_io import CONTROL_ERRORS, emit, serve_control

MODES = ("normal", "short", "bad_checksum", "other_code", "decoy", "silent")
DECOY_ADDRESS = ("127.0.0.1", 9)  # what a decoy answer points at


class State:
    def __init__(self, servers, mode):
        self.lock = threading.Lock()
        self.nas = {}  # relay ID (bytes) -> (ip, port, notify port)
        self.modes = [mode] * servers

    def mode(self, i):
        with self.lock:
            return self.modes[i]


def address_packet(code, ip, port, randoms):
    data = socket.inet_aton(ip) + struct.pack(">H", port)
    return rc.encode_packet(code, data, randoms=randoms)


def serve(index, sock, decoy, state):
    while True:
        try:
            raw, src = sock.recvfrom(4096)
        except OSError:
            return
        p = rc.decode_packet(raw)
        event = {"event": "query", "server": index, "src_ip": src[0], "src_port": src[1],
                 "length": len(raw), "ok": False}
        if p is not None:
            event.update({"ok": p["ok"], "code": p["code"], "option": p["option"],
                          "id": p["payload"].decode("latin-1")})
        emit(event)
        if p is None or not p["ok"] or p["code"] != 1:
            continue
        with state.lock:
            nas = state.nas.get(p["payload"])
        if nas is None:
            continue
        ip, port, notify = nas
        if notify:
            msg = json.dumps({"id": p["payload"].decode("latin-1"), "ip": src[0],
                              "port": src[1]}).encode()
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(msg, ("127.0.0.1", notify))
            emit({"event": "notify", "id": p["payload"].decode("latin-1"), "to": notify,
                  "src_port": src[1]})
        mode = state.mode(index)
        randoms = tuple(struct.unpack(">HHH", os.urandom(6)))
        answer = address_packet(1, ip, port, randoms)
        if mode == "silent":
            continue
        if mode == "short":
            answer = answer[:147]
        elif mode == "bad_checksum":
            answer = rc.encode_packet(1, socket.inet_aton(ip) + struct.pack(">H", port),
                                      randoms=randoms,
                                      checksum=(struct.unpack(">H", answer[10:12])[0] + 1)
                                      & 0xFFFF)
        elif mode == "other_code":
            answer = address_packet(2, ip, port, randoms)
        elif mode == "decoy":
            decoy.sendto(address_packet(1, DECOY_ADDRESS[0], DECOY_ADDRESS[1], randoms), src)
        sock.sendto(answer, src)
        emit({"event": "answer", "server": index, "mode": mode, "to": src[1],
              "length": len(answer)})


def parse_nas(text):
    ident, rest = text.split("=", 1)
    ip, port, notify = rest.rsplit(":", 2)
    return ident.encode("latin-1"), (ip, int(port), int(notify))


def control(state, op):
    kind = op.get("op")
    if kind == "nas":
        with state.lock:
            state.nas[op["id"].encode("latin-1")] = (op["ip"], int(op["port"]),
                                                     int(op.get("notify", 0)))
    elif kind == "mode":
        if op["mode"] not in MODES:
            return {"ok": False, "error": "unknown mode"}
        with state.lock:
            if "server" in op:
                state.modes[int(op["server"])] = op["mode"]
            else:
                state.modes = [op["mode"]] * len(state.modes)
    else:
        return {"ok": False, "error": "unknown op %r" % kind}
    return {"ok": True}


def bind_servers(count):
    """One socket per server, all at one port (the lookup reply names one port for all
    sites): 127.0.0.1, 127.0.0.2, ... of the loopback network."""
    for _ in range(20):
        first = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        first.bind(("127.0.0.1", 0))
        port = first.getsockname()[1]
        socks = [first]
        try:
            for i in range(1, count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind(("127.0.0.%d" % (i + 1), port))
            return socks
        except OSError:
            for s in socks:
                s.close()
    raise SystemExit("no common port for the echo servers")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--servers", type=int, default=1)
    ap.add_argument("--nas", action="append", default=[])
    ap.add_argument("--mode", default="normal", choices=MODES)
    args = ap.parse_args()

    state = State(args.servers, args.mode)
    for text in args.nas:
        ident, where = parse_nas(text)
        state.nas[ident] = where
    decoy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    decoy.bind(("127.0.0.1", 0))
    socks = bind_servers(args.servers)
    for i, s in enumerate(socks):
        threading.Thread(target=serve, args=(i, s, decoy, state), daemon=True).start()
    emit({"port": socks[0].getsockname()[1], "sites": [s.getsockname()[0] for s in socks],
          "decoy_port": decoy.getsockname()[1]})

    serve_control(lambda op: control(state, op), CONTROL_ERRORS + (IndexError,))
    os._exit(0)


if __name__ == "__main__":
    main()
