// The handlers' view of one local file or folder: its path, whether renames and lookups
// respect letter case, and the record of its last status query. Every changing operation
// queries the status again, so the record describes the item after the last operation.
// (Not the socket library's DedarApplication::File.)
#pragma once
#include <cstdint>

#include "file-op-win.h"
#include "ustring.h"

class File {
 public:
  File(const ustring& path, bool is_case_sensitive);

  // False for an empty path or a failed query (the record stays as it was). A missing item
  // is a successful query.
  bool Stat();
  bool Exists() const { return file_info.isExist; }
  bool IsFile() const { return file_info.type == FT_FILE; }
  bool IsDirectory() const { return file_info.type == FT_DIR; }
  uint64_t GetSize() const { return file_info.size; }
  uint32_t GetLastModifiedTime() const { return file_info.mtime; }
  uint32_t GetUid() const { return file_info.uid; }
  uint32_t GetGid() const { return file_info.gid; }
  uint32_t GetMode() const { return file_info.mode; }
  ustring GetName() const { return file_info.name; }
  ustring GetPath() const { return path; }

  // Whether this process could open the item now, as another program holds it.
  bool CanRead() const;
  bool CanReadAndWrite() const;
  bool CanWrite() const;

  // Deletes the file, or the folder with everything in it, directly (not into the recycle bin).
  bool Delete();
  // Creates the folder and any missing parent.
  bool MakeDir();
  // Replaces an existing target. On failure the File keeps its old path.
  bool Rename(const ustring& new_path);
  bool SetLastModifiedTime(uint32_t t);

  // The two status records: existence, size, time, type, path and name.
  bool operator==(const File& o) const { return file_info == o.file_info; }
  bool operator!=(const File& o) const { return file_info != o.file_info; }

  // A new empty file under the prefix; on failure a File whose path is empty.
  static File CreateTempFile(const ustring& prefix);
  // A fresh path under the prefix, the file not created; "" on failure.
  static ustring CreateTempFilePath(const ustring& prefix);

 private:
  ustring path;
  bool is_case_sensitive;
  FILE_INFO file_info;
};
