/*
 * Checks how PObjectHelper clears and merges objects, and the plain conversions of
 * UnixPermissionHelper. Clearing has two effects: the object becomes null, and the data file it
 * names is deleted if it lies inside the given working directory. The clearing tests therefore put
 * real files on the T: drive and look for them afterwards, while the merge and permission tests
 * need no files.
 */
#include "pobject-helper.h"

#include <gtest/gtest.h>

#include "helpers_fixture.h"
#include "unix-permission-helper.h"

namespace {

// Only names the file in p[section]["data"]; the test has to create it. The session entry gives
// the object something beside the file to clear.
PObject WithData(const ustring& data_path, const char* section = "file") {
  PObject p;
  p["session"] = "s";
  PObject::binary_type b;
  b.path = data_path;
  b.length = 4;
  p[section]["data"] = b;
  return p;
}

}  // namespace

class PObjectHelperTest : public HelperDrive {
 protected:
  void SetUp() override {
    HelperDrive::SetUp();
    ASSERT_EQ(FSMKDir(Win("sync/.KestrovaWorkingDirectory"), true), 0);
    // Its name begins with the whole name of the working directory, which the sibling case needs.
    ASSERT_EQ(FSMKDir(Win("sync/.KestrovaWorkingDirectoryX"), true), 0);
  }
  const ustring work_ = "T:/sync/.KestrovaWorkingDirectory";
};

// The path has to lie below the working directory, whichever separators are used.
// "T:/sync/.KestrovaWorkingDirectory/../mine.txt" begins with that directory but names
// T:/sync/mine.txt, so the file stays.
TEST_F(PObjectHelperTest, DeletesOnlyDataInsideTheWorkingDirectory) {
  struct Case {
    const char* what;
    const char* host_file;  // created before, relative to the drive
    std::string data_path;
    ustring work;
    bool deleted;
  } cases[] = {
      {"a temporary file", "sync/.KestrovaWorkingDirectory/tmp1", "T:/sync/.KestrovaWorkingDirectory/tmp1",
       work_, true},
      {"backslashes", "sync/.KestrovaWorkingDirectory/tmp2", "T:\\sync\\.KestrovaWorkingDirectory\\tmp2",
       "T:\\sync\\.KestrovaWorkingDirectory", true},
      {"the working directory written with a trailing separator",
       "sync/.KestrovaWorkingDirectory/tmp3", "T:/sync/.KestrovaWorkingDirectory/tmp3",
       "T:/sync/.KestrovaWorkingDirectory/", true},
      {"the user's own file", "sync/report.txt", "T:/sync/report.txt", work_, false},
      // Mended: the byte prefix alone would delete these.
      {"a sibling folder that starts with the name", "sync/.KestrovaWorkingDirectoryX/f",
       "T:/sync/.KestrovaWorkingDirectoryX/f", work_, false},
      {"a step back out", "sync/mine.txt", "T:/sync/.KestrovaWorkingDirectory/../mine.txt", work_, false},
      {"no working directory known", "sync/yours.txt", "T:/sync/yours.txt", ustring(), false},
      {"the working directory itself", "sync/.KestrovaWorkingDirectory/keep",
       "T:/sync/.KestrovaWorkingDirectory", work_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Created first, so that a file missing after the call means it was deleted.
    Write(c.host_file, "data");
    PObject p = WithData(ustring(c.data_path.c_str()));
    PObjectHelper::ClearPObject(p, c.work);
    // The object is cleared in all cases, also when its file is kept.
    EXPECT_TRUE(p.isNull());
    // In the last case this looks at a file inside the working directory: naming the directory
    // itself must not empty it.
    EXPECT_EQ(HostExists(c.host_file), !c.deleted);
  }
}

TEST_F(PObjectHelperTest, MacAttributeDataAndEmptyObjects) {
  Write("sync/.KestrovaWorkingDirectory/mac", "m");
  PObject p = WithData("T:/sync/.KestrovaWorkingDirectory/mac", "mac_attribute");
  PObjectHelper::ClearPObject(p, work_);
  EXPECT_FALSE(HostExists("sync/.KestrovaWorkingDirectory/mac"));
  EXPECT_TRUE(p.isNull());

  // An object without data, and below a plain string instead of a map, have no file to delete but
  // still end up null.
  PObject none;
  none["file"]["size"] = 4u;
  PObjectHelper::ClearPObject(none, work_);
  EXPECT_TRUE(none.isNull());
  PObject scalar = PObject("text");
  PObjectHelper::ClearPObject(scalar, work_);
  EXPECT_TRUE(scalar.isNull());
  EXPECT_TRUE(HostExists("sync/.KestrovaWorkingDirectory"));
}

// "b" is on both sides and keeps "left"; "c" is only on the right and comes over with its nested
// value, which makes three keys.
TEST(PObjectHelper, MergeKeepsTheLeftSide) {
  PObject lhs, rhs;
  lhs["a"] = 1u;
  lhs["b"] = "left";
  rhs["b"] = "right";
  rhs["c"]["d"] = 2u;
  PObject m = PObjectHelper::MergeIfNotExist(lhs, rhs);
  EXPECT_EQ(m["a"].asUInt32(), 1u);
  EXPECT_EQ(std::string(m["b"].asString().c_str_utf8()), "left");
  EXPECT_EQ(m["c"]["d"].asUInt32(), 2u);
  EXPECT_EQ(m.asMap().size(), 3u);
  // The inputs stay as they were.
  EXPECT_EQ(lhs.asMap().size(), 2u);
  EXPECT_EQ(rhs.asMap().size(), 2u);

  // A right side that is no map adds nothing, and a null left side takes over both keys of the
  // right.
  EXPECT_EQ(PObjectHelper::MergeIfNotExist(lhs, PObject("x")).asMap().size(), 2u);
  EXPECT_EQ(PObjectHelper::MergeIfNotExist(PObject(), rhs).asMap().size(), 2u);
}

// The three numbers are joined by plus signs and printed unsigned: 4294967295 must not turn into
// -1.
TEST(UnixPermissionHelper, HashAndStubs) {
  EXPECT_EQ(UnixPermissionHelper::MakeHash(1026, 100, 33188), "1026+100+33188");
  EXPECT_EQ(UnixPermissionHelper::MakeHash(0, 0, 0), "0+0+0");
  EXPECT_EQ(UnixPermissionHelper::MakeHash(4294967295u, 1, 2), "4294967295+1+2");
  // The three conversions give 0 even for input with permission bits set.
  EXPECT_EQ(UnixPermissionHelper::PermissionToUnixMode(0x1FF), 0u);
  EXPECT_EQ(UnixPermissionHelper::UnixModeToPermission(0755), 0u);
  EXPECT_EQ(UnixPermissionHelper::UnixModeToExecBit(0755), 0u);
}
