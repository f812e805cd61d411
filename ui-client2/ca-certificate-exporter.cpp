#include "ca-certificate-exporter.h"

#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "win32.h"

CaCertificateExporter::CaCertificateExporter(const QString& windows_path) : m_path(windows_path) {}

int CaCertificateExporter::exportCertificates() {
  std::string host;
  if (!w32::WindowsToHost(m_path.toStdU16String(), host)) return -1;
  QByteArray pem;
  for (const QSslCertificate& cert : QSslConfiguration::systemCaCertificates()) pem += cert.toPem();
  QSaveFile file(QString::fromStdString(host));
  if (!file.open(QIODevice::WriteOnly)) return -1;
  if (file.write(pem) != pem.size()) {
    file.cancelWriting();
    return -1;
  }
  return file.commit() ? 0 : -1;
}

int initIconOverlay() { return 0; }
