// A temporary folder mapped as drive T: and helpers to write and read filter files there.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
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
