// A stand-in for the worker's context and the handlers' file object, with the readers the
// support classes use, and a fresh mapped drive per test.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "blackwhitelist.h"
#include "event.h"
#include "file-op-win.h"
#include "host_files.h"
#include "profile-manager.h"
#include "registry.h"
#include "ustring.h"

struct FakeContext {
  Event event;
  Registry::Entry entry;
  ustring full_path;
  BlackList2 black_list;
  ProfileSet profiles;
  WhiteListCpp white_list;
  ForceHashCheckListCpp force_hash;

  // An event of `path` in the sync folder `local_path`.
  void Set(const ustring& local_path, const ustring& path, bool is_dir) {
    entry.local_path = local_path;
    event.m_path = path;
    event.m_mode = is_dir ? Event::F_DIR : 0;
    full_path = path == "/" ? local_path : local_path + path;
  }

  const Event& GetEvent() const { return event; }
  Registry::Entry& GetEntry() { return entry; }
  ustring GetPath() const { return event.m_path; }
  ustring GetFullPath() const { return full_path; }
  ustring GetLocalWatch() const { return entry.local_path; }
  BlackList2& GetBlackList() { return black_list; }
  ProfileSet& ServerBlackLists() { return profiles; }
  WhiteListCpp& GetWhiteList() { return white_list; }
  ForceHashCheckListCpp& GetForceHashCheckList() { return force_hash; }
};

// The handlers' view of one local item: its stat record, renames and deletion.
class FakeFile {
 public:
  explicit FakeFile(const ustring& p) : path(p) { Stat(); }
  bool Stat() { return FSStat(path, info, true) == 0; }
  bool Exists() const { return info.isExist; }
  bool IsFile() const { return info.type == FT_FILE; }
  bool IsDirectory() const { return info.type == FT_DIR; }
  uint64_t GetSize() const { return info.size; }
  uint32_t GetLastModifiedTime() const { return info.mtime; }
  ustring GetPath() const { return path; }
  bool Rename(const ustring& to) {
    if (FSRename(path, to, true) != 0) return false;
    path = to;
    return Stat();
  }
  bool Delete() {
    if (FSRemove(path, false) != 0) return false;
    Stat();
    return true;
  }
  static ustring CreateTempFilePath(const ustring& prefix) {
    ustring p;
    return FSCreateTempPath(prefix, p) == 0 ? p : ustring();
  }

 private:
  ustring path;
  FILE_INFO info;
};

// A temporary host folder as drive T: (and others on request).
class HelperDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    setenv("WIN32_DRIVE_T", temp_.path().c_str(), 1);
  }
  std::string Host(const std::string& rel) const { return temp_.path() + "/" + rel; }
  ustring Win(const std::string& rel) const { return ustring(("T:/" + rel).c_str()); }
  ustring Write(const std::string& rel, const std::string& bytes) const {
    testsupport::WriteHostFile(Host(rel), bytes);
    return Win(rel);
  }
  bool HostExists(const std::string& rel) const { return access(Host(rel).c_str(), F_OK) == 0; }

  testsupport::TempDir temp_{"helpers"};
};
