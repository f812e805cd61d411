/*
 * Gathers CA certificates and writes them as one PEM text to the host form of a Windows path.
 * Crypt32 is loaded at run time, and its three entry points travel in a small table to the helper
 * that turns a store into Qt certificates. A library or symbol that cannot be had is logged, and
 * the export then goes on with the system list alone.
 */
#include "ca-certificate-exporter.h"

#include <QList>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "log.h"
#include "win32.h"

namespace {

const char kLog[] = "default_component";

typedef HCERTSTORE (*OpenStoreFn)(HCRYPTPROV_LEGACY, LPCWSTR);
typedef PCCERT_CONTEXT (*FindCertFn)(HCERTSTORE, DWORD, DWORD, DWORD, const void*, PCCERT_CONTEXT);
typedef BOOL (*CloseStoreFn)(HCERTSTORE, DWORD);

struct Crypt32 {
  OpenStoreFn open = nullptr;
  FindCertFn find = nullptr;
  CloseStoreFn close = nullptr;
};

// Every certificate of one system store; none when it does not open.
QList<QSslCertificate> StoreCertificates(const Crypt32& api, const char16_t* name) {
  QList<QSslCertificate> out;
  HCERTSTORE store = api.open(0, name);
  if (!store) return out;
  PCCERT_CONTEXT ctx = nullptr;
  // The find call frees the context handed to it, so passing the last one back both advances the
  // search and releases it; after the null that ends the loop nothing is left to free.
  while ((ctx = api.find(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, ctx)) != nullptr) {
    out.append(QSslCertificate(
        QByteArray(reinterpret_cast<const char*>(ctx->pbCertEncoded), static_cast<int>(ctx->cbCertEncoded)),
        QSsl::Der));
  }
  api.close(store, 0);
  return out;
}

}  // namespace

CaCertificateExporter::CaCertificateExporter(const QString& windows_path) : m_path(windows_path) {}

CaCertificateExporter& CaCertificateExporter::operator=(const QString& windows_path) {
  m_path = windows_path;
  return *this;
}

int CaCertificateExporter::exportCertificates() {
  QList<QSslCertificate> list = QSslConfiguration::systemCaCertificates();
  HMODULE lib = LoadLibraryW(u"Crypt32");
  if (!lib) {
    TLOG(ERR, kLog, "Cannot find Crypt32 library\n");
  } else {
    Crypt32 api;
    api.open = reinterpret_cast<OpenStoreFn>(GetProcAddress(lib, "CertOpenSystemStoreW"));
    api.find = reinterpret_cast<FindCertFn>(GetProcAddress(lib, "CertFindCertificateInStore"));
    api.close = reinterpret_cast<CloseStoreFn>(GetProcAddress(lib, "CertCloseStore"));
    if (!api.open || !api.find || !api.close) {
      TLOG(ERR, kLog, "could not resolve symbols in crypt32 library\n");
    } else {
      // Only the system's roots may be anchors: OpenSSL takes an intermediate of the file
      // only on a chain that still ends at one of them.
      int left_out = 0;
      for (const QSslCertificate& cert : StoreCertificates(api, u"CA")) {
        // With a null, a self-signed and an intermediate entry here and two in MY, one is appended
        // and left_out ends as 2 + 2 = 4.
        if (cert.isNull() || cert.isSelfSigned())
          ++left_out;
        else
          list.append(cert);
      }
      left_out += StoreCertificates(api, u"MY").size();
      if (left_out > 0)
        TLOG(INFO, kLog, "%d certificates of the user's CA and MY stores are not trust anchors, left out\n",
             left_out);
    }
    FreeLibrary(lib);
  }

  std::string host;
  if (!w32::WindowsToHost(m_path.toStdU16String(), host)) return -1;
  QByteArray pem;
  for (const QSslCertificate& cert : list) pem += cert.toPem();
  QSaveFile file(QString::fromStdString(host));
  if (!file.open(QIODevice::WriteOnly)) return -1;
  if (file.write(pem) != pem.size()) {
    // Without a commit the temporary file is dropped and the target stays untouched.
    file.cancelWriting();
    return -1;
  }
  return file.commit() ? 0 : -1;
}
