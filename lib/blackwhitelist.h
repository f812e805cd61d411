// The locked faces of the filter lists: the black list (system and session filters), the white
// list and the force-hash-check list.
//
// Load parses into a fresh rule set and puts it in force only when the whole file was
// accepted: a file that fails to read leaves the rules in force unchanged (and returns -1),
// so a broken reload never lets excluded files start to sync.
#pragma once
#include <atomic>
#include <cstdint>

#include "filter.h"
#include "shared_pointer.h"
#include "thread/mutex.h"
#include "ustring.h"

class BlackList2 {
 public:
  enum FilterKey {
    FILTER_KEY_CHAR = 0,
    FILTER_KEY_PREFIX = 1,
    FILTER_KEY_SUFFIX = 2,
    FILTER_KEY_NAME = 3,
    FILTER_KEY_EXT = 4,
    FILTER_KEY_GLOB = 5,
    FILTER_KEY_PATH = 6,
    FILTER_KEY_NAME_LEN = 7,
    FILTER_KEY_PATH_LEN = 8,
    FILTER_KEY_FILE_SIZE = 9,
  };

  BlackList2();
  BlackList2(const BlackList2& other);
  ~BlackList2();
  BlackList2& operator=(const BlackList2& other);

  // The process-wide system filter.
  static BlackList2& getInstance();

  int Load(const ustring& file);
  int Write(const ustring& file);
  void Clear();
  void Destroy();

  // Holds the mutex until ReturnFilter(); no other locking member may be called in between.
  const Filter* GetFilter();
  void ReturnFilter();

  int TestFilePath(const ustring& path);
  int TestDirectoryPath(const ustring& path);
  int TestFileSize(uint64_t size);
  int TestFullPathSize(uint64_t size);

  uint32_t GetMajorVersion();
  uint32_t GetMinorVersion();

  static bool StringSetValueExist(value_type_string_set* set, const char* value);

  // No lock: for the sections of a Filter held through GetFilter(), or one no other thread
  // sees yet. Tests see what changed between GetFilter() and ReturnFilter() and what these
  // functions change later; a field written by hand after ReturnFilter() is not seen.
  static int InsertFilter(VersionSection* section, int major, int minor);
  static int InsertFilter(CommonSection* section, FilterKey key, uint64_t value);
  static int InsertFilter(CommonSection* section, FilterKey key, ustring& value);
  static int InsertFilter(FileSection* section, FilterKey key, uint64_t value);
  static int InsertFilter(FileSection* section, FilterKey key, ustring& value);
  static int InsertFilter(DirectorySection* section, FilterKey key, ustring& value);
  static int RemoveFilter(CommonSection* section, FilterKey key, ustring& value);
  static int RemoveFilter(FileSection* section, FilterKey key, ustring& value);

 private:
  // Tests read an immutable copy of the rules and never hold the mutex while they run.
  // Each thread keeps the copy it last used; it goes back to the mutex only when the list
  // changed (or someone holds GetFilter), so workers do not queue behind each other.
  struct Snapshot {
    Filter rules;
    Snapshot();
    ~Snapshot();
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
  };

  const Filter* Rules();
  shared_pointer<Snapshot> CurrentRules(uint64_t* version, uint64_t* generation);
  // Under the mutex, after any change of `filter`.
  void RulesChanged();

  Filter filter;
  mutable DedarApplication::ThreadMutex mutex;
  shared_pointer<Snapshot> snapshot;
  bool snapshot_stale;
  uint64_t snapshot_generation;
  const uint64_t list_id;                // never reused, unlike the object's address
  std::atomic<uint64_t> list_version;    // moves on every change and every GetFilter

  // Counts changes made through InsertFilter/RemoveFilter anywhere, which can reach a
  // list's rules without its mutex; a copy older than the count is made again.
  static std::atomic<uint64_t> rule_generation;
  static std::atomic<uint64_t> next_list_id;
};

class WhiteListCpp {
 public:
  WhiteListCpp();
  ~WhiteListCpp();
  WhiteListCpp(const WhiteListCpp&) = delete;
  WhiteListCpp& operator=(const WhiteListCpp&) = delete;

  int Load(const ustring& file);
  void Clear();
  // 0 when the extension is listed (or the list holds "*"), -1 otherwise.
  int Test(const ustring& name) const;
  // Without locking.
  const WhiteList* GetWhiteList() const { return &list; }

 private:
  WhiteList list;
  mutable DedarApplication::ThreadMutex lock;
};

class ForceHashCheckListCpp {
 public:
  ForceHashCheckListCpp();
  ~ForceHashCheckListCpp();
  ForceHashCheckListCpp(const ForceHashCheckListCpp&) = delete;
  ForceHashCheckListCpp& operator=(const ForceHashCheckListCpp&) = delete;

  int Load(const ustring& file);
  void Clear();
  // 1 when the extension is listed (or the list holds "*"), 0 otherwise.
  int Test(const ustring& name) const;

 private:
  ForceHashCheckList list;
  mutable DedarApplication::ThreadMutex lock;
};
