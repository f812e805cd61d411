#include "update-querier.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include "log.h"

namespace {

const char* const kLog = "ruvane";

// A value as a query component: everything but the unreserved characters is escaped, '+'
// included, so that a standard form decoder gives back the same text. The comma stays, as
// it joins the server versions.
QString Component(const QString& value) {
  return QString::fromLatin1(QUrl::toPercentEncoding(value, ","));
}

}  // namespace

UpdateQuerier::UpdateQuerier(QObject* parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_timer(new QTimer(this)) {
  // Only the proxy the caller sets is used; until then none (never the system's).
  m_manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  m_timer->setSingleShot(true);
  connect(m_manager, &QNetworkAccessManager::finished, this, &UpdateQuerier::receiveReply);
  connect(m_timer, &QTimer::timeout, this, &UpdateQuerier::queryTimeout);
}

void UpdateQuerier::setProxy(const QNetworkProxy& proxy) { m_manager->setProxy(proxy); }

QString UpdateQuerier::queryText() const {
  QStringList servers;
  for (int v : m_serverVersions) servers << QString::number(v);
  const QList<QPair<QString, QString>> items = {
      {"c", "updates"},
      {"m", "updater"},
      {"client", QString::number(m_clientVersion)},
      {"server", servers.join(",")},
      {"os", m_os},
      {"arch", m_arch},
      {"osversion", m_osVersion},
      {"installer", m_installer},
  };
  QStringList parts;
  for (const auto& item : items) parts << item.first + "=" + Component(item.second);
  return parts.join("&");
}

void UpdateQuerier::query() {
  const QString query = queryText();
  QUrl url(m_url, QUrl::TolerantMode);
  url.setQuery(query, QUrl::StrictMode);
  TLOG(DEBUG, kLog, "Query server to host '%s' with query '%s'\n", m_url.toUtf8().constData(),
       query.toUtf8().constData());
  m_timer->start(m_timeout);
  QNetworkReply* reply = m_manager->get(QNetworkRequest(url));
  connect(this, &UpdateQuerier::abort_request, reply, &QNetworkReply::abort);
}

void UpdateQuerier::receiveReply(QNetworkReply* reply) {
  m_timer->stop();
  reply->deleteLater();
  const QNetworkReply::NetworkError code = reply->error();
  if (code != QNetworkReply::NoError) {
    TLOG(ERR, kLog, "Request failed. (code: %d, reason: %s)\n", static_cast<int>(code),
         reply->errorString().toUtf8().constData());
    UpdateQuerierError kind = UnknownError;
    QString text = "Request failed since unknown error.";
    switch (static_cast<int>(code) / 100) {
      case 0:
        if (m_manager->proxy().type() == QNetworkProxy::NoProxy) {
          kind = NetworkError;
          text = "Request failed since network error.";
        } else {
          kind = ProxyError;
          text = "Request failed since proxy error.";
        }
        break;
      case 1:
        kind = ProxyError;
        text = "Request failed since proxy error.";
        break;
      case 2:
        kind = HttpError;
        text = "Request failed since http error.";
        break;
      default:
        break;
    }
    emit error(kind, text);
    return;
  }
  const QByteArray body = reply->readAll();
  QJsonParseError parsed;
  const QJsonDocument doc = QJsonDocument::fromJson(body, &parsed);
  if (parsed.error == QJsonParseError::NoError && doc.isObject()) {
    emit finished(doc.object());
    return;
  }
  // constData() ends at the first zero byte for %s, as the line wants.
  TLOG(ERR, kLog, "Response is not in Json format. (receive: '%s')\n", body.constData());
  emit error(JsonFormatError, "Response is not in Json format.");
}

void UpdateQuerier::queryTimeout() {
  TLOG(ERR, kLog, "Query server timeout.\n");
  emit abort_request();
}

void UpdateQuerier::abort() { emit abort_request(); }
