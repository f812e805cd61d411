// An event that a filter held back, as the session's event database keeps it until the
// rules change or a later event makes it obsolete.
#pragma once
#include <cstdint>

#include "ustring.h"

class FilteredEvent {
 public:
  enum FilterType : int32_t {
    FILTERED_ALL = 0,  // reads and removals only: any type; never stored
    FILTERED_ACL = 1,
    FILTERED_SELECTIVE_SYNC = 2,
  };

  bool is_server = false;  // picks the table; not a column
  bool is_exist = false;   // false for a held-back removal
  FilterType filter_type = FILTERED_ACL;
  uint64_t sync_id = 0;
  uint64_t max_sync_id = 0;
  ustring path;
  ustring name;
  int32_t file_type = 0;  // 1 folder, 0 file
  uint64_t file_size = 0;
  ustring file_hash;
  uint32_t m_time = 0;
  ustring mac_hash;
  uint64_t inode = 0;
  uint32_t exec_bit = 0;
  uint32_t unix_uid = 0;
  uint32_t unix_gid = 0;
  uint32_t unix_mode = 0;
  ustring acl_attribute;
  ustring acl_hash;
  uint32_t share_priv_disabled = 0;
  ustring share_priv_deny_list;
  ustring share_priv_ro_list;
  ustring share_priv_rw_list;
  ustring share_priv_hash;

  void Clear() { *this = FilteredEvent(); }
  bool IsDir() const { return file_type != 0; }
  bool IsFile() const { return file_type == 0; }
  // A session path: "/" first.
  bool IsValid() const { return !path.empty() && path[0] == '/'; }

  // One row per side and path: records order by side, then by the path's bytes.
  bool operator<(const FilteredEvent& other) const;
  bool operator==(const FilteredEvent& other) const;
  bool operator>(const FilteredEvent& other) const { return other < *this; }
};
