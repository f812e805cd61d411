// The client error code of a server's reply error, and drive-root recognition.
#pragma once
#include <cstdint>

#include "ustring.h"

class HandlerHelper {
 public:
  static int ConvertResponseErrorToHandlerError(uint32_t error);
  // "C:", "c:\", "D:/", also behind the long-path prefix.
  static bool IsDriveRoot(const ustring& full_path);
};
