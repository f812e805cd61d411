// The legacy event database brought to version 2, for the conversion of the legacy layout.
#pragma once
#include "ustring.h"

class ClientUpdaterV2 {
 public:
  // Adds the hash and inode columns to an event database below version 2, then ANALYZE and
  // VACUUM; one at version 2 or more is left as it is. 0 or -1. One conversion at a time: the
  // handle and the version read are shared by the whole process.
  int Run(const ustring& event_db);
};
