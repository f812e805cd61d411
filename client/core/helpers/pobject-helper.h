// Clearing a request or reply together with the temporary files it names, and merging maps.
#pragma once
#include "pobject.h"
#include "ustring.h"

class PObjectHelper {
 public:
  // Deletes the "file"."data" file when it lies inside `working_directory` (never a file of
  // the user's elsewhere), the "mac_attribute"."data" file, then empties `p`.
  static void ClearPObject(PObject& p, const ustring& working_directory);
  // A copy of `lhs` with every key of the map `rhs` that it lacks; common keys keep `lhs`'s.
  static PObject MergeIfNotExist(const PObject& lhs, const PObject& rhs);
};
