// A path made to fail with a Win32 error stands for a folder that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "file-op-win.h"
#include "host_files.h"
#include "win32.h"

namespace {

// The same 16-bit units are only viewed under the Win32 pointer type; nothing is converted or
// copied, so the result lives as long as the literal passed in.
LPCWSTR W(const char16_t* s) { return reinterpret_cast<LPCWSTR>(s); }

class PathFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    setenv("WIN32_DRIVE_E", temp_.path().c_str(), 1);
    mkdir((temp_.path() + "/locked").c_str(), 0755);
    std::ofstream(temp_.path() + "/locked/f.txt") << "x";
    // The folder and its file are made through the host before the failure is set, so both really
    // exist and a later error can only come from the hook.
    w32::SetPathFailure(W(u"E:\\locked"), ERROR_ACCESS_DENIED);
  }
  void TearDown() override {
    // Error 0 lifts the failure again, so that it does not carry over into the next test.
    w32::SetPathFailure(W(u"E:\\locked"), 0);
    unsetenv("WIN32_DRIVE_E");
  }
  testsupport::TempDir temp_{"hooks"};
};

TEST_F(PathFailureTest, StatusListingAndOpeningFailWithTheError) {
  // One failure was registered, as E:\locked. Each spelling here must lead to it, so the lookup
  // has to ignore case and the long-form prefix.
  struct Case {
    const char* what;
    const char16_t* path;
  };
  for (const Case& c : {Case{"as given", u"E:\\locked"}, Case{"another case", u"E:\\LOCKED"},
                        Case{"long form", u"\\\\?\\E:\\locked"}}) {
    SCOPED_TRACE(c.what);
    // Clearing the last error shows that the code read below was set by this call and not left by
    // the round before.
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(W(c.path)), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE h = CreateFileW(W(c.path), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  WIN32_FIND_DATAW fd;
  // Listing names a pattern inside the folder, yet it is the folder's own failure that must come
  // back.
  EXPECT_EQ(FindFirstFileW(W(u"E:\\locked\\*"), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // What lies below is not affected, nor is the folder above.
  EXPECT_NE(GetFileAttributesW(W(u"E:\\locked\\f.txt")), INVALID_FILE_ATTRIBUTES);
  HANDLE find = FindFirstFileW(W(u"E:\\*"), &fd);
  EXPECT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
}

TEST_F(PathFailureTest, FSStatReportsThePathMissingUntilTheHookEnds) {
  FILE_INFO info;
  // FSStat returns 0 in both states, so a caller learns of the denied folder only through isExist.
  EXPECT_EQ(FSStat(ustring("E:\\locked"), info, true), 0);
  EXPECT_FALSE(info.isExist);
  w32::SetPathFailure(W(u"E:\\locked"), 0);
  EXPECT_EQ(FSStat(ustring("E:\\locked"), info, true), 0);
  EXPECT_TRUE(info.isExist);
}

}  // namespace
