// Whether a local item changed since it was last synchronised, the MD4 of a file, and small
// file chores of the handlers.
//
// The operations that take the worker's context, the handlers' file object or a file-tree
// attribute are written over those types, so that any type with their readers serves.
#pragma once
#include <cstdint>
#include <functional>

#include "blackwhitelist.h"
#include "eventdb.h"
#include "file-op-win.h"
#include "ustring.h"

class FileHelper {
 public:
  // True when `current_file` differs from the last synchronised state `base_info`: another
  // kind of item, another size or time (on a FAT volume to its two-second grain), or an
  // extension whose files are always hashed.
  template <class Context, class LocalFile>
  static bool LocallyModified(Context& context, const LocalFile& current_file,
                              const DBFileInfo& base_info) {
    return ModifiedSince(current_file.GetPath(), current_file.IsDirectory(), current_file.IsFile(),
                         current_file.GetSize(), current_file.GetLastModifiedTime(), base_info,
                         context.GetEntry().isMSDOS, [&context] { return TestForceHash(context); });
  }

  // 0 with the 32 lowercase hexadecimal digits of the file's MD4 in `hash`, or -1.
  static int CalculateMd4FromFile(const ustring& full_path, ustring& hash, int* abort_flag);

  // Renames the item to a fresh name under `temp_path_prefix` and deletes it there, so that
  // the name is free at once even when the deletion is slow or fails.
  template <class LocalFile>
  static bool RemoveByRename(LocalFile& file, const ustring& temp_path_prefix) {
    const ustring temp_path = LocalFile::CreateTempFilePath(temp_path_prefix);
    if (temp_path.empty() || !file.Rename(temp_path)) {
      LogRemoveByRenameFailure(file.GetPath(), temp_path);
      return false;
    }
    file.Delete();
    return true;
  }

  // The text after the last "/", or the whole text.
  static ustring GetBaseName(const ustring& path);

  template <class Attribute>
  static int GetNameAndAttribute(const DIR_ENTRY& entry, const ustring& /*path*/, ustring& name,
                                 Attribute& attr) {
    name = entry.name;
    attr.mtime = entry.mtime;
    attr.size = entry.type == FT_FILE ? entry.size : 0;
    return 0;
  }

  // Mac attribute files are not made on this platform: -1.
  static int CreateMacAttrFile(const ustring& file_path, const ustring& temp_path,
                               ustring& mac_attr_file, uint64_t& mac_attr_size,
                               ustring& mac_attr_hash);

  // Nothing to do on this platform: 0.
  template <class Context>
  static int UpdatePathInode(Context&) {
    return 0;
  }

 private:
  // 1 when the event's file is always hashed, 0 when not, -1 without a name to ask about.
  template <class Context>
  static int TestForceHash(Context& context) {
    return ForceHash(context.GetPath(), context.GetForceHashCheckList());
  }

  static int ForceHash(const ustring& path, const ForceHashCheckListCpp& list);
  static bool ModifiedSince(const ustring& item_path, bool is_dir, bool is_file, uint64_t size,
                            uint32_t mtime, const DBFileInfo& base_info, bool is_msdos,
                            const std::function<int()>& force_hash);
  static void LogRemoveByRenameFailure(const ustring& path, const ustring& temp_path);
};
