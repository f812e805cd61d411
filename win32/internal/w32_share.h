// Share modes among the layer's own handles, in this and in other processes.
#pragma once
#include <sys/stat.h>

#include <cstdint>

#include "w32_types.h"

namespace w32 {

// Identity of a host file for share modes.
uint64_t FileKey(const struct stat& st);
// FILE_SHARE_READ / WRITE / DELETE bits for the data and delete rights in an access mask.
unsigned ShareClassOf(DWORD access);
// Records an open; false with ERROR_SHARING_VIOLATION when an open of this or another
// process refuses it. `token` (0 when nothing had to be recorded) is given back on close.
bool ShareAcquire(uint64_t key, DWORD access, DWORD share, uint64_t& token);
void ShareRelease(uint64_t token);
// True when such an open would be refused now.
bool ShareWouldConflict(uint64_t key, DWORD access, DWORD share);

}  // namespace w32
