// The stores are read whole when opened: a PEM file is a few kilobytes, and a caller that
// walks a store sees one state of it.
#include "w32_crypt.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "w32_error.h"
#include "w32_host.h"
#include "w32_paths.h"
#include "w32_text.h"

// CertFindCertificateInStore sets this when a walk has passed the last certificate, so a caller
// can tell the normal end of a walk from a bad handle or an unsupported search.
#define CRYPT_E_NOT_FOUND 0x80092004u

namespace {

const char* const kHostBundle = "/etc/ssl/certs/ca-certificates.crt";
// 16 * 1048576 = 16777216 bytes. ReadFile stops there without failing, and AddPem then drops a
// certificate whose closing line was cut off.
const size_t kMaxPemFile = 16u << 20;

struct Store {
  std::vector<std::vector<BYTE>> certs;
};

// A handed-out context owns its bytes, so it outlives its store.
struct Context {
  CERT_CONTEXT ctx{};
  std::vector<BYTE> der;
  std::shared_ptr<Store> store;
  // Position in the store's certs. A search that is given this context as its previous one goes on
  // at index + 1.
  size_t index = 0;
};

// Guards the three containers below. StoreOf and FreeLocked expect the caller to hold it. Store
// files are read before it is taken, so slow file access does not hold up other callers.
std::mutex g_lock;
std::set<Store*> g_stores;
std::map<const CERT_CONTEXT*, Context*> g_contexts;
// Each store's data lives while its handle or a context of it does.
std::vector<std::shared_ptr<Store>> g_store_refs;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Collects 6 bits per character and emits a byte once 8 are there. "TWFu" has the values 19, 22,
// 5, 46: after two of them acc is 1238 with 12 bits, so 1238 >> 4 = 0x4D goes out and 4 bits stay.
// "TQ==" gives one byte and its last 4 bits are dropped. A foreign character or an empty result is
// a failure.
bool DecodeBase64(const std::string& text, std::vector<BYTE>& out) {
  out.clear();
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    int v = Base64Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<BYTE>((acc >> bits) & 0xFF));
    }
  }
  return !out.empty();
}

// Every well-formed certificate block of a PEM text, in order; anything else is skipped.
void AddPem(const std::string& text, std::vector<std::vector<BYTE>>& out) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = text.find(begin, pos)) != std::string::npos) {
    size_t body = pos + begin.size();
    size_t stop = text.find(end, body);
    // An opening line with no closing line after it ends the search. Blocks found before it stay
    // in the list.
    if (stop == std::string::npos) return;
    std::vector<BYTE> der;
    if (DecodeBase64(text.substr(body, stop - body), der)) out.push_back(std::move(der));
    pos = stop + end.size();
  }
}

bool ReadFile(const std::string& path, std::string& out) {
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) return false;
  out.clear();
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && out.size() < kMaxPemFile) out.append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// The folder of a user store, made empty on first use; false with the last error set.
bool StoreFolder(const std::string& name, std::string& folder) {
  std::string c = w32::DriveHostFolder('C');
  if (c.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // A drive folder of "/" is turned into an empty prefix, so the path starts with one slash and
  // not two.
  folder = (c == "/" ? std::string() : c) + "/.win32/certificates/" + name;
  w32::MakeFolders(folder, 0700);
  struct stat st;
  // The outcome of MakeFolders is judged here: the path must now be a folder, whether it was just
  // made or was there before. A plain file of that name fails too.
  if (w32::HostStat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

bool LoadFolder(const std::string& folder, Store& store) {
  DIR* d = opendir(folder.c_str());
  if (!d) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir gives names in no fixed order. Sorting them keeps the certificate order, and with it
  // each index, the same from one opening to the next while the files are unchanged.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    struct stat st;
    const std::string path = folder + "/" + n;
    if (w32::HostStat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string text;
    if (ReadFile(path, text)) AddPem(text, store.certs);
  }
  return true;
}

}  // namespace

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY, LPCWSTR name) {
  const std::string n = name ? w32::Utf16ToUtf8(name) : std::string();
  auto store = std::make_shared<Store>();
  if (n == "ROOT") {
    std::string text;
    // A host without a bundle has an empty root store.
    if (ReadFile(kHostBundle, text)) AddPem(text, store->certs);
  } else if (n == "CA" || n == "MY") {
    std::string folder;
    if (!StoreFolder(n, folder) || !LoadFolder(folder, *store)) return nullptr;
  } else {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // The store is complete before it enters the shared lists, so no other thread can find it half
  // filled.
  std::lock_guard<std::mutex> g(g_lock);
  g_stores.insert(store.get());
  g_store_refs.push_back(store);
  return store.get();
}

namespace {

// Compares addresses without following the handle, so a closed or foreign handle gives null. The
// returned reference keeps the data alive for the caller.
std::shared_ptr<Store> StoreOf(HCERTSTORE h) {
  for (const auto& s : g_store_refs)
    if (s.get() == h && g_stores.count(s.get())) return s;
  return nullptr;
}

// Looks the pointer up before touching it, so null or an already freed context is simply ignored.
void FreeLocked(PCCERT_CONTEXT c) {
  auto it = g_contexts.find(c);
  if (it == g_contexts.end()) return;
  delete it->second;
  g_contexts.erase(it);
}

}  // namespace

// Walks a store one certificate per call. The previous context is used up even when the call
// fails, so its index has to be read before it is freed. With two certificates, null gives index
// 0, that context gives index 1, and the next call finds 2 >= 2 and reports CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD, DWORD, DWORD find_type,
                                          const void*, PCCERT_CONTEXT previous) {
  std::lock_guard<std::mutex> g(g_lock);
  size_t next = 0;
  auto prev = g_contexts.find(previous);
  if (previous && prev != g_contexts.end()) next = prev->second->index + 1;
  FreeLocked(previous);
  std::shared_ptr<Store> s = StoreOf(store);
  if (!s || find_type != CERT_FIND_ANY) {
    SetLastError(!s ? ERROR_INVALID_HANDLE : ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (next >= s->certs.size()) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  auto* c = new Context;
  c->der = s->certs[next];
  c->store = s;
  c->index = next;
  c->ctx.dwCertEncodingType = X509_ASN_ENCODING;
  // Points into the context's own copy, so der must be filled before this and left unchanged
  // afterwards.
  c->ctx.pbCertEncoded = c->der.data();
  c->ctx.cbCertEncoded = static_cast<DWORD>(c->der.size());
  c->ctx.hCertStore = store;
  g_contexts.emplace(&c->ctx, c);
  return &c->ctx;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  std::lock_guard<std::mutex> g(g_lock);
  FreeLocked(context);
  return TRUE;
}

BOOL CertCloseStore(HCERTSTORE store, DWORD) {
  std::lock_guard<std::mutex> g(g_lock);
  // Removing the handle first makes a second close fail with ERROR_INVALID_HANDLE. Contexts still
  // held by the caller stay usable, since each has its own reference to the store.
  if (!g_stores.erase(static_cast<Store*>(store))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  g_store_refs.erase(std::remove_if(g_store_refs.begin(), g_store_refs.end(),
                                    [store](const std::shared_ptr<Store>& s) { return s.get() == store; }),
                     g_store_refs.end());
  return TRUE;
}
