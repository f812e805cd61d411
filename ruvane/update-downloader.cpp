/*
 * Downloads one file into a temporary file, verifies its checksum and renames it to the save path.
 * download() opens the temporary file, asks for the bytes still missing and starts an idle timer;
 * readyRead appends data, and downloadFinished sorts the outcome into finished or one of the error
 * kinds. Timeout and loss of the network only abort the reply, so they end in downloadFinished
 * too. Network and proxy errors keep the partial file for the next download() call, other failures
 * of a request remove it.
 */
#include "update-downloader.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <system_error>

#include "log.h"

namespace {

const char* const kLog = "ruvane";

}  // namespace

// Compares the file's MD5, as hex digits in either case, with the checksum. An empty checksum
// matches nothing, so a file announced without one is neither reused nor accepted after a
// download.
bool fileMatchesChecksum(const QString& path, const QString& checksum) {
  if (checksum.isEmpty()) return false;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    TLOG(ERR, kLog, "Failed to open file for '%s'.\n", path.toUtf8().constData());
    return false;
  }
  // In pieces: an update pack may be larger than the memory a 32-bit process can give.
  QCryptographicHash md5(QCryptographicHash::Md5);
  // False when reading stops before the end of the file; the digest would then cover only a part.
  const bool read = md5.addData(&file);
  file.close();
  if (!read) return false;
  const QString digits = QString::fromLatin1(md5.result().toHex());
  return digits.compare(checksum, Qt::CaseInsensitive) == 0;
}

UpdateDownloader::UpdateDownloader(QObject* parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_timer(new QTimer(this)) {
  // Only the proxy the caller sets is used; until then none (never the system's).
  m_manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  // Each start() begins the interval anew, so the timer measures silence on the connection and not
  // the length of the whole download.
  m_timer->setSingleShot(true);
  connect(m_timer, &QTimer::timeout, this, &UpdateDownloader::queryTimeout);
}

// Takes effect for later requests, which is how a retry after the proxy fallback goes out
// directly.
void UpdateDownloader::setProxy(const QNetworkProxy& proxy) { m_manager->setProxy(proxy); }

bool UpdateDownloader::openTempFile() {
  m_tempFile = new QFile(tempFilePath(), this);  // parented: freed also if we go mid-download
  // A temporary file left by an earlier try is continued and not truncated; its size becomes the
  // resume position.
  const bool append = m_tempFile->exists();
  // Unbuffered: what arrived is on disk, for the next try to resume from.
  if (m_tempFile->open((append ? QIODevice::Append : QIODevice::WriteOnly) | QIODevice::Unbuffered)) return true;
  // Both texts are copied first, because the file object they come from is deleted before they are
  // logged.
  const QByteArray name = m_tempFile->fileName().toUtf8();
  const QByteArray reason = m_tempFile->errorString().toUtf8();
  delete m_tempFile;
  m_tempFile = nullptr;
  if (append) {
    TLOG(ERR, kLog, "Fail to open temp file '%s' in append mode. (reason: %s)\n", name.constData(),
         reason.constData());
    emit error(FileError, "fail to open temp file in append mode");
  } else {
    TLOG(ERR, kLog, "Fail to open temp file '%s' in write only mode. (reason: %s)\n", name.constData(),
         reason.constData());
    emit error(FileError, "fail to open temp file in write only mode");
  }
  return false;
}

void UpdateDownloader::setRangeHeader(QNetworkRequest& request) {
  // Remembered for restartIfWholeBody as well. With 1000 bytes on disk the header reads
  // "bytes=1000-", since offsets count from 0; with an empty file no header is sent and the whole
  // body is expected.
  m_resumeFrom = m_tempFile->size();
  if (m_resumeFrom <= 0) return;
  TLOG(DEBUG, kLog, "Resume download start from byte: %lld.\n", static_cast<long long>(m_resumeFrom));
  request.setRawHeader("Range", "bytes=" + QByteArray::number(m_resumeFrom) + "-");
}

// The file has to be open before the request is built, because its size decides the Range header.
// If it cannot be opened, openTempFile has already emitted the error and no request goes out.
void UpdateDownloader::download() {
  if (!openTempFile()) return;
  QNetworkRequest request(QUrl(m_url, QUrl::TolerantMode));
  m_statusSeen = false;
  setRangeHeader(request);
  m_timer->start(m_idleTimeout);
  m_reply = m_manager->get(request);
  connect(m_reply, &QNetworkReply::readyRead, this, &UpdateDownloader::readyRead);
  connect(m_reply, &QNetworkReply::finished, this, &UpdateDownloader::downloadFinished);
  // Connected anew for each try and disconnected in downloadFinished; otherwise repeated tries
  // would pile up connections.
  connect(m_manager, &QNetworkAccessManager::networkAccessibleChanged, this,
          &UpdateDownloader::networkAccessibleChanged);
}

// A Range request answered with 200 carries the whole file: it replaces what an earlier try
// left, or the body would follow the partial data and the file could never match.
void UpdateDownloader::restartIfWholeBody() {
  // Acts once per reply. Without m_statusSeen, the second piece of a whole body would empty the
  // file again and lose the first.
  if (m_statusSeen || m_reply == nullptr || m_tempFile == nullptr) return;
  const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // The status is not known yet; the question stays open for the next call.
  if (!status.isValid()) return;
  m_statusSeen = true;
  if (m_resumeFrom > 0 && status.toInt() == 200) {
    TLOG(NOTICE, kLog, "Server sent the whole file for a resume; starting from byte 0.\n");
    m_tempFile->resize(0);
  }
}

void UpdateDownloader::readyRead() {
  if (m_reply == nullptr || m_tempFile == nullptr) return;
  m_timer->start(m_idleTimeout);
  // Must come before the write, or the truncation would throw away the piece just stored.
  restartIfWholeBody();
  m_tempFile->write(m_reply->readAll());
}

void UpdateDownloader::downloadFinished() {
  if (m_reply == nullptr) return;
  disconnect(m_manager, &QNetworkAccessManager::networkAccessibleChanged, this,
             &UpdateDownloader::networkAccessibleChanged);
  m_timer->stop();
  const QNetworkReply::NetworkError code = m_reply->error();
  // Without an HTTP status the attribute converts to 0, which is let through so that the error
  // code alone decides.
  const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const bool statusOk = status == 0 || (status >= 200 && status <= 299);
  // Whatever the reply still holds belongs to the file.
  if (statusOk && code == QNetworkReply::NoError) {
    // Needed here too: a body may be picked up only at this point, without an earlier readyRead.
    restartIfWholeBody();
    m_tempFile->write(m_reply->readAll());
  }
  m_tempFile->flush();
  m_tempFile->close();

  if (code != QNetworkReply::NoError || !statusOk) {
    const QByteArray reason = m_reply->errorString().toUtf8();
    // Qt numbers its errors in hundreds: below 100 connection, 100 to 199 proxy, 200 to 299
    // content. An aborted reply has code 5, so a timeout falls in group 0 and counts as a network
    // error, or as a proxy error when a proxy is set, since the proxy may be the cause.
    const int group = static_cast<int>(code) / 100;
    const bool noProxy = m_manager->proxy().type() == QNetworkProxy::NoProxy;
    if (code != QNetworkReply::NoError && group == 0 && noProxy) {
      TLOG(ERR, kLog, "Fail to download file. (code: %d, reason: network error. %s)\n",
           static_cast<int>(code), reason.constData());
      // cleanup() comes before the signal here and in the branches below: the handler may call
      // download() again at once, and a later cleanup would destroy the new reply and file.
      cleanup();
      emit error(NetworkError, "Download failed since network error");
    } else if (code != QNetworkReply::NoError && (group == 0 || group == 1)) {
      TLOG(ERR, kLog, "Fail to download file. (code: %d, reason: proxy error. %s)\n",
           static_cast<int>(code), reason.constData());
      cleanup();
      emit error(ProxyError, "Download failed since proxy error");
    } else if (group == 2 || !statusOk) {
      m_tempFile->remove();
      TLOG(ERR, kLog, "Fail to download file. (code: %d, reason: HTTP error. %s, HTTP status code: %d)\n",
           static_cast<int>(code), reason.constData(), status);
      cleanup();
      emit error(HttpError, "Download failed since http error");
    } else {
      m_tempFile->remove();
      TLOG(ERR, kLog, "Fail to download file. (code: %d, reason: unkonwn error. %s)\n",
           static_cast<int>(code), reason.constData());
      cleanup();
      emit error(UnknownError, "Download failed since unknown error");
    }
    return;
  }

  // The file was closed above, so the check reads it from the start and the rename moves a
  // finished file.
  if (fileMatchesChecksum(m_tempFile->fileName(), m_checksum)) {
    if (replaceSavePath()) {
      cleanup();
      emit finished();
      return;
    }
    m_tempFile->remove();
    cleanup();
    TLOG(ERR, kLog, "Fail to rename temp file to path '%s'.\n", m_savePath.toUtf8().constData());
    emit error(FileError, "Fail to rename temp file");
    return;
  }
  // Removed so that the next try starts from nothing instead of appending to bytes that failed the
  // check.
  m_tempFile->remove();
  cleanup();
  TLOG(ERR, kLog, "Fail to download file. (reason: checksum not matched)\n");
  emit error(FileError, "File checksum not matched");
}

// One rename that replaces the target: a failure leaves the file already at the save path
// as it was, instead of deleting it first and then losing both.
bool UpdateDownloader::replaceSavePath() {
  // With an error_code the rename reports failure through ec instead of throwing.
  std::error_code ec;
  std::filesystem::rename(std::filesystem::path(QFile::encodeName(m_tempFile->fileName()).toStdString()),
                          std::filesystem::path(QFile::encodeName(m_savePath).toStdString()), ec);
  return !ec;
}

void UpdateDownloader::cleanup() {
  // The reply may be the sender of the signal being handled, so it is deleted later from the event
  // loop; the file object can go at once.
  if (m_reply != nullptr) m_reply->deleteLater();
  m_reply = nullptr;
  delete m_tempFile;
  m_tempFile = nullptr;
}

void UpdateDownloader::abort() {
  if (m_reply == nullptr) return;
  TLOG(DEBUG, kLog, "Abort request.\n");
  // The abort makes the reply emit finished, so downloadFinished may already have run cleanup()
  // when this returns; m_reply must not be used after it.
  m_reply->abort();
}

void UpdateDownloader::networkAccessibleChanged(QNetworkAccessManager::NetworkAccessibility accessible) {
  // Any state other than Accessible, the unknown one included, ends the current try.
  if (accessible == QNetworkAccessManager::Accessible) return;
  TLOG(ERR, kLog, "Fail to download file '%s'. (reason: network disconnected)\n", m_url.toUtf8().constData());
  abort();
}

void UpdateDownloader::queryTimeout() {
  TLOG(ERR, kLog, "Fail to download file '%s'. (reason: timeout)\n", m_url.toUtf8().constData());
  abort();
}
