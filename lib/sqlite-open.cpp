#include "sqlite-open.h"

#include "win32.h"

int OpenSqliteAtWindowsPath(const ustring& windows_path, sqlite3** db, int flags,
                            std::string* host_path) {
  *db = nullptr;
  if (host_path) host_path->clear();
  // SQLite works on host files: the drive mapping turns the path into its host form, and
  // that UTF-8 text goes to SQLite whole (the open call is the UTF-8 one, so a new file's
  // text encoding is UTF-8).
  std::string host;
  if (windows_path.empty()) return SQLITE_CANTOPEN;
  if (!w32::WindowsToHost(std::u16string(windows_path.c_str()), host) || host.empty())
    return SQLITE_CANTOPEN;
  if (host_path) *host_path = host;
  return sqlite3_open_v2(host.c_str(), db, flags, nullptr);
}
