// Sending a file region on a socket in the kernel.
#pragma once
#include <cstdint>

#include "win32.h"

namespace DedarApplication {

// The bytes sent, or -1.
int64_t sys_sendfile(SOCKET socket, HANDLE file, uint64_t offset, uint32_t count);

}  // namespace DedarApplication
