#include "file.h"

File::File(const ustring& p, bool case_sensitive) : path(p), is_case_sensitive(case_sensitive) { Stat(); }

bool File::Stat() {
  if (path.empty()) return false;
  // A fresh record each time: the status query fills only what it finds, and a record that
  // kept the type or size of a deleted item would still call it a file.
  FILE_INFO info;
  if (FSStat(path, info, is_case_sensitive) != 0) return false;
  file_info = info;
  return true;
}

bool File::CanRead() const { return !isFileLocked(path, static_cast<int>(GENERIC_READ)); }

bool File::CanReadAndWrite() const { return !isFileLocked(path, static_cast<int>(GENERIC_READ | GENERIC_WRITE)); }

bool File::CanWrite() const { return !isFileLocked(path, static_cast<int>(GENERIC_WRITE | DELETE)); }

bool File::Delete() {
  if (FSRemove(path, false) != 0) return false;
  Stat();
  return true;
}

bool File::MakeDir() {
  if (FSMKDir(path, true) != 0) return false;
  return Stat() && Exists();
}

bool File::Rename(const ustring& new_path) {
  if (FSRename(path, new_path, is_case_sensitive) != 0) return false;
  path = new_path;
  return Stat();
}

bool File::SetLastModifiedTime(uint32_t t) {
  if (FSUTime(path, t, t) != 0) return false;
  return Stat();
}

File File::CreateTempFile(const ustring& prefix) {
  ustring made;
  if (FSMktemp(prefix, made) != 0) return File(ustring(), true);
  return File(made, true);
}

ustring File::CreateTempFilePath(const ustring& prefix) {
  ustring made;
  if (FSCreateTempPath(prefix, made) != 0) return ustring();
  return made;
}
