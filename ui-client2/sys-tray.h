// The tray icon and its menu. For now a stand-in: it keeps what it was told (mode, icon,
// status line, recent files, file progress, blocking) and the balloons it was asked to show,
// and builds no menu; the tray's own work replaces the bodies behind the same interface.
#pragma once
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

class ClientManager;

class SysTray : public QSystemTrayIcon {
  Q_OBJECT

 public:
  // One transfer shown in the menu.
  struct process_file_t {
    QString path;  // only the part after its last '/' is shown
    QString unused;
    QString state;
    QString bit_rate;
    QString progress;  // percent
  };

  struct RecentFile {
    QString text;
    QString full_path;
    bool exist = false;
  };
  struct Balloon {
    QString title;
    QString message;
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
    int ms = 0;
  };

  explicit SysTray(ClientManager* hub);
  ~SysTray() override;

  void setTrayMode(int mode);
  void setIcon(int icon, bool black_and_white);
  void setStatement(const QString& text);
  void addRecentFile(const QString& text, const QString& full_path, bool exist);
  void clearRecentFiles();
  void updateFileProgress(const QList<process_file_t>& list);
  void clearFileProgress();
  // Hides the base's: every balloon the hub shows is kept before it goes to the base.
  void showMessage(const QString& title, const QString& message,
                   QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information,
                   int ms = 10000);

  // What the stand-in was told.
  ClientManager* hub() const { return m_hub; }
  int trayMode() const { return m_mode; }
  int iconCode() const { return m_icon; }
  bool blackAndWhite() const { return m_bw; }
  QString statement() const { return m_statement; }
  QList<RecentFile> recentFiles() const { return m_recent; }  // the top first, at most five
  int recentClears() const { return m_recent_clears; }
  QList<process_file_t> fileProgress() const { return m_progress; }
  int progressClears() const { return m_progress_clears; }
  QList<Balloon> balloons() const { return m_balloons; }
  bool menuBlocked() const { return m_blocked; }
  int blockCount() const { return m_block_count; }
  int unblockCount() const { return m_unblock_count; }
  int folderMenuRefreshes() const { return m_folder_refreshes; }
  QList<bool> redraws() const { return m_redraws; }
  QList<bool> newShareVisible() const { return m_new_share; }

 public slots:
  void blockSystemTrayMenu();
  void unblockSystemTrayMenu();
  void refreshSyncFolderMenu();
  void redrawIcon(bool black_and_white);
  void setNewShareActionVisible(bool visible);

 signals:
  void sigPause();
  void sigResume();
  void sigQuit();
  void sigBlockUI();

 private:
  ClientManager* m_hub;
  int m_mode = -1;
  int m_icon = -1;
  bool m_bw = false;
  QString m_statement;
  QList<RecentFile> m_recent;
  int m_recent_clears = 0;
  QList<process_file_t> m_progress;
  int m_progress_clears = 0;
  QList<Balloon> m_balloons;
  bool m_blocked = false;
  int m_block_count = 0;
  int m_unblock_count = 0;
  int m_folder_refreshes = 0;
  QList<bool> m_redraws;
  QList<bool> m_new_share;
};

Q_DECLARE_METATYPE(SysTray::process_file_t)
