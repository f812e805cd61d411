// What the selective-sync tests share: the per-user root's filter files, a page policy in
// place of the session row and the wizard page, the dialog opened on it, listing answers sent
// through queued calls and clicks on the folder tree.
#pragma once
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTableWidget>
#include <QTreeWidget>

#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "blackwhitelist.h"
#include "file-based-panel.h"
#include "folder-based-panel.h"
#include "kvel-button.h"
#include "qt_poll.h"
#include "selective-sync-dialog.h"
#include "selective-sync-utils.h"
#include "share-page-policy.h"
#include "tab-widget.h"
#include "uifolders_fixture.h"
#include "w32_paths.h"

namespace folderstest {

// The system filter: the two folders the daemon keeps in a sync folder.
inline const char* GlobalFilterText() {
  return "[Version]\nmajor = 1\nminor = 1\n\n[Common]\nblack_name = \".KestrovaWorkingDirectory\", \"#KvelRecycle\"\n"
         "max_length = 0\nmax_path = 0\n\n";
}

// The default rules of a new session.
inline const char* DefaultFilterText() {
  return "[Version]\nmajor = 1\nminor = 1\n\n[Common]\nblack_prefix = \".\"\nmax_length = 0\nmax_path = 0\n\n"
         "[File]\nblack_suffix = \".tmp\"\nmax_size = 10737418240\n\n";
}

inline std::list<ustring> Names(std::initializer_list<const char*> names) {
  std::list<ustring> out;
  for (const char* n : names) out.emplace_back(n);
  return out;
}

// A session row or a wizard page: what the dialog asks and what it hands back.
class TestPolicy : public SharePagePolicy {
 public:
  quint64 getSessionId() override { return id; }
  ustring getLocalFolder() override { return folder; }
  int validate(const QString&) override { return 0; }
  void setFilter(BlackList2* filter) override {
    ++set_count;
    if (filter) given = *filter;
  }
  void getFilter(BlackList2* filter) override {
    ++get_count;
    if (filter && page_rules) *filter = *page_rules;
  }

  quint64 id = 5;
  ustring folder = "D:\\sync";
  int set_count = 0;
  int get_count = 0;
  BlackList2 given;
  BlackList2* page_rules = nullptr;
};

class SelectiveSyncTest : public FoldersTest {
 protected:
  void SetUp() override {
    FoldersTest::SetUp();
    // The dialog's info and debug lines too.
    Logger::Destroy();
    WriteHost("C:/levels.conf", "default_component=7\nset_sync_folder=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/ui.log", "C:/levels.conf", 50));
    Mkdir("C:/Tessary/app/conf");
    WriteHost("C:/Tessary/app/conf/filter", GlobalFilterText());
    WriteHost("C:/Tessary/app/conf/blacklist.filter", DefaultFilterText());
    Mkdir("D:/sync");
  }
  void TearDown() override {
    dialog.reset();
    FoldersTest::TearDown();
  }

  static QString SessionFile(quint64 id = 5) {
    return QString("C:/Tessary/data/session/%1/conf/blacklist.filter").arg(id);
  }
  void WriteSessionFile(const std::string& text, quint64 id = 5) {
    Mkdir(QString("C:/Tessary/data/session/%1/conf").arg(id));
    WriteHost(SessionFile(id), text);
  }
  std::string Written(quint64 id = 5) const { return testsupport::ReadHostFile(Host(SessionFile(id))); }
  bool SessionFileExists(quint64 id = 5) const { return std::filesystem::exists(Host(SessionFile(id))); }

  // Opens the dialog on `policy` with the creator's connections; false when init refused.
  bool Open(bool wizard, bool check_default_filter = false) {
    dialog = std::make_unique<SelectiveSyncDialog>(&policy, wizard);
    requests = std::make_unique<QSignalSpy>(dialog.get(), &SelectiveSyncDialog::sigGetSvrFolderList);
    reloads = std::make_unique<QSignalSpy>(dialog.get(), &SelectiveSyncDialog::sigReloadSession);
    handed = std::make_unique<QSignalSpy>(dialog.get(), &SelectiveSyncDialog::sigFilterChanged_StartToSetSyncFolder);
    return dialog->init(check_default_filter) == 0;
  }

  FolderChooser* Chooser() const { return dialog->folderPanel()->chooser(); }
  KvelTreeWidgetItem* Item(const char* path) const { return Chooser()->findItemByPath(ustring(path)); }

  // One listing answer, as the creator's queued connection brings it.
  void Answer(const char* path, std::list<ustring> names, int error = 0, quint64 session = 0) {
    Chooser()->setListingDone(false);
    ASSERT_TRUE(QMetaObject::invokeMethod(dialog.get(), "renderFolderList", Qt::QueuedConnection,
                                          Q_ARG(qulonglong, session ? session : policy.id), Q_ARG(ustring, ustring(path)),
                                          Q_ARG(int, error), Q_ARG(std::list<ustring>, names)));
    ASSERT_TRUE(testsupport::PollEventsUntil([&] { return Chooser()->isListingDone(); }));
  }

  // A click on an item's check box: its new state, then the tree's click.
  void Click(const char* path, Qt::CheckState state) {
    KvelTreeWidgetItem* item = Item(path);
    ASSERT_NE(nullptr, item) << path;
    item->setCheckState(0, state);
    emit Chooser()->tree()->itemClicked(item, 0);
  }

  std::set<std::string> Rules() const {
    std::set<ustring> paths;
    dialog->folderPanel()->collectUncheckedPaths(paths);
    std::set<std::string> out;
    for (const ustring& p : paths) out.insert(p.c_str_utf8());
    return out;
  }

  // Types into the pattern field as a user would (through its validator) and presses add.
  void AddPattern(const QString& text) {
    QLineEdit* field = dialog->filePanel()->patternField();
    field->clear();
    QTest::keyClicks(field, text);
    dialog->filePanel()->addButton()->click();
  }
  std::vector<QString> TableRows() const {
    std::vector<QString> rows;
    QTableWidget* table = dialog->filePanel()->table();
    for (int r = 0; r < table->rowCount(); ++r) rows.push_back(table->item(r, 0)->text());
    return rows;
  }

  TestPolicy policy;
  std::unique_ptr<SelectiveSyncDialog> dialog;
  std::unique_ptr<QSignalSpy> requests, reloads, handed;
};

}  // namespace folderstest
