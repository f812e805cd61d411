/*
 * Wraps one open registry key and reads, writes and enumerates through it. Opening closes any
 * earlier key first, and the int methods return 0 on success or -1 with a text left in
 * m_last_error. Reads go through ReadTyped, which fetches the raw bytes and the type; ReadString
 * and ReadNumber then interpret them. The object owns its handle and closes it on destruction.
 */
#include "registry-key.h"

#include <cstdlib>
#include <new>
#include <vector>

namespace {

// KEY_WOW64_64KEY makes a 32-bit process see the 64-bit view instead of being redirected to its
// own.
const REGSAM kReadAccess = KEY_READ | KEY_WOW64_64KEY;                                   // 0x20119
// Includes the read rights, so a key opened for writing can also be read and enumerated.
const REGSAM kWriteAccess = KEY_READ | KEY_WOW64_64KEY | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;  // 0x2011F

// An unknown index is no root at all, so the open fails.
HKEY RootKey(int root) {
  switch (root) {
    case RegistryKey::kClassesRoot:
      return HKEY_CLASSES_ROOT;
    case RegistryKey::kCurrentUser:
      return HKEY_CURRENT_USER;
    case RegistryKey::kLocalMachine:
      return HKEY_LOCAL_MACHINE;
    default:
      return nullptr;
  }
}

}  // namespace

RegistryKey::RegistryKey() : m_handle(kNoHandle()), m_root(kNoRoot), m_mode(kClosed) {}

// Delegates first, so that the Close inside Open finds the members initialised. The result of the
// open is dropped here; a caller has to ask the object whether it is open.
RegistryKey::RegistryKey(int root, const ustring& path, int mode) : RegistryKey() {
  if (mode == kRead)
    OpenRead(root, path);
  else
    OpenWrite(root, path);
}

RegistryKey::~RegistryKey() { Close(); }

void RegistryKey::Reset() {
  m_handle = kNoHandle();
  m_root = kNoRoot;
  m_path = ustring();
  m_mode = kClosed;
  m_last_error = ustring();
}

int RegistryKey::Fail(const char* operation, long code) {
  std::string text = operation;
  // Code 2 from RegOpenKeyExW gives "RegOpenKeyExW (system error code = 2)"; code 0 adds no
  // suffix.
  if (code != 0) text += " (system error code = " + std::to_string(code) + ")";
  m_last_error = ustring(text);
  return -1;
}

int RegistryKey::Open(int root, const ustring& path, int mode) {
  Close();
  HKEY key = nullptr;
  // Reading needs an existing key, while writing creates the key and any missing parents.
  LONG r = mode == kRead ? RegOpenKeyExW(RootKey(root), path.c_str(), 0, kReadAccess, &key)
                         : RegCreateKeyExW(RootKey(root), path.c_str(), 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, kWriteAccess, nullptr, &key,
                                           nullptr);
  if (r != ERROR_SUCCESS) {
    // Before Fail, because Reset also clears the error text.
    Reset();
    return Fail(mode == kRead ? "RegOpenKeyExW" : "RegCreateKeyExW", r);
  }
  m_handle = key;
  m_root = root;
  m_path = path;
  m_mode = mode;
  return 0;
}

int RegistryKey::OpenRead(int root, const ustring& path) { return Open(root, path, kRead); }

int RegistryKey::OpenWrite(int root, const ustring& path) { return Open(root, path, kWrite); }

void RegistryKey::Close() {
  if (IsOpen()) RegCloseKey(m_handle);
  Reset();
}

int RegistryKey::ReadTyped(const ustring& name, std::string& out, DWORD& type) {
  if (!IsOpen()) return Fail("invalid argument", 0);
  std::vector<char> buffer;
  // Asks for the size, then reads. A REG_SZ "12" with its terminator takes 6 bytes, gets a 16-byte
  // buffer and comes out as 8 bytes.
  for (;;) {
    DWORD size = 0;
    LONG r = RegQueryValueExW(m_handle, name.c_str(), nullptr, &type, nullptr, &size);
    if (r != ERROR_SUCCESS) return Fail("RegQueryValueExW", r);
    try {
      buffer.assign(static_cast<size_t>(size) + 10, '\0');
    } catch (const std::bad_alloc&) {
      return Fail("malloc", static_cast<long>(GetLastError()));
    }
    // Room for the value as it was; one that grew meanwhile sends us back to its size.
    size = static_cast<DWORD>(buffer.size());
    r = RegQueryValueExW(m_handle, name.c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(buffer.data()), &size);
    if (r == ERROR_MORE_DATA) continue;
    if (r != ERROR_SUCCESS) return Fail("ReqQueryValueExW", r);
    out.assign(buffer.data(), size);
    // Two zero bytes end a UTF-16 text that was stored without a terminator; callers that check
    // the size must count them. On failure out is left untouched.
    out.append(2, '\0');
    return 0;
  }
}

int RegistryKey::ReadRaw(const ustring& name, std::string& out) {
  DWORD type = REG_NONE;
  return ReadTyped(name, out, type);
}

namespace {

std::u16string TextOf(const std::string& raw) {
  // Joins low and high bytes into units, drops an odd last byte and cuts at the first null.
  std::u16string units(raw.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                     (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
  return units.substr(0, units.find(u'\0'));
}

}  // namespace

ustring RegistryKey::ReadString(const ustring& name) {
  std::string raw;
  // A failed read and an empty value both give an empty string.
  if (ReadRaw(name, raw) != 0) return ustring();
  return ustring(TextOf(raw).c_str());
}

long RegistryKey::ReadNumber(const ustring& name) {
  std::string raw;
  DWORD type = REG_NONE;
  if (ReadTyped(name, raw, type) != 0) return 0;
  // By the value's type: the bytes of a UTF-16 "12" would read as 1.
  if (type == REG_DWORD && raw.size() >= 4 + 2) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(raw[i]);
    return static_cast<long>(v);
  }
  if (type == REG_SZ) return atol(ustring(TextOf(raw).c_str()).c_str_utf8());
  return atol(raw.c_str());
}

int RegistryKey::WriteString(const ustring& name, const ustring& text) {
  if (!IsOpen()) return Fail("invalid argument", 0);
  if (!IsWritable()) return Fail("Registry is not writable", 0);
  const uchar16_t* w = text.c_str();
  const std::u16string units(w ? w : u"");
  // REG_SZ data counts its terminator, so "12" is written as (2 + 1) * 2 = 6 bytes.
  const DWORD bytes = static_cast<DWORD>((units.size() + 1) * 2);
  LONG r = RegSetValueExW(m_handle, name.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(units.c_str()), bytes);
  if (r != ERROR_SUCCESS) return Fail("RegSetValueExW", r);
  return 0;
}

int RegistryKey::EnumSubKeys(std::list<ustring>& out) {
  if (!IsOpen()) return Fail("invalid argument", 0);
  DWORD count = 0, longest = 0;
  LONG r = RegQueryInfoKeyW(m_handle, nullptr, nullptr, nullptr, &count, &longest, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr);
  if (r != ERROR_SUCCESS) return Fail("RegQueryInfoKey", r);
  std::vector<WCHAR> name;
  try {
    // The reported longest length leaves out the terminator, so the extra room is needed.
    name.assign(static_cast<size_t>(longest) + 10, 0);
  } catch (const std::bad_alloc&) {
    return Fail("RegQueryInfoKey", 0);
  }
  std::list<ustring> names;
  for (DWORD i = 0; i < count; ++i) {
    // Reset for each key, because the call replaces the capacity with the length of the name it
    // returned.
    DWORD len = static_cast<DWORD>(name.size());
    r = RegEnumKeyExW(m_handle, i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
    // Keys deleted since the count was taken just end the list early.
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) return Fail("RegEnumKeyExW", r);
    names.push_back(ustring(std::u16string(name.data(), len).c_str()));
  }
  // Swapped in only at the end: a failure leaves the caller's list as it was, and success replaces
  // its contents.
  out.swap(names);
  return 0;
}
