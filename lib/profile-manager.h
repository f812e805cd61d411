// The filter profiles that the NAS assigns to a user: black-list filter files in a session's
// profile folder, tested after the session's own black list, and the hash by which the
// synchroniser tells whether the NAS's profiles changed.
#pragma once
#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "blackwhitelist.h"
#include "shared_pointer.h"
#include "thread/mutex.h"
#include "ustring.h"

class Profile {
 public:
  Profile();
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // Loads the filter file and takes its MD5; 0 whatever the load gave: a file that does not
  // read as a filter file leaves a filter that filters nothing.
  int LoadFromFile(const ustring& path);

  // 0 when nothing matches, else the black list's negative result code.
  int TestFilePath(const ustring& path);
  int TestDirectoryPath(const ustring& path);
  int TestFileSize(uint64_t size);
  int TestFullPathSize(uint64_t length);

  uint64_t GetId() const { return _id; }
  void SetId(uint64_t id) { _id = id; }
  const std::string& GetName() const { return _name; }
  void SetName(const std::string& name) { _name = name; }
  const std::string& GetPath() const { return _path; }
  const std::string& GetMd5() const { return _md5; }
  void SetMD5(const std::string& md5) { _md5 = md5; }

 private:
  uint64_t _id;
  std::string _name;
  std::string _path;  // UTF-8
  std::string _md5;   // 32 lower-case hexadecimal characters
  BlackList2* _black_list;
};

// Copies share their profiles.
class ProfileSet {
 public:
  // The first negative result of the profiles in order; 0 when none filters.
  int TestFilePath(const ustring& path);
  int TestDirectoryPath(const ustring& path);
  int TestFileSize(uint64_t size);
  int TestFullPathSize(uint64_t length);

  size_t size() const { return _profiles.size(); }
  shared_pointer<Profile> operator[](size_t i) { return _profiles[i]; }
  shared_pointer<Profile> operator[](size_t i) const { return _profiles[i]; }
  void push_back(const shared_pointer<Profile>& p) { _profiles.push_back(p); }

  // The profiles' MD5 texts in ascending byte order, concatenated; "" for no profile.
  std::string GetHash() const;

 private:
  std::vector<shared_pointer<Profile>> _profiles;
};

class ProfileManager {
 public:
  static ProfileManager& GetInstance();

  // Creates the temporary folder when missing; 0 also when it cannot be created.
  int Initialize(const std::string& tmp_path, bool auto_cleanup);

  // Replaces everything the manager holds by the profiles of the folder's files, given to
  // the user. -1, with the manager unchanged, when the folder cannot be listed.
  int LoadProfiles(uint64_t uid, const ustring& folder);
  // Copies the user's set into `set`; -1 when the user has none, `set` left as it was.
  int GetUserProfileSet(uint64_t uid, ProfileSet& set);
  // LoadProfiles and GetUserProfileSet as one step under the manager's mutex, so that two
  // threads loading different folders never receive each other's profiles. -1 when the
  // folder cannot be listed or gives no profile; `set` is then left as it was.
  int LoadUserProfileSet(uint64_t uid, const ustring& folder, ProfileSet& set);
  std::string GetHash(uint64_t uid);

  // These take no lock: callers hold the manager's (GetProfileManagerLock).
  int AddProfileByFile(uint64_t profile_id, const std::string& name, const ustring& path,
                       const std::vector<uint64_t>& uids);
  int AddProfileByContext(uint64_t profile_id, const std::string& name,
                          const std::string& json_text, const std::vector<uint64_t>& uids);
  int Clear();

  // Writes the filter file of a profile as the NAS sends it in JSON.
  static int JsonValueToFilterFile(const Json::Value& profile, const ustring& file_path);

  void GetProfileManagerLock() { mutex.Lock(); }
  void PutProfileManagerLock() { mutex.Unlock(); }

 private:
  ProfileManager();
  ~ProfileManager();
  ProfileManager(const ProfileManager&) = delete;
  ProfileManager& operator=(const ProfileManager&) = delete;

  int LoadProfilesLocked(uint64_t uid, const ustring& folder);
  int GetUserProfileSetLocked(uint64_t uid, ProfileSet& set);

  std::map<uint64_t, ProfileSet> _user_profile_set;
  std::vector<shared_pointer<Profile>> _profiles;
  std::vector<ustring> _temp_file_list;
  std::string _tmp_file_path;
  bool _auto_cleanup;
  DedarApplication::ThreadMutex mutex;
};
