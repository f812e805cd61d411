/*
 * Joins owner, group and mode into one text; the conversions ignore their argument, log at CRIT
 * and answer 0.
 */
#include "unix-permission-helper.h"

#include "log.h"

namespace {
const char kLog[] = "worker_debug";
}

std::string UnixPermissionHelper::MakeHash(uint32_t uid, uint32_t gid, uint32_t mode) {
  // The plus signs keep fields apart: 1, 23, 4 gives "1+23+4", unlike 12, 3, 4.
  return std::to_string(uid) + "+" + std::to_string(gid) + "+" + std::to_string(mode);
}

uint32_t UnixPermissionHelper::PermissionToUnixMode(uint32_t) {
  TLOG(CRIT, kLog, "PermissionToUnixMode is not implemented on this platform.\n");
  return 0;
}

uint32_t UnixPermissionHelper::UnixModeToPermission(uint32_t) {
  TLOG(CRIT, kLog, "UnixModeToPermission is not implemented on this platform.\n");
  return 0;
}

uint32_t UnixPermissionHelper::UnixModeToExecBit(uint32_t) {
  TLOG(CRIT, kLog, "UnixModeToExecBit is not implemented on this platform.\n");
  return 0;
}
