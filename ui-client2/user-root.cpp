/*
 * Works out the per-user root from the program's folder, or returns the one a test has set,
 * cleaned by Windows path rules on either way.
 */
#include "user-root.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <mutex>

#include "win32.h"

namespace {

std::mutex& RootMutex() {
  static std::mutex m;
  return m;
}

// Read and written only under RootMutex(); empty means that no test root is set.
QString& TestRoot() {
  static QString root;
  return root;
}

// QDir::cleanPath as Windows has it for "X:/...": the drive stays, and ".." stops at its root
// (Qt keeps a ".." above the root elsewhere).
QString CleanWindowsPath(const QString& path) {
  if (path.size() < 2 || path.at(1) != QLatin1Char(':') || !path.at(0).isLetter())
    return QDir::cleanPath(path);
  QStringList names;
  // "C:/T/app/bin/../.." collects T, app and bin, drops the last two and gives "C:/T"; "C:/.."
  // gives "C:/".
  for (const QString& n : path.mid(2).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    if (n == QLatin1String("..")) {
      if (!names.isEmpty()) names.removeLast();
    } else if (n != QLatin1String(".")) {
      names << n;
    }
  }
  return path.left(2) + QLatin1Char('/') + names.join(QLatin1Char('/'));
}

}  // namespace

QString perUserRoot() {
  {
    std::lock_guard<std::mutex> lock(RootMutex());
    if (!TestRoot().isEmpty()) return TestRoot();
  }
  // Qt gives a host path, so it is turned into the Windows form before the two levels are removed.
  const QByteArray host = QFile::encodeName(QCoreApplication::applicationDirPath());
  QString folder = QString::fromStdU16String(w32::HostToWindows(host.toStdString()));
  folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return CleanWindowsPath(folder + QLatin1String("/../.."));
}

void setPerUserRootForTest(const QString& windows_root) {
  std::lock_guard<std::mutex> lock(RootMutex());
  TestRoot() = windows_root.isEmpty() ? QString() : CleanWindowsPath(windows_root);
}
