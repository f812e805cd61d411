/*
 * Turns headers, numbered sections, small records and file bodies into bytes on a Channel and
 * back. A section is checked against kSections by id and width, then travels as its id byte and
 * its payload; strings, records and file blocks are built on that. Nothing skips an unexpected
 * section, so both ends must handle sections in the same order. Writers give 0 on success, whereas
 * string and section readers give a length, so only a negative number is their error. The version
 * byte set through ProtoInit is shared by all headers written afterwards.
 */
#include "proto-common.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "log.h"
#include "pobject.h"
#include "proto-client.h"
#include "proto-error.h"
#include "proto-step.h"
#include "stream.h"
#include "utility.h"
#include "win32.h"

namespace {

const ustring& Component() {
  static const ustring c("proto_common_debug");
  return c;
}

// One value for the whole process, not one per channel. ProtoReadHeader hands the peer's version
// to its caller and does not compare it with this one.
unsigned char g_version = SYNC_PROTO_DEFAULT_VERSION;

// Indexed by the command byte, so a name must stand at the position of its command's number.
const char* const kCmdNames[] = {
    "Unknown command",      "SCMD_REQUEST",         "SCMD_KEEP_ALIVE",    "SCMD_AUTH",
    "SCMD_NOTIFY",          "SCMD_LOGOUT",          "SCMD_EVT_PULL",      "SCMD_EVT_RECV",
    "SCMD_NEW_EVT_INFO",    "SCMD_EVT_SEND",        "SCMD_USER_CTRL",     "SCMD_TEST_CONN",
    "SCMD_RESPONSE",        "SCMD_USER_CHECK",      "SCMD_REQUEST_CONNECT", "SCMD_EVT_REMOVE",
    "SCMD_GET_FILTER",      "SCMD_LIST_VIEW",       "SCMD_AUTH_2",        "SCMD_EVT_RECV_2",
    "SCMD_REQUEST_SSL",     "SCMD_EVT_RECV_3",      "SCMD_REQUEST_SSL_2", "SCMD_PKG_VER_QUERY",
    "SCMD_GET_FOLDER_LIST",
};

// The third value is the number of bytes around the payload: 1 for the id of a fixed section, 3
// for the id and the 16-bit length of a variable one. A width of 0 marks a section as variable.
#define FIXED(id, width) {id, false, 1, width, #id}
#define VAR(id) {id, true, 3, 0, #id}

// Indexed directly by section id, with a filler at 0. A new section has to go in at the position
// of its number.
const SYNC_SECTION_ATTR kSections[] = {
    {0, false, 0, 0, "none"},
    FIXED(SPROTO_ID_RES, 1),
    FIXED(SPROTO_ID_TYPE, 1),
    VAR(SPROTO_ID_USER),
    VAR(SPROTO_ID_PASSWD),
    VAR(SPROTO_ID_CLIENT),
    VAR(SPROTO_ID_SESSION),
    VAR(SPROTO_ID_PATH),
    FIXED(SPROTO_ID_NOTIFY, 1),
    FIXED(SPROTO_ID_SID, 8),
    VAR(SPROTO_ID_PREFIX),
    FIXED(SPROTO_ID_EVT_COUNT, 8),
    FIXED(SPROTO_ID_SEQID, 4),
    FIXED(SPROTO_ID_EVTID, 8),
    FIXED(SPROTO_ID_FILETYPE, 1),
    FIXED(SPROTO_ID_FILESTATUS, 1),
    VAR(SPROTO_ID_FILEHASH),
    FIXED(SPROTO_ID_FILETIME, 4),
    FIXED(SPROTO_ID_FILESIZE, 8),
    VAR(SPROTO_ID_FILEUPDATER),
    FIXED(SPROTO_ID_FILEOP, 1),
    FIXED(SPROTO_ID_DELTALEN, 8),
    VAR(SPROTO_ID_DELTADATA),
    FIXED(SPROTO_ID_DELTACOUNT, 4),
    FIXED(SPROTO_ID_DELTAID, 4),
    FIXED(SPROTO_ID_DELTATYPE, 1),
    FIXED(SPROTO_ID_USRENABLE, 1),
    VAR(SPROTO_ID_SERIAL_NUMBER),
    FIXED(SPROTO_ID_PROTO_VERSION, 1),
    VAR(SPROTO_ID_SERVER_ID),
    FIXED(SPROTO_ID_ALIVE, 4),
    FIXED(SPROTO_ID_DATA_BLOCK, 4),
    FIXED(SPROTO_ID_SYNC_BLOCK, 4),
    VAR(SPROTO_ID_MACHASH),
    FIXED(SPROTO_ID_MACSIZE, 8),
    FIXED(SPROTO_ID_AUTH_TYPE, 1),
    FIXED(SPROTO_ID_VIEW_ID, 8),
    VAR(SPROTO_ID_VIEW_NAME),
    FIXED(SPROTO_ID_VIEW_COUNT, 4),
    FIXED(SPROTO_ID_META_BLOCK, 4),
    VAR(SPROTO_ID_FILTER_VERSION),
    VAR(SPROTO_ID_PROTO_VERSION_2),
    FIXED(SPROTO_ID_KEEP_ALIVE_OPTION, 4),
    FIXED(SPROTO_ID_KEEP_ALIVE_CONTROL, 4),
    FIXED(SPROTO_ID_ACK_OPTION, 4),
    FIXED(SPROTO_ID_SSL_OPTION, 4),
    FIXED(SPROTO_ID_SSL_RESPONSE_OPTION, 4),
    FIXED(SPROTO_ID_PKG_MAJOR_VERSION, 2),
    FIXED(SPROTO_ID_PKG_MINOR_VERSION, 2),
    FIXED(SPROTO_ID_PKG_BUILDNUM, 4),
    FIXED(SPROTO_ID_FOLDER_COUNT, 4),
    VAR(SPROTO_ID_JOB_TOKEN),
    FIXED(SPROTO_ID_FILE_OFFSET, 8),
    VAR(SPROTO_ID_PATCH_TOKEN),
};

#undef FIXED
#undef VAR

// Catches an entry that is missing or added, but not two that changed places; the order has to be
// kept by hand.
static_assert(sizeof(kSections) / sizeof(kSections[0]) == 54, "one entry per section id");

// Sections whose values never reach a log.
bool IsSecretSection(unsigned char id) { return id == SPROTO_ID_PASSWD || id == SPROTO_ID_SESSION; }

const SYNC_SECTION_ATTR* CheckAttr(unsigned char id, uint16_t width) {
  const SYNC_SECTION_ATTR* attr = ProtoGetSecAttr(id);
  // Ties the C++ type to the table: SPROTO_ID_SID takes 8 bytes, so a uint64_t passes and a
  // uint32_t gives null. Variable sections are asked for with width 0.
  if (attr == nullptr || attr->len != width) return nullptr;
  return attr;
}

// These overloads let the templates below choose the channel call by the value's type, so that the
// bytes moved agree with the sizeof(T) checked against the table.
int WriteValue(Channel& ch, uint8_t v) { return ch.WriteByte(v); }
int WriteValue(Channel& ch, uint16_t v) { return ch.WriteInt16(v); }
int WriteValue(Channel& ch, uint32_t v) { return ch.WriteInt32(v); }
int WriteValue(Channel& ch, uint64_t v) { return ch.WriteInt64(v); }
int ReadValue(Channel& ch, uint8_t& v) { return ch.ReadByte(&v); }
int ReadValue(Channel& ch, uint16_t& v) { return ch.ReadInt16(&v); }
int ReadValue(Channel& ch, uint32_t& v) { return ch.ReadInt32(&v); }
int ReadValue(Channel& ch, uint64_t& v) { return ch.ReadInt64(&v); }

template <typename T>
int ReadHeaderField(Channel& ch, T& v, const char* what) {
  int r = ReadValue(ch, v);
  if (r != 0) TLOG(DEBUG, Component(), "ReadHeader: Failed to read %s\n", what);
  return r;
}

const char* TypeName(uint8_t) { return "uint8_t"; }
const char* TypeName(uint16_t) { return "uint16_t"; }
const char* TypeName(uint32_t) { return "uint32_t"; }
const char* TypeName(uint64_t) { return "uint64_t"; }

// Checks the id against the table (`width` 0 for a variable section) and writes the id
// byte, then the payload `write`. A payload that cannot be written (`payload_ok` false)
// is refused before the id byte goes out; a bad id still reads as one.
template <typename Write>
int WriteSectionWith(Channel& ch, unsigned char id, uint16_t width, bool payload_ok,
                     const SYNC_SECTION_ATTR*& attr, Write write) {
  // `attr` belongs to the caller, who uses its name in the log line after a successful write.
  attr = CheckAttr(id, width);
  if (attr == nullptr) {
    TLOG(DEBUG, Component(), "WriteSection: bad attribute [section = %d]\n", id);
    return ERR_PROTO;
  }
  if (!payload_ok) return ERR_INVAL;
  int r = ch.WriteByte(id);
  if (r != 0) {
    TLOG(DEBUG, Component(), "WriteSection: Failed to write section (%d)\n", id);
    return r;
  }
  // The id byte has already been written at this point. If the payload fails, the section is
  // incomplete and the peer could not make sense of further sections.
  r = write();
  if (r != 0) TLOG(DEBUG, Component(), "WriteSection: Failed to write section data\n");
  return r;
}

template <typename T>
int WriteFixedSection(Channel& ch, unsigned char id, T v) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  // A fixed value has no length that could be refused, so the payload test is simply true.
  int r = WriteSectionWith(ch, id, sizeof(T), true, attr, [&] { return WriteValue(ch, v); });
  if (r != 0) return r;
  TLOG(DEBUG, Component(), "WriteSection: %s, %s, %llu\n", attr->name, TypeName(v),
       static_cast<unsigned long long>(v));
  return 0;
}

// Checks the id against the table, then reads and checks the id byte; 0 or an error.
int BeginReadSection(Channel& ch, unsigned char id, uint16_t width,
                     const SYNC_SECTION_ATTR*& attr) {
  // Done before a byte is read: an id or width that does not suit the table leaves the channel
  // where it was.
  attr = CheckAttr(id, width);
  if (attr == nullptr) {
    TLOG(DEBUG, Component(), "ReadSection: bad attribute [sec = %d]\n", id);
    return ERR_PROTO;
  }
  uint8_t got = 0;
  int r = ch.ReadByte(&got);
  if (r != 0) {
    TLOG(DEBUG, Component(), "ReadSection: Failed to read section\n");
    return r;
  }
  // The unexpected id byte has been consumed and is not put back, so the caller cannot try another
  // id after this error.
  if (got != id) {
    TLOG(ERR, Component(), "Expect section id #%d but get section #%d\n", id, got);
    return ERR_PROTO;
  }
  return 0;
}

template <typename T>
int ReadFixedSection(Channel& ch, unsigned char id, T& v) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  int r = BeginReadSection(ch, id, sizeof(T), attr);
  if (r != 0) return r;
  // The value is read into a local, so `v` keeps its old content when the read fails.
  T value = 0;
  r = ReadValue(ch, value);
  if (r != 0) {
    TLOG(DEBUG, Component(), "ReadSection: Failed to read section data\n");
    return r;
  }
  v = value;
  TLOG(DEBUG, Component(), "ReadSection: %s, %s, %llu\n", attr->name, TypeName(v),
       static_cast<unsigned long long>(v));
  // The bytes taken from the channel, id included: 2 for a uint8_t, 9 for a uint64_t. Callers that
  // want 0 for success must convert it.
  return static_cast<int>(1 + sizeof(T));
}

// A variable section whose payload `read` gives the payload's length or an error.
template <typename Read>
int ReadVarSection(Channel& ch, unsigned char id, const SYNC_SECTION_ATTR*& attr, Read read) {
  // Width 0 admits variable sections only; the id of a fixed one is refused here.
  int r = BeginReadSection(ch, id, 0, attr);
  if (r != 0) return r;
  int n = read();
  if (n < 0) TLOG(DEBUG, Component(), "ReadSection: Failed to read section data\n");
  // The length without the 3 bytes of id and length field, which the callers add.
  return n;
}

// UTF-16 <-> UTF-8 through a buffer of PROTO_MAX_STRING units; what does not convert
// within it becomes the empty string.
std::string FromUtf16(const std::u16string& s) {
  std::string out;
  // A length equal to the limit is refused as well, so the longest text kept has PROTO_MAX_STRING
  // - 1 bytes.
  if (!w32::Utf16ToUtf8Strict(s.data(), s.size(), out) || out.size() >= PROTO_MAX_STRING)
    return std::string();
  return out;
}

std::u16string ToUtf16(const std::string& s) {
  std::u16string out;
  if (!w32::Utf8ToUtf16Strict(s.data(), s.size(), out) || out.size() >= PROTO_MAX_STRING)
    return std::u16string();
  return out;
}

void AssignText(ustring& s, const std::string& text) { s = text; }
// Text that does not convert leaves `s` empty while the read still counts as successful.
void AssignText(std::u16string& s, const std::string& text) { s = ToUtf16(text); }

// Reads through one of the UTF-8 readers and converts; `s` keeps its value on failure.
template <typename S>
int ReadConverted(int (*read)(Channel&, std::string&), Channel& ch, S& s) {
  std::string text;
  int n = read(ch, text);
  if (n >= 0) AssignText(s, text);
  // The count is the reader's, in UTF-8 bytes, and not the number of units in `s`.
  return n;
}

}  // namespace

// ------------------------------------------------------------------ header and commands

void ProtoInit(unsigned char version) { g_version = version; }

const char* ProtoCmd2String(unsigned char cmd) {
  // There are 25 names, for commands 0 to 24; higher ones get the text of entry 0. This affects
  // logs only, and the command itself is still sent or accepted.
  if (cmd < sizeof(kCmdNames) / sizeof(kCmdNames[0])) return kCmdNames[cmd];
  return kCmdNames[0];
}

const SYNC_SECTION_ATTR* ProtoGetSecAttr(unsigned char id) {
  // Keeps the index inside kSections and hides the filler at 0. When a section is added after the
  // last one, this bound must move with the table.
  if (id == 0 || id > SPROTO_ID_PATCH_TOKEN) return nullptr;
  return &kSections[id];
}

int ProtoCheck(int v) {
  // The division rounds down to a ten: 80 stays 80 and is refused as too new, while 79 becomes 70
  // and goes on. Below that, 69 and less is too old, 70 is an exact match, and 71 to 79 is
  // supported without matching.
  if (v / 10 * 10 > 79) return PV_UNSUPPORT_OLD_CLIENT;
  if (v <= 69) return PV_UNSUPPORT_OLD_SERVER;
  if (v == 70) return PV_MATCH_SUPPORT;
  return PV_UNMATCH_SUPPORT;
}

int ProtoConnect(Channel& ch, const char* ip, int port) {
  return ch.Open(ip, port) == 0 ? 0 : -1;
}

int ProtoDisconnect(Channel& ch) {
  ch.Close();
  return 0;
}

// Eight bytes in fixed order: magic (4), version (1), command (1), payload length (2). Nothing is
// flushed here, so the caller can add its sections first and send them together.
int ProtoWriteHeader(Channel& ch, unsigned short pkt_len, unsigned char cmd) {
  int r = ch.WriteInt32(SYNC_PROTO_MAGIC);
  if (r != 0) {
    TLOG(ERR, Component(), "WriteHeader: Failed to write magic\n");
    return r;
  }
  r = ch.WriteByte(g_version);
  if (r != 0) {
    TLOG(ERR, Component(), "WriteHeader: Failed to write version (%d)\n", g_version);
    return r;
  }
  r = ch.WriteByte(cmd);
  if (r != 0) {
    TLOG(ERR, Component(), "WriteHeader: Failed to write command (%d)\n", cmd);
    return r;
  }
  r = ch.WriteInt16(pkt_len);
  if (r != 0) {
    TLOG(ERR, Component(), "WriteHeader: Failed to write payload length (%d)\n", pkt_len);
    return r;
  }
  TLOG(DEBUG, Component(), "WriteHeader: %s, pkt_len = %d\n", ProtoCmd2String(cmd), pkt_len);
  return 0;
}

int ProtoReadHeader(Channel& ch, unsigned short& pkt_len, unsigned char& cmd,
                    unsigned char& version) {
  uint32_t magic = 0;
  int r = ReadHeaderField(ch, magic, "magic");
  if (r != 0) return r;
  // Set only after the first field has arrived: the wait for a message to begin runs under the
  // channel's earlier timeout, and the rest under this one. It is not put back, so it also holds
  // for the sections that follow.
  ch.SetTimeout(10);
  uint8_t v = 0, c = 0;
  uint16_t len = 0;
  r = ReadHeaderField(ch, v, "version");
  if (r != 0) return r;
  // The outputs are filled one by one, so a failed read may leave some of them changed. After a
  // wrong magic all three are set, though the result is an error.
  version = v;
  r = ReadHeaderField(ch, c, "command");
  if (r != 0) return r;
  cmd = c;
  r = ReadHeaderField(ch, len, "payload length");
  if (r != 0) return r;
  pkt_len = len;
  // The magic is judged only once the whole header is in, so all eight bytes are gone.
  if (magic != SYNC_PROTO_MAGIC) {
    TLOG(ERR, Component(), "Invalid protocol (%x)\n", magic);
    return ERR_PROTO;
  }
  TLOG(DEBUG, Component(), "ProtoReadHeader: %s, pkt_len = %d\n", ProtoCmd2String(cmd), pkt_len);
  return 0;
}

// ------------------------------------------------------------------ variable data, strings

int ProtoWriteVarData(Channel& ch, const char* data, int len) {
  // The length field holds 16 bits; longer data would put the stream out of step.
  if (data == nullptr || len < 0 || len > 0xFFFF) return ERR_INVAL;
  // The length goes out even when it is 0, so empty data still takes two bytes. The reader depends
  // on it to know where the next section starts.
  int r = ch.WriteInt16(static_cast<uint16_t>(len & 0xFFFF));
  if (r != 0) {
    TLOG(DEBUG, Component(), "WriteVarData: Failed to write length indicator\n");
    return r;
  }
  r = ch.Write(data, static_cast<size_t>(len));
  if (r != 0) {
    TLOG(DEBUG, Component(), "WriteVarData: Failed to write data\n");
    return r;
  }
  return 0;
}

int ProtoReadVarData(Channel& ch, char* buf, unsigned int max) {
  if (buf == nullptr || max == 0) return ERR_INVAL;
  uint16_t n = 0;
  int r = ch.ReadInt16(&n);
  if (r != 0) {
    TLOG(DEBUG, Component(), "ReadVarData: %s\n", GetErrorString(r));
    return r;
  }
  // Exactly `max` bytes are accepted, and no terminator is added; a caller that wants text needs
  // room for one more byte. When the data is too long it stays unread on the channel, which is
  // then out of step for further sections.
  if (n > max) {
    TLOG(ERR, Component(), "Expect only %d bytes but %d bytes coming in\n", static_cast<int>(max),
         n);
    return ERR_PROTO;
  }
  size_t got = 0;
  r = ch.Read(buf, n, got);
  if (r != 0) {
    TLOG(ERR, Component(), "ReadVarData: %s\n", GetErrorString(r));
    TLOG(ERR, Component(), "Expected %d bytes but read only %d bytes\n", n, static_cast<int>(got));
    return r;
  }
  return n;
}

int ProtoWriteString(Channel& ch, const std::string& s) {
  int r = ProtoWriteVarData(ch, s.data(), static_cast<int>(s.size()));
  if (r != 0) TLOG(DEBUG, Component(), "WriteString: %s\n", GetErrorString(r));
  return r;
}

int ProtoWriteString(Channel& ch, const ustring& s) {
  return ProtoWriteString(ch, std::string(s.c_str_utf8(), s.length()));
}

int ProtoWriteString(Channel& ch, const std::u16string& s) {
  return ProtoWriteString(ch, FromUtf16(s));
}

int ProtoReadString(Channel& ch, std::string& s) {
  // One byte more than the reader may fill, so that the terminator below has a place even at the
  // full PROTO_MAX_STRING.
  std::vector<char> buf(PROTO_MAX_STRING + 1);
  int n = ProtoReadVarData(ch, buf.data(), PROTO_MAX_STRING);
  if (n < 0) {
    TLOG(DEBUG, Component(), "ReadVarData: %s\n", GetErrorString(n));
    return n;
  }
  buf[n] = '\0';
  s.assign(buf.data());  // text up to the first zero byte
  // The bytes received, not the length of `s`: for "ab", a zero byte and "cd" this is 5, while `s`
  // becomes "ab".
  return n;
}

// The parameter type of ReadConverted selects the std::string overload, so this function does not
// end up calling itself.
int ProtoReadString(Channel& ch, ustring& s) { return ReadConverted(ProtoReadString, ch, s); }

int ProtoReadString(Channel& ch, std::u16string& s) {
  return ReadConverted(ProtoReadString, ch, s);
}

int ProtoWriteEncString(Channel& ch, const std::string& s) {
  std::string enc;
  if (!SyncPassEnc(s, enc)) {
    TLOG(ERR, Component(), "WriteEncString: the text cannot be scrambled\n");
    return ERR_SYS;
  }
  // The length sent is that of the scrambled text, and it is this length that must fit into 16
  // bits.
  int r = ProtoWriteVarData(ch, enc.data(), static_cast<int>(enc.size()));
  if (r != 0) TLOG(DEBUG, Component(), "WriteEncString: %s\n", GetErrorString(r));
  return r;
}

int ProtoWriteEncString(Channel& ch, const ustring& s) {
  return ProtoWriteEncString(ch, std::string(s.c_str_utf8(), s.length()));
}

int ProtoWriteEncString(Channel& ch, const std::u16string& s) {
  return ProtoWriteEncString(ch, FromUtf16(s));
}

int ProtoReadDecString(Channel& ch, std::string& s) {
  std::string enc;
  int n = ProtoReadString(ch, enc);
  if (n < 0) return n;
  std::string clear;
  SyncPassDec(enc, clear);
  s = clear;
  // The length of the clear text, which need not equal the number of bytes that came over the
  // channel. ProtoReadDecSection builds its result on this number.
  return static_cast<int>(clear.size());
}

int ProtoReadDecString(Channel& ch, ustring& s) { return ReadConverted(ProtoReadDecString, ch, s); }

int ProtoReadDecString(Channel& ch, std::u16string& s) {
  return ReadConverted(ProtoReadDecString, ch, s);
}

// ------------------------------------------------------------------ sections

int ProtoWriteSection(Channel& ch, unsigned char id, uint8_t v) { return WriteFixedSection(ch, id, v); }
// The argument's type decides the width. A plain int matches none of these overloads exactly,
// which is why callers cast their constants.
int ProtoWriteSection(Channel& ch, unsigned char id, uint16_t v) { return WriteFixedSection(ch, id, v); }
int ProtoWriteSection(Channel& ch, unsigned char id, uint32_t v) { return WriteFixedSection(ch, id, v); }
int ProtoWriteSection(Channel& ch, unsigned char id, uint64_t v) { return WriteFixedSection(ch, id, v); }
int ProtoReadSection(Channel& ch, unsigned char id, uint8_t& v) { return ReadFixedSection(ch, id, v); }
int ProtoReadSection(Channel& ch, unsigned char id, uint16_t& v) { return ReadFixedSection(ch, id, v); }
int ProtoReadSection(Channel& ch, unsigned char id, uint32_t& v) { return ReadFixedSection(ch, id, v); }
int ProtoReadSection(Channel& ch, unsigned char id, uint64_t& v) { return ReadFixedSection(ch, id, v); }

int ProtoWriteSection(Channel& ch, unsigned char id, const char* data, unsigned int len) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  // ProtoWriteVarData makes the same test, but only after the id byte has gone out. Tested here,
  // 65536 bytes are refused with nothing written, while 65535 still pass.
  int r = WriteSectionWith(ch, id, 0, data != nullptr && len <= 0xFFFF, attr,
                           [&] { return ProtoWriteVarData(ch, data, static_cast<int>(len)); });
  if (r != 0) return r;
  TLOG(DEBUG, Component(), "WriteSection: %s, variable-length data, len = %d\n", attr->name,
       static_cast<int>(len));
  return 0;
}

int ProtoWriteSection(Channel& ch, unsigned char id, const ustring& s) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  int r = WriteSectionWith(ch, id, 0, s.length() <= 0xFFFF, attr,
                           [&] { return ProtoWriteString(ch, s); });
  if (r != 0) return r;
  TLOG(DEBUG, Component(), "WriteSection: %s, string, %s\n", attr->name,
       IsSecretSection(id) ? "***" : s.c_str_utf8());
  return 0;
}

int ProtoWriteEncSection(Channel& ch, unsigned char id, const ustring& s) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  // Scrambled before the id byte goes out: a failure leaves no part of the section behind.
  std::string enc;
  if (!SyncPassEnc(std::string(s.c_str_utf8(), s.length()), enc)) {
    TLOG(ERR, Component(), "WriteSection: the text of section %d cannot be scrambled\n", id);
    return ERR_SYS;
  }
  int r = WriteSectionWith(ch, id, 0, enc.size() <= 0xFFFF, attr,
                           [&] { return ProtoWriteVarData(ch, enc.data(), static_cast<int>(enc.size())); });
  if (r != 0) return r;
  TLOG(DEBUG, Component(), "WriteSection: %s, encoded string\n", attr->name);
  return 0;
}

int ProtoReadSection(Channel& ch, unsigned char id, char* buf, unsigned int max,
                     unsigned int& len) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  // The buffer gets no terminator, and `len` is set only after a successful read.
  int n = ReadVarSection(ch, id, attr, [&] { return ProtoReadVarData(ch, buf, max); });
  if (n < 0) return n;
  len = static_cast<unsigned int>(n);
  TLOG(DEBUG, Component(), "ReadSection: %s, variable-length data, data length = %d\n", attr->name,
       n);
  // One id byte and two length bytes are added to the payload, so 10 bytes of data give 13.
  return 3 + n;
}

int ProtoReadSection(Channel& ch, unsigned char id, ustring& s) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  int n = ReadVarSection(ch, id, attr, [&] { return ProtoReadString(ch, s); });
  if (n < 0) return n;
  TLOG(DEBUG, Component(), "ReadSection: %s, string, %s\n", attr->name,
       IsSecretSection(id) ? "***" : s.c_str_utf8());
  return 3 + n;
}

int ProtoReadDecSection(Channel& ch, unsigned char id, ustring& s) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  int n = ReadVarSection(ch, id, attr, [&] { return ProtoReadDecString(ch, s); });
  if (n < 0) return n;
  TLOG(DEBUG, Component(), "ReadSection: %s, encoded string\n", attr->name);
  return 3 + n;
}

// ------------------------------------------------------------------ typed records

int ProtoWriteObjectId(Channel& ch, const ObjectID& id) {
  // The sync id goes before the path, and ProtoReadObjectId expects this order.
  int r = ProtoWriteSection(ch, SPROTO_ID_SID, id.sync_id);
  if (r != 0) return r;
  return ProtoWriteSection(ch, SPROTO_ID_PATH, id.path);
}

int ProtoReadObjectId(Channel& ch, ObjectID& id) {
  int r = ProtoReadSection(ch, SPROTO_ID_SID, id.sync_id);
  if (r < 0) return r;
  r = ProtoReadSection(ch, SPROTO_ID_PATH, id.path);
  // The section reader's positive count becomes 0, so that this record reader gives 0 or a
  // negative error. A failure here leaves the new sync id in place beside the old path.
  return r < 0 ? r : 0;
}

int ProtoWriteCommonAttributeBlock(Channel& ch, const CommonAttributeBlock& attr) {
  return ProtoWriteSection(ch, SPROTO_ID_FILETIME, attr.mtime);
}

int ProtoReadCommonAttributeBlock(Channel& ch, CommonAttributeBlock& attr) {
  int r = ProtoReadSection(ch, SPROTO_ID_FILETIME, attr.mtime);
  return r < 0 ? r : 0;
}

int ProtoWriteView(Channel& ch, const View& view) {
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_VIEW_ID, view.view_id),
                  "WriteView: fail to send view id. %s.\n");
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_VIEW_NAME, view.name),
                  "WriteView: fail to send view name. %s.\n");
  return 0;
}

int ProtoReadView(Channel& ch, View& view) {
  // A successful section read gives a positive count, which the macro for writers would take for
  // an error; reads therefore go through the READ form.
  RETURN_ON_READ_ERROR(ProtoReadSection(ch, SPROTO_ID_VIEW_ID, view.view_id),
                       "ReadView: fail to recv view id. %s.\n");
  RETURN_ON_READ_ERROR(ProtoReadSection(ch, SPROTO_ID_VIEW_NAME, view.name),
                       "ReadView: fail to recv view name. %s.\n");
  return 0;
}

int ProtoWriteObjectMetadata(Channel& ch, const ObjectMetadata& meta) {
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_FILESIZE, meta.size),
                  "WriteObjectMetadata: Failed to send size. %s\n");
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_FILETIME, meta.mtime),
                  "WriteObjectMetadata: Failed to send modified time. %s\n");
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_FILEHASH, meta.hash),
                  "WriteObjectMetadata: Failed to send file checksum. %s\n");
  return 0;
}

int ProtoReadObjectMetadata(Channel& ch, ObjectMetadata& meta) {
  // Size, time and hash come in the order in which ProtoWriteObjectMetadata sends them. They go
  // straight into `meta`, so after an error the earlier fields may already be new.
  RETURN_ON_READ_ERROR(ProtoReadSection(ch, SPROTO_ID_FILESIZE, meta.size),
                       "ReadObjectMetadata: Failed to parse size. %s\n");
  RETURN_ON_READ_ERROR(ProtoReadSection(ch, SPROTO_ID_FILETIME, meta.mtime),
                       "ReadObjectMetadata: Failed to parse modified time. %s\n");
  RETURN_ON_READ_ERROR(ProtoReadSection(ch, SPROTO_ID_FILEHASH, meta.hash),
                       "ReadObjectMetadata: Failed to parse file hash. %s\n");
  return 0;
}

namespace {

// Both version records travel as the text "%u.%u.%u" in one variable section.
int WriteVersionText(Channel& ch, unsigned char id, uint32_t major, uint32_t minor,
                     uint32_t build, const char* who) {
  char text[64];
  int n = snprintf(text, sizeof(text), "%u.%u.%u", major, minor, build);
  // snprintf returns the length the full text would need, so a result of 64 or more means it was
  // cut. Three numbers of ten digits and two dots come to 32 characters, well within the buffer.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) {
    TLOG(ERR, Component(), "%s: snprintf: %s (%d).\n", who, strerror(errno), errno);
    return ERR_SYS;
  }
  int r = ProtoWriteSection(ch, id, text, static_cast<unsigned int>(n));
  if (r != 0) {
    TLOG(ERR, Component(), "%s: fail to send version. %s.\n", who, GetErrorString(r));
    return r;
  }
  return 0;
}

int ReadVersionText(Channel& ch, unsigned char id, uint32_t& major, uint32_t& minor,
                    uint32_t& build, const char* who) {
  // Room for 32 characters, the longest text that three 32-bit numbers can give, and the
  // terminator. A longer section is refused by the read.
  char text[33];
  unsigned int len = 0;
  int r = ProtoReadSection(ch, id, text, 32, len);
  if (r < 0) {
    TLOG(ERR, Component(), "%s: fail to recv version. %s.\n", who, GetErrorString(r));
    return r;
  }
  // The section carries no terminator, and sscanf needs one. `len` is at most 32, the last index
  // of the array.
  text[len] = '\0';
  unsigned int a = 0, b = 0, c = 0;
  // sscanf need not set errno when the text does not match, so an old value could otherwise appear
  // in the log.
  errno = 0;
  // All three numbers are required: "1.2" yields two and is an error. Text after the third number
  // is ignored. The outputs change only after this test.
  if (sscanf(text, "%u.%u.%u", &a, &b, &c) != 3) {
    TLOG(ERR, Component(), "%s: sscanf: %s (%d).\n", who, strerror(errno), errno);
    return ERR_PROTO;
  }
  major = a;
  minor = b;
  build = c;
  return 0;
}

}  // namespace

int ProtoWriteProtocolVersion(Channel& ch, const ProtocolVersion& v) {
  return WriteVersionText(ch, SPROTO_ID_PROTO_VERSION_2, v.major, v.minor, v.build,
                          "WriteProtocolVersion");
}

int ProtoReadProtocolVersion(Channel& ch, ProtocolVersion& v) {
  return ReadVersionText(ch, SPROTO_ID_PROTO_VERSION_2, v.major, v.minor, v.build,
                         "ReadProtocolVersion");
}

int ProtoWriteFilterVersion(Channel& ch, const FilterVersion& v) {
  return WriteVersionText(ch, SPROTO_ID_FILTER_VERSION, v.major, v.minor, v.build,
                          "WriteFilterVersion");
}

int ProtoReadFilterVersion(Channel& ch, FilterVersion& v) {
  return ReadVersionText(ch, SPROTO_ID_FILTER_VERSION, v.major, v.minor, v.build,
                         "ReadFilterVersion");
}

// ------------------------------------------------------------------ file bodies

int GetSizeFromFilePointer(FILE* fp, uint64_t& size) {
  struct stat st;
  if (fp == nullptr || fstat(_fileno(fp), &st) != 0) {
    // The error is saved before the log call; a null pointer is reported as a bad descriptor,
    // because fstat is not called for it.
    int e = fp == nullptr ? EBADF : errno;
    TLOG(ERR, Component(), "fstat: %s (%d)\n", strerror(e), e);
    return -1;
  }
  size = static_cast<uint64_t>(st.st_size);
  return 0;
}

namespace {

// A block is its number (5 bytes with the id) and its data (3 bytes more than the data itself). It
// is flushed at once, so the receiver can take it before the next one is read from the file.
int SendBlock(Channel& ch, uint32_t number, const char* data, unsigned int len) {
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_DELTAID, number),
                  "WriteFile: Failed to send delta id. %s\n");
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_DELTADATA, data, len),
                  "WriteFile: Failed to send delta data. %s\n");
  RETURN_ON_ERROR(ch.FlushWrite(0), "WriteFile: Failed to send data. %s\n");
  return 0;
}

// The second (resumable) form starts at an offset and moves larger blocks.
unsigned int BlockSize(bool resumable) { return resumable ? PROTO_FILE_BLOCK_2 : PROTO_FILE_BLOCK; }

// Sends a body: the two leading sections, then blocks from `offset` on (0 in the first form).
int WriteFileBody(Channel& ch, unsigned char is_delta, FILE* fp, uint64_t offset,
                  bool resumable) {
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_DELTATYPE, static_cast<uint8_t>(is_delta)),
                  "WriteFile: Failed to get delta type. %s\n");
  uint64_t size = 0;
  if (GetSizeFromFilePointer(fp, size) != 0) return ERR_SYS;
  // The size of the whole file, even when sending starts at an offset; the receiver adds its own
  // offset to what arrives and compares the sum with this.
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_DELTALEN, size),
                  "WriteFile: Failed to send block count. %s\n");
  // An empty file has no blocks. The receiver's loop does not start for size 0, so the two
  // sections are the whole body.
  if (size == 0) return ch.FlushWrite(0);

  if (!resumable) {
    rewind(fp);
  } else {
    // An offset equal to the size is allowed: the first read then finds the end of the file and no
    // block is sent.
    if (offset > size) {
      TLOG(ERR, Component(), "WriteFile: offset %llu is larger than size %llu \n",
           static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
      return ERR_SYS;
    }
    if (fseeko(fp, static_cast<off_t>(offset), SEEK_SET) != 0) {
      TLOG(ERR, Component(), "WriteFile: fail to seek to offset %llu, %s\n",
           static_cast<unsigned long long>(offset), strerror(errno));
      return ERR_SYS;
    }
  }
  const unsigned int block = BlockSize(resumable);
  // The nothrow form turns a lack of memory into an error code instead of an exception.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[block]);
  if (!buf) {
    TLOG(CRIT, Component(), "out of memory\n");
    return ERR_SYS;
  }

  const auto start = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  for (uint32_t number = 0;; ++number) {
    size_t n = fread(buf.get(), 1, block, fp);
    // A short read is either an error or the end of the file. A file of two and a half blocks goes
    // out as two full ones and a short last one; after an exact multiple, the next read gives 0
    // and ends the loop.
    if (n < block) {
      if (ferror(fp)) {
        // The receiver was promised `size` bytes; stopping quietly would leave it
        // waiting and report success for a file that was not sent.
        TLOG(ERR, Component(), "WriteFile: fread: %s\n", strerror(errno));
        return ERR_SYS;
      }
      if (n == 0) {
        TLOG(DEBUG, Component(), "WriteFile: End of file\n");
        break;
      }
      sent += n;
      TLOG(DEBUG, Component(), "WriteFile: Send %llu bytes\n",
           static_cast<unsigned long long>(sent));
      int r = SendBlock(ch, number, buf.get(), static_cast<unsigned int>(n));
      if (r != 0) return r;
      break;
    }
    int r = SendBlock(ch, number, buf.get(), block);
    if (r != 0) return r;
    sent += n;
    // Progress is considered after 1280 blocks and again after each further 1280, and logged only
    // once a second has passed, which also keeps the divisor below away from zero.
    if ((number + 1) % 1280 == 0) {
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (secs >= 1.0) {
        TLOG(INFO, Component(), "FileTransfer: %llu/%llu KB, speed: %lf Kb/s\n",
             static_cast<unsigned long long>((sent + offset) / 1024),
             static_cast<unsigned long long>(size / 1024),
             static_cast<double>(sent) / (128.0 * secs));
      }
    }
  }
  RETURN_ON_ERROR(ch.FlushWrite(0), "WriteFile: Failed to send data. %s\n");
  return 0;
}

int WriteFileFromPath(Channel& ch, unsigned char is_delta, const ustring& path, uint64_t offset,
                      bool resumable) {
  // Binary mode, since text mode on Windows changes line ends and the bytes would no longer agree
  // with the size announced.
  FILE* fp = _wfopen(path.c_str(), u"rb");
  if (fp == nullptr) {
    TLOG(ERR, Component(), "WriteFile: Failed to open file '%s'\n", path.c_str_utf8());
    return ERR_SYS;
  }
  int r = WriteFileBody(ch, is_delta, fp, offset, resumable);
  // Closed here on success and on failure, because this function opened it. A FILE passed in by a
  // caller stays open.
  fclose(fp);
  return r;
}

int ReceiveBlocks(Channel& ch, unsigned char& is_delta, FILE* fp, uint64_t offset,
                  bool resumable) {
  // Must hold the sender's largest block, as a longer data section is refused. Both ends therefore
  // have to use the same form, first or resumable.
  const unsigned int block = BlockSize(resumable);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[block]);
  if (!buf) {
    TLOG(CRIT, Component(), "out of memory\n");
    return ERR_SYS;
  }
  uint8_t delta = 0;
  RETURN_ON_READ_ERROR(ProtoReadSection(ch, SPROTO_ID_DELTATYPE, delta),
                       "ReadFile: Failed to get delta type. %s\n");
  is_delta = delta;
  uint64_t size = 0;
  RETURN_ON_READ_ERROR(ProtoReadSection(ch, SPROTO_ID_DELTALEN, size),
                       "ReadFile: Failed to get file length. %s\n");
  uint64_t received = 0;
  uint32_t report_mark = 0;
  // With size 1000 and offset 400 the loop ends once 600 bytes have arrived. The block number is
  // not checked against the order of arrival and serves only the progress report.
  while (received + offset < size) {
    uint32_t number = 0;
    RETURN_ON_READ_ERROR(ProtoReadSection(ch, SPROTO_ID_DELTAID, number),
                         "ReadFile: Failed to get block id. %s\n");
    unsigned int len = 0;
    RETURN_ON_READ_ERROR(ProtoReadSection(ch, SPROTO_ID_DELTADATA, buf.get(), block, len),
                         "ReadFile: Failed to get block data. %s\n");
    if (len != 0 && fwrite(buf.get(), 1, len, fp) != len) {
      TLOG(ERR, Component(), "ReadFile: write: %s\n", strerror(errno));
      return ERR_SYS;
    }
    received += len;
    if (resumable && number == report_mark) {
      TLOG(INFO, Component(), "FileTransfer: %llu/%llu KB\n",
           static_cast<unsigned long long>((received + offset) / 1024),
           static_cast<unsigned long long>(size / 1024));
      // Blocks 0, 1280, 2560 and so on are reported, provided the numbers rise by one.
      report_mark = number + 1280;
    }
  }
  return 0;
}

int ReadFileBody(Channel& ch, unsigned char& is_delta, const ustring& path, uint64_t offset,
                 bool resumable) {
  // Offset 0 empties an existing file and starts over, in the resumable form too. With another
  // offset the file is opened for appending, so the part already there is kept.
  FILE* fp = _wfopen(path.c_str(), offset != 0 ? u"ab" : u"wb");
  if (fp == nullptr) {
    TLOG(ERR, Component(), "ReadFile: open: , %s  %s\n", path.c_str_utf8(), strerror(errno));
    return ERR_SYS;
  }
  if (offset != 0) {
    // Where the position stands after opening for append is up to the C library until something is
    // written, so the seek is needed before ftello can give the length.
    if (fseeko(fp, 0, SEEK_END) != 0) {
      TLOG(ERR, Component(), "ReadFile: fseek fail %s , %s\n", path.c_str_utf8(), strerror(errno));
      fclose(fp);
      return ERR_SYS;
    }
    uint64_t end = static_cast<uint64_t>(ftello(fp));
    // The local part must end exactly where the sender resumes: a file of 350 bytes with offset
    // 400 would get a hole in its content, and a longer one would repeat some. This is settled
    // before the body is read from the channel.
    if (end != offset) {
      TLOG(ERR, Component(), "ReadFile: open: %s offset is %llu but size is %llu\n",
           path.c_str_utf8(), static_cast<unsigned long long>(offset),
           static_cast<unsigned long long>(end));
      fclose(fp);
      return ERR_SYS;
    }
  }

  int result = ReceiveBlocks(ch, is_delta, fp, offset, resumable);
  // fclose writes out what is still buffered, so a full disk may show only here. It runs after a
  // failed receive as well, and the partial file stays on disk, where its length can serve as the
  // next offset.
  if (fclose(fp) != 0) {
    TLOG(ERR, Component(), "ReadFile: close: %s\n", strerror(errno));
    return ERR_SYS;
  }
  return result;
}

}  // namespace

int ProtoWriteFile(Channel& ch, unsigned char is_delta, FILE* fp) {
  return WriteFileBody(ch, is_delta, fp, 0, false);
}

int ProtoWriteFile(Channel& ch, unsigned char is_delta, const ustring& path) {
  return WriteFileFromPath(ch, is_delta, path, 0, false);
}

int ProtoWriteFile2(Channel& ch, unsigned char is_delta, FILE* fp, uint64_t offset) {
  return WriteFileBody(ch, is_delta, fp, offset, true);
}

int ProtoWriteFile2(Channel& ch, unsigned char is_delta, const ustring& path, uint64_t offset) {
  return WriteFileFromPath(ch, is_delta, path, offset, true);
}

int ProtoReadFile(Channel& ch, unsigned char& is_delta, const ustring& path) {
  return ReadFileBody(ch, is_delta, path, 0, false);
}

int ProtoReadFile2(Channel& ch, unsigned char& is_delta, const ustring& path, uint64_t offset) {
  return ReadFileBody(ch, is_delta, path, offset, true);
}

// ------------------------------------------------------------------ SSL service, keep-alive

int ProtoWriteSSLServiceRequest(Channel& ch) {
  // Sends what earlier calls left in the channel before the request is added. The function only
  // asks; the answer is left for the caller to read.
  RETURN_ON_ERROR(ch.FlushWrite(0),
                  "ProtoWriteSSLServiceRequest: PreFlush Failed to send data. %s\n");
  RETURN_ON_ERROR(ProtoWriteHeader(ch, 0, SCMD_REQUEST_SSL),
                  "ProtoWriteSSLServiceRequest: Failed to request ssl channel. %s\n");
  RETURN_ON_ERROR(ch.FlushWrite(0), "ProtoWriteSSLServiceRequest: Failed to send data. %s\n");
  return 0;
}

namespace {

int ReadSSLServiceResponse2(Channel& ch, SSLServiceResponse& rsp) {
  unsigned short len = 0;
  unsigned char cmd = 0, version = 0;
  int r = ProtoReadHeader(ch, len, cmd, version);
  if (r != 0) {
    TLOG(ERR, Component(), "ProtoReadSSLServiceResponse2: bad header\n");
    return r;
  }
  if (cmd != SCMD_REQUEST_SSL_2) {
    TLOG(ERR, Component(),
         "ProtoReadSSLServiceResponse2: Bad response. Expect command (%d) but got (%d)\n",
         SCMD_REQUEST_SSL_2, cmd);
    return ERR_PROTO;
  }
  RETURN_ON_READ_ERROR(ProtoReadSection(ch, SPROTO_ID_RES, rsp.response_code),
                       "ProtoReadSSLServiceResponse2: failed to recv response code. %s.\n");
  // An upgrade answer is taken to end after its code, so the option section is not waited for. The
  // result is 0 even so, and the caller must judge the code.
  if (rsp.response_code == SPROTO_RES_UPGRADE) {
    TLOG(INFO, Component(), "Recv upgrade response\n");
    return 0;
  }
  RETURN_ON_READ_ERROR(ProtoReadSection(ch, SPROTO_ID_SSL_RESPONSE_OPTION, rsp.misc_response),
                       "ProtoReadSSLServiceResponse2: failed to recv misc option. %s.\n");
  return 0;
}

// Codes without a case of their own become ERR_SYS, so an unknown answer counts as a failure.
int MapSSLResult(uint8_t code) {
  switch (code) {
    case SPROTO_RES_OK:
      return ERR_OK;
    case SPROTO_RES_ERR:
      return ERR_SERVER;
    case SPROTO_RES_UPGRADE:
      return ERR_VERSION;
    default:
      return ERR_SYS;
  }
}

}  // namespace

// Sends the request as sections, whereas ProtoWriteSSLServiceRequest2 sends an object under the
// same command. Both wait for the answer and map its code in the same way.
int ProtoWriteSSLServiceRequest2OLD(Channel& ch, const SSLServiceReq& req) {
  RETURN_ON_ERROR(ch.FlushWrite(0),
                  "ProtoWriteSSLServiceRequest2OLD: PreFlush Failed to send data. %s\n");
  RETURN_ON_ERROR(ProtoWriteHeader(ch, 0, SCMD_REQUEST_SSL_2),
                  "ProtoWriteSSLServiceRequest2OLD: Failed to request ssl channel. %s\n");
  RETURN_ON_ERROR(ProtoWriteProtocolVersion(ch, req.proto_ver),
                  "ProtoWriteSSLServiceRequest2OLD: failed to send protocol version. %s.\n");
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_SSL_OPTION, req.ssl_option),
                  "ProtoWriteSSLServiceRequest2OLD: fail to send ssl option. %s.\n");
  RETURN_ON_ERROR(ch.FlushWrite(0), "ProtoWriteSSLServiceRequest2OLD: Failed to send data. %s\n");
  SSLServiceResponse rsp;
  RETURN_ON_ERROR(ReadSSLServiceResponse2(ch, rsp),
                  "ProtoWriteSSLServiceRequest2OLD: Failed to recv response. %s\n");
  // Only the response code decides. The option section is read to take it off the channel, and its
  // value is not used.
  return MapSSLResult(rsp.response_code);
}

int ProtoWriteSSLServiceRequest2(Channel& ch, const SSLServiceReq& req) {
  PObject request;
  InitRequest(request, "encrypt_channel");
  PObject& ver = request["proto_ver"];
  ver["major"] = req.proto_ver.major;
  ver["minor"] = req.proto_ver.minor;
  ver["build"] = req.proto_ver.build;
  request["ssl_option"] = req.ssl_option;

  RETURN_ON_ERROR(ProtoWriteHeader(ch, 0, SCMD_REQUEST_SSL_2), "RunProtocol: %s\n");
  if (TLOG_ENABLED(DEBUG, Component()))
    TLOG(DEBUG, Component(), "<<< %s\n", request.toString().c_str_utf8());
  PStream stream;
  int r = stream.Send(ch, request);
  if (r != 0) {
    TLOG(ERR, Component(), "RunProtocol: stream: Error code %d\n", r);
    return ERR_IO;
  }
  // Exactly one object is the answer here; a keep-alive is not skipped.
  PObject response;
  r = stream.Recv(ch, response, PROTO_REPLY_LIMITS);
  if (r != 0) {
    TLOG(ERR, Component(), "RunProtocol: stream: Error code %d\n", r);
    return ERR_IO;
  }
  // The absence of "error" is the sign of success. Otherwise the code inside it goes through the
  // same mapping as in the section form, where SPROTO_RES_UPGRADE becomes ERR_VERSION.
  if (!response.hasMember("error")) return ERR_OK;
  return MapSSLResult(response["error"]["code"].asUInt8());
}

int ProtoWriteKeepAliveControl(Channel& ch, unsigned int seconds) {
  RETURN_ON_ERROR(ProtoWriteHeader(ch, 0, SCMD_KEEP_ALIVE), "fail to send keep-alive header. %s\n");
  // The casts here select the uint32_t overload. The table gives these three ids 4 bytes, and
  // another width would be refused with ERR_PROTO after the header had been written.
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_KEEP_ALIVE_OPTION, static_cast<uint32_t>(0)),
                  "fail to send keep-alive option. %s.\n");
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_KEEP_ALIVE_CONTROL,
                                    static_cast<uint32_t>(KEEP_ALIVE_CONTROL)),
                  "fail to send keep-alive control. %s.\n");
  RETURN_ON_ERROR(ProtoWriteSection(ch, SPROTO_ID_ALIVE, static_cast<uint32_t>(seconds)),
                  "fail to send keep-alive time. %s.\n");
  // The sections may still wait in the channel until this flush. No reply is read here.
  RETURN_ON_ERROR(ch.FlushWrite(0), "fail to send keep-alive data. %s.\n");
  return 0;
}
