// Unpacks the package archive (any format and compression libarchive reads) into a folder,
// entry by entry, reporting progress per entry (files and folders alike) through
// Notify_Adapter. Both paths are Windows paths; libarchive writes through the host's own
// file calls, so they are turned into host paths first.
#pragma once
#include "ustring.h"

struct archive;

class Extractor {
 public:
  Extractor() = default;
  Extractor(const ustring& destination, const ustring& package)
      : destination(destination), package(package) {}

  // 0 once every entry is written, -1 on any failure (entries written before it stay).
  int Extract();
  // The number of entries, or -1.
  int CountEntries();
  // Every entry's path on standard output, one a line; 0 or -1.
  int ListEntries();
  // Copies the current entry's data blocks from `reader` to `writer`: 0 at the end of the
  // entry, -1 on failure.
  int CopyData(struct archive* reader, struct archive* writer);

  ustring destination;
  ustring package;
};

namespace extractor_internal {

// True when an entry's stored path (or link target) may be joined below the destination.
// Refused: absolute paths ('/', '\' or a drive letter and ':') and any
// ".." component.
bool IsSafeRelativePath(const char* path);

}  // namespace extractor_internal
