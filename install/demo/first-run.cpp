// The first run of a machine without a desktop: what a user does in the setup wizard, done by
// the wizard's own pages and commit. The connection page tests the route, the versions and the
// account, a certificate that does not verify is accepted ("Proceed anyway", so it is pinned),
// and one share is paired with one local folder before the wizard commits the link as its
// finish does. The tray, started afterwards, finds the connection and starts the daemon.
//
//   demo-first-run <per-user root> <address> <user> <computer> <share> <local folder>
//
// All paths are Windows paths on the layer's drives; the password comes on standard input,
// so that it is on no command line.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <string>

#include "client-manager.h"
#include "connection-setting-page.h"
#include "history-db.h"
#include "kvel-msgbox.h"
#include "logger.h"
#include "pellora-start.h"
#include "system-db.h"
#include "system-setting.h"
#include "ui-string-table.h"
#include "user-root.h"
#include "wizard.h"
#include "win32.h"

namespace {

int Fail(const std::string& what) {
  std::cerr << "demo-first-run: " << what << "\n";
  return 1;
}

ustring U(const QString& s) { return ustring(s.toUtf8().constData()); }

// Answers the wizard's certificate question as a user who proceeds would; any other box (a
// warning) is shown on the terminal and closed, so the page fails with its error text.
void AnswerBoxes(QObject* owner) {
  QTimer* t = new QTimer(owner);
  QObject::connect(t, &QTimer::timeout, [] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->inherits("KvelProcessingMsgBox")) return;
    if (box->text().startsWith(uiString(216))) {
      std::cout << "demo-first-run: the NAS's certificate does not verify; proceeding with this one (pinned)\n";
      if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->click();
      return;
    }
    std::cerr << "demo-first-run: " << box->windowTitle().toStdString() << ": " << box->text().toStdString() << "\n";
    box->reject();
  });
  t->start(50);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: demo-first-run <per-user root> <address> <user> <computer> <share> <local folder>\n"
                 "       (the password on standard input)\n";
    return 2;
  }
  std::string password;
  if (!std::getline(std::cin, password) || password.empty()) return Fail("no password on standard input");

  QApplication app(argc, argv);
  const QString root = QString::fromLocal8Bit(argv[1]).replace(QLatin1Char('\\'), QLatin1Char('/'));
  setPerUserRootForTest(root);
  // The tray finds its root as the folder two above its own program; here nothing made it yet.
  const QString root_host = startHostPath(root);
  if (root_host.isEmpty() || !QDir().mkpath(root_host)) return Fail("no folder for " + root.toStdString());
  makeStartFolders();
  startLogger();
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  exportCaCertificates();
  setUpOpenSSL();
  initUiStringTable();
  if (runClientUpdate() < 0) return Fail("the data folder could not be brought up to date");
  if (SystemDB::initialize(U(startPath(QStringLiteral("data/db/sys.sqlite")))) != 0 ||
      HistoryDB::initialize(U(startPath(QStringLiteral("data/db/history.sqlite")))) != 0)
    return Fail("the databases could not be opened");
  std::list<ConnectionEntry> connections;
  if (SystemDB::getConnectionEntryList(connections) != 0) return Fail("the connections could not be read");
  if (!connections.empty()) {
    std::cout << "demo-first-run: a NAS is linked already\n";
    return 0;
  }
  loadServiceSettings();

  Wizard wizard(0, nullptr);
  AnswerBoxes(&wizard);
  wizard.show();
  QApplication::processEvents();
  wizard.next();
  if (wizard.currentId() != Wizard::CONNECTION_PAGE) return Fail("the wizard did not open its connection page");
  ConnectionSettingPage* page = wizard.connectionPage();
  page->addressEdit()->setText(QString::fromLocal8Bit(argv[2]));
  page->userEdit()->setText(QString::fromLocal8Bit(argv[3]));
  page->passwordEdit()->setText(QString::fromStdString(password));
  page->computerNameEdit()->setText(QString::fromLocal8Bit(argv[4]));
  QApplication::processEvents();
  wizard.next();
  if (wizard.currentId() != Wizard::FOLDER_PAGE)
    return Fail("the connection page refused: " + page->errorLabel()->text().toStdString());

  const QString share = QString::fromLocal8Bit(argv[5]);
  const ListViewItem* view = nullptr;
  for (const ListViewItem& v : wizard.viewList())
    if (QString::fromUtf8(v.name.c_str_utf8()) == share) view = &v;
  if (!view) return Fail("the NAS has no share named " + share.toStdString() + " for this user");
  WizardSession s;
  s.session_info.share_name = view->name;
  s.session_info.view_id = view->view_id;
  s.session_info.sync_folder = U(QString::fromLocal8Bit(argv[6]));
  s.session_info.is_read_only = view->read_only;
  wizard.addSession(s);
  if (wizard.finalize() != 0) return Fail("the wizard's commit failed (see log/ui.log)");
  std::cout << "demo-first-run: linked " << argv[2] << " as " << argv[3] << ", share " << argv[5] << " to "
            << argv[6] << "\n";
  wizard.hide();
  tearDownOpenSSL();
  WSACleanup();
  return 0;
}
