/*
 * Turns result codes into fixed texts, and server result codes into client ones, by indexing
 * constant tables after a range check. The functions change no state, work in any order and return
 * pointers to string literals, which the caller must not free.
 */
#include "proto-error.h"

namespace {

// The index is the negated code, so a new text goes at the end, with its code just before ERR_MAX.
const char* const kErrorTexts[] = {
    "Successful",
    "Interrupted",
    "I/O error",
    "System error",
    "Invalid argument",
    "Protocal error",
    "Authentication failure",
    "Server error",
    "Event conflict",
    "Connection timeout",
    "Incompatible version",
    "No such entry",
    "Invalid username",
    "Password and username not matched",
    "JXM disabled",
    "User quota not enough",
    "Disk is full",
    "Sync Folder is miss",
    "View missing/invalid",
    "no permission ",
    "pull event by path, but the path is missing",
    "connection about by setting flag",
    "Local Disk is full",
    "file locked or no permission",
    "ssl certificate verify fail",
    "permission is read-only",
    "no permission to access",
    "retry server download on local modified",
    "server enc share not mounted",
    "sync folder not mounted",
    "sync folder not mounted",
    "no access permission",
    "build number changed",
    "file too big",
};
// ERR_MAX is one past the last code: -34 demands 34 texts, at 0 to 33. Only the count is checked,
// not the order.
static_assert(sizeof kErrorTexts / sizeof kErrorTexts[0] == -ERR_MAX, "one text per code");

// Indexed by server code; entry 0 is unused.
const int kServerCodes[] = {
    ERR_SYS,    ERR_OK,   ERR_SERVER, ERR_SERVER,   ERR_USER,    ERR_PASSWORD,
    ERR_AUTH,   ERR_AUTH, ERR_PROTO,  ERR_CONFLICT, ERR_VERSION, ERR_NOENT,
    ERR_AUTH,   ERR_AUTH, ERR_QUOTA,  ERR_DISKFULL, ERR_SYS,     ERR_SYS,
    ERR_VERSION, ERR_AUTH, ERR_AUTH,  ERR_AUTH,     ERR_AUTH,
};
static_assert(sizeof kServerCodes / sizeof kServerCodes[0] == SPROTO_RES_SHARE_ACCESS_DENIED + 1,
              "one entry per server code");

const char* const kOldTexts[] = {
    "Protocol finished successfully",
    "Protocol aborted due to interrupt",
    "Protocol aborted due to IO error",
    "Protocol aborted due to authentication failure",
    "Protocol aborted due to invalid argument",
};

}  // namespace

const char* GetErrorString(int code) {
  if (code > 0 || code <= ERR_MAX) return "Unknown error";
  // ERR_AUTH (-6) reads entry 6.
  return kErrorTexts[-code];
}

int ProtoResp2ErrorCode(int server_code) {
  if (server_code < SPROTO_RES_OK || server_code > SPROTO_RES_SHARE_ACCESS_DENIED) return ERR_SYS;
  return kServerCodes[server_code];
}

const char* ProtoGetErroString(int n) {
  // 4 is the last index of kOldTexts and must change with it.
  if (n < 0 || n > 4) return "Unknown protocol error";
  return kOldTexts[n];
}
