"""The NAS sync protocol's byte format as the simulator speaks it: the 8-byte packet
header, typed sections and the tagged object encoding. Written on its own, from the
protocol's description, so that a fault in the client's encoder cannot hide behind a
shared one.
"""

import base64
import hashlib
import struct

MAGIC = 0x25521814
CLIENT_VERSION = 70

COMMAND_NAMES = {
    1: "SCMD_REQUEST", 2: "SCMD_KEEP_ALIVE", 3: "SCMD_AUTH", 4: "SCMD_NOTIFY",
    5: "SCMD_LOGOUT", 6: "SCMD_EVT_PULL", 7: "SCMD_EVT_RECV", 8: "SCMD_NEW_EVT_INFO",
    9: "SCMD_EVT_SEND", 10: "SCMD_USER_CTRL", 11: "SCMD_TEST_CONN", 12: "SCMD_RESPONSE",
    13: "SCMD_USER_CHECK", 14: "SCMD_REQUEST_CONNECT", 15: "SCMD_EVT_REMOVE",
    16: "SCMD_GET_FILTER", 17: "SCMD_LIST_VIEW", 18: "SCMD_AUTH_2", 19: "SCMD_EVT_RECV_2",
    20: "SCMD_REQUEST_SSL", 21: "SCMD_EVT_RECV_3", 22: "SCMD_REQUEST_SSL_2",
    23: "SCMD_EVT_RECV_4", 24: "SCMD_EVT_SEND_2", 25: "SCMD_QUERY_SERVER_INFO",
    26: "SCMD_LIST", 27: "SCMD_RESUME_TRANSFER", 28: "SCMD_LIST_VERSION",
    29: "SCMD_SHARE_LINK", 31: "SCMD_GET_PROFILE", 32: "SCMD_LONG_POLLING",
}

# Section id -> (name, width in bytes; 0 for a variable section).
SECTIONS = {
    1: ("SPROTO_ID_RES", 1), 2: ("SPROTO_ID_TYPE", 1), 3: ("SPROTO_ID_USER", 0),
    4: ("SPROTO_ID_PASSWD", 0), 5: ("SPROTO_ID_CLIENT", 0), 6: ("SPROTO_ID_SESSION", 0),
    7: ("SPROTO_ID_PATH", 0), 8: ("SPROTO_ID_NOTIFY", 1), 9: ("SPROTO_ID_SID", 8),
    10: ("SPROTO_ID_PREFIX", 0), 11: ("SPROTO_ID_EVT_COUNT", 8), 12: ("SPROTO_ID_SEQID", 4),
    13: ("SPROTO_ID_EVTID", 8), 14: ("SPROTO_ID_FILETYPE", 1), 15: ("SPROTO_ID_FILESTATUS", 1),
    16: ("SPROTO_ID_FILEHASH", 0), 17: ("SPROTO_ID_FILETIME", 4), 18: ("SPROTO_ID_FILESIZE", 8),
    19: ("SPROTO_ID_FILEUPDATER", 0), 20: ("SPROTO_ID_FILEOP", 1), 21: ("SPROTO_ID_DELTALEN", 8),
    22: ("SPROTO_ID_DELTADATA", 0), 23: ("SPROTO_ID_DELTACOUNT", 4), 24: ("SPROTO_ID_DELTAID", 4),
    25: ("SPROTO_ID_DELTATYPE", 1), 26: ("SPROTO_ID_USRENABLE", 1),
    27: ("SPROTO_ID_SERIAL_NUMBER", 0), 28: ("SPROTO_ID_PROTO_VERSION", 1),
    29: ("SPROTO_ID_SERVER_ID", 0), 30: ("SPROTO_ID_ALIVE", 4), 31: ("SPROTO_ID_DATA_BLOCK", 4),
    32: ("SPROTO_ID_SYNC_BLOCK", 4), 33: ("SPROTO_ID_MACHASH", 0), 34: ("SPROTO_ID_MACSIZE", 8),
    35: ("SPROTO_ID_AUTH_TYPE", 1), 36: ("SPROTO_ID_VIEW_ID", 8), 37: ("SPROTO_ID_VIEW_NAME", 0),
    38: ("SPROTO_ID_VIEW_COUNT", 4), 39: ("SPROTO_ID_META_BLOCK", 4),
    40: ("SPROTO_ID_FILTER_VERSION", 0), 41: ("SPROTO_ID_PROTO_VERSION_2", 0),
    42: ("SPROTO_ID_KEEP_ALIVE_OPTION", 4), 43: ("SPROTO_ID_KEEP_ALIVE_CONTROL", 4),
    44: ("SPROTO_ID_ACK_OPTION", 4), 45: ("SPROTO_ID_SSL_OPTION", 4),
    46: ("SPROTO_ID_SSL_RESPONSE_OPTION", 4), 47: ("SPROTO_ID_PKG_MAJOR_VERSION", 2),
    48: ("SPROTO_ID_PKG_MINOR_VERSION", 2), 49: ("SPROTO_ID_PKG_BUILDNUM", 4),
    50: ("SPROTO_ID_FOLDER_COUNT", 4), 51: ("SPROTO_ID_JOB_TOKEN", 0),
    52: ("SPROTO_ID_FILE_OFFSET", 8), 53: ("SPROTO_ID_PATCH_TOKEN", 0),
}
SECTION_IDS = {name: sid for sid, (name, _) in SECTIONS.items()}
# Variable sections whose value is text rather than raw bytes.
TEXT_SECTIONS = {3, 4, 5, 6, 7, 10, 16, 19, 27, 29, 33, 37, 40, 41, 51, 53}
SECRET_SECTIONS = {4, 6}

TAG_NULL = 0x00
TAG_INTEGER = 0x01
TAG_STRING = 0x10
TAG_BINARY = 0x30
TAG_END = 0x40
TAG_ARRAY = 0x41
TAG_MAP = 0x42

MAX_DEPTH = 64


class WireError(Exception):
    """Malformed input."""


class PeerClosed(Exception):
    """The connection ended before the bytes asked for had arrived."""


class Binary:
    """A binary value: the bytes themselves (the simulator keeps them in memory)."""

    def __init__(self, data=b""):
        self.data = bytes(data)

    def __eq__(self, other):
        return isinstance(other, Binary) and other.data == self.data

    def __repr__(self):
        return "Binary(%d bytes)" % len(self.data)


# ---------------------------------------------------------------- header and sections

def encode_header(cmd, pkt_len=0, version=CLIENT_VERSION, magic=MAGIC):
    return struct.pack(">IBBH", magic, version, cmd, pkt_len)


def decode_header(data):
    if len(data) != 8:
        raise WireError("a header is 8 bytes")
    magic, version, cmd, pkt_len = struct.unpack(">IBBH", data)
    return {"magic": magic, "version": version, "cmd": cmd, "pkt_len": pkt_len}


def encode_section(sid, value):
    """One section. Integers go in the table's width; a variable section takes bytes,
    or text (sent as UTF-8)."""
    if sid not in SECTIONS:
        raise WireError("unknown section id %d" % sid)
    width = SECTIONS[sid][1]
    if width:
        return bytes([sid]) + int(value).to_bytes(width, "big")
    if isinstance(value, str):
        value = value.encode("utf-8")
    value = bytes(value)
    if len(value) > 0xFFFF:
        raise WireError("variable data of %d bytes" % len(value))
    return bytes([sid]) + struct.pack(">H", len(value)) + value


def read_section(reader):
    """Reads one section of any id; returns (id, value) with an int for fixed widths
    and bytes for variable data."""
    sid = reader.read(1)[0]
    if sid not in SECTIONS:
        raise WireError("unknown section id %d" % sid)
    width = SECTIONS[sid][1]
    if width:
        return sid, int.from_bytes(reader.read(width), "big")
    (length,) = struct.unpack(">H", reader.read(2))
    return sid, reader.read(length)


def section_to_json(sid, value):
    name = SECTIONS.get(sid, ("?", 0))[0]
    out = {"id": sid, "name": name}
    if isinstance(value, int):
        out["value"] = value
    else:
        out["hex"] = value.hex()
        if sid in TEXT_SECTIONS:
            out["value"] = value.split(b"\0", 1)[0].decode("utf-8", "replace")
    return out


def encode_sections(section_list):
    """section_list: a list of [id or name, value] pairs; a value may be {"hex": "..."} for raw
    bytes."""
    out = bytearray()
    for sid, value in section_list:
        if isinstance(sid, str):
            sid = SECTION_IDS[sid]
        if isinstance(value, dict) and "hex" in value:
            value = bytes.fromhex(value["hex"])
        out += encode_section(sid, value)
    return bytes(out)


# ---------------------------------------------------------------- object encoding

def _int_bytes(v):
    v &= 0xFFFFFFFFFFFFFFFF
    for width in (1, 2, 4):
        if v < (1 << (8 * width)):
            return bytes([width]) + v.to_bytes(width, "big")
    return bytes([8]) + v.to_bytes(8, "big")


def _str_bytes(s):
    raw = s.encode("utf-8") if isinstance(s, str) else bytes(s)
    if len(raw) > 0xFFFF:
        raise WireError("string of %d bytes" % len(raw))
    return struct.pack(">H", len(raw)) + raw


# Map keys seen before -> (their UTF-8 bytes, the key as it goes on the wire): replies use
# the same few dozen member names over and over.
_KEYS = {}
_KEYS_LIMIT = 4096


def _key_forms(key):
    raw = key.encode("utf-8")
    forms = (raw, bytes([TAG_STRING]) + _str_bytes(key[1:] if key.startswith("_") else key))
    if len(_KEYS) < _KEYS_LIMIT:
        _KEYS[key] = forms
    return forms


def encode_value(value):
    """Encodes a Python value: None, bool/int, str, Binary or bytes, list, dict."""
    out = bytearray()
    _encode_into(out, value)
    return bytes(out)


def _encode_into(out, value):
    if value is None:
        out += b"\x00\x00"
    elif isinstance(value, bool):
        out.append(TAG_INTEGER)
        out += _int_bytes(1 if value else 0)
    elif isinstance(value, int):
        out.append(TAG_INTEGER)
        out += _int_bytes(value)
    elif isinstance(value, str):
        out.append(TAG_STRING)
        out += _str_bytes(value)
    elif isinstance(value, (Binary, bytes, bytearray)):
        data = value.data if isinstance(value, Binary) else bytes(value)
        out.append(TAG_BINARY)
        out += struct.pack(">Q", len(data))
        out += data
    elif isinstance(value, (list, tuple)):
        out.append(TAG_ARRAY)
        for item in value:
            _encode_into(out, item)
        out.append(TAG_END)
    elif isinstance(value, dict):
        out.append(TAG_MAP)
        # Members in the byte order of their keys; a leading underscore is dropped on
        # the wire after sorting.
        members = []
        for key in value:
            known = _KEYS.get(key)
            if known is None:
                known = _key_forms(key)
            members.append((known, key))
        members.sort(key=lambda m: m[0][0])
        for (_, wire_key), key in members:
            out += wire_key
            _encode_into(out, value[key])
        out.append(TAG_END)
    else:
        raise WireError("cannot encode %r" % type(value))


def read_value(reader, depth=0):
    tag = reader.read(1)[0]
    return _read_tagged(reader, tag, depth)


def _read_tagged(reader, tag, depth):
    if tag == TAG_NULL:
        b = reader.read(1)[0]
        if b != 0:
            raise WireError("null with byte %d" % b)
        return None
    if tag == TAG_INTEGER:
        width = reader.read(1)[0]
        if width > 8:
            raise WireError("integer width %d" % width)
        return int.from_bytes(reader.read(width), "big") if width else 0
    if tag == TAG_STRING:
        (length,) = struct.unpack(">H", reader.read(2))
        raw = reader.read(length)
        return raw.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")
    if tag == TAG_BINARY:
        (length,) = struct.unpack(">Q", reader.read(8))
        read_data = getattr(reader, "read_data", reader.read)
        try:
            return Binary(read_data(length))
        except PeerClosed as e:
            # What came before the cut, for a reader that keeps broken-off uploads.
            e.partial = Binary(getattr(e, "got", b""))
            raise
    if tag in (TAG_ARRAY, TAG_MAP):
        if depth >= MAX_DEPTH:
            raise WireError("nesting deeper than %d" % MAX_DEPTH)
        if tag == TAG_ARRAY:
            items = []
            try:
                while True:
                    t = reader.read(1)[0]
                    if t == TAG_END:
                        return items
                    items.append(_read_tagged(reader, t, depth + 1))
            except PeerClosed as e:
                if hasattr(e, "partial"):
                    items.append(e.partial)
                e.partial = items
                raise
        members = {}
        key = None
        try:
            while True:
                t = reader.read(1)[0]
                if t == TAG_END:
                    return members
                if t != TAG_STRING:
                    raise WireError("map key with tag %d" % t)
                key = _read_tagged(reader, t, depth + 1)
                members[key] = read_value(reader, depth + 1)
                key = None
        except PeerClosed as e:
            # The members read so far (the one being read as far as it got) go with the
            # exception as e.partial.
            if key is not None and hasattr(e, "partial"):
                members[key] = e.partial
            e.partial = members
            raise
    raise WireError("unknown tag 0x%02x" % tag)


class _Short(Exception):
    """The bytes at hand end inside the value."""


def decode_at(data, pos):
    """(value, position after it) of the value that starts at data[pos], as read_value reads
    it, for bytes already at hand; raises when they end inside the value or when it is
    malformed (read_value then tells which, as it reads)."""
    return _decode_at(data, pos, 0)


def _take(data, pos, n):
    end = pos + n
    if end > len(data):
        raise _Short()
    return data[pos:end], end


def _decode_at(data, pos, depth):
    if pos >= len(data):
        raise _Short()
    tag = data[pos]
    pos += 1
    if tag == TAG_STRING:
        raw, pos = _take(data, pos, 2)
        raw, pos = _take(data, pos, (raw[0] << 8) | raw[1])
        return raw.split(b"\0", 1)[0].decode("utf-8", "surrogateescape"), pos
    if tag == TAG_INTEGER:
        raw, pos = _take(data, pos, 1)
        width = raw[0]
        if width > 8:
            raise WireError("integer width %d" % width)
        raw, pos = _take(data, pos, width)
        return int.from_bytes(raw, "big") if width else 0, pos
    if tag in (TAG_ARRAY, TAG_MAP):
        if depth >= MAX_DEPTH:
            raise WireError("nesting deeper than %d" % MAX_DEPTH)
        items = [] if tag == TAG_ARRAY else {}
        while True:
            if pos >= len(data):
                raise _Short()
            t = data[pos]
            if t == TAG_END:
                return items, pos + 1
            if tag == TAG_ARRAY:
                value, pos = _decode_at(data, pos, depth + 1)
                items.append(value)
                continue
            if t != TAG_STRING:
                raise WireError("map key with tag %d" % t)
            key, pos = _decode_at(data, pos, depth + 1)
            items[key], pos = _decode_at(data, pos, depth + 1)
    if tag == TAG_BINARY:
        raw, pos = _take(data, pos, 8)
        raw, pos = _take(data, pos, struct.unpack(">Q", raw)[0])
        return Binary(raw), pos
    if tag == TAG_NULL:
        raw, pos = _take(data, pos, 1)
        if raw[0] != 0:
            raise WireError("null with byte %d" % raw[0])
        return None, pos
    raise WireError("unknown tag 0x%02x" % tag)


class BytesReader:
    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def read(self, n):
        if self.pos + n > len(self.data):
            raise PeerClosed("input ends after %d bytes" % len(self.data))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def remaining(self):
        return len(self.data) - self.pos


def decode_value(data):
    reader = BytesReader(data)
    value = read_value(reader)
    if reader.remaining():
        raise WireError("%d bytes after the value" % reader.remaining())
    return value


# ---------------------------------------------------------------- JSON forms for tests

BINARY_HEX_LIMIT = 4096


def to_json(value):
    """Python value -> JSON-friendly form; binary values become {"$binary": hex} (or
    their length and SHA-256 when they are large)."""
    if isinstance(value, Binary):
        if len(value.data) <= BINARY_HEX_LIMIT:
            return {"$binary": value.data.hex()}
        return {"$binary_len": len(value.data),
                "$binary_sha256": hashlib.sha256(value.data).hexdigest()}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    return value


def from_json(value):
    """JSON form -> Python value: {"$binary": hex}, {"$binary_b64": text} and
    {"$binary_file": path} are binaries; true/false are 1/0; negative integers are taken
    as 64-bit two's complement, as the client's sign-extended integers travel."""
    if isinstance(value, dict):
        if len(value) == 1:
            if "$binary" in value:
                return Binary(bytes.fromhex(value["$binary"]))
            if "$binary_b64" in value:
                return Binary(base64.b64decode(value["$binary_b64"]))
            if "$binary_file" in value:
                with open(value["$binary_file"], "rb") as f:
                    return Binary(f.read())
        return {k: from_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [from_json(v) for v in value]
    if isinstance(value, bool):
        return 1 if value else 0
    if isinstance(value, int) and value < 0:
        return value & 0xFFFFFFFFFFFFFFFF
    return value


def mask_secrets(value):
    """A copy with the values of secret members written as "***"."""
    secret = {"session", "password", "passwd", "proxy_password", "resume_token", "ipc_token"}
    if isinstance(value, dict):
        return {k: ("***" if k in secret else mask_secrets(v)) for k, v in value.items()}
    if isinstance(value, list):
        return [mask_secrets(v) for v in value]
    return value
