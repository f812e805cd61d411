#include "blackwhitelist.h"

#include <new>
#include <utility>

#include "logger.h"

using DedarApplication::LockGuard;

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

// Appends unless the set holds the value already in some case.
int insert_unique(value_type_string_set* set, const ustring& value) {
  if (BlackList2::StringSetValueExist(set, value.c_str_utf8())) return 0;
  return vt_string_set_insert(set, value.c_str_utf8()) == 0 ? 0 : -1;
}

int remove_value(value_type_string_set* set, const ustring& value) {
  vt_string_set_remove(set, value.c_str_utf8());
  return 0;
}

int replace_chars(value_type_string* chars, const ustring& value) {
  return vt_string_assign(chars, value.c_str_utf8()) == 0 ? 0 : -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------

BlackList2::Snapshot::Snapshot() {
  if (filter_init(&rules) != 0) {
    filter_destroy(&rules);
    throw std::bad_alloc();
  }
}

BlackList2::Snapshot::~Snapshot() { filter_destroy(&rules); }

BlackList2::BlackList2()
    : snapshot_stale(true),
      snapshot_generation(0),
      list_id(next_list_id.fetch_add(1)),
      list_version(0) {
  if (filter_init(&filter) != 0) {
    filter_destroy(&filter);
    throw std::bad_alloc();
  }
}

BlackList2::BlackList2(const BlackList2& other)
    : snapshot_stale(true),
      snapshot_generation(0),
      list_id(next_list_id.fetch_add(1)),
      list_version(0) {
  if (filter_init(&filter) != 0) {
    filter_destroy(&filter);
    throw std::bad_alloc();
  }
  LockGuard own(mutex);
  LockGuard source(other.mutex);
  if (filter_copy(&filter, &other.filter) != 0) {
    filter_destroy(&filter);
    throw std::bad_alloc();
  }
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
  Filter fresh;
  if (filter_init(&fresh) != 0 || filter_read(&fresh, file.c_str()) != 0) {
    filter_destroy(&fresh);
    Logger::LogMsg(Logger::L_ERR, "filter_debug",
                   "[ERROR] blackwhitelist(%d): cannot load filter %s, the rules in force are "
                   "kept\n",
                   __LINE__, file.c_str_utf8());
    return -1;
  }
  {
    LockGuard g(mutex);
    std::swap(filter, fresh);
    RulesChanged();
  }
  filter_destroy(&fresh);
  return 0;
}

int BlackList2::Write(const ustring& file) {
  LockGuard g(mutex);
  return filter_write(&filter, file.c_str());
}

void BlackList2::Clear() {
  Filter empty;
  if (filter_init(&empty) != 0) {
    filter_destroy(&empty);
    throw std::bad_alloc();
  }
  {
    LockGuard g(mutex);
    std::swap(filter, empty);
    RulesChanged();
  }
  filter_destroy(&empty);
}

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
  shared_pointer<Snapshot> current = CurrentRules(&version, &generation);
  slot->rules = current;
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
  switch (key) {
    case FILTER_KEY_CHAR: return replace_chars(&section->black_char, value);
    case FILTER_KEY_PREFIX: return insert_unique(&section->black_prefix, value);
    case FILTER_KEY_SUFFIX: return insert_unique(&section->black_suffix, value);
    case FILTER_KEY_NAME: return insert_unique(&section->black_name, value);
    case FILTER_KEY_PATH: return insert_unique(&section->black_dir_prefix, value);
    default: return -1;
  }
}

int BlackList2::InsertFilter(FileSection* section, FilterKey key, uint64_t value) {
  rule_generation.fetch_add(1, std::memory_order_acq_rel);
  if (key != FILTER_KEY_FILE_SIZE) return -1;
  section->max_size = value;
  return 0;
}

int BlackList2::InsertFilter(FileSection* section, FilterKey key, ustring& value) {
  rule_generation.fetch_add(1, std::memory_order_acq_rel);
  switch (key) {
    case FILTER_KEY_CHAR: return replace_chars(&section->black_char, value);
    case FILTER_KEY_PREFIX: return insert_unique(&section->black_prefix, value);
    case FILTER_KEY_SUFFIX: return insert_unique(&section->black_suffix, value);
    case FILTER_KEY_NAME: return insert_unique(&section->black_name, value);
    case FILTER_KEY_EXT: return insert_unique(&section->black_ext, value);
    case FILTER_KEY_GLOB: return insert_unique(&section->black_glob, value);
    default: return -1;
  }
}

int BlackList2::InsertFilter(DirectorySection* section, FilterKey key, ustring& value) {
  rule_generation.fetch_add(1, std::memory_order_acq_rel);
  switch (key) {
    case FILTER_KEY_CHAR: return replace_chars(&section->black_char, value);
    case FILTER_KEY_PREFIX: return insert_unique(&section->black_prefix, value);
    case FILTER_KEY_SUFFIX: return insert_unique(&section->black_suffix, value);
    case FILTER_KEY_NAME: return insert_unique(&section->black_name, value);
    default: return -1;
  }
}

int BlackList2::RemoveFilter(CommonSection* section, FilterKey key, ustring& value) {
  rule_generation.fetch_add(1, std::memory_order_acq_rel);
  switch (key) {
    case FILTER_KEY_PREFIX: return remove_value(&section->black_prefix, value);
    case FILTER_KEY_SUFFIX: return remove_value(&section->black_suffix, value);
    case FILTER_KEY_NAME: return remove_value(&section->black_name, value);
    case FILTER_KEY_PATH: return remove_value(&section->black_dir_prefix, value);
    default: return -1;
  }
}

int BlackList2::RemoveFilter(FileSection* section, FilterKey key, ustring& value) {
  rule_generation.fetch_add(1, std::memory_order_acq_rel);
  switch (key) {
    case FILTER_KEY_PREFIX: return remove_value(&section->black_prefix, value);
    case FILTER_KEY_SUFFIX: return remove_value(&section->black_suffix, value);
    case FILTER_KEY_NAME: return remove_value(&section->black_name, value);
    case FILTER_KEY_EXT: return remove_value(&section->black_ext, value);
    case FILTER_KEY_GLOB: return remove_value(&section->black_glob, value);
    default: return -1;
  }
}

// ---------------------------------------------------------------------------------------

WhiteListCpp::WhiteListCpp() {
  if (white_list_init(&list) != 0) {
    white_list_destroy(&list);
    throw std::bad_alloc();
  }
}

WhiteListCpp::~WhiteListCpp() {
  LockGuard g(lock);
  white_list_destroy(&list);
}

int WhiteListCpp::Load(const ustring& file) {
  WhiteList fresh;
  if (white_list_init(&fresh) != 0 || white_list_read(&fresh, file.c_str()) != 0) {
    white_list_destroy(&fresh);
    Logger::LogMsg(Logger::L_ERR, "filter_debug",
                   "[ERROR] blackwhitelist(%d): cannot load white list %s, the list in force is "
                   "kept\n",
                   __LINE__, file.c_str_utf8());
    return -1;
  }
  {
    LockGuard g(lock);
    std::swap(list, fresh);
  }
  white_list_destroy(&fresh);
  return 0;
}

void WhiteListCpp::Clear() {
  WhiteList empty;
  if (white_list_init(&empty) != 0) {
    white_list_destroy(&empty);
    throw std::bad_alloc();
  }
  {
    LockGuard g(lock);
    std::swap(list, empty);
  }
  white_list_destroy(&empty);
}

int WhiteListCpp::Test(const ustring& name) const {
  LockGuard g(lock);
  return white_list_test(&list, name.c_str_utf8());
}

ForceHashCheckListCpp::ForceHashCheckListCpp() {
  if (force_hash_check_list_init(&list) != 0) {
    force_hash_check_list_destroy(&list);
    throw std::bad_alloc();
  }
}

ForceHashCheckListCpp::~ForceHashCheckListCpp() {
  LockGuard g(lock);
  force_hash_check_list_destroy(&list);
}

int ForceHashCheckListCpp::Load(const ustring& file) {
  ForceHashCheckList fresh;
  if (force_hash_check_list_init(&fresh) != 0 ||
      force_hash_check_list_read(&fresh, file.c_str()) != 0) {
    force_hash_check_list_destroy(&fresh);
    Logger::LogMsg(Logger::L_ERR, "filter_debug",
                   "[ERROR] blackwhitelist(%d): cannot load force-hash-check list %s, the list "
                   "in force is kept\n",
                   __LINE__, file.c_str_utf8());
    return -1;
  }
  {
    LockGuard g(lock);
    std::swap(list, fresh);
  }
  force_hash_check_list_destroy(&fresh);
  return 0;
}

void ForceHashCheckListCpp::Clear() {
  ForceHashCheckList empty;
  if (force_hash_check_list_init(&empty) != 0) {
    force_hash_check_list_destroy(&empty);
    throw std::bad_alloc();
  }
  {
    LockGuard g(lock);
    std::swap(list, empty);
  }
  force_hash_check_list_destroy(&empty);
}

int ForceHashCheckListCpp::Test(const ustring& name) const {
  LockGuard g(lock);
  return force_hash_extension_test(&list, name.c_str_utf8());
}
