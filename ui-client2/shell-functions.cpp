/*
 * Wraps the Windows shell for the client: Explorer refreshes, the autostart shortcut, real path
 * spelling and the icon of a sync folder. Paths come in as Windows paths, and HostPath converts
 * them wherever Qt's file classes do the work. Four of the actions are also recorded in one shared
 * ShellCalls, guarded by CallsMutex, which tests can read and reset. The lock is held just for the
 * record and released before the shell is called.
 */
#include "shell-functions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <mutex>
#include <string>

#include "file-op-win.h"
#include "win32.h"

namespace {

std::mutex& CallsMutex() {
  static std::mutex m;
  return m;
}

// Reach this only with CallsMutex held.
ShellCalls& Calls() {
  static ShellCalls calls;
  return calls;
}

// The pointer is good only while the string lives. A temporary passed inside a call lasts until
// that call returns, so the result must not be kept.
const WCHAR* W(const std::u16string& s) { return s.c_str(); }

// Qt's file classes take host paths.
QString HostPath(const QString& windows_path) {
  std::string host;
  if (!w32::WindowsToHost(windows_path.toStdU16String(), host)) return QString();
  return QString::fromStdString(host);
}

// This program's executable as Windows names it.
QString OwnExecutable() {
  return QString::fromStdU16String(w32::HostToWindows(QCoreApplication::applicationFilePath().toStdString()));
}

bool IsXp() {
  // The low byte is the major version and the next one the minor, so 5.1 arrives as 0x05 and 0x01.
  DWORD v = GetVersion();
  return (v & 0xFF) == 5 && ((v >> 8) & 0xFF) == 1;
}

QString StartupLink() {
  WCHAR buf[MAX_PATH] = {0};
  if (SHGetFolderPathW(nullptr, CSIDL_STARTUP, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK) return QString();
  return QString::fromStdU16String(std::u16string(buf)) + "/Kestrova Tessary.lnk";
}

const char kSection[] = "[.ShellClassInfo]";

// The four keys set into an existing desktop.ini's [.ShellClassInfo] section; every other
// line stays as it was.
QString MergeDesktopIni(const QString& text, const QList<QPair<QString, QString>>& keys) {
  // The file's own line ending is kept, and so is the presence or absence of a final one.
  const QString nl = text.contains("\r\n") ? "\r\n" : "\n";
  QStringList lines = text.split(nl);
  const bool ended = !lines.isEmpty() && lines.last().isEmpty();
  if (ended) lines.removeLast();
  int start = -1;
  for (int i = 0; i < lines.size(); ++i)
    if (lines[i].trimmed().compare(kSection, Qt::CaseInsensitive) == 0) {
      start = i;
      break;
    }
  QList<bool> done;
  for (int k = 0; k < keys.size(); ++k) done << false;
  // Without the section, it is added at the end with all keys.
  if (start < 0) {
    lines << kSection;
    for (const auto& kv : keys) lines << kv.first + "=" + kv.second;
    return lines.join(nl) + nl;
  }
  int end = start + 1;
  while (end < lines.size() && !lines[end].trimmed().startsWith('[')) ++end;
  // The last line with content in the section. Missing keys go right after it, so blank lines
  // before the next section stay where they are.
  int last = start;
  for (int i = start + 1; i < end; ++i) {
    const QString& line = lines[i];
    if (!line.trimmed().isEmpty()) last = i;
    int eq = line.indexOf('=');
    if (eq < 0) continue;
    QString name = line.left(eq).trimmed();
    for (int k = 0; k < keys.size(); ++k)
      if (!done[k] && name.compare(keys[k].first, Qt::CaseInsensitive) == 0) {
        lines[i] = keys[k].first + "=" + keys[k].second;
        done[k] = true;
      }
  }
  int at = last + 1;
  for (int k = 0; k < keys.size(); ++k)
    if (!done[k]) lines.insert(at++, keys[k].first + "=" + keys[k].second);
  return lines.join(nl) + (ended ? nl : QString());
}

}  // namespace

bool getComputerName(QString& name) {
  WCHAR buf[16] = {0};
  // In: the buffer's size with the terminator. Out: the name's length without it, which the string
  // below relies on.
  DWORD size = 16;
  if (!GetComputerNameW(buf, &size)) return false;
  name = QString::fromStdU16String(std::u16string(buf, size));
  return true;
}

void refreshExplorerWindows() {
  {
    std::lock_guard<std::mutex> lock(CallsMutex());
    ++Calls().refresh_explorer;
  }
  const std::u16string cls = u"CabinetWClass";
  // Passing the previous window makes the search go on behind it, until none is left.
  for (HWND h = nullptr; (h = FindWindowExW(nullptr, h, W(cls), nullptr)) != nullptr;) {
    DWORD_PTR result = 0;
    // Waits at most a second per window and gives up on a hung one, so Explorer cannot block the
    // client for good.
    SendMessageTimeoutW(h, WM_COMMAND, 41504, 0, SMTO_ABORTIFHUNG, 1000, &result);
  }
}

void notifyPathChanged(const QString& path) {
  const std::u16string p = path.toStdU16String();
  SHChangeNotify(SHCNE_UPDATEITEM, 0x2005, W(p), nullptr);
  if (!IsXp()) SHChangeNotify(SHCNE_UPDATEDIR, 0x2005, W(p), nullptr);
}

QString getProgramFilesFolder() {
  WCHAR buf[MAX_PATH] = {0};
  // The x86 folder is tried first; where Windows has none, the plain Program Files folder is used.
  if (SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, SHGFP_TYPE_CURRENT, buf) == S_OK)
    return QString::fromStdU16String(std::u16string(buf));
  buf[0] = 0;
  if (SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, buf) == S_OK)
    return QString::fromStdU16String(std::u16string(buf));
  return QString();
}

void createStartupShortcut() {
  {
    std::lock_guard<std::mutex> lock(CallsMutex());
    ++Calls().create_startup_shortcut;
  }
  QString folder = getProgramFilesFolder().replace('\\', '/');
  QString target = QDir::cleanPath(folder + "/Kestrova/Tessary") + "/bin/launcher.exe";
  QString host = HostPath(target);
  // Without an installed launcher the shortcut starts the running program instead.
  if (host.isEmpty() || !QFile::exists(host)) target = OwnExecutable();
  QString link = StartupLink();
  if (link.isEmpty()) return;
  w32::CreateShellLink(W(link.toStdU16String()), W(target.replace('/', '\\').toStdU16String()));
}

void removeStartupShortcut() {
  {
    std::lock_guard<std::mutex> lock(CallsMutex());
    ++Calls().remove_startup_shortcut;
  }
  QString host = HostPath(StartupLink());
  if (!host.isEmpty()) QFile::remove(host);
}

void toRealWindowsPath(ustring& path) {
  // On failure, the path keeps its case as given and only gets backslashes.
  if (FSGetRealPath(path) == 0) return;
  std::u16string s(path.c_str());
  for (auto& c : s)
    if (c == u'/') c = u'\\';
  path = ustring(s.c_str());
}

void setFolderIcon(const QString& folder) {
  {
    std::lock_guard<std::mutex> lock(CallsMutex());
    Calls().folder_icons << folder;
  }
  const QString icon = OwnExecutable();
  const std::u16string wfolder = folder.toStdU16String();
  // Explorer reads a desktop.ini only in folders marked this way.
  PathMakeSystemFolderW(W(wfolder));
  const QString ini = folder + "/desktop.ini";
  const QString host = HostPath(ini);
  if (host.isEmpty()) return;
  const QString index = (GetVersion() & 0xFF) < 6 ? "2" : "1";
  const QList<QPair<QString, QString>> keys{
      {"ConfirmFileOp", "0"}, {"IconFile", icon}, {"IconIndex", index}, {"InfoTip", "Kestrova Tessary."}};
  QByteArray bytes;
  QFile old(host);
  if (old.exists() && old.open(QIODevice::ReadOnly)) {
    QByteArray was = old.readAll();
    old.close();
    // The file's own encoding: UTF-16LE with its byte-order mark, else the ANSI code page
    // (UTF-8 here, so any icon path fits).
    if (was.startsWith("\xFF\xFE")) {
      // Skips the two mark bytes and counts in 16-bit units, so 10 bytes hold 4 characters.
      QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(was.constData() + 2), (was.size() - 2) / 2);
      QString merged = MergeDesktopIni(text, keys);
      bytes = QByteArray("\xFF\xFE", 2);
      for (QChar c : merged) {
        // Low byte first, as UTF-16LE requires: "A" becomes 41 00.
        bytes.append(static_cast<char>(c.unicode() & 0xFF));
        bytes.append(static_cast<char>(c.unicode() >> 8));
      }
    } else {
      const bool bom = was.startsWith("\xEF\xBB\xBF");
      QString merged = MergeDesktopIni(QString::fromUtf8(bom ? was.mid(3) : was), keys);
      bytes = (bom ? QByteArray("\xEF\xBB\xBF") : QByteArray()) + merged.toUtf8();
    }
  } else {
    for (const char* line : {"[.ShellClassInfo]", "ConfirmFileOp=0"}) bytes += QByteArray(line) + "\n";
    bytes += "IconFile=" + icon.toUtf8() + "\n";
    bytes += "IconIndex=" + index.toUtf8() + "\n";
    bytes += "InfoTip=Kestrova Tessary.\n";
  }
  // Written whole or not at all, so a full disk never leaves half of the user's file.
  QSaveFile out(host);
  if (out.open(QIODevice::WriteOnly)) {
    out.write(bytes);
    out.commit();
  }
  // Set after the commit, since that puts a new file in the old one's place.
  SetFileAttributesW(W(ini.toStdU16String()), FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN);
}

void syncFolderLinkedHook(const QString&) {}

ShellCalls shellCallsForTest() {
  std::lock_guard<std::mutex> lock(CallsMutex());
  // The copy is made under the lock, so the caller can read it freely.
  return Calls();
}

void resetShellCallsForTest() {
  std::lock_guard<std::mutex> lock(CallsMutex());
  Calls() = ShellCalls();
}
