// What the folder tests share: one QApplication per process; drives C:, D:, E:, Y: and Z: of
// the test's own (Y: a network drive, E: a CD-ROM); the per-user root on C: with the block
// images; sys.sqlite on C:\db with sessions of two connections on Y:; the registry holding
// connection 1 and the sessions of both connections; and the pair widget's log.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QString>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gui_script.h"
#include "host_files.h"
#include "jx-manager.h"
#include "logger.h"
#include "proto-common.h"
#include "quick_monitors.h"
#include "refused_port.h"
#include "connection_entry.h"
#include "system-db.h"
#include "ui-metatypes.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "user-root.h"
#include "win32.h"

// Gives each folder test its own small Windows world by pointing drive letters at folders of a
// temporary directory through environment variables. SetUp works from the bottom up: drives,
// per-user files, log, database and finally the registry, as each step uses the ones before it.
// The sessions pass through stored_, so database and registry hold the same records. TearDown
// empties these process-wide objects again so that the next test starts fresh, while the
// QApplication stays for the whole process. The remaining helpers turn Windows paths into host
// paths and build sample records.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace folderstest {

// The platform is chosen before the application object exists, as Qt reads it during construction;
// a value from outside wins. argc and argv are static because QApplication keeps using them after
// the constructor returns.
inline QApplication& App() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "uifolders_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    auto* a = new QApplication(argc, argv);
    initUiStringTable();
    registerUiMetaTypes();
    testsupport::FailOnUnqueuedSignals();
    return a;
  }();
  return *app;
}

// Ends with a null pointer, which is how the callers' loops stop. The fixture unsets these before
// and after each test so that values of the host or of an earlier test cannot decide which folders
// are blocked.
inline const char* const* FolderVariables() {
  static const char* const v[] = {"ALLUSERSPROFILE", "windir", "ProgramFiles(x86)", "ProgramW6432", "SYSTEMDRIVE",
                                  nullptr};
  return v;
}

class FoldersTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but GoogleTest still calls TearDown, which therefore
  // has to cope with a half-finished set-up.
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    for (const char* d : {"c", "d", "e", "y", "z", "run"}) ASSERT_EQ(0, mkdir((temp_ / d).c_str(), 0755));
    // From here on Windows paths can be translated. Mkdir, WriteHost and the logger's paths below
    // depend on these variables.
    setenv("WIN32_DRIVE_C", (temp_ / "c").c_str(), 1);
    setenv("WIN32_DRIVE_D", (temp_ / "d").c_str(), 1);
    setenv("WIN32_DRIVE_E", (temp_ / "e").c_str(), 1);
    setenv("WIN32_DRIVE_Y", (temp_ / "y").c_str(), 1);
    setenv("WIN32_DRIVE_Z", (temp_ / "z").c_str(), 1);
    setenv("WIN32_DRIVE_Y_TYPE", "remote", 1);
    setenv("WIN32_DRIVE_E_TYPE", "cdrom", 1);
    setenv("WIN32_RUNTIME_DIR", (temp_ / "run").c_str(), 1);
    for (const char* const* v = FolderVariables(); *v; ++v) unsetenv(*v);
    App();
    Mkdir("C:/Tessary/app/images");
    Mkdir("C:/Tessary/data");
    Mkdir("C:/db");
    setPerUserRootForTest("C:/Tessary");
    WriteImage("icon_local.png", 16, 16, QColor(0, 134, 229));
    WriteImage("icon_jx.png", 16, 16, QColor(0, 160, 120));
    WriteImage("bt_create.png", 41, 28, QColor(80, 90, 100));
    WriteImage("link.png", 60, 60, QColor(200, 120, 40));
    UiTheme::getInstance();
    // Written before the logger starts, as it is given this file at once. Tests search the log for
    // the pair widget's lines, so its level belongs to what they rely on.
    WriteHost("C:/levels.conf", "set_sync_folder=7\nsystem_db_debug=3\ndaemon_mgr_debug=3\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/ui.log", "C:/levels.conf", 50));
    ASSERT_EQ(0, SystemDB::initialize("C:\\db\\sys.sqlite"));
    AddStoredSession(1, "synced", "Y:\\sessions\\one");
    AddStoredSession(2, "other", "Y:\\sessions\\two");
    AddStoredSession(2, "docs", "Y:\\my_docs");
    testsupport::UseQuickMonitors();
    ConnectionEntry entry = testsupport::ConnectionEntryAt("127.0.0.1", refused_.port(), "jx1");
    entry.connection_info.conn_id = 1;
    JXManager::getInstance()->addConnection(entry);
    // Sessions of connection 2 are registered too, although only connection 1 was added. Tests use
    // them to check that another connection's share is not taken for a synced one.
    for (const SessionInfo& s : stored_) JXManager::getInstance()->addSession(s);
  }
  void TearDown() override {
    // The registry is emptied while the database and the log are still open, so anything it does
    // on the way out finds them.
    JXManager::getInstance()->resetAll();
    JXManager::getInstance()->clear();
    testsupport::UndoQuickMonitors();
    SystemDB::destroy();
    Logger::Destroy();
    setPerUserRootForTest(QString());
    for (const char* const* v = FolderVariables(); *v; ++v) unsetenv(*v);
    for (const char* d : {"D", "E", "Y", "Z"}) unsetenv((std::string("WIN32_DRIVE_") + d).c_str());
    unsetenv("WIN32_DRIVE_Y_TYPE");
    unsetenv("WIN32_DRIVE_E_TYPE");
  }

  void AddStoredSession(uint64_t conn_id, const char* share, const char* folder) {
    SessionInfo s;
    s.conn_id = conn_id;
    s.share_name = share;
    s.sync_folder = folder;
    // Numbers the sessions 10, 11, 12 in order of adding, away from the small ids that tests give
    // to MakeView.
    s.view_id = stored_.size() + 10;
    ASSERT_EQ(0, SystemDB::addNewSessionInfo(s));
    stored_.push_back(s);
  }

  // Host path of a Windows path of the test's drives.
  static std::string Host(const QString& windows) {
    std::string host;
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. After a failure
    // the caller goes on with whatever host holds.
    EXPECT_TRUE(w32::WindowsToHost(windows.toStdU16String(), host)) << windows.toStdString();
    return host;
  }
  static void Mkdir(const QString& windows) {
    std::error_code ec;
    // Makes missing parents as well and accepts a folder that already exists:
    // Y:/sessions/two/inner creates three levels in one call.
    std::filesystem::create_directories(Host(windows), ec);
    ASSERT_FALSE(ec) << windows.toStdString();
  }
  static void WriteHost(const QString& windows, const std::string& text) {
    // Replaces an existing file and creates no folders, so the parent has to be made with Mkdir
    // first.
    std::ofstream(Host(windows), std::ios::binary) << text;
  }
  static void WriteImage(const char* name, int w, int h, const QColor& colour) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(QString::fromStdString(Host(QStringLiteral("C:/Tessary/app/images/")) + "/" + name), "PNG"));
  }
  static bool SetAttributes(const QString& windows, DWORD attributes) {
    // Tests write paths with "/", which is turned into backslashes for the call. The temporary
    // string lives until the end of the full expression, so the pointer stays valid throughout.
    return SetFileAttributesW(reinterpret_cast<const WCHAR*>(QString(windows).replace('/', '\\').utf16()), attributes) != 0;
  }
  std::string Log() const { return testsupport::ReadHostFile(Host(QStringLiteral("C:/ui.log"))); }
  // The user's profile folder as the layer gives it, "/" separators.
  static QString Home() {
    WCHAR buf[MAX_PATH + 1] = {0};
    EXPECT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, buf));
    return QString::fromUtf16(reinterpret_cast<const ushort*>(buf)).replace('\\', '/');
  }

  // Declared first and so destroyed last: the directory outlives the other members.
  testsupport::TempDir temp_{"uifolders"};
  testsupport::RefusedPort refused_;
  std::vector<SessionInfo> stored_;
};

// The open name editor of a tree (a closed one lingers until its deferred deletion).
inline QLineEdit* VisibleEditor(QWidget* tree) {
  for (QLineEdit* e : tree->findChildren<QLineEdit*>())
    if (e->isVisible()) return e;
  return nullptr;
}

// The first connection's record as the page hands it over.
inline ConnectionEntry PageEntry() {
  ConnectionEntry e;
  e.connection_info.conn_id = 1;
  e.connection_info.computer_name = "DESK-PC";
  e.connection_info.server_name = "nas.example";
  return e;
}

inline View MakeView(uint64_t id, const char* name, bool read_only = false) {
  View v;
  v.view_id = id;
  v.name = name;
  v.is_ro = read_only;
  return v;
}

}  // namespace folderstest
