/*
 * Compares an item with its database row by kind, then by size and time, then by the list of names
 * that are always hashed, and holds the non-template halves of the header's templates.
 * ModifiedSince works on values its caller has already queried and reads no file content itself.
 */
#include "file-helper.h"

#include "log.h"
#include "rsapi.h"

namespace {
const char kLog[] = "worker_debug";
}

bool FileHelper::ModifiedSince(const ustring& item_path, bool is_dir, bool is_file,
                               uint64_t size, uint32_t mtime, const DBFileInfo& base_info,
                               bool is_msdos, const std::function<int()>& force_hash) {
  if (is_dir && !base_info.IsDir()) {
    TLOG(INFO, kLog, "ModificationCheck: '%s' appears as FILE in database, but now it is a directory\n",
         item_path.c_str_utf8());
    return true;
  }
  if (!is_dir && base_info.IsDir()) {
    TLOG(INFO, kLog, "ModificationCheck: '%s' appears as DIR in database, but now it is a file\n",
         item_path.c_str_utf8());
    return true;
  }
  // A FAT volume keeps times to two seconds.
  if (is_msdos) mtime &= ~static_cast<uint32_t>(1);
  // Size and time count for files only: a folder whose row is a folder too is unmodified whatever
  // its time.
  if (!is_file) return false;
  // On a FAT volume only the item's time was cut: 1001 became 1000 and matches a row holding 1000,
  // so the row must hold an even time as well.
  if (size != base_info.fileSize || mtime != base_info.localFileModTime) {
    TLOG(INFO, kLog, "ModificationCheck: '%s' is modified (size and mtime not match)\n",
         item_path.c_str_utf8());
    return true;
  }
  // Asked only when size and time match. A listed name is reported modified without a look at its
  // content; -1, no name to ask about, counts as not listed.
  if (force_hash() > 0) {
    TLOG(INFO, kLog, "ModificationCheck: '%s' is modified (force hash check needed)\n",
         item_path.c_str_utf8());
    return true;
  }
  return false;
}

int FileHelper::ForceHash(const ustring& path, const ForceHashCheckListCpp& list) {
  if (path.empty() || path == "/") return -1;
  const ustring name = GetBaseName(path);
  // The list says 0 for an empty name; no name means nothing to decide.
  if (name.empty()) return -1;
  return list.Test(name);
}

int FileHelper::CalculateMd4FromFile(const ustring& full_path, ustring& hash, int* abort_flag) {
  SimpleFileReader reader;
  reader.setFile(full_path);
  // The reader works on the caller's string, so `hash` may be used only after a result of 0.
  reader.setHashString(hash);
  reader.setAbortFlag(abort_flag);
  if (reader.readFile() < 0) {
    TLOG(ERR, kLog, "Failed to calculate checksum for '%s'\n", full_path.c_str_utf8());
    return -1;
  }
  return 0;
}

void FileHelper::LogRemoveByRenameFailure(const ustring& path, const ustring& temp_path) {
  TLOG(ERR, kLog, "Failed to remove '%s' by renaming to '%s'.\n", path.c_str_utf8(),
       temp_path.c_str_utf8());
}

// The removal has failed either way; true only lets RemoveByRename restore its file object to the
// old path.
bool FileHelper::PutBackAfterFailedDelete(const ustring& path, const ustring& temp_path) {
  TLOG(ERR, kLog, "Failed to remove '%s': it could not be deleted as '%s'.\n", path.c_str_utf8(),
       temp_path.c_str_utf8());
  if (FSRenameNoReplace(temp_path, path) == 0) return true;
  TLOG(ERR, kLog, "Failed to move '%s' back to '%s': it stays there.\n", temp_path.c_str_utf8(),
       path.c_str_utf8());
  return false;
}

ustring FileHelper::GetBaseName(const ustring& path) {
  size_t slash = path.rfind('/');
  return slash == ustring::npos ? path : path.substr(slash + 1);
}

int FileHelper::CreateMacAttrFile(const ustring&, const ustring&, ustring&, uint64_t&, ustring&) {
  return -1;
}
