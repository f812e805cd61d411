// The dialog against the NAS simulator through the real listing, and the whole feature: a
// version chosen in the dialog is downloaded by the real download manager and its row on
// the page reaches "Completed".
#include <QPushButton>
#include <QTableWidget>

#include <memory>

#include "cert_fingerprint.h"
#include "gui_script.h"
#include "nas_sim.h"
#include "nas_user.h"
#include "save_dialog.h"
#include "sim_path_info.h"
#include "version-browse.h"
#include "version-download-page.h"
#include "windows_fixture.h"

namespace {

using testsupport::BoxAnswer;
using testsupport::ClickRole;
using testsupport::FileDialogAnswer;
using versionwin::WindowsTest;

// Used for both Script and Requests, so the canned reply and the recorded requests in the first
// test belong to the same call.
constexpr int kListVersion = 28;
constexpr const char* kSession = "Granted-Session-7c1f";

// Each test gets its own running simulator, and Info builds paths that point at its port with the
// session SetUp registered. The manager exists just where a test creates it. Teardown runs from
// the client side to the server side: manager, simulator, then the base fixture.
class NasDialogTest : public WindowsTest {
 protected:
  void SetUp() override {
    WindowsTest::SetUp();
    // A fatal failure here skips the test body, but TearDown still runs, so TearDown has to cope
    // with a half-finished setup.
    ASSERT_TRUE(testsupport::StartNasForUser(nas, "alice", "Alice-Secret-Pass-91", kSession));
  }
  void TearDown() override {
    if (vdm) {
      // The abort is queued, so it runs from the event loop of the thread the manager belongs to,
      // and wait() then blocks until its run has ended. The slot is looked up by name at run time:
      // renaming it would still compile, but the abort would never arrive.
      QMetaObject::invokeMethod(vdm.get(), "slotAbortAll", Qt::QueuedConnection);
      vdm->wait();
      vdm.reset();
    }
    // Stopped after the manager is gone, so a download being aborted never loses its server
    // halfway.
    nas.Stop();
    WindowsTest::TearDown();
  }
  PathInfo Info(const char* relative) { return testsupport::SimPathInfo(nas.port(), kSession, relative); }
  // Gives null when the cell holds no widget or one that is not a QPushButton, so check the row
  // count before using the result.
  QPushButton* Button(VersionBrowse& dlg, int row) {
    return qobject_cast<QPushButton*>(dlg.table()->cellWidget(row, 4));
  }

  NasSim nas;
  // Null in tests that download nothing, which TearDown checks. As a member it survives an ASSERT
  // that leaves the test body early, so the thread is still stopped.
  std::unique_ptr<VersionDownloadManager> vdm;
};

TEST_F(NasDialogTest, ScriptedVersionsFillTheRowsInTheNassOrder) {
  // The times are chosen for easy reading in UTC: 1700000000 is 2023-11-14 22:13:20, and the ctime
  // lies 10000 seconds earlier, at 19:26:40. The third mtime, 7200 seconds after the first,
  // crosses midnight. The empty client_id must give an empty cell.
  ASSERT_TRUE(nas.Script(kListVersion, NasSim::Obj({{"items", NasSim::Parse(R"([
      {"sync_id": 31, "is_dir": 0, "is_remove": 0, "path": "/docs/plan.txt", "client_id": "office-pc",
       "mtime": {"mtime": 1700000000}, "ctime": 1699990000, "file": {"hash": "h1", "size": 1200}},
      {"sync_id": 35, "is_dir": 0, "is_remove": 0, "path": "/docs/plan.txt", "client_id": "",
       "mtime": {"mtime": 1700003600}, "ctime": 1699990000, "file": {"hash": "h2", "size": 1300}},
      {"sync_id": 40, "is_dir": 0, "is_remove": 0, "path": "/docs/plan.txt", "client_id": "laptop",
       "mtime": {"mtime": 1700007200}, "ctime": 1699990000, "file": {"hash": "h3", "size": 1400}}
    ])")}})));
  VersionBrowse dlg;
  dlg.slotShowVersion(Info("/docs/plan.txt"));
  // Checked without polling, so slotShowVersion has to return with the table already filled.
  ASSERT_EQ(3, dlg.table()->rowCount());
  const char* rows[3][4] = {{"1", "2023-11-14 19:26:40", "2023-11-14 22:13:20", "office-pc"},
                            {"2", "2023-11-14 19:26:40", "2023-11-14 23:13:20", ""},
                            {"3", "2023-11-14 19:26:40", "2023-11-15 00:13:20", "laptop"}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(QString::fromUtf8(rows[r][c]), dlg.table()->item(r, c)->text()) << r << c;
  // The entry at index 2 belongs to the third row: versions() and the table share one order.
  EXPECT_EQ(40u, dlg.versions()[2].sync_id);
  EXPECT_EQ(QStringLiteral("plan.txt"), dlg.windowTitle());
  const Json::Value asked = nas.Requests(kListVersion);
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ("/docs/plan.txt", asked[0]["object"]["path"].asString());
  EXPECT_EQ(7u, asked[0]["object"]["view_id"].asUInt64());
  SavePicture(dlg, "dialog-three-versions-from-the-nas");
}

// A pinned connection lists only with its own certificate.
TEST_F(NasDialogTest, APinnedConnectionListsOnlyWithItsOwnCertificate) {
  ASSERT_NE(0u, nas.CreateFile(7, "/a.txt", "one", 1700000000));
  // The same file is listed twice. With "main" served, its one version appears and no box opens;
  // with "foreign" served, the table stays empty and one box opens.
  const struct {
    const char* served;
    int rows;
    size_t boxes;
  } cases[] = {{"main", 1, 0}, {"foreign", 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.served);
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"tls_cert", c.served}})));
    PathInfo p = Info("/a.txt");
    ConnectionInfo& info = p.connection_entry.connection_info;
    info.use_ssl = true;
    // Untrusted certificates are allowed in both rounds, so the outcome hangs on the fingerprint.
    info.ssl_allow_untrust = true;
    info.ssl_cert_fingerprint = testcert::Fingerprint(nas.cert_file());
    VersionBrowse dlg;
    // Must exist before the listing starts, because the box opens inside slotShowVersion and has
    // to be answered there.
    BoxAnswer box(ClickRole(QMessageBox::AcceptRole));
    dlg.slotShowVersion(p);
    EXPECT_EQ(c.rows, dlg.table()->rowCount());
    ASSERT_EQ(c.boxes, box.texts.size());
    if (c.boxes) {
      EXPECT_EQ(uiString(125).toStdString(), box.texts[0]);
    }
  }
}

TEST_F(NasDialogTest, AChosenVersionIsDownloadedAndItsRowCompletes) {
  ASSERT_NE(0u, nas.CreateFile(7, "/docs/a.txt", "the first version", 1700000000));
  ASSERT_NE(0u, nas.ModifyFile(7, "/docs/a.txt", "the second, longer version", 1700000100));
  VersionBrowse dlg;
  VersionDownloadPage page;
  vdm = std::make_unique<VersionDownloadManager>();
  // Both connections are made before start(), so no early refresh is missed. A click travels from
  // the dialog to the manager, and the manager's table comes back to the page.
  QObject::connect(vdm.get(), &VersionDownloadManager::sigRefreshDownloadTable, &page,
                   &VersionDownloadPage::slotRefreshTable);
  QObject::connect(&dlg, &VersionBrowse::sigDownloadVersion, vdm.get(),
                   &VersionDownloadManager::slotHandlVersionDownload);
  vdm->start();

  dlg.slotShowVersion(Info("/docs/a.txt"));
  ASSERT_EQ(2, dlg.table()->rowCount());
  std::filesystem::create_directories(d_ + "/out");
  {
    // The answer is in force for this block alone. The host path under d_ is what the page later
    // shows as D:\out\first.txt.
    FileDialogAnswer answer(Q(d_ + "/out/first.txt"));
    Button(dlg, 0)->click();
    ASSERT_EQ(1, answer.seen);
  }
  // The download finishes some time after the click, so the status is polled. The item is null
  // until the first refresh has created the row.
  ASSERT_TRUE(Poll([&] {
    QTableWidgetItem* status = page.table()->item(0, 0);
    return status && status->text() == QLatin1String("Completed");
  }));
  // The two versions differ in text, so this proves that the button of row 0 fetched the older
  // one.
  EXPECT_EQ("the first version", testsupport::ReadHostFile(d_ + "/out/first.txt"));
  EXPECT_EQ(QStringLiteral("first.txt"), page.table()->item(0, 1)->text());
  EXPECT_EQ(QStringLiteral("D:\\out"), page.table()->item(0, 2)->text());
  // The 17 bytes of the first version round down to 0.00MB.
  EXPECT_EQ(QStringLiteral("0.00MB"), page.table()->item(0, 3)->text());
  ASSERT_EQ(1, page.tasks().size());
  EXPECT_EQ(QStringLiteral("D:\\out\\first.txt"), page.tasks()[0].save_path);
}

}  // namespace
