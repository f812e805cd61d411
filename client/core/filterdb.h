// The filter database: for every sync session the selective-sync rules that were put in
// force last, so that the next change of rules can tell which folder rules were dropped.
// One file for the whole daemon, keyed by session id; the UI opens the same file to clear a
// removed session's rows, so statements wait for its locks.
#pragma once
#include <cstdint>
#include <mutex>
#include <set>

#include "ustring.h"

struct sqlite3;

// One rule. Rules are ordered and compared by their text alone (byte order of the UTF-8
// text); the sync id takes no part.
class FilterInfo {
 public:
  uint64_t sync_id = 0;
  ustring filter_desc;

  FilterInfo() = default;
  FilterInfo(uint64_t id, const ustring& desc) : sync_id(id), filter_desc(desc) {}
  // The number's decimal text becomes the rule's text.
  FilterInfo(uint64_t id, uint64_t number) { set(id, number); }

  void clear();
  void set(uint64_t id, const ustring& desc);
  void set(uint64_t id, uint64_t number);

  bool operator<(const FilterInfo& other) const { return filter_desc < other.filter_desc; }
  bool operator==(const FilterInfo& other) const { return filter_desc == other.filter_desc; }
  bool operator>(const FilterInfo& other) const { return filter_desc > other.filter_desc; }
};

typedef std::set<FilterInfo> FilterInfoSet;

// A session's selective-sync rules by kind. Inserting a text already in a set keeps the
// element that is there.
struct SelectiveSyncInfo {
  FilterInfoSet black_path;           // folders left out of the session
  FilterInfoSet black_name;           // file names
  FilterInfoSet black_suffix;         // name endings (extensions as ".ext")
  FilterInfoSet black_prefix;         // name beginnings
  FilterInfoSet black_common_prefix;  // name beginnings of any component of a path
  FilterInfoSet black_glob;           // name patterns ("*" the wildcard)
  FilterInfoSet white_ext;            // allowed extensions ("*" allows all)
  FilterInfo black_size;              // size limit in decimal; empty when none is known
};

class FilterDB {
 public:
  // The rule codes of the filter_type column, shared with the UI's copy of the schema.
  enum FilterType {
    FILTER_TYPE_BLACK_PREFIX = -1,
    FILTER_TYPE_BLACK_SUFFIX = -2,
    FILTER_TYPE_BLACK_GLOB = -3,
    FILTER_TYPE_BLACK_COMMON_PREFIX = -4,
    // In white_list_table an allowed extension; in filter_table a suffix without its dot.
    FILTER_TYPE_WHITE_EXT = -12,
    FILTER_TYPE_BLACK_PATH = -13,
    FILTER_TYPE_BLACK_NAME = -14,
    FILTER_TYPE_BLACK_SIZE = -15,
  };
  static const int kBusyTimeoutMs = 300000;

  static FilterDB& getInstance();

  // Opens (creating when missing) and prepares the file at a Windows path: 0, also when
  // already open; -1 on failure.
  int initialize(const ustring& path);
  void destroy();

  // Every operation below: 0, or -1 on failure or while the database is closed.
  // Stores every rule of the record; rows written before a failing one stay.
  int setSelectiveSyncInfo(uint64_t sess_id, const SelectiveSyncInfo& info);
  // Adds the session's stored rules to the record (which is not emptied first).
  int getSelectiveSyncInfo(uint64_t sess_id, SelectiveSyncInfo& info);
  // Deletes the session's rules, all or none.
  int removeSelectiveSyncInfo(uint64_t sess_id);
  int setConfigItem(const ustring& key, const ustring& value);

 private:
  FilterDB();
  ~FilterDB();
  FilterDB(const FilterDB&) = delete;
  FilterDB& operator=(const FilterDB&) = delete;

  // These expect the caller to hold m_db_mutex.
  int setFilterInfo(const char* table, uint64_t sess_id, int filter_type, const FilterInfo& info);
  int ConvertFilterDBToSelectiveSyncInfo(uint64_t sess_id, SelectiveSyncInfo& info);
  int ConvertWhiteFilterDBToSelectiveSyncInfo(uint64_t sess_id, SelectiveSyncInfo& info);

  ustring m_filter_db_path;
  std::mutex m_db_mutex;
  sqlite3* m_db = nullptr;
};
