// One registry key of pellora's, in the 64-bit view: opened for reading, or created for
// writing, under HKEY_CLASSES_ROOT, HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE. Each failure
// leaves a readable text for the caller's log; nothing here logs. One thread at a time.
#pragma once
#include <list>
#include <string>

#include "ustring.h"
#include "win32.h"

class RegistryKey {
 public:
  enum Root { kNoRoot = 0, kClassesRoot = 1, kCurrentUser = 2, kLocalMachine = 3 };
  enum Mode { kClosed = 0, kRead = 1, kWrite = 2 };

  RegistryKey();
  // Opens for reading when mode is kRead, else for writing; see LastError() on failure.
  RegistryKey(int root, const ustring& path, int mode);
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  int OpenRead(int root, const ustring& path);
  // The key and its missing parents are created.
  int OpenWrite(int root, const ustring& path);
  void Close();

  // The value's bytes as stored, followed by two zero bytes.
  int ReadRaw(const ustring& name, std::string& out);
  // The value taken as a NUL-terminated UTF-16 text; "" when it cannot be read.
  ustring ReadString(const ustring& name);
  // A REG_DWORD's number; a REG_SZ's text and other data parsed as atol parses; 0 when the
  // value cannot be read.
  long ReadNumber(const ustring& name);
  // A REG_SZ with its terminating NUL; the empty name is the key's default value.
  int WriteString(const ustring& name, const ustring& text);
  // The direct sub-keys in the order the system lists them; `out` is replaced only on success.
  int EnumSubKeys(std::list<ustring>& out);

  bool IsOpen() const { return m_handle != kNoHandle(); }
  bool IsReadable() const { return m_mode == kRead || m_mode == kWrite; }
  bool IsWritable() const { return m_mode == kWrite; }
  int GetRoot() const { return m_root; }
  int GetMode() const { return m_mode; }
  const ustring& GetPath() const { return m_path; }
  const ustring& LastError() const { return m_last_error; }

 private:
  static HKEY kNoHandle() { return reinterpret_cast<HKEY>(static_cast<intptr_t>(-1)); }
  void Reset();
  int Open(int root, const ustring& path, int mode);
  int Fail(const char* operation, long code);
  int ReadTyped(const ustring& name, std::string& out, DWORD& type);

  HKEY m_handle;
  int m_root;
  ustring m_path;
  int m_mode;
  ustring m_last_error;
};
