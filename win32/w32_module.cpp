/*
 * Offers one built-in library, crypt32, through the Win32 loading calls. LoadLibraryW hands out
 * the address of a static object as the handle, and GetProcAddress and FreeLibrary accept only
 * that address. Nothing is mapped or counted, so the handle and its functions stay usable after
 * FreeLibrary.
 */
#include "w32_module.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "w32_crypt.h"
#include "w32_error.h"
#include "w32_text.h"

namespace {

struct Module {
  const char* name;  // lower case, without ".dll"
};

Module g_crypt32{"crypt32"};

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string BareName(const std::string& name) {
  std::string n = Lower(name);
  // Lowering comes first, so "Crypt32.DLL" ends as "crypt32"; a name that is only ".dll" stays
  // whole.
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".dll") == 0) n.resize(n.size() - 4);
  return n;
}

// WIN32_NO_MODULE: names separated by ',' or ';' that no load finds, so a test can take a
// library away.
bool TakenAway(const std::string& bare) {
  const char* v = getenv("WIN32_NO_MODULE");
  if (!v) return false;
  std::string list = v, cur;
  for (size_t i = 0; i <= list.size(); ++i) {
    // The extra pass at the end of the list acts as a closing separator, so the last name is
    // compared too.
    if (i == list.size() || list[i] == ',' || list[i] == ';') {
      if (!cur.empty() && BareName(cur) == bare) return true;
      cur.clear();
    } else if (list[i] != ' ') {
      cur += list[i];
    }
  }
  return false;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR name) {
  const std::string bare = name ? BareName(w32::Utf16ToUtf8(name)) : std::string();
  // A folder part survives BareName, so a full path to the library does not match; a null name
  // fails here as well.
  if (bare != g_crypt32.name || TakenAway(bare)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return &g_crypt32;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (module != &g_crypt32 || !name) {
    // With both arguments bad, the module's error wins.
    SetLastError(module != &g_crypt32 ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (strcmp(name, "CertOpenSystemStoreW") == 0)
    return reinterpret_cast<FARPROC>(&CertOpenSystemStoreW);
  if (strcmp(name, "CertFindCertificateInStore") == 0)
    return reinterpret_cast<FARPROC>(&CertFindCertificateInStore);
  if (strcmp(name, "CertCloseStore") == 0) return reinterpret_cast<FARPROC>(&CertCloseStore);
  if (strcmp(name, "CertFreeCertificateContext") == 0)
    return reinterpret_cast<FARPROC>(&CertFreeCertificateContext);
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  if (module != &g_crypt32) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
