// Downloads one file of the updater over HTTP into save path + ".download", resuming what an
// earlier try left there, and moves it to the save path only once its MD5 matches. The
// outcome is one finished() or one error(kind, text); retries belong to the caller.
#pragma once
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QObject>
#include <QString>

class QFile;
class QNetworkReply;
class QTimer;

// True when the file at `path` has the MD5 `checksum` (hex digits, either case). An empty
// checksum matches no file.
bool fileMatchesChecksum(const QString& path, const QString& checksum);

class UpdateDownloader : public QObject {
  Q_OBJECT

 public:
  enum UpdateDownloaderError {
    NetworkError = 1,
    ProxyError = 2,
    HttpError = 3,
    FileError = 5,
    UnknownError = 6,
  };
  Q_ENUM(UpdateDownloaderError)

  explicit UpdateDownloader(QObject* parent = nullptr);

  void setUrl(const QString& url) { m_url = url; }
  void setSavePath(const QString& path) { m_savePath = path; }
  void setChecksum(const QString& checksum) { m_checksum = checksum; }
  void setProxy(const QNetworkProxy& proxy);

  int idleTimeout() const { return m_idleTimeout; }
  void setIdleTimeout(int ms) { m_idleTimeout = ms; }

  QString tempFilePath() const { return m_savePath + ".download"; }

  void download();

 signals:
  void finished();
  void error(UpdateDownloader::UpdateDownloaderError kind, QString text);

 public slots:
  void abort();
  void readyRead();
  void downloadFinished();
  void networkAccessibleChanged(QNetworkAccessManager::NetworkAccessibility accessible);
  void queryTimeout();

 private:
  bool openTempFile();
  void setRangeHeader(QNetworkRequest& request);
  void restartIfWholeBody();
  bool replaceSavePath();
  void cleanup();

  QNetworkAccessManager* m_manager;
  QNetworkReply* m_reply = nullptr;
  QTimer* m_timer;
  QString m_url;
  QString m_savePath;
  QString m_checksum;
  QFile* m_tempFile = nullptr;
  int m_idleTimeout = 120000;
  qint64 m_resumeFrom = 0;   // the Range start sent, 0 when none
  bool m_statusSeen = false;  // the reply's status has been looked at
};
