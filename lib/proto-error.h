// The error codes of the whole system and their fixed texts.
#pragma once
#include <cstdint>

enum ProtoErrorCode {
  ERR_OK = 0,
  ERR_INT = -1,
  ERR_IO = -2,
  ERR_SYS = -3,
  ERR_INVAL = -4,
  ERR_PROTO = -5,
  ERR_AUTH = -6,
  ERR_SERVER = -7,
  ERR_CONFLICT = -8,
  ERR_TIMEOUT = -9,
  ERR_VERSION = -10,
  ERR_NOENT = -11,
  ERR_USER = -12,
  ERR_PASSWORD = -13,
  ERR_JXMDISABLE = -14,
  ERR_QUOTA = -15,
  ERR_DISKFULL = -16,
  ERR_SYNCFOLDER_MISS = -17,
  ERR_VIEW = -18,
  ERR_PERMISS = -19,
  ERR_VIEW_PATH = -20,
  ERR_CH_CONNECTION_ABORT = -21,
  ERR_LOCAL_DISKFULL = -22,
  ERR_LOCKED_FILE = -23,
  ERR_SSL_VERIFY_FAIL = -24,
  ERR_PERMISS_READ_ONLY = -25,
  ERR_NO_UPLOAD_PERM = -26,
  ERR_CONFLICT_DOWNLOAD = -27,
  ERR_NOT_MOUNTED = -28,
  ERR_WATCH_VOL_UMOUNT = -29,
  ERR_SESSION_INITIAL = -30,
  ERR_NO_ACCESS_PERM = -31,
  ERR_BUILD_NUM_CHANGED = -32,
  ERR_FILE_TOO_BIG = -33,
  ERR_MAX = -34,
};

// Result codes that a server sends.
enum _SYNC_PROTO_RESPONSE_tag {
  SPROTO_RES_OK = 1,
  SPROTO_RES_ERR = 2,
  SPROTO_RES_INVALID = 3,
  SPROTO_RES_USRERR = 4,
  SPROTO_RES_PASSERR = 5,
  SPROTO_RES_CLIENTERR = 6,
  SPROTO_RES_SESSIONERR = 7,
  SPROTO_RES_IDERR = 8,
  SPROTO_RES_CONFLICT = 9,
  SPROTO_RES_UPGRADE = 10,
  SPROTO_RES_NOENT = 11,
  SPROTO_RES_USERDISABLED = 12,
  SPROTO_RES_JXMDISABLED = 13,
  SPROTO_RES_QUOTA = 14,
  SPROTO_RES_DISKFULL = 15,
  SPROTO_RES_UPTODATE = 16,
  SPROTO_RES_WAIT = 17,
  SPROTO_RES_FILTER_VERSION = 18,
  SPROTO_RES_INVALID_VIEW = 19,
  SPROTO_RES_SHARE_DISABLED = 20,
  SPROTO_RES_SHARE_JXM_DISABLED = 21,
  SPROTO_RES_SHARE_ACCESS_DENIED = 22,
};

// The fixed text of a code; "Unknown error" outside 0 to -33.
const char* GetErrorString(int code);
// The client error code for a server result code; unknown codes give ERR_SYS.
int ProtoResp2ErrorCode(int server_code);
// Texts of the oldest protocol functions, indexed 0 to 4.
const char* ProtoGetErroString(int n);
