// One update attempt of the updater program: ask the update server, download the updater
// and (when the answer names one) the update pack, tell the user through the tray icon, run
// the updater, end. Retries and the proxy fallback are decided here. Main thread only.
#pragma once
#include <QJsonObject>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>

#include "update-downloader.h"
#include "update-querier.h"

class Ruvane : public QObject {
  Q_OBJECT

 public:
  explicit Ruvane(QObject* parent = nullptr);

  void setQueryUrl(const QString& url) { m_queryUrl = url; }
  void setClientVersion(int version) { m_clientVersion = version; }
  void setServerVersions(const QList<int>& versions) { m_serverVersions = versions; }
  void setInstaller(const QString& installer) { m_installer = installer; }
  void setOs(const QString& os) { m_os = os; }
  void setArch(const QString& arch) { m_arch = arch; }
  void setOsVersion(const QString& osversion) { m_osVersion = osversion; }
  // Windows paths (the forms handed to the updater); the temp path is turned into its host
  // form for the file work.
  void setTempPath(const QString& path) { m_tempPath = path; }
  void setRootPath(const QString& path) { m_rootPath = path; }
  void setPortablePath(const QString& path) { m_portablePath = path; }
  // The same proxy for the query and the downloads; each side may drop its own later.
  void setProxy(const QNetworkProxy& proxy);

  void start();

  // temp path + "\" + the last component of `name` (after its last '/' or '\').
  QString downloadPath(const QString& name) const;

  // How the attempt ends the event loop (QCoreApplication::exit by default); tests record it.
  void setExitFunction(const std::function<void(int)>& exit_fn) { m_exit = exit_fn; }
  // The code the attempt ended with, -1 while it runs.
  int exitCode() const { return m_exitCode; }

  // What the tests look at.
  QSystemTrayIcon* trayIcon() const { return m_tray; }
  UpdateQuerier* querier() const { return m_querier; }
  UpdateDownloader* downloader() const { return m_downloader; }
  struct Notice {
    QString title;
    QString text;
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
    int ms = 0;
  };
  const Notice& lastNotice() const { return m_notice; }

  // Each argument in double quotes by the rules of CommandLineToArgvW, so that the started
  // program gets it back unchanged: a backslash run before a quote, or at the end, doubled,
  // the quote itself escaped.
  static QString quoteArgument(const QString& arg);

 signals:
  void finished();
  void error(QString error_string);

 public slots:
  void queryServerDone(QJsonObject resp);
  void downloadUpdaterDone();
  void downloadUpdatePackDone();
  void clickTray(QSystemTrayIcon::ActivationReason reason);
  void runUpdater();
  void handleDownloaderError(UpdateDownloader::UpdateDownloaderError error_code, QString error_string);
  void handleQuerierError(UpdateQuerier::UpdateQuerierError error_code, QString error_string);
  void handleError(QString error_string);
  void terminate();

 private:
  void startQuery();
  void startDownloadUpdater();
  void startDownloadUpdatePack();
  // Both downloads: the local file when it is already verified, else the download.
  void startDownload(const QJsonObject& file, bool pack);
  void notifyUpdate();
  void retryOrFail(int& count, int code, const QString& error_string, bool query);
  bool hasUpdatePack() const;
  // The answer's names and addresses, checked before anything is downloaded; the error text,
  // empty when the answer can be used.
  QString checkAnswer() const;
  bool tempFolderIsPrivate() const;
  QString hostPath(const QString& windows_path) const;
  void end(int code);

  QSystemTrayIcon* m_tray;
  UpdateQuerier* m_querier;
  UpdateDownloader* m_downloader;
  QJsonObject m_answer;
  QString m_queryUrl;
  int m_clientVersion = 0;
  QList<int> m_serverVersions;
  QString m_rootPath;
  QString m_portablePath;
  QString m_tempPath;
  QString m_os;
  QString m_osVersion;
  QString m_installer;
  QString m_arch;
  int m_queryRetryCount = 0;
  int m_downloadRetryCount = 0;

  std::function<void(int)> m_exit;
  int m_exitCode = -1;
  bool m_updaterRun = false;
  Notice m_notice;
};
