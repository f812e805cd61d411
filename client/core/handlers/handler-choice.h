// The marks by which the handler chains pick the owner of a server event.
#pragma once
#include <cstdint>

// The sync id (and max id) that marks a server event as a forced download: the largest
// signed 64-bit value.
const uint64_t kForceDownloadSyncId = 0x7FFFFFFFFFFFFFFFull;
// The first server build served by the newer download handler; older builds have no
// access-control steps.
const int32_t kAclDownloadBuild = 3112;
