// The client error code of a server's reply error, drive-root recognition, and which local
// item a name reaches on a volume that ignores letter case.
#pragma once
#include <cstdint>

#include "ustring.h"

class HandlerHelper {
 public:
  static int ConvertResponseErrorToHandlerError(uint32_t error);
  // "C:", "c:\", "D:/", also behind the long-path prefix.
  static bool IsDriveRoot(const ustring& full_path);
  // The local item that `full_path` (below the sync folder `root`) reaches under another
  // letter case: the stored path of the first existing component whose stored name is not
  // the asked one, or "" when every component that exists bears exactly its asked name.
  // Before an item is created, replaced or renamed under a name, this tells whether the
  // name would reach another item.
  static ustring FindCaseTwin(const ustring& root, const ustring& full_path);
};
