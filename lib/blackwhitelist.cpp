#include "blackwhitelist.h"

#include <new>
#include <utility>

#include "logger.h"

using DedarApplication::LockGuard;
using DedarApplication::ThreadMutex;

std::atomic<uint64_t> BlackList2::rule_generation(0);
std::atomic<uint64_t> BlackList2::next_list_id(1);

namespace {

inline unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool equal_ascii_fold(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = fold(static_cast<unsigned char>(*a));
    unsigned char y = fold(static_cast<unsigned char>(*b));
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// ---------------------------------------------------------------------------------------
// Replacing the rules a list holds, alike for the three kinds of rules.

int init_rules(Filter* f) { return filter_init(f); }
int init_rules(WhiteList* l) { return white_list_init(l); }
int init_rules(ForceHashCheckList* l) { return force_hash_check_list_init(l); }
void destroy_rules(Filter* f) { filter_destroy(f); }
void destroy_rules(WhiteList* l) { white_list_destroy(l); }
void destroy_rules(ForceHashCheckList* l) { force_hash_check_list_destroy(l); }
int read_rules(Filter* f, const WCHAR* file) { return filter_read(f, file); }
int read_rules(WhiteList* l, const WCHAR* file) { return white_list_read(l, file); }
int read_rules(ForceHashCheckList* l, const WCHAR* file) {
  return force_hash_check_list_read(l, file);
}

template <typename Rules>
void init_or_throw(Rules* rules) {
  if (init_rules(rules) != 0) {
    destroy_rules(rules);
    throw std::bad_alloc();
  }
}

struct NoChange {
  void operator()() const {}
};

// The old rules are freed after the lock is let go, so tests do not wait for that.
template <typename Rules, typename Changed>
void put_in_force(Rules* live, Rules* fresh, ThreadMutex& lock, Changed changed) {
  {
    LockGuard g(lock);
    std::swap(*live, *fresh);
    changed();
  }
  destroy_rules(fresh);
}

// The file is parsed before the lock is taken; false, with the rules in force untouched,
// when it cannot be read or is rejected.
template <typename Rules, typename Changed = NoChange>
bool replace_from_file(Rules* live, ThreadMutex& lock, const ustring& file,
                       Changed changed = Changed()) {
  Rules fresh;
  if (init_rules(&fresh) != 0 || read_rules(&fresh, file.c_str()) != 0) {
    destroy_rules(&fresh);
    return false;
  }
  put_in_force(live, &fresh, lock, changed);
  return true;
}

template <typename Rules, typename Changed = NoChange>
void replace_with_empty(Rules* live, ThreadMutex& lock, Changed changed = Changed()) {
  Rules empty;
  init_or_throw(&empty);
  put_in_force(live, &empty, lock, changed);
}

// ---------------------------------------------------------------------------------------
// Which field of a section a key names.

// Null where the section has no set for the key (the characters are a plain string).
value_type_string_set* rule_set(CommonSection* s, BlackList2::FilterKey key) {
  switch (key) {
    case BlackList2::FILTER_KEY_PREFIX: return &s->black_prefix;
    case BlackList2::FILTER_KEY_SUFFIX: return &s->black_suffix;
    case BlackList2::FILTER_KEY_NAME: return &s->black_name;
    case BlackList2::FILTER_KEY_PATH: return &s->black_dir_prefix;
    default: return nullptr;
  }
}

value_type_string_set* rule_set(FileSection* s, BlackList2::FilterKey key) {
  switch (key) {
    case BlackList2::FILTER_KEY_PREFIX: return &s->black_prefix;
    case BlackList2::FILTER_KEY_SUFFIX: return &s->black_suffix;
    case BlackList2::FILTER_KEY_NAME: return &s->black_name;
    case BlackList2::FILTER_KEY_EXT: return &s->black_ext;
    case BlackList2::FILTER_KEY_GLOB: return &s->black_glob;
    default: return nullptr;
  }
}

value_type_string_set* rule_set(DirectorySection* s, BlackList2::FilterKey key) {
  switch (key) {
    case BlackList2::FILTER_KEY_PREFIX: return &s->black_prefix;
    case BlackList2::FILTER_KEY_SUFFIX: return &s->black_suffix;
    case BlackList2::FILTER_KEY_NAME: return &s->black_name;
    default: return nullptr;
  }
}

// The characters are replaced; a set gains the value unless it holds it already in some case.
template <typename Section>
int insert_text(Section* section, BlackList2::FilterKey key, const ustring& value) {
  if (key == BlackList2::FILTER_KEY_CHAR)
    return vt_string_assign(&section->black_char, value.c_str_utf8()) == 0 ? 0 : -1;
  value_type_string_set* set = rule_set(section, key);
  if (!set) return -1;
  if (BlackList2::StringSetValueExist(set, value.c_str_utf8())) return 0;
  return vt_string_set_insert(set, value.c_str_utf8()) == 0 ? 0 : -1;
}

// The characters cannot be removed; an absent value is no error.
template <typename Section>
int remove_text(Section* section, BlackList2::FilterKey key, const ustring& value) {
  value_type_string_set* set = rule_set(section, key);
  if (!set) return -1;
  vt_string_set_remove(set, value.c_str_utf8());
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------

BlackList2::Snapshot::Snapshot() { init_or_throw(&rules); }

BlackList2::Snapshot::~Snapshot() { filter_destroy(&rules); }

BlackList2::BlackList2()
    : snapshot_stale(true),
      snapshot_generation(0),
      list_id(next_list_id.fetch_add(1)),
      list_version(0) {
  init_or_throw(&filter);
}

// Should the copy fail, the finished delegate's destructor frees what was copied.
BlackList2::BlackList2(const BlackList2& other) : BlackList2() {
  LockGuard own(mutex);
  LockGuard source(other.mutex);
  if (filter_copy(&filter, &other.filter) != 0) throw std::bad_alloc();
}

BlackList2::~BlackList2() { Destroy(); }

BlackList2& BlackList2::operator=(const BlackList2& other) {
  if (&other == this) return *this;
  Filter copy;
  bool copied;
  {
    LockGuard own(mutex);
    LockGuard source(other.mutex);
    copied = filter_init(&copy) == 0 && filter_copy(&copy, &other.filter) == 0;
    if (copied) {
      std::swap(filter, copy);
      RulesChanged();
    }
  }
  filter_destroy(&copy);
  if (!copied) throw std::bad_alloc();
  return *this;
}

BlackList2& BlackList2::getInstance() {
  static BlackList2 instance;
  return instance;
}

int BlackList2::Load(const ustring& file) {
  if (replace_from_file(&filter, mutex, file, [this] { RulesChanged(); })) return 0;
  Logger::LogMsg(Logger::L_ERR, "filter_debug",
                 "[ERROR] blackwhitelist(%d): cannot load filter %s, the rules in force are "
                 "kept\n",
                 __LINE__, file.c_str_utf8());
  return -1;
}

int BlackList2::Write(const ustring& file) {
  LockGuard g(mutex);
  return filter_write(&filter, file.c_str());
}

void BlackList2::Clear() { replace_with_empty(&filter, mutex, [this] { RulesChanged(); }); }

void BlackList2::Destroy() {
  LockGuard g(mutex);
  filter_destroy(&filter);
  RulesChanged();
}

void BlackList2::RulesChanged() {
  snapshot_stale = true;
  list_version.fetch_add(1, std::memory_order_release);
}

const Filter* BlackList2::GetFilter() {
  mutex.Lock();
  // Tests that start from now on wait for ReturnFilter, as they would without copies.
  list_version.fetch_add(1, std::memory_order_release);
  return &filter;
}

void BlackList2::ReturnFilter() {
  // The holder may have changed the rules in place.
  RulesChanged();
  mutex.Unlock();
}

shared_pointer<BlackList2::Snapshot> BlackList2::CurrentRules(uint64_t* version,
                                                               uint64_t* generation) {
  LockGuard g(mutex);
  uint64_t now = rule_generation.load(std::memory_order_acquire);
  if (snapshot_stale || snapshot_generation != now || !snapshot) {
    Snapshot* fresh = new Snapshot;
    if (filter_copy(&fresh->rules, &filter) != 0) {
      delete fresh;
      throw std::bad_alloc();
    }
    snapshot = fresh;
    snapshot_stale = false;
    snapshot_generation = now;
  }
  *version = list_version.load(std::memory_order_relaxed);
  *generation = snapshot_generation;
  return snapshot;
}

// The copies this thread used last, for a few lists at a time (a worker tests the system
// list and its session's). A slot keeps its copy alive until another list takes the slot or
// the thread ends.
const Filter* BlackList2::Rules() {
  struct Slot {
    uint64_t list_id = 0;
    uint64_t version = 0;
    uint64_t generation = 0;
    shared_pointer<Snapshot> rules;
  };
  const size_t kSlots = 8;
  static thread_local Slot t_slots[kSlots];
  static thread_local size_t t_next_victim = 0;

  uint64_t version = list_version.load(std::memory_order_acquire);
  uint64_t generation = rule_generation.load(std::memory_order_acquire);
  Slot* slot = nullptr;
  for (size_t i = 0; i < kSlots; ++i) {
    if (t_slots[i].list_id == list_id) {
      slot = &t_slots[i];
      break;
    }
  }
  if (slot && slot->version == version && slot->generation == generation)
    return &slot->rules->rules;
  if (!slot) {
    slot = &t_slots[t_next_victim];
    t_next_victim = (t_next_victim + 1) % kSlots;
  }
  slot->rules = CurrentRules(&version, &generation);
  slot->list_id = list_id;
  slot->version = version;
  slot->generation = generation;
  return &slot->rules->rules;
}

int BlackList2::TestFilePath(const ustring& path) {
  return filter_test_path(Rules(), 0, path.c_str_utf8());
}

int BlackList2::TestDirectoryPath(const ustring& path) {
  return filter_test_path(Rules(), 1, path.c_str_utf8());
}

int BlackList2::TestFileSize(uint64_t size) { return filter_test_file_size(Rules(), size); }

int BlackList2::TestFullPathSize(uint64_t size) {
  return filter_test_full_path_size(Rules(), size);
}

uint32_t BlackList2::GetMajorVersion() { return static_cast<uint32_t>(filter.Version.major); }

uint32_t BlackList2::GetMinorVersion() { return static_cast<uint32_t>(filter.Version.minor); }

bool BlackList2::StringSetValueExist(value_type_string_set* set, const char* value) {
  if (!set || !value) return false;
  for (size_t i = 0; i < set->used; ++i) {
    if (equal_ascii_fold(set->set[i], value)) return true;
  }
  return false;
}

int BlackList2::InsertFilter(VersionSection* section, int major, int minor) {
  rule_generation.fetch_add(1, std::memory_order_acq_rel);
  section->major = major;
  section->minor = minor;
  return 0;
}

int BlackList2::InsertFilter(CommonSection* section, FilterKey key, uint64_t value) {
  rule_generation.fetch_add(1, std::memory_order_acq_rel);
  switch (key) {
    case FILTER_KEY_NAME_LEN: section->max_length = value; return 0;
    case FILTER_KEY_PATH_LEN: section->max_path = value; return 0;
    default: return -1;
  }
}

int BlackList2::InsertFilter(CommonSection* section, FilterKey key, ustring& value) {
  rule_generation.fetch_add(1, std::memory_order_acq_rel);
  return insert_text(section, key, value);
}

int BlackList2::InsertFilter(FileSection* section, FilterKey key, uint64_t value) {
  rule_generation.fetch_add(1, std::memory_order_acq_rel);
  if (key != FILTER_KEY_FILE_SIZE) return -1;
  section->max_size = value;
  return 0;
}

int BlackList2::InsertFilter(FileSection* section, FilterKey key, ustring& value) {
  rule_generation.fetch_add(1, std::memory_order_acq_rel);
  return insert_text(section, key, value);
}

int BlackList2::InsertFilter(DirectorySection* section, FilterKey key, ustring& value) {
  rule_generation.fetch_add(1, std::memory_order_acq_rel);
  return insert_text(section, key, value);
}

int BlackList2::RemoveFilter(CommonSection* section, FilterKey key, ustring& value) {
  rule_generation.fetch_add(1, std::memory_order_acq_rel);
  return remove_text(section, key, value);
}

int BlackList2::RemoveFilter(FileSection* section, FilterKey key, ustring& value) {
  rule_generation.fetch_add(1, std::memory_order_acq_rel);
  return remove_text(section, key, value);
}

// ---------------------------------------------------------------------------------------

WhiteListCpp::WhiteListCpp() { init_or_throw(&list); }

WhiteListCpp::~WhiteListCpp() {
  LockGuard g(lock);
  white_list_destroy(&list);
}

int WhiteListCpp::Load(const ustring& file) {
  if (replace_from_file(&list, lock, file)) return 0;
  Logger::LogMsg(Logger::L_ERR, "filter_debug",
                 "[ERROR] blackwhitelist(%d): cannot load white list %s, the list in force is "
                 "kept\n",
                 __LINE__, file.c_str_utf8());
  return -1;
}

void WhiteListCpp::Clear() { replace_with_empty(&list, lock); }

int WhiteListCpp::Test(const ustring& name) const {
  LockGuard g(lock);
  return white_list_test(&list, name.c_str_utf8());
}

ForceHashCheckListCpp::ForceHashCheckListCpp() { init_or_throw(&list); }

ForceHashCheckListCpp::~ForceHashCheckListCpp() {
  LockGuard g(lock);
  force_hash_check_list_destroy(&list);
}

int ForceHashCheckListCpp::Load(const ustring& file) {
  if (replace_from_file(&list, lock, file)) return 0;
  Logger::LogMsg(Logger::L_ERR, "filter_debug",
                 "[ERROR] blackwhitelist(%d): cannot load force-hash-check list %s, the list "
                 "in force is kept\n",
                 __LINE__, file.c_str_utf8());
  return -1;
}

void ForceHashCheckListCpp::Clear() { replace_with_empty(&list, lock); }

int ForceHashCheckListCpp::Test(const ustring& name) const {
  LockGuard g(lock);
  return force_hash_extension_test(&list, name.c_str_utf8());
}
