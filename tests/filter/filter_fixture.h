// A temporary folder mapped as drive T: and helpers to write and read filter files there.
#pragma once
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "filter.h"
#include "host_files.h"
#include "ustring.h"

class FilterFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    dir_ = temp_.path();
    setenv("WIN32_DRIVE_T", dir_.c_str(), 1);
  }

  // Windows path of a file in the folder.
  ustring Path(const std::string& name) const { return ustring(("T:\\" + name).c_str()); }
  std::string HostPath(const std::string& name) const { return dir_ + "/" + name; }

  // Writes the bytes as they stand (no line-end translation).
  ustring Write(const std::string& name, const std::string& bytes) const {
    FILE* fp = fopen(HostPath(name).c_str(), "wb");
    EXPECT_NE(fp, nullptr);
    if (fp) {
      fwrite(bytes.data(), 1, bytes.size(), fp);
      fclose(fp);
    }
    return Path(name);
  }

  std::string ReadBytes(const std::string& name) const {
    std::string out;
    FILE* fp = fopen(HostPath(name).c_str(), "rb");
    if (!fp) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    fclose(fp);
    return out;
  }

  testsupport::TempDir temp_{"filter"};
  std::string dir_;
};

// An initialised Filter that frees itself.
struct ScopedFilter {
  Filter f;
  ScopedFilter() { filter_init(&f); }
  ~ScopedFilter() { filter_destroy(&f); }
  ScopedFilter(const ScopedFilter&) = delete;
  ScopedFilter& operator=(const ScopedFilter&) = delete;
  Filter* operator->() { return &f; }
  Filter* get() { return &f; }
};

inline std::vector<std::string> Entries(const value_type_string_set& s) {
  std::vector<std::string> v;
  for (size_t i = 0; i < s.used; ++i) v.push_back(s.set[i]);
  return v;
}

inline std::string Str(const value_type_string& s) { return s.str ? s.str : "<unset>"; }

// The names in a host folder, to see that a failed write leaves no file behind.
inline std::vector<std::string> FolderNames(const std::string& host) {
  std::vector<std::string> names;
  if (DIR* d = opendir(host.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A device that is full for the test's writes, in one of two ways: a tiny tmpfs mounted
// on a folder (needs root; ok() is false elsewhere), or a file-size limit for the process
// (writes past it fail with EFBIG instead of a signal). Drive F: maps to its folder.
class FullDevice {
 public:
  enum Kind { TMPFS, FILE_SIZE_LIMIT };
  explicit FullDevice(Kind kind) : kind_(kind) {
    if (!temp_.ok()) return;
    if (kind == TMPFS) {
      // One page for the old file's data, and not much more.
      if (mount("tmpfs", temp_.path().c_str(), "tmpfs", 0, "size=8k") != 0) return;
      mounted_ = true;
    }
    setenv("WIN32_DRIVE_F", temp_.path().c_str(), 1);
    ok_ = true;
  }
  ~FullDevice() {
    Unlimit();
    unsetenv("WIN32_DRIVE_F");
    if (mounted_) umount(temp_.path().c_str());
  }
  FullDevice(const FullDevice&) = delete;
  FullDevice& operator=(const FullDevice&) = delete;

  bool ok() const { return ok_; }
  const std::string& host() const { return temp_.path(); }
  // From now on the device takes no more than `bytes` more of a file.
  void Fill(size_t bytes) {
    if (kind_ != FILE_SIZE_LIMIT) return;
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit rl = saved_;
    rl.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &rl);
    limited_ = true;
  }
  void Unlimit() {
    if (limited_) setrlimit(RLIMIT_FSIZE, &saved_);
    limited_ = false;
  }

 private:
  Kind kind_;
  testsupport::TempDir temp_{"filter-full"};
  bool mounted_ = false;
  bool ok_ = false;
  bool limited_ = false;
  rlimit saved_{};
};

// Enough rules that their file cannot fit the full device.
inline void AddManyRules(Filter* f) {
  for (int i = 0; i < 2000; ++i)
    vt_string_set_insert(&f->Common.black_dir_prefix, ("/folder/number/" + std::to_string(i)).c_str());
}

// A file whose read fails part way (EIO): this process's memory from address 0, which is
// never mapped. Drive P: maps to the process's own /proc folder.
inline ustring UnreadableFile() {
  setenv("WIN32_DRIVE_P", "/proc/self", 1);
  return ustring("P:\\mem");
}

