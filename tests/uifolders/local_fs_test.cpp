// The local folders through the Win32 layer, with the meaning Qt's filters have on Windows.
#include <unistd.h>

#include <algorithm>

#include "local-fs.h"
#include "uifolders_fixture.h"

namespace folderstest {
namespace {

// Runs the localfs calls against folders made on disk beforehand and compares what comes back with
// the meaning Windows gives names, attributes and roots. The first test lists one prepared folder
// under a table of filters, the second looks at stored case and joined paths, and the third goes
// through drives, roots, creation and renaming. Paths are given with both kinds of separator on
// purpose, since callers may pass either.
class LocalFsTest : public FoldersTest {};

// Sorted because the order entryList returns is not part of what is tested; the expected names are
// sorted the same way.
QStringList Names(const QList<localfs::Entry>& entries) {
  QStringList out;
  for (const localfs::Entry& e : entries) out << e.name;
  out.sort();
  return out;
}

TEST_F(LocalFsTest, EachFilterKeepsItsWindowsMeaning) {
  Mkdir("D:/top/plain");
  Mkdir("D:/top/.dotted");
  Mkdir("D:/top/hidden");
  Mkdir("D:/top/system");
  Mkdir("D:/top/target");
  WriteHost("D:/top/file.txt", "x");
  // The hidden folder is expected only where QDir::Hidden is asked for, while the system and the
  // dotted folder are expected in every row that lists folders.
  ASSERT_TRUE(SetAttributes("D:/top/hidden", FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetAttributes("D:/top/system", FILE_ATTRIBUTE_SYSTEM));
  ASSERT_EQ(0, symlink(Host("D:/top/target").c_str(), Host("D:/top/link").c_str()));
  // The target is never created, so the link dangles; it is expected only with QDir::System and
  // without QDir::NoSymLinks.
  ASSERT_EQ(0, symlink((temp_ / "gone").c_str(), Host("D:/top/broken").c_str()));

  struct Case {
    QDir::Filters filters;
    QStringList names;
  } cases[] = {
      {QDir::Dirs | QDir::NoDotAndDotDot, {".dotted", "link", "plain", "system", "target"}},
      {QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, {".dotted", "plain", "system", "target"}},
      {QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
       {".dotted", "hidden", "plain", "system", "target"}},
      {QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, {".dotted", "broken", "link", "plain", "system", "target"}},
      {QDir::Dirs | QDir::NoDotAndDotDot | QDir::System | QDir::NoSymLinks,
       {".dotted", "plain", "system", "target"}},
      {QDir::Files, {"file.txt"}},
      {QDir::Dirs | QDir::NoDotDot, {".", ".dotted", "link", "plain", "system", "target"}},
  };
  for (const Case& c : cases) {
    QStringList want = c.names;
    want.sort();
    EXPECT_EQ(want, Names(localfs::entryList("D:\\top", c.filters))) << int(c.filters);
  }
  // The trailing separator must not show up twice in file_path, which uses forward slashes even
  // for a backslash argument.
  const QList<localfs::Entry> plain = localfs::entryList("D:\\top\\", QDir::Dirs | QDir::NoDotAndDotDot);
  auto at = std::find_if(plain.begin(), plain.end(), [](const localfs::Entry& e) { return e.name == "plain"; });
  ASSERT_NE(at, plain.end());
  EXPECT_EQ(QString("D:/top/plain"), at->file_path);
  EXPECT_TRUE(localfs::entryList("D:/missing", QDir::Dirs).isEmpty());
}

TEST_F(LocalFsTest, NamesAreTheStoredOnesAndARootJoinsWithoutADoubleSeparator) {
  Mkdir("D:/MixedCase");
  const QList<localfs::Entry> entries = localfs::entryList("d:\\", QDir::Dirs | QDir::NoDotAndDotDot);
  ASSERT_EQ(1, entries.size());
  EXPECT_EQ(QString("MixedCase"), entries[0].name);
  // The drive letter stays as the caller wrote it, whereas the name keeps the case stored on disk.
  EXPECT_EQ(QString("d:/MixedCase"), entries[0].file_path);
}

TEST_F(LocalFsTest, DrivesRootsExistenceFoldersAndHome) {
  const QStringList drives = localfs::drives();
  for (const char* d : {"C:/", "D:/", "E:/", "Y:/", "Z:/"}) EXPECT_TRUE(drives.contains(d)) << d;
  EXPECT_LT(drives.indexOf("C:/"), drives.indexOf("D:/"));

  struct Root {
    const char* path;
    // A root needs a letter, a colon and a separator, so "C:" and "/" are none.
    bool root;
  } roots[] = {{"C:\\", true}, {"d:/", true}, {"C:", false}, {"C:\\x", false}, {"/", false}, {"", false}};
  for (const Root& r : roots) EXPECT_EQ(r.root, localfs::isRoot(r.path)) << r.path;
  EXPECT_EQ(QString("Y:\\"), localfs::driveRoot("y:\\docs\\a"));
  EXPECT_EQ(QString(), localfs::driveRoot("docs"));

  EXPECT_TRUE(localfs::exists("C:\\"));
  EXPECT_FALSE(localfs::exists("D:\\nothing"));
  EXPECT_TRUE(localfs::mkdir("D:\\", "made"));
  // Making a folder that is already there reports failure.
  EXPECT_FALSE(localfs::mkdir("D:/", "made"));
  EXPECT_TRUE(localfs::exists("D:/made"));
  EXPECT_FALSE(localfs::mkdir("D:/", ""));
  Mkdir("D:/other");
  // A taken name is refused and the source stays in place, which the next rename relies on.
  EXPECT_FALSE(localfs::rename("D:\\", "made", "other"));
  EXPECT_TRUE(localfs::rename("D:\\", "made", "Renamed"));
  EXPECT_TRUE(localfs::exists("D:\\Renamed"));
  EXPECT_FALSE(localfs::exists("D:\\made\\x"));

  EXPECT_EQ(Home(), localfs::homePath());
  EXPECT_TRUE(localfs::homePath().startsWith("C:/Users/"));
}

}  // namespace
}  // namespace folderstest
