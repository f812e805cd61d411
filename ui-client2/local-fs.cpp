/*
 * Answers file questions about drive-letter paths with Win32 calls. Paths are first brought to '/'
 * form by SlashFolder and Join, then turned to '\' by nativePath just before a call. A listing
 * passes each found entry through Passes, which applies the Qt filters to the Win32 attributes. No
 * state is kept between calls.
 */
#include "local-fs.h"

#include <sys/stat.h>

#include <string>

#include "win32.h"

namespace localfs {

namespace {

// The pointer is valid only while the string lives. A temporary argument lasts until the end of
// the full expression, which covers the call it is passed to.
const WCHAR* W(const std::u16string& s) { return reinterpret_cast<const WCHAR*>(s.c_str()); }

// The limit of 128 keeps out letters such as 'é', which isLetter() alone would accept.
bool HasDriveLetter(const QString& path) {
  return path.size() >= 2 && path[1] == QLatin1Char(':') && path[0].unicode() < 128 && path[0].isLetter();
}

// `folder` without trailing separators, except a drive root, which keeps one: "C:/".
QString SlashFolder(const QString& folder) {
  // "C:\docs\\" becomes "C:/docs"; "C:\" is first cut to "C:" and then gets its slash back, since
  // "C:" alone means the drive's current folder on Windows. A lone "/" stays.
  QString f = QString(folder).replace(QLatin1Char('\\'), QLatin1Char('/'));
  while (f.size() > 1 && f.endsWith(QLatin1Char('/'))) f.chop(1);
  if (f.size() == 2 && HasDriveLetter(f)) f += QLatin1Char('/');
  return f;
}

// Avoids a doubled separator at a root: "C:\" and "a" give "C:/a", while "C:\docs" and "a" give
// "C:/docs/a".
QString Join(const QString& folder, const QString& name) {
  const QString f = SlashFolder(folder);
  return f.endsWith(QLatin1Char('/')) ? f + name : f + QLatin1Char('/') + name;
}

// A link whose target is gone (the layer reports the link itself).
bool BrokenLink(const QString& path) {
  std::string host;
  // A path that cannot be mapped to the host counts as not broken.
  if (!w32::WindowsToHost(nativePath(path).toStdU16String(), host)) return false;
  struct stat st;
  // stat() follows the link, so it fails when the target is missing.
  return stat(host.c_str(), &st) != 0;
}

bool Passes(const Entry& e, QDir::Filters filters) {
  const uint32_t a = e.attributes;
  // The dot entries are decided before the attributes are looked at, so a hidden attribute on them
  // has no effect.
  if (e.name == QLatin1String(".")) return (filters & QDir::Dirs) && !(filters & QDir::NoDot);
  if (e.name == QLatin1String("..")) return (filters & QDir::Dirs) && !(filters & QDir::NoDotDot);
  if ((a & FILE_ATTRIBUTE_HIDDEN) && !(filters & QDir::Hidden)) return false;
  const bool reparse = (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (reparse && (filters & QDir::NoSymLinks)) return false;
  const bool device = (a & FILE_ATTRIBUTE_DEVICE) != 0;
  const bool dir = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Only reparse points that are not folders reach the stat() call, so ordinary entries cost no
  // extra file access.
  const bool broken = reparse && !dir && BrokenLink(e.file_path);
  if (device || broken) return (filters & QDir::System) != 0;
  if (dir) return (filters & QDir::Dirs) != 0;
  return (filters & QDir::Files) != 0;
}

}  // namespace

QString nativePath(const QString& path) { return QString(path).replace(QLatin1Char('/'), QLatin1Char('\\')); }

QString driveRoot(const QString& path) {
  if (!HasDriveLetter(path)) return QString();
  return path.left(2).toUpper() + QLatin1Char('\\');
}

QList<Entry> entryList(const QString& folder, QDir::Filters filters) {
  QList<Entry> out;
  std::u16string pattern = nativePath(Join(folder, QStringLiteral("*"))).toStdU16String();
  // As Qt on Windows lists a folder past the classic limit: in the long form.
  if (pattern.size() >= MAX_PATH && HasDriveLetter(folder)) pattern = u"\\\\?\\" + pattern;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(W(pattern), &data);
  // A folder that cannot be opened looks the same to the caller as one with no matching entries.
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    Entry e;
    e.name = QString::fromUtf16(reinterpret_cast<const ushort*>(data.cFileName));
    e.file_path = Join(folder, e.name);
    e.attributes = data.dwFileAttributes;
    if (!e.name.isEmpty() && Passes(e, filters)) out.append(e);
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return out;
}

QStringList drives() {
  QStringList out;
  for (char l : w32::MappedDrives()) out << QString(QLatin1Char(l)) + QStringLiteral(":/");
  return out;
}

bool exists(const QString& path) {
  return GetFileAttributesW(W(nativePath(path).toStdU16String())) != INVALID_FILE_ATTRIBUTES;
}

// "C:" without a separator is not a root: exactly three characters are needed.
bool isRoot(const QString& path) {
  return path.size() == 3 && HasDriveLetter(path) && (path[2] == QLatin1Char('\\') || path[2] == QLatin1Char('/'));
}

bool mkdir(const QString& folder, const QString& name) {
  if (name.isEmpty()) return false;
  return CreateDirectoryW(W(nativePath(Join(folder, name)).toStdU16String()), nullptr) != 0;
}

bool rename(const QString& folder, const QString& from, const QString& to) {
  if (from.isEmpty() || to.isEmpty()) return false;
  const std::u16string a = nativePath(Join(folder, from)).toStdU16String();
  const std::u16string b = nativePath(Join(folder, to)).toStdU16String();
  // Flags 0 ask neither to replace an existing target nor to copy to another volume.
  return MoveFileExW(W(a), W(b), 0) != 0;
}

QString homePath() {
  WCHAR buf[MAX_PATH + 1] = {0};
  if (SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK) return QString();
  return SlashFolder(QString::fromUtf16(reinterpret_cast<const ushort*>(buf)));
}

}  // namespace localfs
