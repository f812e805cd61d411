// Writes the certificates the tray trusts into one PEM file, which every SSL channel of
// pellora verifies NAS certificates against. For now the file holds the system's CA
// certificates; the intermediate ("CA") and personal ("MY") stores are added later.
#pragma once
#include <QString>

class CaCertificateExporter {
 public:
  explicit CaCertificateExporter(const QString& windows_path);
  // Rewrites the file; 0, or -1 when it cannot be written (the old file is then kept).
  int exportCertificates();

 private:
  QString m_path;
};

// The shell icon-overlay set-up; 0. (The overlay comes with the shell integration.)
int initIconOverlay();
