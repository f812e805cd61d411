/*
 * Sets up the shell extensions in the registry in two halves: the machine-wide part under HKLM is
 * only read, and the per-user COM classes under HKCU are written. setupIconOverlay drives it: it
 * requires the service key and an HKLM identifier for each overlay class, works out the library
 * paths, and stops early when the registration is current. Otherwise it writes the classes, ends
 * the user's Explorer processes and stores a flag in SystemDB. That flag and the registered
 * library path are what the next call reads to decide whether to do it again.
 */
#include "icon-overlay.h"

#include <cstdlib>
#include <string>

#include "log.h"
#include "registry-key.h"
#include "system-db.h"

namespace {

const char kLog[] = "icon_overlay_debug";

const char kServiceKey[] = "SOFTWARE\\Kestrova\\Tessary\\IconOverlay";
const char kIdentifiersKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";
const char kClsidKey[] = "SOFTWARE\\Classes\\CLSID\\";
const char kHandlerKey[] = "SOFTWARE\\Classes\\*\\shellex\\tarvonHandlers\\Tessary.SyncFoldertarvon";

// One overlay handler: clsid is looked up in HKLM and registered in HKCU, name becomes the class
// key's default value, and feature serves only the log line about a missing identifier.
struct OverlayClass {
  const char* clsid;
  const char* name;
  const char* feature;
};

// In the order they are tested and registered.
const OverlayClass kOverlays[] = {
    {"{472CE1AD-5D53-4BCF-A1FB-3982A5F55138}", "SyncedModule Class", "synced module"},
    {"{48AB5ADA-36B1-4137-99C9-2BD97F8788AB}", "SyncingModule Class", "syncing module"},
    {"{AEB16659-2125-4ADA-A4AB-45EE21E86469}", "UnsuppModule Class", "filtered module"},
    {"{A433C3E0-8B24-40EB-93C3-4B10D9959F58}", "ReadOnlyModule Class", "read only menu module"},
    {"{C701AD67-3DF0-47C9-89CB-DFA6207BE229}", "NoPermModule Class", "no permission module"},
};

const char kMenuClsid[] = "{2C4A5D61-009C-4561-9A33-6AFD542FD237}";
const char kMenuName[] = "KvelFoldertarvon Class";

const char* Text(const ustring& s) { return s.c_str_utf8(); }

// Logs its own failure, as Write does, so callers can chain these calls with || and simply return
// -1.
int OpenForWrite(RegistryKey& key, const ustring& path) {
  if (key.OpenWrite(RegistryKey::kCurrentUser, path) == 0) return 0;
  TLOG(ERR, kLog, "registry(%d, %s)::OpenWrite: %s\n", RegistryKey::kCurrentUser, Text(path),
       Text(key.LastError()));
  return -1;
}

int Write(RegistryKey& key, const ustring& name, const ustring& value) {
  if (key.WriteString(name, value) == 0) return 0;
  TLOG(ERR, kLog, "registry(%d, %s)::WriteString: %s\n", key.GetRoot(), Text(key.GetPath()),
       Text(key.LastError()));
  return -1;
}

// The per-user copies of both libraries; x86 ones on 32-bit Windows.
bool LibraryPaths(ustring& brisel, ustring& tarvon) {
  WCHAR folder[MAX_PATH] = {0};
  HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
  if (FAILED(hr)) {
    TLOG(ERR, kLog, "SHGetFolderPathW: Error code = 0x%08x\n", static_cast<unsigned>(hr));
    return false;
  }
  BOOL wow64 = FALSE;
  // IsWow64Process gives TRUE for a 32-bit process on 64-bit Windows, where Explorer is a 64-bit
  // process and can load only x64 libraries. When the call fails, the x86 folder is used.
  if (!IsWow64Process(GetCurrentProcess(), &wow64)) wow64 = FALSE;
  const std::string base = std::string(ustring(folder).c_str_utf8()) + "\\Tessary\\app\\icon-overlay\\10\\" +
                           (wow64 ? "x64" : "x86") + "\\";
  brisel = ustring(base + "brisel.dll");
  tarvon = ustring(base + "tarvon.dll");
  return true;
}

// Answers true in doubt: an unreadable key, another library path, an unreadable flag or a flag
// still false all lead to a new registration. Only the first overlay class is looked at, and its
// stored path must equal the expected one exactly.
bool RegistrationNeeded(const ustring& brisel) {
  const ustring path = ustring(kClsidKey) + kOverlays[0].clsid + "\\InprocServer32";
  RegistryKey key;
  if (key.OpenRead(RegistryKey::kCurrentUser, path) != 0) {
    TLOG(ERR, kLog, "registry(HKCU, %s)::Read: %s\n", Text(path), Text(key.LastError()));
    return true;
  }
  if (key.ReadString("") != brisel) {
    TLOG(ERR, kLog, "different version of icon overlay library (%s) is installed\n", Text(brisel));
    return true;
  }
  bool restarted = false;
  if (SystemDB::getWinRestartedExplorer(restarted, false) != 0) {
    TLOG(ERR, kLog, "Failed at 'SystemDB::getWinRestartExplorer', restart explorer anyway\n");
    return true;
  }
  if (!restarted) {
    TLOG(ERR, kLog, "Not yet restarted explorer in this installation, restart explorer\n");
    return true;
  }
  return false;
}

int RegisterMenuClass(const ustring& tarvon) {
  const ustring clsid_path = ustring(kClsidKey) + kMenuClsid;
  RegistryKey clsid, server, handler;
  // All three keys are opened before the first value is written, so a key that cannot be opened
  // leaves the values as they were. A later write failure does not undo the earlier writes.
  if (OpenForWrite(clsid, clsid_path) != 0 || OpenForWrite(server, clsid_path + "\\InprocServer32") != 0 ||
      OpenForWrite(handler, kHandlerKey) != 0)
    return -1;
  // The handler key's default value is the CLSID, which leads the shell to the class key, whose
  // InprocServer32 value names the library to load.
  if (Write(clsid, "", kMenuName) != 0 || Write(server, "", tarvon) != 0 ||
      Write(server, "ThreadingModel", "Apartment") != 0 || Write(handler, "", kMenuClsid) != 0)
    return -1;
  return 0;
}

// The TOKEN_USER stands at the start of the buffer and its Sid points into the same buffer, so the
// result is valid only until the buffer is freed.
const SID_AND_ATTRIBUTES& UserOf(const BYTE* token_user) {
  return reinterpret_cast<const TOKEN_USER*>(token_user)->User;
}

// Ends the Explorer processes of pellora's own user; those of other users stay.
void RestartExplorer() {
  TLOG(ERR, kLog, "restarting explorer...\n");
  BYTE* own = nullptr;
  DWORD own_size = 0;
  // Without the own SID no process can be matched to this user, so nothing is ended.
  if (getProcessUserSid(GetCurrentProcess(), &own, &own_size) != 0) return;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    TLOG(ERR, kLog, "CreateToolhelp32Snapshot: Error code = %d\n", static_cast<int>(GetLastError()));
    free(own);
    return;
  }
  PROCESSENTRY32W entry;
  // Process32FirstW fails unless dwSize holds the structure's size beforehand.
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot, &entry)) {
    TLOG(ERR, kLog, "Process32First: Error code = %d\n", static_cast<int>(GetLastError()));
  } else {
    do {
      // In a do-while loop, continue jumps to the condition, so Process32NextW still advances to
      // the next process.
      if (std::u16string(entry.szExeFile) != u"explorer.exe") continue;
      const int pid = static_cast<int>(entry.th32ProcessID);
      TLOG(ERR, kLog, "killing explorer with pid %d\n", pid);
      // The query right is needed to open the process's token for the SID, the terminate right to
      // end it.
      HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
      if (!process) {
        TLOG(ERR, kLog, "OpenProcess(%d): Error code = %d\n", pid, static_cast<int>(GetLastError()));
        continue;
      }
      // getProcessUserSid leaves this null when it fails, so the free below is then a no-op and
      // one clean-up path serves every outcome.
      BYTE* theirs = nullptr;
      DWORD their_size = 0;
      if (getProcessUserSid(process, &theirs, &their_size) != 0) {
        TLOG(ERR, kLog, "fail to get user info of process %d\n", pid);
      } else if (EqualSid(UserOf(own).Sid, UserOf(theirs).Sid)) {
        TLOG(ERR, kLog, "terminating process with pid %d\n", pid);
        TerminateProcess(process, 0);
      }
      CloseHandle(process);
      free(theirs);
    } while (Process32NextW(snapshot, &entry));
  }
  CloseHandle(snapshot);
  free(own);
}

}  // namespace

int getIconOverlayServiceVersion(int version[2]) {
  RegistryKey key;
  if (key.OpenRead(RegistryKey::kLocalMachine, kServiceKey) != 0) {
    TLOG(ERR, kLog, "registry(HKLM, SOFTWARE\\Kestrova\\Tessary\\IconOverlay)::Read: %s\n",
         Text(key.LastError()));
    return -1;
  }
  version[0] = static_cast<int>(key.ReadNumber("major_version"));
  version[1] = static_cast<int>(key.ReadNumber("minor_version"));
  return 0;
}

// Each identifier is a subkey whose default value holds a CLSID, so the subkeys are listed and
// opened one by one. A subkey that cannot be opened is logged and skipped; a missing match and a
// failed listing both give -1.
int hasShellIconOverlay(const ustring& clsid) {
  RegistryKey key;
  if (key.OpenRead(RegistryKey::kLocalMachine, kIdentifiersKey) != 0) {
    TLOG(ERR, kLog,
         "registry(HKLM, SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers)::Read: %s\n",
         Text(key.LastError()));
    return -1;
  }
  std::list<ustring> names;
  if (key.EnumSubKeys(names) != 0) {
    TLOG(ERR, kLog,
         "registry(HKLM, SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers)::EnumSubKeys: %s\n",
         Text(key.LastError()));
    return -1;
  }
  for (const ustring& name : names) {
    const ustring path = ustring(kIdentifiersKey) + "\\" + name;
    RegistryKey sub;
    if (sub.OpenRead(RegistryKey::kLocalMachine, path) != 0) {
      TLOG(ERR, kLog, "registry(HKLM, %s)::Read: %s\n", Text(path), Text(sub.LastError()));
      continue;
    }
    if (sub.ReadString("") == clsid) return 0;
  }
  return -1;
}

int registerComClass(const ustring& name, const ustring& clsid, const ustring& library) {
  const ustring path = ustring(kClsidKey) + clsid;
  RegistryKey key, server;
  if (OpenForWrite(key, path) != 0 || OpenForWrite(server, path + "\\InprocServer32") != 0) return -1;
  if (Write(key, "", name) != 0 || Write(server, "", library) != 0 ||
      Write(server, "ThreadingModel", "Apartment") != 0)
    return -1;
  return 0;
}

// Writes *buffer and *size only on success; on failure both keep the caller's values.
int getProcessUserSid(HANDLE process, BYTE** buffer, DWORD* size) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    TLOG(ERR, kLog, "OpenProcessToken: Error code = %d\n", static_cast<int>(GetLastError()));
    return -1;
  }
  int result = -1;
  BYTE* info = nullptr;
  DWORD need = 0;
  // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER, having
  // stored the required size in need. Any other error ends the chain here.
  if (!GetTokenInformation(token, TokenUser, nullptr, 0, &need) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    TLOG(ERR, kLog, "GetTokenInformation: Error code = %d\n", static_cast<int>(GetLastError()));
  } else if (need == 0) {
    TLOG(ERR, kLog, "GetTokenInformation return 0");
  } else if ((info = static_cast<BYTE*>(malloc(need))) == nullptr) {
    TLOG(ERR, kLog, "maclloc returns NULL");
  } else if (!GetTokenInformation(token, TokenUser, info, need, &need)) {
    TLOG(ERR, kLog, "GetTokenInformation: Error code = %d", static_cast<int>(GetLastError()));
  } else {
    *buffer = info;
    *size = need;
    // The caller owns the buffer now; clearing info keeps the shared free below from releasing it.
    info = nullptr;
    result = 0;
  }
  free(info);
  CloseHandle(token);
  return result;
}

// The order matters: the HKLM checks come before any HKCU write, so an unsuitable service leaves
// the user's keys untouched, and Explorer is ended only after the whole registration succeeded.
int setupIconOverlay() {
  int version[2] = {0, 0};
  if (getIconOverlayServiceVersion(version) != 0) {
    TLOG(ERR, kLog, "failed to get icon overlay service\n");
    return -1;
  }
  for (const OverlayClass& c : kOverlays) {
    // One absent identifier is enough to give up; the version read above serves only the message.
    if (hasShellIconOverlay(c.clsid) == 0) continue;
    TLOG(WARNING, kLog, "missing feature: %s\n", c.feature);
    TLOG(ERR, kLog, "icon overlay service is not compatible (%u, %u)\n", static_cast<unsigned>(version[0]),
         static_cast<unsigned>(version[1]));
    return -1;
  }
  ustring brisel, tarvon;
  if (!LibraryPaths(brisel, tarvon)) return -1;
  if (!RegistrationNeeded(brisel)) return 0;

  TLOG(ERR, kLog, "upgrading icon overlay ...\n");
  bool registered = true;
  for (const OverlayClass& c : kOverlays) {
    // Stops at the first class that fails. Classes already written stay registered, and Explorer
    // is left running.
    if (registerComClass(c.name, c.clsid, brisel) != 0) {
      registered = false;
      break;
    }
  }
  if (!registered || RegisterMenuClass(tarvon) != 0) {
    TLOG(ERR, kLog, "failed to prepare icon overlay environment\n");
    return -1;
  }
  RestartExplorer();
  // RegistrationNeeded reads this flag. While it stays false, each later setupIconOverlay that
  // passes its checks registers and ends Explorer again.
  if (SystemDB::setWinRestartedExplorer(true) != 0)
    TLOG(ERR, kLog, "Failed to set SystemDB::setWinRestartedExplorer to true (continuing)\n");
  TLOG(ERR, kLog, "icon overlay has been updated...\n");
  return 0;
}
