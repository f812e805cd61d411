// The selective-sync utilities: the folder tree's item, the tree fill, and the default filter
// built by walking a fixture tree on the test's drives (unreadable folders made with the
// layer's SetPathFailure, a folder held open by a helper process, links, hidden and system
// folders, the home folder and a drive root).
#include <QIcon>

#include <filesystem>
#include <set>
#include <string>

#include "blackwhitelist.h"
#include "filter.h"
#include "held_open.h"
#include "selective-sync-utils.h"
#include "uifolders_fixture.h"

namespace folderstest {
namespace {

std::set<std::string> Values(const value_type_string_set& s) {
  std::set<std::string> out;
  for (size_t i = 0; i < s.used; ++i) out.insert(s.set[i]);
  return out;
}

class DefaultFilterTest : public FoldersTest {
 protected:
  void TearDown() override {
    for (const QString& p : failed_) Deny(p, 0);
    FoldersTest::TearDown();
  }
  // Every call of the layer on `windows` fails with `error` (0 ends it).
  void Deny(const QString& windows, DWORD error = ERROR_ACCESS_DENIED) {
    const QString native = QString(windows).replace('/', '\\');
    w32::SetPathFailure(reinterpret_cast<const WCHAR*>(native.utf16()), error);
    if (error) failed_ << windows;
  }
  std::set<std::string> DirRules(BlackList2& filter) {
    const Filter* f = filter.GetFilter();
    std::set<std::string> out = Values(f->Common.black_dir_prefix);
    filter.ReturnFilter();
    return out;
  }
  std::set<std::string> Prefixes(BlackList2& filter) {
    const Filter* f = filter.GetFilter();
    std::set<std::string> out = Values(f->Common.black_prefix);
    filter.ReturnFilter();
    return out;
  }
  QStringList failed_;
};

TEST_F(DefaultFilterTest, TheTreeItemKeepsItsPathAndOnlyAddsPresence) {
  KvelTreeWidgetItem root;
  EXPECT_EQ(root.type(), 0);
  EXPECT_EQ(root.getPresence(), 0);
  EXPECT_FALSE(root.hasFakeChild());
  const struct {
    const char* parent;
    const char* name;
    bool checked;
    const char* path;
  } cases[] = {{"/", "docs", true, "/docs"}, {"/docs", "2024", false, "/docs/2024"}, {"/a/b", "c d", true, "/a/b/c d"}};
  for (const auto& c : cases) {
    auto* item = new KvelTreeWidgetItem;
    fillTreeItem(item, c.parent, c.name, c.checked, KvelTreeWidgetItem::PRESENT_LOCAL);
    root.addChild(item);
    EXPECT_STREQ(item->getPath().c_str_utf8(), c.path);
    EXPECT_EQ(item->text(0), QString::fromUtf8(c.name));
    EXPECT_EQ(static_cast<int>(item->flags()), 0x71);
    EXPECT_EQ(item->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    EXPECT_EQ(item->checkState(0), c.checked ? Qt::Checked : Qt::Unchecked);
    EXPECT_TRUE(item->data(0, Qt::DecorationRole).canConvert<QIcon>());
    EXPECT_EQ(item->getPresence(), KvelTreeWidgetItem::PRESENT_LOCAL);
    item->addPresence(KvelTreeWidgetItem::PRESENT_NAS);
    item->addPresence(KvelTreeWidgetItem::PRESENT_LOCAL);
    EXPECT_EQ(item->getPresence(), KvelTreeWidgetItem::PRESENT_NAS | KvelTreeWidgetItem::PRESENT_LOCAL);
    auto* fake = new QTreeWidgetItem;
    item->addChild(fake);
    item->setFakeChild(fake);
    EXPECT_TRUE(item->hasFakeChild());
    EXPECT_EQ(item->getFakeChild(), fake);
  }
  EXPECT_STREQ(kKvelFakeNodePath, ":kvel_fake_node");
}

TEST_F(DefaultFilterTest, InaccessibleFoldersBecomeRulesAndAreNotEntered) {
  for (const char* d : {"D:/sync/a/deep/locked/x", "D:/sync/noread/inside", "D:/sync/held/inside", "D:/sync/hidden/bad",
                        "D:/sync/system/bad", "D:/outside/bad", "D:/sync/.dot/bad"})
    Mkdir(d);
  std::filesystem::create_directory_symlink(Host("D:/outside"), Host("D:/sync/link"));
  ASSERT_TRUE(SetAttributes("D:/sync/hidden", FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetAttributes("D:/sync/system", FILE_ATTRIBUTE_SYSTEM));
  for (const char* d : {"D:/sync/noread", "D:/sync/hidden/bad", "D:/sync/system/bad", "D:/outside/bad",
                        "D:/sync/a/deep/locked", "D:/sync/a/deep/locked/x", "D:/sync/.dot/bad"})
    Deny(d);
  HeldOpen hold("D:\\sync\\held");
  ASSERT_TRUE(hold.held());

  // Rules the filter holds already stay, and "." is not doubled.
  BlackList2 filter;
  {
    Filter* f = const_cast<Filter*>(filter.GetFilter());
    ustring keep("/keep"), dot("."), tmp(".tmp");
    BlackList2::InsertFilter(&f->Common, BlackList2::FILTER_KEY_PATH, keep);
    BlackList2::InsertFilter(&f->Common, BlackList2::FILTER_KEY_PREFIX, dot);
    BlackList2::InsertFilter(&f->File, BlackList2::FILTER_KEY_SUFFIX, tmp);
    filter.ReturnFilter();
  }
  DefaultFilterBuilder builder("D:\\sync", &filter);
  builder.walk(builder.root());
  builder.finish();

  EXPECT_EQ(DirRules(filter), (std::set<std::string>{"/keep", "/noread", "/held", "/hidden/bad", "/system/bad",
                                                      "/a/deep/locked", "/.dot/bad"}));
  EXPECT_EQ(Prefixes(filter), std::set<std::string>{"."});
  const Filter* f = filter.GetFilter();
  EXPECT_EQ(Values(f->File.black_suffix), std::set<std::string>{".tmp"});
  filter.ReturnFilter();
  // One open per folder examined: a, a/deep, a/deep/locked, noread, held, hidden, hidden/bad,
  // system, system/bad, .dot, .dot/bad; nothing below an excluded folder, nothing behind the link.
  EXPECT_EQ(builder.opens(), 11u);
  // The rules act as the session's filter: the folders and what lies below them are out.
  for (const char* out : {"/noread", "/noread/inside", "/held/inside", "/a/deep/locked/x", "/.dot"})
    EXPECT_NE(filter.TestDirectoryPath(out), 0) << out;
  for (const char* in : {"/a", "/a/deep", "/hidden", "/link"}) EXPECT_EQ(filter.TestDirectoryPath(in), 0) << in;
}

TEST_F(DefaultFilterTest, TheHomeFolderKeepsOnlyItsFourStandardFolders) {
  const QString home = Home();
  for (const char* d : {"Desktop", "Downloads", "Games/saves", "Documents/work/noread", "Documents/work/ok",
                        "Music/albums", "Videos", "Pictures/2024"})
    Mkdir(home + "/" + d);
  Deny(home + "/Documents/work/noread");
  // Every folder directly in the profile, as the host holds them (the layer may have made some).
  std::set<std::string> expected{"/Documents/work/noread"};
  for (const auto& e : std::filesystem::directory_iterator(Host(home))) {
    const std::string name = e.path().filename().string();
    if (e.is_directory() && name != "Documents" && name != "Music" && name != "Videos" && name != "Pictures")
      expected.insert("/" + name);
  }
  ASSERT_TRUE(expected.count("/Desktop") && expected.count("/Games"));

  BlackList2 filter;
  buildDefaultFilter(ustring(QString(home).replace('/', '\\').toUtf8().constData()), &filter);
  EXPECT_EQ(DirRules(filter), expected);
  EXPECT_EQ(Prefixes(filter), std::set<std::string>{"."});
  EXPECT_EQ(filter.TestDirectoryPath("/Documents/work/ok"), 0);
  EXPECT_EQ(filter.TestDirectoryPath("/Pictures/2024"), 0);
  EXPECT_NE(filter.TestDirectoryPath("/Games/saves"), 0);

  // A folder below the home folder is only access-tested: its folders all stay.
  BlackList2 below;
  buildDefaultFilter(ustring(QString(home + "/Documents").replace('/', '\\').toUtf8().constData()), &below);
  EXPECT_EQ(DirRules(below), std::set<std::string>{"/work/noread"});
}

TEST_F(DefaultFilterTest, RulesBelowADriveRootBeginWithASlash) {
  Mkdir("D:/docs/inner");
  Mkdir("D:/ok");
  Deny("D:/docs");
  for (const char* root : {"D:\\", "D:", "D:/"}) {
    BlackList2 filter;
    buildDefaultFilter(ustring(root), &filter);
    EXPECT_EQ(DirRules(filter), std::set<std::string>{"/docs"}) << root;
    EXPECT_NE(filter.TestDirectoryPath("/docs/inner"), 0) << root;
    EXPECT_EQ(filter.TestDirectoryPath("/ok"), 0) << root;
  }
  // A folder given with a trailing separator is cut the same way.
  Mkdir("D:/ok/sub");
  Deny("D:/ok/sub");
  BlackList2 filter;
  buildDefaultFilter(ustring("D:\\ok\\"), &filter);
  EXPECT_EQ(DirRules(filter), std::set<std::string>{"/sub"});
}

TEST_F(DefaultFilterTest, FoldersBeyondTheClassicPathLimitAreTestedToo) {
  // Twelve levels of 30 characters: the deepest folders lie past 260 characters.
  QString path = QStringLiteral("D:/long");
  QString rel;
  for (int i = 0; i < 12; ++i) {
    const QString part = QStringLiteral("level%1-").arg(i, 2, 10, QLatin1Char('0')) + QString(22, QLatin1Char('x'));
    path += "/" + part;
    rel += "/" + part;
  }
  // Past the limit only the long form reaches a folder: made on the host.
  ASSERT_GT(path.size(), 300);
  const std::string host = Host("D:/") + path.mid(2).toStdString();
  std::filesystem::create_directories(host + "/denied");
  std::filesystem::create_directories(host + "/fine");
  Deny("\\\\?\\" + path + "/denied");
  BlackList2 filter;
  buildDefaultFilter(ustring("D:\\long"), &filter);
  EXPECT_EQ(DirRules(filter), std::set<std::string>{(rel + "/denied").toStdString()});
}

TEST_F(DefaultFilterTest, AMissingFolderGivesOnlyTheDotRule) {
  BlackList2 filter;
  buildDefaultFilter(ustring("D:\\gone"), &filter);
  EXPECT_TRUE(DirRules(filter).empty());
  EXPECT_EQ(Prefixes(filter), std::set<std::string>{"."});
  EXPECT_NE(filter.TestDirectoryPath("/.cache"), 0);
}

}  // namespace
}  // namespace folderstest
