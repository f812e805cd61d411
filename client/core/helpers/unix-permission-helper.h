// Unix owner, group and mode as the NAS sends them. Only the hash is needed on this
// platform; the conversions answer 0.
#pragma once
#include <cstdint>
#include <string>

class UnixPermissionHelper {
 public:
  // "uid+gid+mode" in unsigned decimal.
  static std::string MakeHash(uint32_t uid, uint32_t gid, uint32_t mode);
  static uint32_t PermissionToUnixMode(uint32_t perm);
  static uint32_t UnixModeToPermission(uint32_t mode);
  static uint32_t UnixModeToExecBit(uint32_t mode);
};
