"""The wire formats of the relay simulators, written from their description alone: AES-128
(pure Python, CBC without padding), the echo servers' 148-byte command packet, and the
8-byte relay frame header. MD5 comes from hashlib.

Self-test: python3 relay_crypto.py (compares the cipher with `openssl enc`).
"""

import hashlib
import struct

# ------------------------------------------------------------------ AES-128


def _xtime(a):
    a <<= 1
    return (a ^ 0x11B) & 0xFF if a & 0x100 else a


def _mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a = _xtime(a)
        b >>= 1
    return r


def _make_sbox():
    inv = [0] * 256
    for a in range(1, 256):
        for b in range(1, 256):
            if _mul(a, b) == 1:
                inv[a] = b
                break
    sbox = []
    for a in range(256):
        x = inv[a]
        s = x
        for _ in range(4):
            x = ((x << 1) | (x >> 7)) & 0xFF
            s ^= x
        sbox.append(s ^ 0x63)
    inv_sbox = [0] * 256
    for i, s in enumerate(sbox):
        inv_sbox[s] = i
    return sbox, inv_sbox


SBOX, INV_SBOX = _make_sbox()
_M2 = [_mul(x, 2) for x in range(256)]
_M3 = [_mul(x, 3) for x in range(256)]
_M9 = [_mul(x, 9) for x in range(256)]
_M11 = [_mul(x, 11) for x in range(256)]
_M13 = [_mul(x, 13) for x in range(256)]
_M14 = [_mul(x, 14) for x in range(256)]


def _expand_key(key):
    assert len(key) == 16
    words = [list(key[i:i + 4]) for i in range(0, 16, 4)]
    rcon = 1
    for i in range(4, 44):
        w = list(words[i - 1])
        if i % 4 == 0:
            w = w[1:] + w[:1]
            w = [SBOX[b] for b in w]
            w[0] ^= rcon
            rcon = _xtime(rcon)
        words.append([a ^ b for a, b in zip(words[i - 4], w)])
    return [sum(words[r * 4:r * 4 + 4], []) for r in range(11)]


# The state is 16 bytes in column order (byte i is row i % 4, column i // 4).
_SHIFT = [(r + 4 * ((c + r) % 4)) for c in range(4) for r in range(4)]
_INV_SHIFT = [0] * 16
for _i, _s in enumerate(_SHIFT):
    _INV_SHIFT[_s] = _i


def _encrypt_block(rk, block):
    s = [b ^ k for b, k in zip(block, rk[0])]
    for rnd in range(1, 11):
        s = [SBOX[b] for b in s]
        s = [s[_SHIFT[i]] for i in range(16)]
        if rnd != 10:
            t = []
            for c in range(4):
                a0, a1, a2, a3 = s[4 * c:4 * c + 4]
                t += [_M2[a0] ^ _M3[a1] ^ a2 ^ a3, a0 ^ _M2[a1] ^ _M3[a2] ^ a3,
                      a0 ^ a1 ^ _M2[a2] ^ _M3[a3], _M3[a0] ^ a1 ^ a2 ^ _M2[a3]]
            s = t
        s = [b ^ k for b, k in zip(s, rk[rnd])]
    return bytes(s)


def _decrypt_block(rk, block):
    s = [b ^ k for b, k in zip(block, rk[10])]
    for rnd in range(9, -1, -1):
        s = [s[_INV_SHIFT[i]] for i in range(16)]
        s = [INV_SBOX[b] for b in s]
        s = [b ^ k for b, k in zip(s, rk[rnd])]
        if rnd != 0:
            t = []
            for c in range(4):
                a0, a1, a2, a3 = s[4 * c:4 * c + 4]
                t += [_M14[a0] ^ _M11[a1] ^ _M13[a2] ^ _M9[a3],
                      _M9[a0] ^ _M14[a1] ^ _M11[a2] ^ _M13[a3],
                      _M13[a0] ^ _M9[a1] ^ _M14[a2] ^ _M11[a3],
                      _M11[a0] ^ _M13[a1] ^ _M9[a2] ^ _M14[a3]]
            s = t
    return bytes(s)


def aes128_cbc_encrypt(key, iv, data):
    assert len(data) % 16 == 0
    rk = _expand_key(key)
    out, prev = b"", iv
    for i in range(0, len(data), 16):
        prev = _encrypt_block(rk, bytes(a ^ b for a, b in zip(data[i:i + 16], prev)))
        out += prev
    return out


def aes128_cbc_decrypt(key, iv, data):
    assert len(data) % 16 == 0
    rk = _expand_key(key)
    out, prev = b"", iv
    for i in range(0, len(data), 16):
        block = data[i:i + 16]
        out += bytes(a ^ b for a, b in zip(_decrypt_block(rk, block), prev))
        prev = block
    return out


# ------------------------------------------------------------------ command packet

PACKET_SIZE = 148
DATA_SIZE = 128
OPT_ENCRYPTED = 1


def md5_text(text):
    """The first 8 bytes of MD5 over `text` as 16 lower-case hex digits."""
    return hashlib.md5(text.encode("ascii")).hexdigest()[:16]


def packet_key_iv(r1, r2, r3):
    key = "%04x" % r2
    for _ in range((r1 & 15) + 1):
        key = md5_text(key)
    iv = "%04x" % r3
    for _ in range(((r1 >> 4) & 15) + 1):
        iv = md5_text(iv)
    return key.encode("ascii"), iv.encode("ascii")


def packet_checksum(version, code, length, option, r1, r2, r3, plain):
    total = version + code + length + option + r1 + r2 + r3
    total += sum(plain[:min(length, DATA_SIZE)])
    return total & 0xFFFF


def encode_packet(code, data, option=OPT_ENCRYPTED, randoms=(0x1234, 0x5678, 0x9ABC),
                  version=1, checksum=None, length=None):
    """148 bytes on the wire. `checksum`/`length` override the computed values."""
    plain = bytes(data).ljust(DATA_SIZE, b"\0")[:DATA_SIZE]
    n = len(data) if length is None else length
    r1, r2, r3 = randoms
    if checksum is None:
        checksum = packet_checksum(version, code, n, option, r1, r2, r3, plain)
    body = plain
    if option & OPT_ENCRYPTED:
        key, iv = packet_key_iv(r1, r2, r3)
        body = aes128_cbc_encrypt(key, iv, plain)
    return struct.pack(">B3xIHHBxHHH", version, code, n, checksum, option, r1, r2, r3) + body


def decode_packet(raw):
    """A dict of the fields with the plain data and "ok" (the checksum holds), or None
    when the datagram is not 148 bytes."""
    if len(raw) != PACKET_SIZE:
        return None
    version, code, n, checksum, option, r1, r2, r3 = struct.unpack(">B3xIHHBxHHH", raw[:20])
    body = raw[20:]
    if option & OPT_ENCRYPTED:
        key, iv = packet_key_iv(r1, r2, r3)
        body = aes128_cbc_decrypt(key, iv, body)
    ok = n <= DATA_SIZE and checksum == packet_checksum(version, code, n, option, r1, r2, r3,
                                                         body)
    return {"version": version, "code": code, "length": n, "checksum": checksum,
            "option": option, "randoms": (r1, r2, r3), "data": body,
            "payload": body[:min(n, DATA_SIZE)], "ok": ok}


# ------------------------------------------------------------------ relay frames

HEADER_SIZE = 8
MAX_PAYLOAD = 1400
OPEN, DATA, TEARDOWN, CLOSE = 1, 2, 3, 4


def frame_check(session, service, ftype, length, constant):
    return (session ^ length ^ service ^ ftype ^ constant) & 0xFFFF


def encode_frame(session, service, ftype, payload, constant, check=None):
    check = frame_check(session, service, ftype, len(payload), constant) if check is None \
        else check
    return struct.pack(">HBBHH", session, service, ftype, check, len(payload)) + payload


def decode_header(raw, constant):
    """(session, service, type, length, ok)."""
    session, service, ftype, check, length = struct.unpack(">HBBHH", raw[:HEADER_SIZE])
    ok = (service <= 7 and ftype <= 4 and length <= MAX_PAYLOAD and
          check == frame_check(session, service, ftype, length, constant))
    return session, service, ftype, length, ok


# ------------------------------------------------------------------ self-test

def _self_test():
    import os
    import subprocess
    # FIPS-197 appendix C.1
    key = bytes(range(16))
    pt = bytes.fromhex("00112233445566778899aabbccddeeff")
    ct = aes128_cbc_encrypt(key, b"\0" * 16, pt)
    assert ct.hex() == "69c4e0d86a7b0430d8cdb78070b4c55a", ct.hex()
    assert aes128_cbc_decrypt(key, b"\0" * 16, ct) == pt
    for _ in range(3):
        key, iv, data = os.urandom(16), os.urandom(16), os.urandom(128)
        ref = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-nopad", "-K", key.hex(),
                              "-iv", iv.hex()], input=data, stdout=subprocess.PIPE,
                             check=True).stdout
        assert aes128_cbc_encrypt(key, iv, data) == ref
        assert aes128_cbc_decrypt(key, iv, ref) == data
    for r1 in (0x00, 0xFF, 0x3C):
        raw = encode_packet(1, b"relay-id", randoms=(r1, 0xBEEF, 0x0042))
        p = decode_packet(raw)
        assert p["ok"] and p["payload"] == b"relay-id" and p["code"] == 1
    raw = bytearray(encode_packet(1, b"x", option=0))
    raw[20] ^= 1
    assert not decode_packet(bytes(raw))["ok"]
    # Length 0 and no cipher: 1 + code + option + the three words.
    raw = encode_packet(7, b"", option=0, randoms=(1, 2, 3))
    assert struct.unpack(">H", raw[10:12])[0] == 1 + 7 + 0 + 1 + 2 + 3
    f = encode_frame(5, 7, DATA, b"abc", 0x6C21)
    assert decode_header(f, 0x6C21) == (5, 7, DATA, 3, True)
    assert not decode_header(f, 0x6C20)[4]
    print("relay_crypto: ok")


if __name__ == "__main__":
    _self_test()
