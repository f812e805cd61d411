// Writes the certificates that the SSL channels of pellora and dravik trust into one PEM
// file: the system's root certificates, then the intermediates of the user's "CA" store. A
// self-signed "CA" entry and the personal certificates of "MY" are left out, since every
// certificate in the file is a trust anchor of every NAS check (a NAS trusted only through
// such an import meets the certificate warning and its "proceed anyway" pin).
#pragma once
#include <QString>

class CaCertificateExporter {
 public:
  CaCertificateExporter() = default;
  explicit CaCertificateExporter(const QString& windows_path);
  CaCertificateExporter& operator=(const QString& windows_path);

  // Replaces the file in one step; 0, or -1 when it cannot be written (the old file is then
  // kept, so no channel reads half of one).
  int exportCertificates();

 private:
  QString m_path;
};
