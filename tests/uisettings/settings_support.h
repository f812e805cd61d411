// What the settings tests share: the hub's test setting of tests/uiapp (per-user root with
// sys.sqlite, the settings cache loaded, the log in a temporary file) with every component the
// pages touch logged in full, a fixed workstation name, and pictures under the build folder.
#pragma once
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QStackedWidget>
#include <sqlite3.h>

#include <string>

#include "general-setting.h"
#include "gui_script.h"
#include "kvel-button.h"
#include "option-setting-page.h"
#include "proxy-setting-page.h"
#include "shell-functions.h"
#include "sqlite_rows.h"
#include "tab-widget.h"
#include "ui-global-status.h"
#include "ui-language.h"
#include "ui-theme.h"
#include "uiapp_support.h"

namespace uisettings {

using uiapp::PollUntil;
using uiapp::Spin;
using uiapp::U;

// The stored-state helpers read back through SystemDB or SQLite and not from the widgets, so a
// test sees what a page really saved.
class SettingsTest : public uiapp::HubTest {
 protected:
  void SetUp() override {
    setenv("WIN32_COMPUTERNAME", "DESK7", 1);
    HubTest::SetUp();
    // The logger started by the base fixture has to go before Initialize runs again with the
    // levels written here. The levels file is written first so that it is there to be read.
    Logger::Destroy();
    testsupport::WriteHostFile(temp / "levels.conf",
                               "preference_debug=7\nui_mgr_debug=7\nsystem_db_debug=7\nutility_debug=7\n"
                               "proto_ui_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring((temp / "log.txt").c_str()),
                                    ustring((temp / "levels.conf").c_str()), 50));
    resetShellCallsForTest();
  }

  double Scale() const { return UiTheme::getInstance().getScale(); }
  // The cast truncates and does not round: at a scale of 1.5, S(15) is 22.5 and gives 22.
  int S(double n) const { return static_cast<int>(n * Scale()); }

  // <build>/tests/uisettings/pictures/dpi96 (or dpi144)/name.png; not compared.
  void Picture(QWidget* w, const QString& name) {
    // The limit of 1.2 lies between the two scales: 1.0 goes to dpi96 and 1.5 to dpi144.
    const QString dir = QString(UISETTINGS_PICTURE_DIR) + (Scale() > 1.2 ? "/dpi144" : "/dpi96");
    QDir().mkpath(dir);
    EXPECT_TRUE(w->grab().save(dir + "/" + name + ".png")) << name.toStdString();
  }

  // The record as sys.sqlite holds it.
  ProxyInfo StoredProxy() {
    // The helper returns a value, so it can use only EXPECT. A failed read marks the test as
    // failed and still hands back the record.
    ProxyInfo p;
    EXPECT_EQ(0, SystemDB::getUserProxyInfo(p));
    return p;
  }
  GeneralOptions StoredOptions() {
    GeneralOptions o;
    EXPECT_EQ(0, SystemDB::getGeneralOptions(o));
    return o;
  }
  // Reads the row through a connection of its own, past SystemDB. The result tells three cases
  // apart: "no database" if the file does not open, "no row" if the key is absent, else the first
  // value found.
  std::string SysRow(const std::string& key) {
    sqlite3* db = nullptr;
    std::string value = "no database";
    // Read-only mode does not create a missing file, so a database that was never written shows up
    // as "no database".
    if (sqlite3_open_v2((root_host + "/data/db/sys.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      auto rows = testsupport::SqliteRows(db, "SELECT value FROM system_table WHERE key = '" + key + "';");
      value = rows.empty() ? "no row" : rows.front();
    }
    // SQLite wants the handle closed even after a failed open, so this stands outside the
    // condition.
    sqlite3_close(db);
    return value;
  }
  static ProxyInfo Manual(const std::string& ip, uint16_t port, const std::string& user = "",
                          const std::string& domain = "", const std::string& password = "") {
    ProxyInfo p;
    p.use_proxy = true;
    p.proxy_ip = ip;
    p.proxy_port = port;
    p.user_name = user;
    p.domain = domain;
    p.password = password;
    return p;
  }
  uint64_t AddSession(uint64_t conn, const std::string& share, const std::string& folder, bool enabled = true) {
    SessionInfo s;
    s.conn_id = conn;
    s.share_name = U(share);
    // Derived so that tests need not pick one: connection 2 with share "photos" gives 2 * 100 + 6
    // = 206. Two share names of equal length on one connection get the same view_id.
    s.view_id = conn * 100 + s.share_name.size();
    s.sync_folder = U(folder);
    s.is_daemon_enable = enabled;
    EXPECT_EQ(0, SystemDB::addNewSessionInfo(s));
    return s.session_id;
  }
  std::string LogFrom(size_t from) const {
    std::string log = Log();
    // An offset taken before the log was restarted may lie past its end, where substr would throw;
    // that case gives an empty string.
    return from < log.size() ? log.substr(from) : std::string();
  }
  ::testing::AssertionResult PageLogged(const std::string& log, const std::string& text, const char* near) const {
    return testsupport::HasLogLine(log, {"ui-client2/proxy-setting-page.cpp", "[INFO]", text, near, "../ui-client2/"},
                                   true);
  }
};

// Fills the proxy page as a user would (the mode by a click, the fields by typing).
struct ProxyInput {
  // Fill leaves out a value whose field is disabled at that moment, so a case may carry values its
  // mode does not use.
  enum Mode { NoProxy, AutoDetect, Manual } mode;
  const char* server;
  const char* port;
  bool auth;
  const char* user;
  const char* password;
};

inline void Type(QLineEdit* e, const QString& text) {
  e->selectAll();
  e->del();
  e->insert(text);
  // Sends the signal even when the text did not change, for example from empty to empty. It
  // carries the field's own text, because a validator or length limit may have refused part of the
  // input.
  emit e->textEdited(e->text());
}

inline void Fill(ProxySettingPage& page, const ProxyInput& in) {
  QRadioButton* mode = in.mode == ProxyInput::NoProxy      ? page.noProxyButton()
                       : in.mode == ProxyInput::AutoDetect ? page.autoDetectButton()
                                                           : page.manualButton();
  // The mode comes first: each field's enabled state is read after this click, so fields the mode
  // switches off stay untouched.
  mode->click();
  if (page.serverEdit()->isEnabled()) Type(page.serverEdit(), QString::fromUtf8(in.server));
  if (page.portEdit()->isEnabled()) Type(page.portEdit(), QString::fromUtf8(in.port));
  // A click toggles the box, so it is made only when the state differs. It comes before the user
  // and password fields, whose enabled state is checked afterwards.
  if (page.authCheckBox()->isEnabled() && page.authCheckBox()->isChecked() != in.auth) page.authCheckBox()->click();
  if (page.userEdit()->isEnabled()) Type(page.userEdit(), QString::fromUtf8(in.user));
  if (page.passwordEdit()->isEnabled()) Type(page.passwordEdit(), QString::fromUtf8(in.password));
}

// Presses Apply; the texts of the boxes it showed (each answered with OK).
inline std::vector<std::string> Apply(KvelButton* apply, const std::function<void(QMessageBox*)>& look = nullptr) {
  // Must be in place before the click below, since a modal box would hold click() until something
  // closes it. The look callback sees each box while it is still open.
  testsupport::BoxAnswer answer([look](QMessageBox* box) {
    if (look) look(box);
    box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->done(0);
  });
  // click() does nothing on a disabled button, so without this check an empty result could mean
  // that nothing was applied.
  EXPECT_TRUE(apply->isEnabled());
  apply->click();
  return answer.texts;
}

}  // namespace uisettings
