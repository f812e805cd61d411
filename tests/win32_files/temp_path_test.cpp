// GetTempPathW: the user's own temporary folder under the profile on drive C:, never the
// host's shared one, with the Windows buffer rules.
#include <gtest/gtest.h>

#include <string>

#include "drive_fixture.h"

namespace {

using TempPath = DriveTest;

TEST_F(TempPath, IsThePerUserFolderUnderDriveC) {
  WCHAR buf[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, buf);
  std::string got = N(buf);
  ASSERT_EQ(got.size(), n);
  EXPECT_EQ(0u, got.rfind("C:\\Users\\", 0)) << got;
  EXPECT_EQ("\\AppData\\Local\\Temp\\", got.substr(got.size() - 20)) << got;
  // The user's name sits between, and the folder is found where the profile folders are.
  WCHAR profile[MAX_PATH];
  ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, profile));
  EXPECT_EQ(N(profile) + "\\Temp\\", got);
  std::string host;
  ASSERT_TRUE(w32::WindowsToHost(W(got.substr(0, got.size() - 1)), host));
  // On the drive's folder, not the host's shared temporary folder.
  EXPECT_EQ(c_ + "/Users/", host.substr(0, c_.size() + 7)) << host;
}

TEST_F(TempPath, ShortBufferGivesTheSizeNeeded) {
  WCHAR buf[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, buf);
  ASSERT_GT(n, 0u);
  WCHAR small[4] = {u'x', u'x', u'x', 0};
  EXPECT_EQ(n + 1, GetTempPathW(4, small));
  EXPECT_EQ(std::u16string(u"xxx"), std::u16string(small));
  EXPECT_EQ(n + 1, GetTempPathW(0, nullptr));
  EXPECT_EQ(n + 1, GetTempPathW(n, buf));   // no room for the terminator
  EXPECT_EQ(n, GetTempPathW(n + 1, buf));   // just enough
}

TEST_F(TempPath, NotMadeByTheCall) {
  WCHAR buf[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, buf), 0u);
  std::string host;
  ASSERT_TRUE(w32::WindowsToHost(buf, host));
  struct stat st;
  EXPECT_NE(0, stat(host.c_str(), &st));
}

}  // namespace
