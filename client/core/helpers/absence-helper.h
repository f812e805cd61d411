// Whether a local item that a status query reports missing is really gone. A status query
// reports missing for any lookup that fails: a folder that may not be searched, a drive that
// was unplugged. Acting on such an answer would remove on the other side what still exists
// here, so the removal handlers ask this first.
#pragma once

#include "ustring.h"

class AbsenceHelper {
 public:
  enum Result {
    kCannotTell = -1,  // a lookup or listing failed, or the sync folder itself is gone
    kPresent = 0,      // the item is there under exactly this name
    kGone = 1,         // absent from a folder that can be listed
  };

  // `path` is the item's path in the sync folder `local_watch` ("/" first). An item is gone
  // when its folder can be listed and does not hold it; a folder that is absent too is judged
  // the same way, up to the sync folder, which must be there.
  static Result Check(const ustring& local_watch, const ustring& path);

  // True, after a warning, when a status query did not find the item (`exists` false) and
  // it cannot be confirmed gone: the event is to be tried again.
  static bool IsMissingUnconfirmed(bool exists, const ustring& local_watch, const ustring& path, int worker_id);
};
