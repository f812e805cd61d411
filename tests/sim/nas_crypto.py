"""Password scrambling as the NAS service does it: Base64 of Blowfish-CFB64 under a
short key with an all-zero IV.

Python's standard library has no Blowfish, so the cipher is written out here. Its
initial P-array and S-boxes are the hexadecimal digits of pi, which are computed at
first use (Machin's formula on big integers) instead of being pasted in as tables.
"""

import base64
import binascii
import hashlib
import struct

_P_WORDS = 18
_S_WORDS = 4 * 256
_pi_words = None


def _pi_fraction_words():
    global _pi_words
    if _pi_words is not None:
        return _pi_words
    count = _P_WORDS + _S_WORDS
    guard = 64
    bits = count * 32 + guard
    one = 1 << bits

    def arctan_inv(x):
        total = term = one // x
        x2 = x * x
        k = 1
        sign = -1
        while term:
            term //= x2
            total += sign * (term // (2 * k + 1))
            sign = -sign
            k += 1
        return total

    pi = 16 * arctan_inv(5) - 4 * arctan_inv(239)
    frac = (pi - (3 << bits)) >> guard
    words = []
    for i in range(count):
        shift = (count - 1 - i) * 32
        words.append((frac >> shift) & 0xFFFFFFFF)
    _pi_words = words
    return words


class Blowfish:
    def __init__(self, key):
        if not key:
            raise ValueError("empty key")
        words = _pi_fraction_words()
        self.p = list(words[:_P_WORDS])
        self.s = [list(words[_P_WORDS + 256 * i:_P_WORDS + 256 * (i + 1)]) for i in range(4)]
        j = 0
        for i in range(_P_WORDS):
            data = 0
            for _ in range(4):
                data = (data << 8) | key[j]
                j = (j + 1) % len(key)
            self.p[i] ^= data
        left = right = 0
        for i in range(0, _P_WORDS, 2):
            left, right = self._encrypt_words(left, right)
            self.p[i], self.p[i + 1] = left, right
        for box in self.s:
            for i in range(0, 256, 2):
                left, right = self._encrypt_words(left, right)
                box[i], box[i + 1] = left, right

    def _f(self, x):
        s = self.s
        h = (s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) & 0xFFFFFFFF
        return ((h ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF]) & 0xFFFFFFFF

    def _encrypt_words(self, left, right):
        p = self.p
        for i in range(16):
            left ^= p[i]
            right ^= self._f(left)
            left, right = right, left
        left, right = right, left
        right ^= p[16]
        left ^= p[17]
        return left, right

    def encrypt_block(self, block):
        left = int.from_bytes(block[:4], "big")
        right = int.from_bytes(block[4:8], "big")
        left, right = self._encrypt_words(left, right)
        return left.to_bytes(4, "big") + right.to_bytes(4, "big")


def _cfb64(key, data, decrypt):
    cipher = Blowfish(key)
    iv = bytearray(8)
    out = bytearray()
    n = 0
    for b in data:
        if n == 0:
            iv = bytearray(cipher.encrypt_block(bytes(iv)))
        c = b ^ iv[n]
        out.append(c)
        iv[n] = b if decrypt else c
        n = (n + 1) & 7
    return bytes(out)


DEFAULT_KEY_HEX = "7e510cd3"


def sync_pass_enc(text, key_hex=DEFAULT_KEY_HEX):
    """The scrambled text of a UTF-8 string (str or bytes)."""
    raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if not raw:
        return ""
    return base64.b64encode(_cfb64(bytes.fromhex(key_hex), raw, False)).decode("ascii")


def sync_pass_dec(text, key_hex=DEFAULT_KEY_HEX):
    """The clear bytes of a scrambled text, cut at the first zero byte; None when the
    text is not valid Base64."""
    if isinstance(text, bytes):
        try:
            text = text.decode("ascii")
        except UnicodeDecodeError:
            return None
    try:
        raw = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    if len(text) % 4:
        return None
    clear = _cfb64(bytes.fromhex(key_hex), raw, True)
    zero = clear.find(b"\0")
    return clear if zero < 0 else clear[:zero]


# ---------------------------------------------------------------- MD4

_M = 0xFFFFFFFF
_MD4_R2 = 0x5A827999
_MD4_R3 = 0x6ED9EBA1


def _md4_block(state, block):
    x = struct.unpack("<16I", block)
    a, b, c, d = state
    m = _M
    for i in (0, 4, 8, 12):  # round 1: F(x, y, z) = xy | ~x z
        t = (a + ((b & c) | (~b & d)) + x[i]) & m
        a = ((t << 3) | (t >> 29)) & m
        t = (d + ((a & b) | (~a & c)) + x[i + 1]) & m
        d = ((t << 7) | (t >> 25)) & m
        t = (c + ((d & a) | (~d & b)) + x[i + 2]) & m
        c = ((t << 11) | (t >> 21)) & m
        t = (b + ((c & d) | (~c & a)) + x[i + 3]) & m
        b = ((t << 19) | (t >> 13)) & m
    k = _MD4_R2
    for i in (0, 1, 2, 3):  # round 2: G = majority
        t = (a + ((b & c) | (b & d) | (c & d)) + x[i] + k) & m
        a = ((t << 3) | (t >> 29)) & m
        t = (d + ((a & b) | (a & c) | (b & c)) + x[i + 4] + k) & m
        d = ((t << 5) | (t >> 27)) & m
        t = (c + ((d & a) | (d & b) | (a & b)) + x[i + 8] + k) & m
        c = ((t << 9) | (t >> 23)) & m
        t = (b + ((c & d) | (c & a) | (d & a)) + x[i + 12] + k) & m
        b = ((t << 13) | (t >> 19)) & m
    k = _MD4_R3
    for i in (0, 2, 1, 3):  # round 3: H = parity
        t = (a + (b ^ c ^ d) + x[i] + k) & m
        a = ((t << 3) | (t >> 29)) & m
        t = (d + (a ^ b ^ c) + x[i + 8] + k) & m
        d = ((t << 9) | (t >> 23)) & m
        t = (c + (d ^ a ^ b) + x[i + 4] + k) & m
        c = ((t << 11) | (t >> 21)) & m
        t = (b + (c ^ d ^ a) + x[i + 12] + k) & m
        b = ((t << 15) | (t >> 17)) & m
    return [(state[0] + a) & m, (state[1] + b) & m, (state[2] + c) & m, (state[3] + d) & m]


class PyMD4:
    """MD4 with the interface of hashlib's objects (update, digest, hexdigest), written out
    in Python: the fallback where the system's crypto library offers none (about 1.5 MB/s)."""

    def __init__(self, data=b""):
        self._state = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
        self._buf = b""
        self._len = 0
        self.update(data)

    def update(self, data):
        data = bytes(data)
        self._len += len(data)
        buf = self._buf + data
        whole = len(buf) - len(buf) % 64
        for off in range(0, whole, 64):
            self._state = _md4_block(self._state, buf[off:off + 64])
        self._buf = buf[whole:]

    def digest(self):
        pad = b"\x80" + b"\0" * ((55 - self._len) % 64)
        tail = self._buf + pad + ((self._len * 8) & 0xFFFFFFFFFFFFFFFF).to_bytes(8, "little")
        state = list(self._state)
        for off in range(0, len(tail), 64):
            state = _md4_block(state, tail[off:off + 64])
        return b"".join(v.to_bytes(4, "little") for v in state)

    def hexdigest(self):
        return self.digest().hex()


class _LibMD4:
    """MD4 of the system's crypto library (hashlib's builds leave it out), through ctypes:
    what a 4 KiB upload costs in hashing would otherwise be most of the simulator's CPU."""

    _CTX_BYTES = 128  # MD4_CTX is 92 bytes; room to spare

    def __init__(self, data=b""):
        self._ctx = ctypes.create_string_buffer(self._CTX_BYTES)
        _LIB.MD4_Init(self._ctx)
        self.update(data)

    def update(self, data):
        data = bytes(data)
        if data:
            _LIB.MD4_Update(self._ctx, data, len(data))

    def digest(self):
        ctx = ctypes.create_string_buffer(self._ctx.raw, self._CTX_BYTES)
        out = ctypes.create_string_buffer(16)
        _LIB.MD4_Final(out, ctx)
        return out.raw

    def hexdigest(self):
        return self.digest().hex()


def _load_lib_md4():
    """The crypto library with a working MD4, or None."""
    try:
        import ctypes.util
        name = ctypes.util.find_library("crypto") or "libcrypto.so.3"
        # Called with the interpreter's lock held: a digest of a few KiB takes less time than
        # handing the lock to another thread and back.
        lib = ctypes.PyDLL(name)
        for fn in ("MD4_Init", "MD4_Update", "MD4_Final"):
            getattr(lib, fn).restype = ctypes.c_int
        lib.MD4_Init.argtypes = [ctypes.c_void_p]
        lib.MD4_Update.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        lib.MD4_Final.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    except (OSError, AttributeError):
        return None
    return lib


try:
    import ctypes
    _LIB = _load_lib_md4()
except ImportError:
    _LIB = None
# Trusted only once it gives the known digest of "abc".
if _LIB is not None and _LibMD4(b"abc").hexdigest() != "a448017aaf21d8525fc10ae87aa6729d":
    _LIB = None
MD4 = _LibMD4 if _LIB is not None else PyMD4
FAST_MD4 = _LIB is not None


def md4_hex(data):
    return MD4(data).hexdigest()


def md4_file_hex(path, chunk=1 << 20):
    h = MD4()
    with open(path, "rb") as f:
        while True:
            block = f.read(chunk)
            if not block:
                return h.hexdigest()
            h.update(block)


def profile_md5_hex(data):
    """The digest a client gives a profile file: the file read as Windows text (each
    CR LF as LF), up to its first NUL byte."""
    text = bytes(data).replace(b"\r\n", b"\n")
    zero = text.find(b"\0")
    if zero >= 0:
        text = text[:zero]
    return hashlib.md5(text).hexdigest()
