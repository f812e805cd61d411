/*
 * Holds the filter rules, the white list and the force-hash-check list, and lets them be replaced
 * while other threads test against them. New rules are built in a separate structure and swapped
 * in under the list's lock. The two simpler lists are tested under that lock. BlackList2 instead
 * gives testing threads a shared read-only copy, recognised by a generation number; a change drops
 * the copy and issues a new number, so a thread's next test fetches the new rules. Code that edits
 * the rules in place does so between GetFilter and ReturnFilter.
 */
#include "blackwhitelist.h"

#include <new>
#include <utility>

#include "ascii-fold.h"
#include "log.h"

using DedarApplication::LockGuard;
using DedarApplication::Mutex;

namespace {

// ---------------------------------------------------------------------------------------
// Replacing the rules a list holds, alike for the three kinds of rules.

int init_rules(Filter* f) { return filter_init(f); }
// One name for each operation lets the templates below pick the right C function from the type of
// the rules.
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
  // A failed init may leave part of the structure allocated, and no destructor runs for an object
  // whose constructor throws.
  if (init_rules(rules) != 0) {
    destroy_rules(rules);
    throw std::bad_alloc();
  }
}

// The default hook, for the lists that keep no copies to invalidate.
struct NoChange {
  void operator()() const {}
};

// The old rules are freed after the lock is let go, so tests do not wait for that.
template <typename Rules, typename Changed>
void put_in_force(Rules* live, Rules* fresh, Mutex& lock, Changed changed) {
  {
    LockGuard g(lock);
    // After the swap fresh holds the old rules. The hook runs under the same lock, so nobody can
    // take the lock and find new rules with the old generation.
    std::swap(*live, *fresh);
    changed();
  }
  destroy_rules(fresh);
}

// The file is parsed before the lock is taken; false, with the rules in force untouched,
// when it cannot be read or is rejected.
template <typename Rules, typename Changed = NoChange>
bool replace_from_file(Rules* live, Mutex& lock, const ustring& file,
                       Changed changed = Changed()) {
  Rules fresh;
  // A failed init skips the read, and either failure frees whatever the fresh structure had
  // gained.
  if (init_rules(&fresh) != 0 || read_rules(&fresh, file.c_str()) != 0) {
    destroy_rules(&fresh);
    return false;
  }
  put_in_force(live, &fresh, lock, changed);
  return true;
}

// Throws bad_alloc before the lock is taken, so the rules in force survive a lack of memory.
template <typename Rules, typename Changed = NoChange>
void replace_with_empty(Rules* live, Mutex& lock, Changed changed = Changed()) {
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

// Only files have sets for extensions and globs; the path key has none here.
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
  // Of the sets, only the extensions take an empty value.
  if (value.empty() && key != BlackList2::FILTER_KEY_EXT) return -1;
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

BlackList2::SpinThenSleepMutex::SpinThenSleepMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // The adaptive kind spins briefly before it sleeps. It is not recursive: a thread that locks it
  // twice waits for itself.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

BlackList2::SpinThenSleepMutex::~SpinThenSleepMutex() { pthread_mutex_destroy(&mutex); }

int BlackList2::SpinThenSleepMutex::TryLock() { return pthread_mutex_trylock(&mutex); }

int BlackList2::SpinThenSleepMutex::Lock() { return pthread_mutex_lock(&mutex); }

int BlackList2::SpinThenSleepMutex::Unlock() { return pthread_mutex_unlock(&mutex); }

BlackList2::RuleSet::RuleSet() { init_or_throw(&rules); }

BlackList2::RuleSet::~RuleSet() { filter_destroy(&rules); }

namespace {
// One counter serves all lists, so a number belongs to one state of one list and a slot needs no
// pointer to its list. The first number issued is 1, which leaves 0 for an unused slot. Relaxed
// order is enough, as only uniqueness counts.
std::atomic<uint64_t> last_generation{0};
uint64_t NextGeneration() { return last_generation.fetch_add(1, std::memory_order_relaxed) + 1; }
}  // namespace

BlackList2::BlackList2() : generation(NextGeneration()) { init_or_throw(&filter); }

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
    // The copy is complete before anything is swapped, so a failure leaves this list's rules
    // untouched.
    copied = filter_init(&copy) == 0 && filter_copy(&copy, &other.filter) == 0;
    if (copied) {
      std::swap(filter, copy);
      RulesChanged();
    }
  }
  // Holds the old rules after a swap and a partial copy after a failure; either is freed without
  // the locks.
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
  TLOG(ERR, "filter_debug", "cannot load filter %s, the rules in force are kept\n",
       file.c_str_utf8());
  return -1;
}

int BlackList2::Write(const ustring& file) {
  // Held for the whole write: threads with a current copy go on testing, while those that need a
  // new one wait.
  LockGuard g(mutex);
  return filter_write(&filter, file.c_str());
}

void BlackList2::Clear() { replace_with_empty(&filter, mutex, [this] { RulesChanged(); }); }

void BlackList2::Destroy() {
  LockGuard g(mutex);
  filter_destroy(&filter);
  // Drops the shared copy too; copies in thread slots live on until they are replaced.
  RulesChanged();
}

// Returns with the mutex held, so each call needs one ReturnFilter on the same thread. Until then
// that thread must not test, load, write or clear this list, because each of these would lock the
// mutex again.
const Filter* BlackList2::GetFilter() {
  mutex.Lock();
  // Threads holding a copy of the rules now wait for the holder, as all others do.
  RulesChanged();
  return &filter;
}

void BlackList2::ReturnFilter() {
  // The holder may have changed the rules in place.
  RulesChanged();
  mutex.Unlock();
}

// Callers hold the mutex, which guards the shared pointer. Clearing it makes the next fetch copy
// the filter afresh, and the new number makes slots with the old one miss.
void BlackList2::RulesChanged() {
  rules.reset();
  generation.store(NextGeneration(), std::memory_order_release);
}

// A worker tests the system list and its session's, so a few slots a thread are enough. A
// slot keeps its copy alive until another copy takes the slot or the thread ends.
const Filter* BlackList2::Rules() {
  struct Slot {
    uint64_t generation = 0;
    std::shared_ptr<const RuleSet> rules;
  };
  constexpr size_t kSlots = 8;
  static thread_local Slot t_slots[kSlots];
  static thread_local size_t t_next = 0;

  // The usual case ends in the loop below without a lock. If a Load takes the list from generation
  // 5 to 6, a slot with 5 no longer matches and the thread goes on to fetch a copy.
  const uint64_t now = generation.load(std::memory_order_acquire);
  for (Slot& slot : t_slots)
    if (slot.generation == now) return &slot.rules->rules;

  // Slots are reused in turn, so a thread's ninth miss overwrites the slot filled by its first.
  Slot& slot = t_slots[t_next];
  t_next = (t_next + 1) % kSlots;
  std::shared_ptr<const RuleSet> fresh;
  uint64_t taken;
  {
    LockGuard g(mutex);
    // The first thread to miss makes the copy; later ones only take a reference to it. Should the
    // copy fail, rules stays null and the slot keeps its old content.
    if (!rules) {
      std::shared_ptr<RuleSet> copy = std::make_shared<RuleSet>();
      if (filter_copy(&copy->rules, &filter) != 0) throw std::bad_alloc();
      rules = std::move(copy);
    }
    fresh = rules;
    // Read again under the mutex, where it cannot change: the number seen before the lock may be
    // out of date and would label the copy wrongly.
    taken = generation.load(std::memory_order_relaxed);
  }
  // The old copy may be the last reference: freed outside the lock.
  slot.rules.swap(fresh);
  slot.generation = taken;
  return &slot.rules->rules;
}

// The matching runs on the thread's copy with no lock held. The second argument tells files, 0,
// from directories, 1.
int BlackList2::TestFilePath(const ustring& path) { return filter_test_path(Rules(), 0, path.c_str_utf8()); }

int BlackList2::TestDirectoryPath(const ustring& path) { return filter_test_path(Rules(), 1, path.c_str_utf8()); }

int BlackList2::TestFileSize(uint64_t size) { return filter_test_file_size(Rules(), size); }

int BlackList2::TestFullPathSize(uint64_t size) { return filter_test_full_path_size(Rules(), size); }

uint32_t BlackList2::GetMajorVersion() { return static_cast<uint32_t>(filter.Version.major); }

uint32_t BlackList2::GetMinorVersion() { return static_cast<uint32_t>(filter.Version.minor); }

// A linear search that ignores ASCII case: with Tmp in the set, tmp counts as present. A null set
// or value counts as absent.
bool BlackList2::StringSetValueExist(value_type_string_set* set, const char* value) {
  if (!set || !value) return false;
  for (size_t i = 0; i < set->used; ++i) {
    if (ascii_equal_fold(set->set[i], value)) return true;
  }
  return false;
}

// The InsertFilter and RemoveFilter overloads write straight into the section and take no lock. A
// section of a list in use may be changed only between GetFilter and ReturnFilter, which then
// makes testing threads fetch the result.
int BlackList2::InsertFilter(VersionSection* section, int major, int minor) {
  section->major = major;
  section->minor = minor;
  return 0;
}

// Takes the two length limits; another key gives -1 and changes nothing.
int BlackList2::InsertFilter(CommonSection* section, FilterKey key, uint64_t value) {
  switch (key) {
    case FILTER_KEY_NAME_LEN: section->max_length = value; return 0;
    case FILTER_KEY_PATH_LEN: section->max_path = value; return 0;
    default: return -1;
  }
}

int BlackList2::InsertFilter(CommonSection* section, FilterKey key, ustring& value) {
  return insert_text(section, key, value);
}

int BlackList2::InsertFilter(FileSection* section, FilterKey key, uint64_t value) {
  if (key != FILTER_KEY_FILE_SIZE) return -1;
  section->max_size = value;
  return 0;
}

int BlackList2::InsertFilter(FileSection* section, FilterKey key, ustring& value) {
  return insert_text(section, key, value);
}

int BlackList2::InsertFilter(DirectorySection* section, FilterKey key, ustring& value) {
  return insert_text(section, key, value);
}

int BlackList2::RemoveFilter(CommonSection* section, FilterKey key, ustring& value) {
  return remove_text(section, key, value);
}

int BlackList2::RemoveFilter(FileSection* section, FilterKey key, ustring& value) {
  return remove_text(section, key, value);
}

// ---------------------------------------------------------------------------------------

WhiteListCpp::WhiteListCpp() { init_or_throw(&list); }

WhiteListCpp::~WhiteListCpp() {
  LockGuard g(lock);
  white_list_destroy(&list);
}

int WhiteListCpp::Load(const ustring& file) {
  // No hook is passed: tests read this list directly under the lock, so there are no copies to go
  // stale.
  if (replace_from_file(&list, lock, file)) return 0;
  TLOG(ERR, "filter_debug", "cannot load white list %s, the list in force is kept\n",
       file.c_str_utf8());
  return -1;
}

void WhiteListCpp::Clear() { replace_with_empty(&list, lock); }

int WhiteListCpp::Test(const ustring& name) const {
  // Held while matching, so a reload cannot free the list in the middle of a test.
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
  TLOG(ERR, "filter_debug", "cannot load force-hash-check list %s, the list in force is kept\n",
       file.c_str_utf8());
  return -1;
}

// Swaps in an initialised empty list instead of destroying the old one in place, so a later Test
// still finds a valid structure.
void ForceHashCheckListCpp::Clear() { replace_with_empty(&list, lock); }

int ForceHashCheckListCpp::Test(const ustring& name) const {
  // Load and Clear swap under this same lock, so a test sees one whole list, the old or the new.
  LockGuard g(lock);
  return force_hash_extension_test(&list, name.c_str_utf8());
}
