// Asks the update server, in one HTTP GET, whether a newer version exists. The outcome is
// one finished(answer) or one error(kind, text); retries belong to the caller.
#pragma once
#include <QJsonObject>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

class UpdateQuerier : public QObject {
  Q_OBJECT

 public:
  enum UpdateQuerierError {
    NetworkError = 1,
    ProxyError = 2,
    HttpError = 3,
    JsonFormatError = 4,
    UnknownError = 5,
  };
  Q_ENUM(UpdateQuerierError)

  explicit UpdateQuerier(QObject* parent = nullptr);

  void setQueryUrl(const QString& url) { m_url = url; }
  void setClientVersion(int version) { m_clientVersion = version; }
  void setServerVersions(const QList<int>& versions) { m_serverVersions = versions; }
  void setOs(const QString& os) { m_os = os; }
  void setArch(const QString& arch) { m_arch = arch; }
  void setInstaller(const QString& installer) { m_installer = installer; }
  void setOsVersion(const QString& osversion) { m_osVersion = osversion; }
  void setProxy(const QNetworkProxy& proxy);

  int timeout() const { return m_timeout; }
  void setTimeout(int ms) { m_timeout = ms; }

  void query();

  // "c=updates&m=updater&client=...": the query part sent, each value encoded.
  QString queryText() const;

 signals:
  void finished(QJsonObject answer);
  void error(UpdateQuerier::UpdateQuerierError kind, QString text);
  void abort_request();

 public slots:
  void abort();
  void receiveReply(QNetworkReply* reply);
  void queryTimeout();

 private:
  QNetworkAccessManager* m_manager;
  QTimer* m_timer;
  QString m_url;
  int m_clientVersion = 0;
  QList<int> m_serverVersions;
  QString m_os;
  QString m_arch;
  QString m_installer;
  QString m_osVersion;
  int m_timeout = 120000;
};
