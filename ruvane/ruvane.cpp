/*
 * Drives one update attempt as a chain of signals and slots. start() checks the temp folder and
 * sends the query; queryServerDone keeps the answer in m_answer, which the later steps read again
 * for names, addresses and arguments. The updater is fetched first, then the pack if there is one,
 * then notifyUpdate runs the updater at once or waits for a click. Errors from the querier and
 * downloader pass through retryOrFail, which repeats the request or emits error. Emitting finished
 * or error leads to end(), with code 0 or 1.
 */
#include "ruvane.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QIcon>
#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>
#include <QUrl>

#include <string>

#include "log.h"
#include "ui-string-table.h"
#include "win32.h"

namespace {

const char* const kLog = "ruvane";
const int kMaxRetry = 9;  // retried while the count is not above this: 11 tries in a row

// The file name a server's "name" comes down to: what follows its last '/' or '\'.
QString LastComponent(const QString& name) {
  // Without a separator both searches give -1, so mid(0) returns the whole name. "a/b\c.exe" gives
  // "c.exe", and "a/" gives an empty name, which IsPlainFileName refuses.
  const int cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  return name.mid(cut + 1);
}

// A file name the server may choose: a name of a file, nothing that reaches another folder,
// a stream or a device.
bool IsPlainFileName(const QString& file) {
  // Expects the result of LastComponent, so separators are already gone and need no test here.
  if (file.isEmpty() || file == QLatin1String(".") || file == QLatin1String("..")) return false;
  for (const QChar c : file) {
    if (c == QLatin1Char(':') || c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
  }
  return true;
}

// Only http and https: an answer must not make the downloader copy a local file or a
// resource of ours and have it run.
bool IsDownloadAddress(const QString& url) {
  // Parsed in the same tolerant mode as UpdateDownloader::download uses, so the address checked is
  // the address fetched.
  const QUrl u(url, QUrl::TolerantMode);
  const QString scheme = u.scheme().toLower();
  return u.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !u.host().isEmpty();
}

QByteArray Utf8(const QString& s) { return s.toUtf8(); }

// Points into the string's own buffer: the QString must stay alive and unchanged while the pointer
// is in use.
LPCWSTR Wide(const QString& s) { return reinterpret_cast<LPCWSTR>(s.utf16()); }

}  // namespace

// Connects what stays the same for the whole attempt. The downloader's finished signal is left
// out, because startDownload ties it to a different slot for each file. The object's own error and
// finished signals lead to handleError and terminate, so emitting either one ends the attempt.
Ruvane::Ruvane(QObject* parent)
    : QObject(parent),
      m_tray(new QSystemTrayIcon(QIcon(QStringLiteral(":/images/icon_upgrade.png")), this)),
      m_querier(new UpdateQuerier(this)),
      m_downloader(new UpdateDownloader(this)) {
  m_tray->hide();
  connect(m_querier, &UpdateQuerier::finished, this, &Ruvane::queryServerDone);
  connect(m_querier, &UpdateQuerier::error, this, &Ruvane::handleQuerierError);
  connect(m_downloader, &UpdateDownloader::error, this, &Ruvane::handleDownloaderError);
  connect(this, &Ruvane::error, this, &Ruvane::handleError);
  connect(this, &Ruvane::finished, this, &Ruvane::terminate);
}

void Ruvane::setProxy(const QNetworkProxy& proxy) {
  m_querier->setProxy(proxy);
  m_downloader->setProxy(proxy);
}

QString Ruvane::quoteArgument(const QString& arg) {
  QString out(QLatin1Char('"'));
  int run = 0;
  for (const QChar c : arg) {
    if (c == QLatin1Char('\\')) {
      ++run;
      continue;
    }
    out += QString(c == QLatin1Char('"') ? 2 * run + 1 : run, QLatin1Char('\\'));
    run = 0;
    out += c;
  }
  out += QString(2 * run, QLatin1Char('\\'));
  out += QLatin1Char('"');
  return out;
}

QString Ruvane::downloadPath(const QString& name) const {
  QString folder = m_tempPath;
  while (folder.endsWith(QLatin1Char('\\')) || folder.endsWith(QLatin1Char('/'))) folder.chop(1);
  return folder + QLatin1Char('\\') + LastComponent(name);
}

// Empty when the path cannot be mapped; checkAnswer refuses such names, so startDownload gets a
// usable host path.
QString Ruvane::hostPath(const QString& windows_path) const {
  std::string host;
  if (!w32::WindowsToHost(windows_path.toStdU16String(), host)) return QString();
  return QFile::decodeName(QByteArray::fromStdString(host));
}

bool Ruvane::tempFolderIsPrivate() const {
  const QString host = hostPath(m_tempPath);
  if (host.isEmpty()) return false;
  struct stat st;
  // The folder itself, not a link to one: the file checked is then the file run.
  if (lstat(QFile::encodeName(host).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The folder must belong to this user and be writable by neither group nor others: mode 0755
  // passes, 0775 does not.
  return st.st_uid == getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void Ruvane::start() {
  TLOG(INFO, kLog, "Start updater.\n");
  if (!tempFolderIsPrivate()) {
    TLOG(ERR, kLog, "Temp folder '%s' is not the user's own or others can write it.\n", Utf8(m_tempPath).constData());
    emit error(QStringLiteral("Temp folder is not private."));
    return;
  }
  startQuery();
}

// Copies the settings into the querier on each start. The proxy is not among them, since setProxy
// has handed it over already. The result comes back through queryServerDone or handleQuerierError.
void Ruvane::startQuery() {
  TLOG(INFO, kLog, "Start query update server.\n");
  m_queryRetryCount = 0;
  m_querier->setQueryUrl(m_queryUrl);
  m_querier->setClientVersion(m_clientVersion);
  m_querier->setServerVersions(m_serverVersions);
  m_querier->setOs(m_os);
  m_querier->setArch(m_arch);
  m_querier->setOsVersion(m_osVersion);
  m_querier->setInstaller(m_installer);
  m_querier->query();
}

// A missing, non-object or empty "update_pack" all count as no pack. The check, the download and
// the command line all ask here, so they agree on whether a pack is in play.
bool Ruvane::hasUpdatePack() const {
  const QJsonValue pack = m_answer.value(QStringLiteral("update_pack"));
  return pack.isObject() && !pack.toObject().isEmpty();
}

QString Ruvane::checkAnswer() const {
  // An "updater" that is not an object turns into an empty one, so its name is empty and it is
  // refused as an invalid file name.
  QList<QJsonObject> files{m_answer.value(QStringLiteral("updater")).toObject()};
  if (hasUpdatePack()) files << m_answer.value(QStringLiteral("update_pack")).toObject();
  for (const QJsonObject& file : files) {
    const QString name = file.value(QStringLiteral("name")).toString();
    if (!IsPlainFileName(LastComponent(name)) || hostPath(downloadPath(name)).isEmpty()) {
      TLOG(ERR, kLog, "Update server provides an invalid file name: '%s'.\n", Utf8(name).constData());
      return QStringLiteral("Invalid file name in response.");
    }
    const QString url = file.value(QStringLiteral("url")).toString();
    if (!IsDownloadAddress(url)) {
      TLOG(ERR, kLog, "Update server provides an invalid download address: '%s'.\n", Utf8(url).constData());
      return QStringLiteral("Invalid download address in response.");
    }
  }
  return QString();
}

// An empty answer means nothing to do and ends with success; one without "updater", or with a bad
// name or address, ends with an error. The tray icon appears only once the answer is accepted.
void Ruvane::queryServerDone(QJsonObject resp) {
  TLOG(INFO, kLog, "Query update server done.\n");
  if (resp.isEmpty()) {
    TLOG(INFO, kLog, "Updater return empty response. No need to update.\n");
    emit finished();
    return;
  }
  m_answer = resp;
  if (!m_answer.contains(QStringLiteral("updater"))) {
    TLOG(ERR, kLog, "Updater server provide invalid response.\n");
    emit error(QStringLiteral("No updater information in response."));
    return;
  }
  const QString invalid = checkAnswer();
  if (!invalid.isEmpty()) {
    emit error(invalid);
    return;
  }
  m_tray->setToolTip(uiString(301) + QStringLiteral("..."));
  m_tray->show();
  startDownloadUpdater();
}

// Relies on checkAnswer having passed both the name and the address.
void Ruvane::startDownload(const QJsonObject& file, bool pack) {
  const QString path = downloadPath(file.value(QStringLiteral("name")).toString());
  const QString host = hostPath(path);
  const QString url = file.value(QStringLiteral("url")).toString();
  const QString checksum = file.value(QStringLiteral("checksum")).toString();
  const char* what = pack ? "update pack" : "updater";
  TLOG(INFO, kLog, "Start download %s.\n", what);
  // A file left by an earlier run is reused only if its checksum matches; the next step is then
  // called directly, without the downloader.
  if (QFile::exists(host) && fileMatchesChecksum(host, checksum)) {
    TLOG(INFO, kLog, "%s file exists, use local file.\n", pack ? "Update pack" : "Updater");
    if (pack)
      downloadUpdatePackDone();
    else
      downloadUpdaterDone();
    return;
  }
  TLOG(DEBUG, kLog, "Start download %s. (url: %s, checksum: %s, save_path: %s)\n", what, Utf8(url).constData(),
       Utf8(checksum).constData(), Utf8(path).constData());
  // Only the slot for the current file is connected, and that slot disconnects itself first.
  // Otherwise the end of the pack download would also call downloadUpdaterDone, which would start
  // the pack again.
  if (pack)
    connect(m_downloader, &UpdateDownloader::finished, this, &Ruvane::downloadUpdatePackDone);
  else
    connect(m_downloader, &UpdateDownloader::finished, this, &Ruvane::downloadUpdaterDone);
  // Each file gets its own full set of tries. A proxy dropped during the updater download stays
  // dropped for the pack.
  m_downloadRetryCount = 0;
  m_downloader->setUrl(url);
  m_downloader->setChecksum(checksum);
  // The downloader works on host files, so it gets the host path; ShellExecuteW later gets the
  // Windows form of the same file.
  m_downloader->setSavePath(host);
  m_downloader->download();
}

void Ruvane::startDownloadUpdater() { startDownload(m_answer.value(QStringLiteral("updater")).toObject(), false); }

void Ruvane::startDownloadUpdatePack() {
  startDownload(m_answer.value(QStringLiteral("update_pack")).toObject(), true);
}

void Ruvane::downloadUpdaterDone() {
  disconnect(m_downloader, &UpdateDownloader::finished, this, &Ruvane::downloadUpdaterDone);
  TLOG(INFO, kLog, "Download updater done.\n");
  if (hasUpdatePack()) {
    TLOG(INFO, kLog, "Updater requires update pack, download it.\n");
    startDownloadUpdatePack();
    return;
  }
  notifyUpdate();
}

void Ruvane::downloadUpdatePackDone() {
  disconnect(m_downloader, &UpdateDownloader::finished, this, &Ruvane::downloadUpdatePackDone);
  TLOG(INFO, kLog, "Download update pack done.\n");
  notifyUpdate();
}

void Ruvane::notifyUpdate() {
  // Only a JSON true asks for permission: a missing value, 1 or "true" does not, and the updater
  // then starts right after the notice is shown.
  const QJsonValue permit = m_answer.value(QStringLiteral("updater")).toObject().value(QStringLiteral("need_user_permit"));
  const bool need_permit = permit.isBool() && permit.toBool();
  const int text_id = need_permit ? 268 : 207;
  m_notice = Notice{uiString(13), uiString(text_id), QSystemTrayIcon::Information, need_permit ? 60000 : 5000};
  m_tray->setToolTip(m_notice.text);
  m_tray->showMessage(m_notice.title, m_notice.text, m_notice.icon, m_notice.ms);
  if (need_permit) {
    // Either the message or the icon itself can give permission. The wait has no time limit here:
    // the 60000 ms belong to the message, and the icon can still be clicked afterwards.
    connect(m_tray, &QSystemTrayIcon::messageClicked, this, &Ruvane::runUpdater);
    connect(m_tray, &QSystemTrayIcon::activated, this, &Ruvane::clickTray);
    return;
  }
  runUpdater();
}

void Ruvane::clickTray(QSystemTrayIcon::ActivationReason reason) {
  // Other activations, such as opening the context menu or a middle click, do not count as
  // permission.
  if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) runUpdater();
}

void Ruvane::runUpdater() {
  // A click and a double click may both arrive before the loop ends: one updater.
  if (m_updaterRun) return;
  m_updaterRun = true;
  TLOG(INFO, kLog, "Start running updater.\n");
  const QString program = downloadPath(m_answer.value(QStringLiteral("updater")).toObject().value(QStringLiteral("name")).toString());
  QStringList args{QStringLiteral("--root-path"), m_rootPath, QStringLiteral("--portable-path"), m_portablePath};
  if (hasUpdatePack()) {
    args << QStringLiteral("--update-pack-path")
         << downloadPath(m_answer.value(QStringLiteral("update_pack")).toObject().value(QStringLiteral("name")).toString());
  }
  const QJsonValue extra = m_answer.value(QStringLiteral("updater_args"));
  if (extra.isArray()) {
    // An element that is not a string becomes an empty argument instead of being dropped, so those
    // after it keep their positions: ["-x", 5, "y"] gives -x, an empty argument and y.
    for (const QJsonValue& v : extra.toArray()) args << (v.isString() ? v.toString() : QString());
  }
  QStringList quoted;
  for (const QString& a : args) quoted << quoteArgument(a);
  const QString parameters = quoted.join(QLatin1Char(' '));
  TLOG(DEBUG, kLog, "Start running updater with commmand: %s %s\n", Utf8(program).constData(),
       Utf8(parameters).constData());
  // The program is a parameter of its own and needs no quoting. ShellExecuteW reports success with
  // a value above 32; in both cases finished follows.
  HINSTANCE result = ShellExecuteW(nullptr, nullptr, Wide(program), Wide(parameters), Wide(m_tempPath), SW_HIDE);
  if (reinterpret_cast<INT_PTR>(result) <= 32) TLOG(ERR, kLog, "Fail to start updater.\n");
  emit finished();
}

void Ruvane::handleQuerierError(UpdateQuerier::UpdateQuerierError error_code, QString error_string) {
  retryOrFail(m_queryRetryCount, static_cast<int>(error_code), error_string, true);
}

void Ruvane::handleDownloaderError(UpdateDownloader::UpdateDownloaderError error_code, QString error_string) {
  retryOrFail(m_downloadRetryCount, static_cast<int>(error_code), error_string, false);
}

// The same rule for both sides, each with its own count and proxy: kinds 1 (network) and 2
// (proxy) are tried again at once while the count allows; a proxy error past it drops that
// side's proxy and starts the count again; anything else ends the attempt.
void Ruvane::retryOrFail(int& count, int code, const QString& error_string, bool query) {
  // Codes from both enums arrive as plain ints and are compared with the querier's values; the
  // assertion below keeps that valid for the downloader.
  const int network = UpdateQuerier::NetworkError, proxy = UpdateQuerier::ProxyError;
  static_assert(UpdateQuerier::NetworkError == static_cast<int>(UpdateDownloader::NetworkError) &&
                    UpdateQuerier::ProxyError == static_cast<int>(UpdateDownloader::ProxyError),
                "both sides number network and proxy errors alike");
  // Failures 1 to 10 raise the count from 0 to 10, and the 11th finds 10 > 9. Only the kind of
  // that 11th failure matters: a proxy error drops the proxy and allows 11 more tries, anything
  // else ends the attempt.
  if (count > kMaxRetry) {
    if (code != proxy) {
      emit error(error_string);
      return;
    }
    TLOG(ERR, kLog, "%s\n",
         query ? "Querier connect proxy failed, fallback to no proxy." : "Downlaoder connect proxy failed, fallback to no proxy.");
    count = 0;
    if (query)
      m_querier->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    else
      m_downloader->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  } else if (code == network || code == proxy) {
    TLOG(INFO, kLog, "%s failed, try again. (code: %d, reason: %s)\n", query ? "Query" : "Download", code,
         Utf8(error_string).constData());
    ++count;
  } else {
    emit error(error_string);
    return;
  }
  // Again at once; a download resumes its partial file.
  if (query)
    m_querier->query();
  else
    m_downloader->download();
}

void Ruvane::handleError(QString error_string) {
  TLOG(ERR, kLog, "Fail to run auto update. (reason: %s)\n", Utf8(error_string).constData());
  end(1);
}

// Reached from finished and also from a message sent by a second copy, whose text is ignored.
void Ruvane::terminate() {
  TLOG(INFO, kLog, "Updater finished.\n");
  end(0);
}

// The code is stored before the exit function runs, so exitCode() is already right inside it.
// Without an exit function the loop is told to exit directly, which has an effect only while it is
// running.
void Ruvane::end(int code) {
  m_exitCode = code;
  if (m_exit)
    m_exit(code);
  else
    QCoreApplication::exit(code);
}
