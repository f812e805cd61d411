// The lowest layer of the NAS sync protocol above the Channel: the 8-byte packet header,
// the command values, typed sections, the records that travel as runs of sections, file
// bodies in numbered blocks, and the SSL service and keep-alive control requests.
// Every function returns 0 (or a positive count) on success and a negative error code
// of proto-error.h on failure; nothing is flushed unless a function says so.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "channel.h"
#include "stream.h"
#include "ustring.h"

static const uint32_t SYNC_PROTO_MAGIC = 0x25521814u;
static const unsigned char SYNC_PROTO_DEFAULT_VERSION = 70;

struct ProtoHeader {
  uint32_t magic;
  uint8_t version;
  uint8_t command;
  uint16_t pkt_len;
};

enum _SYNC_PROTO_CMD_tag {
  SCMD_REQUEST = 1,
  SCMD_KEEP_ALIVE = 2,
  SCMD_AUTH = 3,
  SCMD_NOTIFY = 4,
  SCMD_LOGOUT = 5,
  SCMD_EVT_PULL = 6,
  SCMD_EVT_RECV = 7,
  SCMD_NEW_EVT_INFO = 8,
  SCMD_EVT_SEND = 9,
  SCMD_USER_CTRL = 10,
  SCMD_TEST_CONN = 11,
  SCMD_RESPONSE = 12,
  SCMD_USER_CHECK = 13,
  SCMD_REQUEST_CONNECT = 14,
  SCMD_EVT_REMOVE = 15,
  SCMD_GET_FILTER = 16,
  SCMD_LIST_VIEW = 17,
  SCMD_AUTH_2 = 18,
  SCMD_EVT_RECV_2 = 19,
  SCMD_REQUEST_SSL = 20,
  SCMD_EVT_RECV_3 = 21,
  SCMD_REQUEST_SSL_2 = 22,
  SCMD_EVT_RECV_4 = 23,
  SCMD_EVT_SEND_2 = 24,
  SCMD_QUERY_SERVER_INFO = 25,
  SCMD_LIST = 26,
  SCMD_RESUME_TRANSFER = 27,
  SCMD_LIST_VERSION = 28,
  SCMD_SHARE_LINK = 29,
  SCMD_GET_PROFILE = 31,
  SCMD_LONG_POLLING = 32,
};

enum _SYNC_PROTO_ID_tag {
  SPROTO_ID_RES = 1,
  SPROTO_ID_TYPE = 2,
  SPROTO_ID_USER = 3,
  SPROTO_ID_PASSWD = 4,
  SPROTO_ID_CLIENT = 5,
  SPROTO_ID_SESSION = 6,
  SPROTO_ID_PATH = 7,
  SPROTO_ID_NOTIFY = 8,
  SPROTO_ID_SID = 9,
  SPROTO_ID_PREFIX = 10,
  SPROTO_ID_EVT_COUNT = 11,
  SPROTO_ID_SEQID = 12,
  SPROTO_ID_EVTID = 13,
  SPROTO_ID_FILETYPE = 14,
  SPROTO_ID_FILESTATUS = 15,
  SPROTO_ID_FILEHASH = 16,
  SPROTO_ID_FILETIME = 17,
  SPROTO_ID_FILESIZE = 18,
  SPROTO_ID_FILEUPDATER = 19,
  SPROTO_ID_FILEOP = 20,
  SPROTO_ID_DELTALEN = 21,
  SPROTO_ID_DELTADATA = 22,
  SPROTO_ID_DELTACOUNT = 23,
  SPROTO_ID_DELTAID = 24,
  SPROTO_ID_DELTATYPE = 25,
  SPROTO_ID_USRENABLE = 26,
  SPROTO_ID_SERIAL_NUMBER = 27,
  SPROTO_ID_PROTO_VERSION = 28,
  SPROTO_ID_SERVER_ID = 29,
  SPROTO_ID_ALIVE = 30,
  SPROTO_ID_DATA_BLOCK = 31,
  SPROTO_ID_SYNC_BLOCK = 32,
  SPROTO_ID_MACHASH = 33,
  SPROTO_ID_MACSIZE = 34,
  SPROTO_ID_AUTH_TYPE = 35,
  SPROTO_ID_VIEW_ID = 36,
  SPROTO_ID_VIEW_NAME = 37,
  SPROTO_ID_VIEW_COUNT = 38,
  SPROTO_ID_META_BLOCK = 39,
  SPROTO_ID_FILTER_VERSION = 40,
  SPROTO_ID_PROTO_VERSION_2 = 41,
  SPROTO_ID_KEEP_ALIVE_OPTION = 42,
  SPROTO_ID_KEEP_ALIVE_CONTROL = 43,
  SPROTO_ID_ACK_OPTION = 44,
  SPROTO_ID_SSL_OPTION = 45,
  SPROTO_ID_SSL_RESPONSE_OPTION = 46,
  SPROTO_ID_PKG_MAJOR_VERSION = 47,
  SPROTO_ID_PKG_MINOR_VERSION = 48,
  SPROTO_ID_PKG_BUILDNUM = 49,
  SPROTO_ID_FOLDER_COUNT = 50,
  SPROTO_ID_JOB_TOKEN = 51,
  SPROTO_ID_FILE_OFFSET = 52,
  SPROTO_ID_PATCH_TOKEN = 53,
};

typedef struct SYNC_SECTION_ATTR_tag {
  uint8_t id;
  bool hasLen;       // a variable section (length-prefixed data)
  uint16_t headLen;  // bytes in front of the value: 1 fixed, 3 variable
  uint16_t len;      // fixed width in bytes; 0 for a variable section
  const char* name;  // for the logs only
} SYNC_SECTION_ATTR;

enum PV_TEST_CODE {
  PV_MATCH_SUPPORT = 0,
  PV_UNMATCH_SUPPORT = 1,
  PV_UNSUPPORT_OLD_SERVER = 2,
  PV_UNSUPPORT_OLD_CLIENT = 3,
};

// Values of the keep-alive control section.
enum {
  KEEP_ALIVE_CONTROL = 1,
  KEEP_ALIVE_END = 2,
  KEEP_ALIVE_CONTROL_ONE_SHOT = 3,
};

// Longest string the string readers take.
static const unsigned int PROTO_MAX_STRING = 8192;
// Block sizes of a file body in sections: first form, second (resumable) form.
static const unsigned int PROTO_FILE_BLOCK = 8192;
static const unsigned int PROTO_FILE_BLOCK_2 = 57344;
// The budget of one object-stream reply of the NAS: far above any real reply (the listing of
// a very large folder, a batch of events), yet a hostile one cannot fill memory or the disk.
static const uint64_t PROTO_MAX_REPLY_BYTES = 256ull << 20;
static const uint64_t PROTO_MAX_REPLY_VALUES = 8ull << 20;
static const uint64_t PROTO_MAX_REPLY_BINARIES = 1024;
static const PStream::Limits PROTO_REPLY_LIMITS = {PROTO_MAX_REPLY_BYTES, PROTO_MAX_REPLY_VALUES,
                                                   PROTO_MAX_REPLY_BINARIES};

// --- header, commands, version
void ProtoInit(unsigned char version);
const char* ProtoCmd2String(unsigned char cmd);
const SYNC_SECTION_ATTR* ProtoGetSecAttr(unsigned char id);
int ProtoCheck(int server_version);
int ProtoConnect(Channel& ch, const char* ip, int port);
int ProtoDisconnect(Channel& ch);
int ProtoWriteHeader(Channel& ch, unsigned short pkt_len, unsigned char cmd);
// Leaves the channel's timeout at 10 s once the magic has been read.
int ProtoReadHeader(Channel& ch, unsigned short& pkt_len, unsigned char& cmd,
                    unsigned char& version);

// --- variable data and strings
int ProtoWriteVarData(Channel& ch, const char* data, int len);
// The received length, or an error; data longer than `max` is left unread (-5).
int ProtoReadVarData(Channel& ch, char* buf, unsigned int max);

int ProtoWriteString(Channel& ch, const std::string& s);
int ProtoWriteString(Channel& ch, const ustring& s);
int ProtoWriteString(Channel& ch, const std::u16string& s);
int ProtoReadString(Channel& ch, std::string& s);
int ProtoReadString(Channel& ch, ustring& s);
int ProtoReadString(Channel& ch, std::u16string& s);
// The text scrambled as SyncPassEnc does; -3 (ERR_SYS) with nothing written when it cannot
// be scrambled. ProtoWriteEncSection scrambles before it writes the section's id byte.
int ProtoWriteEncString(Channel& ch, const std::string& s);
int ProtoWriteEncString(Channel& ch, const ustring& s);
int ProtoWriteEncString(Channel& ch, const std::u16string& s);
int ProtoReadDecString(Channel& ch, std::string& s);
int ProtoReadDecString(Channel& ch, ustring& s);
int ProtoReadDecString(Channel& ch, std::u16string& s);

// --- sections; readers return the bytes the section occupied
int ProtoWriteSection(Channel& ch, unsigned char id, uint8_t v);
int ProtoWriteSection(Channel& ch, unsigned char id, uint16_t v);
int ProtoWriteSection(Channel& ch, unsigned char id, uint32_t v);
int ProtoWriteSection(Channel& ch, unsigned char id, uint64_t v);
int ProtoWriteSection(Channel& ch, unsigned char id, const char* data, unsigned int len);
int ProtoWriteSection(Channel& ch, unsigned char id, const ustring& s);
int ProtoWriteEncSection(Channel& ch, unsigned char id, const ustring& s);
int ProtoReadSection(Channel& ch, unsigned char id, uint8_t& v);
int ProtoReadSection(Channel& ch, unsigned char id, uint16_t& v);
int ProtoReadSection(Channel& ch, unsigned char id, uint32_t& v);
int ProtoReadSection(Channel& ch, unsigned char id, uint64_t& v);
int ProtoReadSection(Channel& ch, unsigned char id, char* buf, unsigned int max,
                     unsigned int& len);
int ProtoReadSection(Channel& ch, unsigned char id, ustring& s);
int ProtoReadDecSection(Channel& ch, unsigned char id, ustring& s);

// --- typed records
struct ObjectID {
  uint64_t sync_id;
  ustring path;
  ObjectID() : sync_id(0) {}
};

struct CommonAttributeBlock {
  uint32_t mtime;
  CommonAttributeBlock() : mtime(0) {}
};

struct View {
  uint64_t view_id;
  bool is_denied;
  bool is_ro;
  bool is_encryption;
  bool is_mounted;
  ustring name;
  View() : view_id(0), is_denied(false), is_ro(false), is_encryption(false), is_mounted(false) {}
};

struct ObjectMetadata {
  uint32_t mtime;
  uint64_t size;
  ustring hash;
  ObjectMetadata() : mtime(0), size(0) {}
};

struct ProtocolVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  ProtocolVersion() : major(0), minor(0), build(0) {}
};

struct FilterVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  FilterVersion() : major(0), minor(0), build(0) {}
};

struct SSLServiceReq {
  ProtocolVersion proto_ver;
  uint32_t ssl_option;
  SSLServiceReq() : ssl_option(0) {}
};

struct SSLServiceResponse {
  uint8_t response_code;
  uint32_t misc_response;
  SSLServiceResponse() : response_code(0), misc_response(0) {}
};

int ProtoWriteObjectId(Channel& ch, const ObjectID& id);
int ProtoReadObjectId(Channel& ch, ObjectID& id);
int ProtoWriteCommonAttributeBlock(Channel& ch, const CommonAttributeBlock& attr);
int ProtoReadCommonAttributeBlock(Channel& ch, CommonAttributeBlock& attr);
int ProtoWriteView(Channel& ch, const View& view);
int ProtoReadView(Channel& ch, View& view);
int ProtoWriteObjectMetadata(Channel& ch, const ObjectMetadata& meta);
int ProtoReadObjectMetadata(Channel& ch, ObjectMetadata& meta);
int ProtoWriteProtocolVersion(Channel& ch, const ProtocolVersion& ver);
int ProtoReadProtocolVersion(Channel& ch, ProtocolVersion& ver);
int ProtoWriteFilterVersion(Channel& ch, const FilterVersion& ver);
int ProtoReadFilterVersion(Channel& ch, FilterVersion& ver);

// --- file bodies in sections
int ProtoWriteFile(Channel& ch, unsigned char is_delta, FILE* fp);
int ProtoWriteFile(Channel& ch, unsigned char is_delta, const ustring& path);
int ProtoWriteFile2(Channel& ch, unsigned char is_delta, FILE* fp, uint64_t offset);
int ProtoWriteFile2(Channel& ch, unsigned char is_delta, const ustring& path, uint64_t offset);
int ProtoReadFile(Channel& ch, unsigned char& is_delta, const ustring& path);
int ProtoReadFile2(Channel& ch, unsigned char& is_delta, const ustring& path, uint64_t offset);
int GetSizeFromFilePointer(FILE* fp, uint64_t& size);

// --- SSL service and keep-alive control requests
// First form: the header alone; the caller then starts the TLS handshake.
int ProtoWriteSSLServiceRequest(Channel& ch);
// Section form; reads the reply.
int ProtoWriteSSLServiceRequest2OLD(Channel& ch, const SSLServiceReq& req);
// "encrypt_channel"; reads exactly one reply object.
int ProtoWriteSSLServiceRequest2(Channel& ch, const SSLServiceReq& req);
int ProtoWriteKeepAliveControl(Channel& ch, unsigned int seconds);
