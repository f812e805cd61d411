/*
 * Keeps the UI language's code in one mutex-guarded string of the process. loadUILanguage fills it
 * from the database file through ReadStoredLanguage, getUILanguage returns a copy, and
 * setUILanguage changes the string before it hands the code to SystemDB. The lock covers just the
 * string, so nobody waits on it during database work.
 */
#include "ui-language.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sqlite3.h>

#include <mutex>
#include <string>

#include "sqlite-open.h"
#include "system-db.h"
#include "user-root.h"
#include "ustring.h"
#include "win32.h"

namespace {

struct UiLanguage {
  std::mutex mutex;
  QString code = QStringLiteral("def");
};

UiLanguage& Language() {
  static UiLanguage language;
  return language;
}

void SetLanguage(const QString& code) {
  UiLanguage& l = Language();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.code = code;
}

// The stored choice, or "def" when none can be read.
QString ReadStoredLanguage(const QString& db_path) {
  QString result = QStringLiteral("def");
  std::string host;
  if (!w32::WindowsToHost(db_path.toStdU16String(), host) ||
      !QFileInfo(QFile::decodeName(host.c_str())).exists())
    return result;
  sqlite3* db = nullptr;
  if (OpenSqliteAtWindowsPath(ustring(db_path.toUtf8().toStdString()), &db, SQLITE_OPEN_READWRITE) ==
      SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value from system_table WHERE key = 'language';", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      // SQLite owns this text and frees it with the statement, so it is copied into the QString
      // before the finalize.
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      result = text ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QString(QLatin1String(""));
    }
    // Has to come before sqlite3_close, which refuses to close while a statement is open. After a
    // failed prepare stmt is null, and finalizing null does nothing.
    sqlite3_finalize(stmt);
  }
  // Also after a failed open, which may leave a handle.
  sqlite3_close(db);
  return result;
}

}  // namespace

void loadUILanguage() {
  const QString data = QDir::cleanPath(perUserRoot() + QLatin1String("/data"));
  SetLanguage(ReadStoredLanguage(data + QLatin1String("/db/sys.sqlite")));
}

QString getUILanguage() {
  UiLanguage& l = Language();
  std::lock_guard<std::mutex> lock(l.mutex);
  return l.code;
}

void setUILanguage(const QString& code) {
  SetLanguage(code);
  SystemDB::setLanguageOptions(ustring(code.toUtf8().toStdString()));
}
