// The tray icon and its context menu: the status line, the sync folders, the five files
// changed last, up to ten running transfers and the commands. Only the GUI thread touches it;
// the hub drives it under its own mutex. It also owns, for its lifetime, the hidden window
// through which other programs (launcher) ask pellora to close.
#pragma once
#include <QAction>
#include <QList>
#include <QMenu>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

#include <memory>

class ClientManager;
class TrayMessageWindow;

// An entry that opens the folder of its path when triggered.
class TrayFileAction : public QAction {
  Q_OBJECT

 public:
  TrayFileAction(const QString& path, const QString& icon_text, QObject* parent);

  QString path() const { return m_path; }
  void setPath(const QString& path) { m_path = path; }

 private slots:
  // A folder opens itself, a file its folder; a path that is gone (or empty) opens nothing.
  void openFileFolder();

 private:
  QString m_path;
};

// The context menu; fully opaque whenever it shows or hides.
class TrayMenu : public QMenu {
  Q_OBJECT

 public:
  using QMenu::QMenu;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
};

class SysTray : public QSystemTrayIcon {
  Q_OBJECT

 public:
  // One transfer shown in the menu.
  struct process_file_t {
    QString path;  // only the part after its last '/' is shown
    QString unused;
    QString state;     // "Preparing", "uploading" or another action
    QString bit_rate;  // MB/s, as text
    QString progress;  // percent, as text
  };

  struct RecentFile {
    QString text;       // as shown
    QString full_path;  // the entry's path
    bool exist = false;  // enabled
  };
  struct Balloon {
    QString title;
    QString message;
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
    int ms = 0;
  };

  static constexpr int kRecentEntries = 5;
  static constexpr int kProgressEntries = 10;

  explicit SysTray(ClientManager* owner);
  ~SysTray() override;

  void setStatement(const QString& text);
  // 0 to 5 (see the table in the source); other values change nothing.
  void setTrayMode(int mode);
  // Codes 0 to 7 load their image (black and white when asked); any other code is only
  // remembered.
  void setIcon(int code, bool use_bw_style);
  void addRecentFile(const QString& text, const QString& path, bool exists);
  void clearRecentFiles();
  void clearFileProgress();
  void updateFileProgress(const QList<process_file_t>& list);
  // Hides the base's: every balloon is kept in balloons() before it is shown.
  void showMessage(const QString& title, const QString& message,
                   QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information, int ms = 10000);

  // The state, for the hub and the tests.
  ClientManager* hub() const { return m_owner; }
  int trayMode() const { return m_mode; }
  int iconCode() const { return m_iconCode; }
  bool blackAndWhite() const { return m_bw; }
  // The image file of the icon shown (its name under app/images), empty before any.
  QString iconFile() const { return m_iconFile; }
  QString statement() const;
  // The entries that show a file, top first.
  QList<RecentFile> recentFiles() const;
  int recentClears() const { return m_recentClears; }
  // The list last given to updateFileProgress (empty after clearFileProgress).
  QList<process_file_t> fileProgress() const { return m_progress; }
  int progressClears() const { return m_progressClears; }
  QList<Balloon> balloons() const { return m_balloons; }
  bool menuBlocked() const;
  int blockCount() const { return m_blockCount; }
  int unblockCount() const { return m_unblockCount; }
  int folderMenuRefreshes() const { return m_folderRefreshes; }
  QList<bool> redraws() const { return m_redraws; }
  QList<bool> newShareVisible() const { return m_newShare; }

  // The menu and its entries, for the tests' pictures and checks.
  TrayMenu* menu() const { return m_menu; }
  QMenu* syncFolderMenu() const { return m_folderMenu; }
  QMenu* recentMenu() const { return m_recentMenu; }
  QAction* statusAction() const { return m_statusAction; }
  QAction* newShareAction() const { return m_newShareAction; }
  QAction* settingsAction() const { return m_settingsAction; }
  QAction* pauseAction() const { return m_pauseAction; }
  QAction* resumeAction() const { return m_resumeAction; }
  QAction* exitAction() const { return m_exitAction; }
  QAction* helpAction() const { return m_helpAction; }
  QAction* aboutAction() const { return m_aboutAction; }
  QList<TrayFileAction*> recentActions() const { return m_recentActions; }
  QList<TrayFileAction*> progressActions() const { return m_progressActions; }
  QList<TrayFileAction*> syncFolderActions() const { return m_folderActions; }
  // The hidden window other programs post to (null when the layer could not make it).
  void* messageWindow() const;

  // The image of an icon code: R/app/images/<file>; empty for other codes.
  static QString iconFileName(int code, bool use_bw_style);
  // A file name as the menu shows it: over 30 characters, its first 20, " ... " and its last 7.
  static QString shortName(const QString& name);
  // A sync folder as the menu names it: its last component, or all of it for a drive root.
  static QString folderLabel(const QString& sync_folder);

 public slots:
  void refreshSyncFolderMenu();
  void blockSystemTrayMenu();
  void unblockSystemTrayMenu();
  void setNewShareActionVisible(bool visible);
  void redrawIcon(bool use_bw_style);

 signals:
  void sigPause();
  void sigResume();
  void sigQuit();
  void sigBlockUI();
  void sigLaunchPreference();

 private slots:
  void iconActivated(QSystemTrayIcon::ActivationReason reason);

 private:
  void setMenuEnabled(bool enabled);

  ClientManager* m_owner;
  TrayMenu* m_menu = nullptr;
  QMenu* m_folderMenu = nullptr;
  QMenu* m_recentMenu = nullptr;
  QAction* m_statusAction = nullptr;
  QAction* m_newShareAction = nullptr;
  QAction* m_settingsAction = nullptr;
  QAction* m_pauseAction = nullptr;
  QAction* m_resumeAction = nullptr;
  QAction* m_exitAction = nullptr;
  QAction* m_helpAction = nullptr;
  QAction* m_aboutAction = nullptr;
  QList<TrayFileAction*> m_recentActions;
  QList<TrayFileAction*> m_progressActions;
  QList<TrayFileAction*> m_folderActions;
  int m_iconCode = 6;
  int m_mode = -1;
  bool m_bw = false;
  QString m_iconFile;

  QList<process_file_t> m_progress;
  int m_recentClears = 0;
  int m_progressClears = 0;
  QList<Balloon> m_balloons;
  int m_blockCount = 0;
  int m_unblockCount = 0;
  int m_folderRefreshes = 0;
  QList<bool> m_redraws;
  QList<bool> m_newShare;

  std::unique_ptr<TrayMessageWindow> m_messageWindow;
};

Q_DECLARE_METATYPE(SysTray::process_file_t)
