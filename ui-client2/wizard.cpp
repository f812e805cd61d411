/*
 * Collects a connection and its sync sessions and, in finalize, stores them and tells the rest of
 * the client. The mode picks the pages and steps: 0 is the first run, 1 links a connection with
 * its sessions, 2 adds sessions to the existing connection, 3 updates the connection alone. The
 * setters fill new_entry, existing_entry and sessions; commitSystemDB writes these and leaves the
 * ids in them, which prepareFilter then needs for its folder names. Folder icons and the start or
 * link signals come last, once the data is stored. NAS requests run off the GUI thread.
 */
#include "wizard.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QPalette>
#include <QtConcurrent/QtConcurrentRun>

#include "client-manager.h"
#include "connection-setting-page.h"
#include "finish-page.h"
#include "kvel-msgbox.h"
#include "log.h"
#include "set-sync-folder-page.h"
#include "shell-functions.h"
#include "system-setting.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "user-root.h"
#include "welcome-page.h"
#include "win32.h"
#include "wizard-manager.h"

namespace {

const ustring& Component() {
  // Never deleted, so it can still be used for logging while statics are destroyed at exit.
  static const ustring* c = new ustring("default_component");
  return *c;
}

ConnectionEntry DefaultEntry() {
  ConnectionEntry e;
  e.connection_info.clear();
  e.connection_info.use_ssl = true;
  e.proxy_info.clear();
  e.proxy_info.auth_type = ProxyInfo::AUTH_AUTO;
  e.tunnel_info.clear();
  return e;
}

// Qt's file classes take host paths.
QString HostPath(const QString& windows_path) {
  std::string host;
  if (!w32::WindowsToHost(windows_path.toStdU16String(), host)) return QString();
  return QString::fromStdString(host);
}

QString Q(const ustring& s) { return QString::fromUtf8(s.c_str_utf8()); }
ustring U(const QString& s) { return ustring(s.toUtf8().constData()); }

// True only if this call made the folder: mkdir returns false for one that exists, which
// prepareFilter uses to know what a rollback may remove. It makes one level, so the parent must
// exist.
bool MakeFolder(const QString& windows_path) {
  QString host = HostPath(windows_path);
  return !host.isEmpty() && QDir().mkdir(host);
}

}  // namespace

int WizardSession::loadFilter(const QString& path) {
  // Loaded into a local first, so a failure leaves the current filter as it was.
  BlackList2 loaded;
  if (loaded.Load(U(path)) < 0) return -1;
  filter = loaded;
  return 0;
}

Wizard::Wizard(int mode, ClientManager* manager)
    : QWizard(nullptr), client_manager(nullptr), new_entry(DefaultEntry()), existing_entry(DefaultEntry()),
      m_mode(0) {
  setWizardStyle(static_cast<QWizard::WizardStyle>(4));
  const double scale = UiTheme::getInstance().getScale();
  setFixedSize(static_cast<int>(620 * scale), static_cast<int>(420 * scale));
  client_manager = manager;
  m_mode = mode;
  buildPages();
  setWindowTitle(uiString(13));
  setWindowIcon(QIcon(UiTheme::getInstance().getPixmap(56)));
  // Added to the current options, since buildPages may have set NoBackButtonOnLastPage.
  setOptions(options() | QWizard::NoBackButtonOnStartPage | QWizard::NoCancelButton);
  if (connection_page && client_manager)
    connect(connection_page, &ConnectionSettingPage::sigShowGeneralPreference, client_manager,
            &ClientManager::slotShowGeneralPreference_StartFromWizard);
  setWindowFlags(Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setButtonText(QWizard::BackButton, uiString(193));
  setButtonText(QWizard::NextButton, uiString(154));
  setButtonText(QWizard::CancelButton, uiString(76));
  button(QWizard::CancelButton)->hide();
  setButtonText(QWizard::FinishButton, uiString(239));
  const UiTheme& theme = UiTheme::getInstance();
  const QString primary = theme.scaleStyleSheet(theme.getStyleSheet(6, 4));
  const QString secondary = theme.scaleStyleSheet(theme.getStyleSheet(7, 4));
  for (QWizard::WizardButton b : {QWizard::NextButton, QWizard::FinishButton, QWizard::BackButton}) {
    button(b)->setStyleSheet(b == QWizard::BackButton ? secondary : primary);
    button(b)->setFocusPolicy(Qt::NoFocus);
  }
  // The string form of connect can reach getServerFolderList, a private slot; its argument types
  // must be registered by these names, which the WizardManager constructor does.
  if (folder_page) {
    // The listing runs on the manager's thread, its answer comes back to the GUI thread.
    connect(folder_page, SIGNAL(sigGetSvrFolderList(ConnectionEntry, uint64_t, uint64_t, ustring)), wizard_manager,
            SLOT(getServerFolderList(ConnectionEntry, uint64_t, uint64_t, ustring)));
    connect(wizard_manager, &WizardManager::sigReturnSvrFolderList, folder_page,
            &SetSyncFolderPage::slotReturnSvrFolderList);
  }
}

void Wizard::buildPages() {
  wizard_manager = new WizardManager;
  wizard_manager->start();
  switch (m_mode) {
    case 0:
      welcome_page = new WelcomePage;
      connection_page = new ConnectionSettingPage(this);
      folder_page = new SetSyncFolderPage(this);
      finish_page = new FinishPage(nullptr);
      setPage(WELCOME_PAGE, welcome_page);
      setPage(CONNECTION_PAGE, connection_page);
      setPage(FOLDER_PAGE, folder_page);
      setPage(FINISH_PAGE, finish_page);
      setStartId(WELCOME_PAGE);
      setOption(QWizard::NoBackButtonOnLastPage, true);
      break;
    case 1:
      connection_page = new ConnectionSettingPage(this);
      folder_page = new SetSyncFolderPage(this);
      setPage(CONNECTION_PAGE, connection_page);
      setPage(FOLDER_PAGE, folder_page);
      setStartId(CONNECTION_PAGE);
      break;
    case 2:
      folder_page = new SetSyncFolderPage(this);
      setPage(FOLDER_PAGE, folder_page);
      setStartId(FOLDER_PAGE);
      break;
    default:
      connection_page = new ConnectionSettingPage(this);
      setPage(CONNECTION_PAGE, connection_page);
      setStartId(CONNECTION_PAGE);
      break;
  }
}

Wizard::~Wizard() {
  // A listing may wait up to the NAS request's time-out: the GUI does not wait for it. The
  // manager and its thread go once it has returned; its answer then reaches no page.
  if (wizard_manager) wizard_manager->stopAndDeleteLater();
  wizard_manager = nullptr;
}

void Wizard::accept() {
  // The client lives on in the tray, so closing the wizard, possibly its last window, must not
  // quit it.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  QWizard::accept();
}

void Wizard::reject() {
  if (m_mode != 0) {
    QWizard::reject();
    return;
  }
  // A first run closed after finalize has started the service counts as finished. Before that
  // there is nothing to run, so the tray icon goes and the application quits.
  if (client_manager && client_manager->isServiceStarted()) {
    accept();
    return;
  }
  if (client_manager) client_manager->hideTrayIcon();
  QWizard::reject();
  QCoreApplication::quit();
}

void Wizard::setConnectionInfo(const ConnectionInfo& info) {
  // In mode 2 insertSessions takes the conn_id from here, so this must be called before finalize.
  existing_entry.connection_info = info;
  m_has_connection_info = true;
}

void Wizard::getConnectionEntry(ConnectionEntry* out) {
  if (out) *out = existing_entry;
}

void Wizard::setNewConnection(const ConnectionInfo& info, const ProxyInfo& proxy, const TunnelInfo& tunnel) {
  new_entry.connection_info = info;
  new_entry.proxy_info = proxy;
  new_entry.tunnel_info = tunnel;
}

void Wizard::clearSessions() { sessions.clear(); }

void Wizard::addSession(const WizardSession& session) { sessions.append(session); }

void Wizard::sessionInfoList(QVector<SessionInfo>* out) {
  for (const WizardSession& s : sessions) out->append(s.session_info);
}

int Wizard::finalize() {
  if (m_mode == 0 || m_mode == 1) {
    // The database steps and the filter files are one transaction: a failure leaves no
    // connection row and no session row behind, so a retry adds no second connection. The
    // settings cache is read before and fed after, never locked while the database is held.
    GeneralOptions options = getGeneralOptionsSetting();
    QStringList made;
    int rc = SystemDB::runInTransaction([&] {
      if (commitSystemDB(&options) != 0) {
        TLOG(ERR, Component(), "Failed to commitSytemDB\n");
        return -1;
      }
      // After the database steps, because the folder names come from the session ids that those
      // assign. On failure `made` lists what to remove.
      if (prepareFilter(&made) != 0) {
        TLOG(ERR, Component(), "Failed to prepare filter file.\n");
        return -1;
      }
      return 0;
    });
    // The rollback covers only the database, so the folders are removed by hand; ones that existed
    // before are not in `made` and stay.
    if (rc != 0) {
      for (const QString& folder : made) {
        QString host = HostPath(folder);
        if (!host.isEmpty()) QDir(host).removeRecursively();
      }
      return -1;
    }
    if (m_mode == 0) setGeneralOptionsSetting(options);
  } else {
    if (commitSystemDB(nullptr) != 0) {
      TLOG(ERR, Component(), "Failed to commitSytemDB\n");
      return -1;
    }
    // A relink has no new sessions: no filter, icon or session list follows.
    if (m_mode == 3) {
      emit sigRelinkJX(new_entry);
      return 0;
    }
    QStringList made;
    if (prepareFilter(&made) != 0) {
      TLOG(ERR, Component(), "Failed to prepare filter file.\n");
      return -1;
    }
  }
  for (const WizardSession& s : sessions) {
    setFolderIcon(Q(s.session_info.sync_folder));
    syncFolderLinkedHook(Q(s.session_info.sync_folder));
  }
  QVector<SessionInfo> list;
  // Mode 0 starts the service itself; modes 1 and 2 hand over the sessions, now with their ids, by
  // signal.
  switch (m_mode) {
    case 0:
      if (client_manager) {
        client_manager->setServiceStarted(true);
        client_manager->startService(true);
      }
      break;
    case 1:
      sessionInfoList(&list);
      emit sigLinkJX_StartToClientManager(new_entry, list);
      break;
    case 2:
      sessionInfoList(&list);
      emit sigAddNewSessionDone_StartToClientManager(list);
      break;
    default:
      break;
  }
  return 0;
}

int Wizard::commitSystemDB(GeneralOptions* options) {
  ustring open_folder;
  if (m_mode == 3) {
    int rc = SystemDB::updateConnectionEntry(new_entry.connection_info, new_entry.proxy_info, new_entry.tunnel_info);
    if (rc < 0) TLOG(ERR, Component(), "Fail to updateConnectionInfo.\n");
    // A positive rc becomes 0, because finalize treats any nonzero result as a failure.
    return rc < 0 ? rc : 0;
  }
  if (m_mode != 2 && insertConnection() != 0) {
    TLOG(ERR, Component(), "Fail to insert connection_table\n");
    return -1;
  }
  // Fills open_folder, which saveGeneralOptions uses in mode 0, so the order matters.
  if (insertSessions(&open_folder) != 0) {
    TLOG(ERR, Component(), "Fail to insert session_table\n");
    return -1;
  }
  if (m_mode == 0 && saveGeneralOptions(open_folder, options) != 0) {
    TLOG(ERR, Component(), "Fail to update general option\n");
    return -1;
  }
  return 0;
}

int Wizard::insertConnection() {
  // A reference, so that a conn_id filled in by setConnectionEntry stays in new_entry for
  // insertSessions.
  ConnectionInfo& info = new_entry.connection_info;
  if (SystemDB::setConnectionEntry(info, new_entry.proxy_info, new_entry.tunnel_info) < 0) {
    TLOG(ERR, Component(), "Fail to setConnectionInfo.\n");
    return -1;
  }
  TLOG(INFO, Component(), "build= %d, major = %d, mionr = %d\n", info.version_info.build_number,
       info.version_info.major, info.version_info.minor);
  // An id of 0 counts as unset; stopping here keeps links and sessions from being tied to it.
  if (info.conn_id == 0) {
    TLOG(ERR, Component(), "Invalid connection id %llu.\n", static_cast<unsigned long long>(info.conn_id));
    return -1;
  }
  if (SystemDB::setLinkByConnection(info.conn_id, 1) < 0) {
    TLOG(ERR, Component(), "Fail to setLink.\n");
    return -1;
  }
  if (SystemDB::setComputername(info.computer_name) < 0) {
    TLOG(ERR, Component(), "Fail to setComputername.\n");
    return -1;
  }
  return 0;
}

int Wizard::insertSessions(ustring* open_folder) {
  const uint64_t conn_id =
      m_mode == 2 ? existing_entry.connection_info.conn_id : new_entry.connection_info.conn_id;
  // By reference: the session ids set below must be in the stored list for prepareFilter and for
  // the final signals.
  for (WizardSession& s : sessions) {
    SessionInfo& info = s.session_info;
    MakeFolder(Q(info.sync_folder));  // an existing folder is fine
    // Converted before the row is added, so the database, the folder icon and the signals all use
    // the same text.
    toRealWindowsPath(info.sync_folder);
    info.conn_id = conn_id;
    if (SystemDB::addNewSessionInfo(info) < 0) {
      TLOG(ERR, Component(), "Fail to addNewSessionInfo for connection %llu and view %llu.\n",
           static_cast<unsigned long long>(conn_id), static_cast<unsigned long long>(info.view_id));
      return -1;
    }
    if (info.session_id == 0) {
      TLOG(ERR, Component(), "Invalid session id 0 for connection %llu.\n", static_cast<unsigned long long>(conn_id));
      return -1;
    }
    // With several such shares the last one wins; without one the string stays empty and
    // saveGeneralOptions takes the first session's folder.
    if (info.share_name == ustring("home")) *open_folder = info.sync_folder;
    TLOG(INFO, Component(), "Add session %llu, share '%s', attribute %x, view_id %llu, syncfolder '%s' for connection %llu\n",
         static_cast<unsigned long long>(info.session_id), info.share_name.c_str_utf8(),
         static_cast<unsigned>(info.perm_mode), static_cast<unsigned long long>(info.view_id),
         info.sync_folder.c_str_utf8(), static_cast<unsigned long long>(conn_id));
  }
  return 0;
}

int Wizard::saveGeneralOptions(ustring open_folder, GeneralOptions* options) {
  if (open_folder.empty() && !sessions.isEmpty()) open_folder = sessions.first().session_info.sync_folder;
  GeneralOptions local = options ? *options : getGeneralOptionsSetting();
  if (local.enable_startup) createStartupShortcut();
  local.open_folder = open_folder;
  // Straight to the database: the caller holds it in a transaction and hands the options to
  // the settings cache after the commit.
  if (SystemDB::setGeneralOptions(local) < 0) {
    TLOG(ERR, Component(), "Fail to setGeneralOptions.\n");
    return -1;
  }
  // Goes back through commitSystemDB to finalize, which feeds the cache from it after the commit.
  if (options) *options = local;
  return 0;
}

int Wizard::prepareFilter(QStringList* made_session_folders) {
  const QString root = QDir::cleanPath(perUserRoot());
  const QString data = QDir::cleanPath(root + "/data");
  for (int i = 0; i < sessions.size(); ++i) {
    WizardSession& s = sessions[i];
    // Session 7 gets data/session/7 with db and conf below it. The data folder itself is not made
    // here and must exist.
    const QString folder = data + "/session/" + QString::number(s.session_info.session_id);
    const QString filter_path = folder + "/conf" + "/blacklist.filter";
    TLOG(INFO, Component(), "prepareFilter to row %d with session_id %llu, filter path = '%s'\n", i,
         static_cast<unsigned long long>(s.session_info.session_id), filter_path.toUtf8().constData());
    MakeFolder(data + "/session");
    // Recorded as soon as made, so a failed Write below still leaves it in the caller's clean-up
    // list.
    if (MakeFolder(folder)) made_session_folders->append(folder);
    MakeFolder(folder + "/db");
    MakeFolder(folder + "/conf");
    if (s.filter.Write(U(filter_path)) < 0) {
      TLOG(ERR, Component(), "Failed to prepare new filter file '%s'\n", filter_path.toUtf8().constData());
      return -1;
    }
  }
  return 0;
}

int Wizard::fetchViewList(ConnectionInfo* info, TunnelInfo* tunnel, ProxyInfo* proxy, std::list<ListViewItem>* out) {
  KvelProcessingMsgBox box(uiString(29) + ".....", this);
  QFutureWatcher<int> watcher;
  // Hiding a dialog ends its exec(), so the box closes when the request is done. Connected before
  // setFuture, so a quick answer is not missed.
  connect(&watcher, &QFutureWatcher<int>::finished, &box, &QWidget::hide);
  QFuture<int> future;
  // The lambdas copy the pointers, not what they point to, so all four arguments must live until
  // the request has ended.
  if (info->session.empty())
    future = QtConcurrent::run([=] { return ProJXGetListView(*out, *info, *proxy, *tunnel, info->use_ssl); });
  else
    future = QtConcurrent::run([=] { return ProJXGetListViewBySession(*out, *info, *proxy, *tunnel); });
  watcher.setFuture(future);
  box.exec();
  disconnect(&watcher, nullptr, &box, nullptr);
  // The box may have closed first; waiting keeps the worker from writing to arguments that the
  // caller has let go.
  watcher.waitForFinished();
  int result = future.result();
  // Views without access are dropped after a failure too; the result code is passed on unchanged.
  out->remove_if([](const ListViewItem& v) { return v.no_access; });
  return result;
}

void Wizard::setWizardBackground(QWizard* wizard, int image_id) {
  if (!wizard) return;
  QPixmap bg = UiTheme::getInstance().getPixmap(image_id);
  if (!bg.isNull()) {
    const double theme_ratio = UiTheme::getInstance().getDevicePixelRatio();
    // Guards the division; at ratio 2 a 1240 by 840 image becomes 620 by 420, the wizard's
    // unscaled size.
    const double ratio = theme_ratio > 0 ? theme_ratio : 1.0;
    bg = bg.scaled(static_cast<int>(bg.width() / ratio), static_cast<int>(bg.height() / ratio));
  }
  QPalette palette = wizard->palette();
  // All three groups, or the background would change when the window loses focus.
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    palette.setBrush(g, wizard->backgroundRole(), QBrush(bg));
  wizard->setPalette(palette);
}

void Wizard::placeWizardWidget(QWidget* widget, int x, int y, const QString& styleSheet, int width, int height) {
  const UiTheme& theme = UiTheme::getInstance();
  const double scale = theme.getScale();
  widget->setFont(QFont("Arial"));
  widget->move(static_cast<int>(x * scale), static_cast<int>(y * scale));
  if (!styleSheet.isEmpty()) widget->setStyleSheet(theme.scaleStyleSheet(styleSheet));
  // A width or height of 0 or less leaves that side to adjustSize; at scale 1.5 a width of 580
  // becomes 870.
  if (width > 0) widget->setFixedWidth(static_cast<int>(width * scale));
  if (height > 0) widget->setFixedHeight(static_cast<int>(height * scale));
  widget->adjustSize();
}
