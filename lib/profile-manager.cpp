/*
 * Builds filter profiles from filter files or JSON text, assigns them to users and answers whether
 * a path or a size is filtered. A loaded file becomes one Profile, shared by the manager's list
 * and the sets of its users; callers receive a copy of a set, whose profiles outlive a later
 * Clear. JSON text is first written to a temporary filter file and then takes the same way as a
 * file from a folder. Loading a folder drops the profiles of all users, not just those of the
 * given one. The mutex covers the map and the lists: loading and lookup take it themselves, while
 * the Add methods and Clear rely on the caller.
 */
#include "profile-manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "file-op-win.h"
#include "filter.h"
#include "log.h"
#include "utility.h"
#include "win32.h"

namespace {

const char kLog[] = "sync_task_debug";

// The MD5 of the file's text as the platform's text mode reads it (CR LF as LF), up to its
// first NUL; a file that does not open gives the digest of the empty text.
std::string TextMD5(const ustring& path) {
  std::string text;
  if (FILE* fp = _wfopen(path.c_str(), u"r")) {
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
    fclose(fp);
  }
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return HashMD5(text);
}

// Replaces the set by the array's elements in order; a member that is no array adds none.
// An element without a text form (an array, an object) is left out. False after the error
// line when memory runs out.
bool FillSet(value_type_string_set* set, const Json::Value& member) {
  // The set comes from a record that filter_init has already prepared, so what it holds is
  // released before it is initialised again for the array's size.
  vt_string_set_destroy(set);
  if (vt_string_set_init(set, member.isArray() ? member.size() : 0) < 0) {
    TLOG(ERR, kLog, "Failed to init vt_string_set_init\n");
    return false;
  }
  if (!member.isArray()) return true;
  for (const Json::Value& element : member) {
    // JsonCpp throws when asString is called on an array or an object, so the test must come
    // first. Numbers and booleans pass and are stored as text, 5 as "5".
    if (!element.isConvertibleTo(Json::stringValue)) continue;
    if (vt_string_set_insert(set, element.asString().c_str()) < 0) {
      TLOG(ERR, kLog, "Failed to set vt_string_set\n");
      return false;
    }
  }
  return true;
}

// A filter record freed on every way out.
struct FilterRecord {
  Filter f;
  // Set only after filter_init has succeeded. The failure path destroys the record by hand and
  // leaves this false, so that the destructor does not destroy it a second time.
  bool ready = false;
  ~FilterRecord() {
    if (ready) filter_destroy(&f);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Profile

Profile::Profile() : _id(0), _black_list(nullptr) {}

// The profile owns the black list through a plain pointer; the deleted copy operations keep two
// profiles from deleting the same one.
Profile::~Profile() { delete _black_list; }

int Profile::LoadFromFile(const ustring& path) {
  // Created at the first load and reused by later ones. Until then the pointer is null and the
  // Test methods answer 0, meaning not filtered.
  if (!_black_list) _black_list = new BlackList2();
  _black_list->Load(path);
  _md5 = TextMD5(path);
  _path = path.c_str_utf8();
  return 0;
}

int Profile::TestFilePath(const ustring& path) {
  return _black_list ? _black_list->TestFilePath(path) : 0;
}

int Profile::TestDirectoryPath(const ustring& path) {
  return _black_list ? _black_list->TestDirectoryPath(path) : 0;
}

int Profile::TestFileSize(uint64_t size) {
  return _black_list ? _black_list->TestFileSize(size) : 0;
}

int Profile::TestFullPathSize(uint64_t length) {
  return _black_list ? _black_list->TestFullPathSize(length) : 0;
}

// ---------------------------------------------------------------------------------------
// ProfileSet

int ProfileSet::TestFilePath(const ustring& path) {
  // Only a negative result ends the search; zero or a positive one passes on to the next profile.
  // An empty set gives 0. The other three tests work alike.
  for (auto& p : _profiles)
    if (int r = p->TestFilePath(path); r < 0) return r;
  return 0;
}

int ProfileSet::TestDirectoryPath(const ustring& path) {
  for (auto& p : _profiles)
    if (int r = p->TestDirectoryPath(path); r < 0) return r;
  return 0;
}

int ProfileSet::TestFileSize(uint64_t size) {
  for (auto& p : _profiles)
    if (int r = p->TestFileSize(size); r < 0) return r;
  return 0;
}

int ProfileSet::TestFullPathSize(uint64_t length) {
  for (auto& p : _profiles)
    if (int r = p->TestFullPathSize(length); r < 0) return r;
  return 0;
}

std::string ProfileSet::GetHash() const {
  std::vector<std::string> digests;
  digests.reserve(_profiles.size());
  for (const auto& p : _profiles) digests.push_back(p->GetMd5());
  // Sorting makes the hash independent of the order in which the profiles were added, so a folder
  // listed in another order does not look changed. Two profiles give 64 characters, and a profile
  // present twice counts twice.
  std::sort(digests.begin(), digests.end());
  std::string hash;
  for (const auto& d : digests) hash += d;
  return hash;
}

// ---------------------------------------------------------------------------------------
// ProfileManager

ProfileManager::ProfileManager() : _auto_cleanup(false) {}

ProfileManager::~ProfileManager() { Clear(); }

ProfileManager& ProfileManager::GetInstance() {
  // Constructed at the first call, which C++ makes thread-safe for a local static. It is destroyed
  // at program exit, where Clear removes the temporary files still on the list.
  static ProfileManager instance;
  return instance;
}

int ProfileManager::Initialize(const std::string& tmp_path, bool auto_cleanup) {
  _tmp_file_path = tmp_path;
  // Read by AddProfileByFile at each addition, so a change affects only files added afterwards.
  _auto_cleanup = auto_cleanup;
  if (!tmp_path.empty() && !IsFileExist(ustring(tmp_path), false)) FSMKDir(ustring(tmp_path), true);
  return 0;
}

int ProfileManager::LoadProfiles(uint64_t uid, const ustring& folder) {
  DedarApplication::LockGuard g(mutex);
  return LoadProfilesLocked(uid, folder);
}

int ProfileManager::GetUserProfileSet(uint64_t uid, ProfileSet& set) {
  TLOG(DEBUG, kLog, "GetUserProfileSet profile get %lld \n", static_cast<long long>(uid));
  DedarApplication::LockGuard g(mutex);
  return GetUserProfileSetLocked(uid, set);
}

int ProfileManager::LoadUserProfileSet(uint64_t uid, const ustring& folder, ProfileSet& set) {
  TLOG(DEBUG, kLog, "GetUserProfileSet profile get %lld \n", static_cast<long long>(uid));
  DedarApplication::LockGuard g(mutex);
  // Both steps use the Locked forms, since the mutex is already held and must stay held between
  // them.
  if (LoadProfilesLocked(uid, folder) != 0) return -1;
  return GetUserProfileSetLocked(uid, set);
}

// The listing opens at its first read: a folder that cannot be listed is found out before the
// manager is cleared, so that it keeps what it held.
int ProfileManager::LoadProfilesLocked(uint64_t uid, const ustring& folder) {
  DIR_HANDLE dh;
  DIR_ENTRY entry;
  int rc = FSOpenDir(folder, 0, dh);
  // As used here, FSReadDir gives 1 for an entry, 0 at the end and a negative number on failure.
  // The first entry is already in hand when the loop below starts.
  if (rc == 0) rc = FSReadDir(dh, entry);
  if (rc < 0) {
    TLOG(ERR, kLog, "Fail to open dir %s\n", folder.c_str_utf8());
    FSCloseDir(dh);
    return -1;
  }
  Clear();
  TLOG(DEBUG, kLog, "Setting profile for user %lld, from folder '%s'\n",
       static_cast<long long>(uid), folder.c_str_utf8());
  uint64_t n = 0;
  for (; rc == 1; rc = FSReadDir(dh, entry)) {
    if (entry.name == ustring(".") || entry.name == ustring("..")) continue;
    // Ids count from 0 in listing order; "." and ".." use up no number. An empty folder adds
    // nothing, so the user then has no set at all.
    AddProfileByFile(n++, std::string(), folder + "/" + entry.name, {uid});
  }
  // A listing that breaks off is only logged: the profiles added so far stay, and the result is
  // still 0.
  if (rc < 0) TLOG(ERR, kLog, "Failed when FSReadDir %s.\n", folder.c_str_utf8());
  FSCloseDir(dh);
  return 0;
}

int ProfileManager::GetUserProfileSetLocked(uint64_t uid, ProfileSet& set) {
  auto it = _user_profile_set.find(uid);
  if (it == _user_profile_set.end()) {
    TLOG(DEBUG, kLog, "GetUserProfileSet Failed \n");
    return -1;
  }
  set = it->second;
  TLOG(DEBUG, kLog, "GetUserProfileSet Success set size = %d\n", static_cast<int>(set.size()));
  return 0;
}

std::string ProfileManager::GetHash(uint64_t uid) {
  DedarApplication::LockGuard g(mutex);
  auto it = _user_profile_set.find(uid);
  // A user without a set gives "", the same as a user whose set is empty.
  return it == _user_profile_set.end() ? std::string() : it->second.GetHash();
}

int ProfileManager::AddProfileByFile(uint64_t profile_id, const std::string& name,
                                     const ustring& path, const std::vector<uint64_t>& uids) {
  shared_pointer<Profile> profile(new Profile());
  profile->LoadFromFile(path);
  profile->SetId(profile_id);
  profile->SetName(name);
  _profiles.push_back(profile);
  // With automatic cleanup on, the manager takes charge of the file and the next Clear deletes it.
  if (_auto_cleanup) _temp_file_list.push_back(path);
  for (uint64_t uid : uids) {
    // The index operator creates the user's set at the first profile. With no uids the profile is
    // held by the manager alone, and a uid given twice receives it twice.
    _user_profile_set[uid].push_back(profile);
    TLOG(DEBUG, kLog, "Set profile into user_profile_set of userid '%lld' '%lld'\n",
         static_cast<long long>(uid), static_cast<long long>(profile_id));
  }
  return 0;
}

int ProfileManager::AddProfileByContext(uint64_t profile_id, const std::string& name,
                                        const std::string& json_text,
                                        const std::vector<uint64_t>& uids) {
  // The parse result is not looked at: whatever members the parser produced are used.
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Stays null when the parser produces nothing; JsonValueToFilterFile then writes a filter
  // without rules from the members below.
  Json::Value root;
  std::string errors;
  reader->parse(json_text.data(), json_text.data() + json_text.size(), &root, &errors);

  ustring path;
  if (FSCreateTempPath(ustring(_tmp_file_path), path) != 0) {
    TLOG(ERR, kLog, "Profile update failed: tmpfile create fail..\n");
    return -1;
  }
  if (JsonValueToFilterFile(root, path) != 0) {
    TLOG(ERR, kLog, "fail JsonValueToFilterFile\n");
    return -1;
  }
  return AddProfileByFile(profile_id, name, path, uids);
}

int ProfileManager::JsonValueToFilterFile(const Json::Value& profile, const ustring& file_path) {
  FilterRecord record;
  if (filter_init(&record.f) < 0) {
    filter_destroy(&record.f);
    TLOG(ERR, kLog, "Failed to init black-list filter\n");
    return -1;
  }
  record.ready = true;
  // Anything but an object has no members.
  const bool object = profile.isObject();
  struct {
    const char* member;
    value_type_string_set* set;
  } const rules[] = {
      {"black_path_prefix_selective_sync", &record.f.Common.black_dir_prefix},
      {"filtered_extensions", &record.f.File.black_ext},
      {"filtered_names", &record.f.File.black_name},
  };
  // A member that is absent leaves its set as filter_init made it.
  for (const auto& rule : rules) {
    if (!object || !profile.isMember(rule.member)) continue;
    if (!FillSet(rule.set, profile[rule.member])) return -1;
  }
  // A value that is no unsigned 32-bit number sets no limit.
  if (object && profile.isMember("filtered_max_upload_size")) {
    const Json::Value& size = profile["filtered_max_upload_size"];
    // asUInt throws when the value does not fit, hence the test before it: 5000000000 is above
    // 4294967295 and is passed over.
    if (size.isConvertibleTo(Json::uintValue)) record.f.File.max_size = size.asUInt();
  }
  TLOG(DEBUG, kLog, "======= filePath '%s' created as profile. =====\n", file_path.c_str_utf8());
  if (filter_write(&record.f, file_path.c_str()) != 0) {
    TLOG(ERR, kLog, "Failed to write black filter list to file '%s' \n", file_path.c_str_utf8());
    return -1;
  }
  return 0;
}

int ProfileManager::Clear() {
  _user_profile_set.clear();
  _profiles.clear();
  // Only paths recorded while automatic cleanup was on are listed, so other profile files stay on
  // disk. The result of a removal is not looked at, and the list is emptied either way.
  for (const ustring& file : _temp_file_list) {
    TLOG(DEBUG, kLog, "removing '%s'\n for Profile Manager clear.\n", file.c_str_utf8());
    FSRemove(file, false);
  }
  _temp_file_list.clear();
  return 0;
}
