// The locked faces of the filter lists: the black list (system and session filters), the white
// list and the force-hash-check list.
//
// Load parses into a fresh rule set and puts it in force only when the whole file was
// accepted: a file that fails to read leaves the rules in force unchanged (and returns -1),
// so a broken reload never lets excluded files start to sync.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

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
  // filter_write: the old file stays whole when the new one cannot be written (-1).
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
  // sees yet. A list's tests see what changed between GetFilter() and ReturnFilter(); a
  // section kept and changed after ReturnFilter() is not seen (and races with the tests).
  // An empty prefix, suffix, name, path or glob entry, which would filter everything, is
  // refused (-1); an empty extension entry matches the names without an extension.
  static int InsertFilter(VersionSection* section, int major, int minor);
  static int InsertFilter(CommonSection* section, FilterKey key, uint64_t value);
  static int InsertFilter(CommonSection* section, FilterKey key, ustring& value);
  static int InsertFilter(FileSection* section, FilterKey key, uint64_t value);
  static int InsertFilter(FileSection* section, FilterKey key, ustring& value);
  static int InsertFilter(DirectorySection* section, FilterKey key, ustring& value);
  static int RemoveFilter(CommonSection* section, FilterKey key, ustring& value);
  static int RemoveFilter(FileSection* section, FilterKey key, ustring& value);

 private:
  // Tests run on an immutable copy of the rules, so a reload never waits for tests and tests
  // never see a rule set being changed. Each copy has a generation number that no other copy
  // of any list ever has; a thread keeps the copies it used last with their numbers and
  // tests on its own one while the list's number is unchanged, taking neither the mutex nor
  // a reference count that other threads share.
  struct RuleSet {
    Filter rules;
    RuleSet();
    ~RuleSet();
    RuleSet(const RuleSet&) = delete;
    RuleSet& operator=(const RuleSet&) = delete;
  };

  // The rule set in force; it stays valid on this thread until its next call of Rules().
  const Filter* Rules();
  // Under the mutex, after any change of `filter`: the next test makes a new copy.
  void RulesChanged();

  // Held only by a thread that takes a new copy: a waiter spins a little before it sleeps.
  class SpinThenSleepMutex : public DedarApplication::Mutex {
   public:
    SpinThenSleepMutex();
    ~SpinThenSleepMutex() override;
    int TryLock() override;
    int Lock() override;
    int Unlock() override;

   private:
    SpinThenSleepMutex(const SpinThenSleepMutex&) = delete;
    SpinThenSleepMutex& operator=(const SpinThenSleepMutex&) = delete;
    pthread_mutex_t mutex;
  };

  Filter filter;
  mutable SpinThenSleepMutex mutex;
  std::shared_ptr<const RuleSet> rules;  // null until a test needs a copy of `filter`
  std::atomic<uint64_t> generation;      // of `rules` (set under the mutex)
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
