// Whether a local item changed since it was last synchronised, the MD4 of a file, and small
// file chores of the handlers.
//
// The operations that take the worker's context, the handlers' file object or a file-tree
// attribute are written over those types, so that any type with their readers serves.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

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
  // the name is free at once even when the deletion is slow. False when the item could not
  // be removed: then what is left of it is back at its path (never over an item made there
  // meanwhile) and `file` names it there, unless the move back failed too (logged).
  template <class LocalFile>
  static bool RemoveByRename(LocalFile& file, const ustring& temp_path_prefix) {
    const LocalFile before = file;
    const ustring temp_path = LocalFile::CreateTempFilePath(temp_path_prefix);
    if (temp_path.empty() || !file.Rename(temp_path)) {
      LogRemoveByRenameFailure(file.GetPath(), temp_path);
      return false;
    }
    if (file.Delete()) return true;
    if (PutBackAfterFailedDelete(before.GetPath(), temp_path)) {
      file = before;
      file.Stat();
    }
    return false;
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

  // The bits of a walk's `flag`.
  enum WalkerOption {
    WALK_OPT_DFS = 1,        // a folder is visited after its contents
    WALK_OPT_EXT_INFO = 2,   // entries carry their modification time and size
    WALK_OPT_CUT_MTIME = 4,  // times to the two-second grain of FAT volumes
    // A folder that is there but cannot be listed ends the walk with -3 instead of counting
    // as empty, so that nobody reads its contents as deleted. One that is gone stays empty.
    WALK_OPT_STOP_UNREADABLE = 8,
  };

  // Visits every folder and file below the full local path `path` (".", "..", "#recycle",
  // the sync folder's working directory and reparse points aside), folders the session's black list blocks visited but not
  // entered. The visitor answers false to keep the walk out of a folder; `handler.ForChild()`
  // gives the visitor of a folder just visited (pass a reference to share one visitor).
  // 0 at the end, -1 stopped on `*abort_flag`, -3 a folder could not be listed (with
  // WALK_OPT_STOP_UNREADABLE).
  template <class Visitor, class Context>
  static int Walk(const ustring& path, const Context& context, Visitor handler, int flag,
                  const int* abort_flag) {
    const ustring root = context.GetLocalWatch();
    // The folders being listed, the innermost last: a deep tree costs heap, not stack.
    struct Level {
      Level(const ustring& p, Visitor h) : path(p), handler(h) {}
      ustring path;
      Visitor handler;
      bool top = false;
      DIR_HANDLE dh;
      bool started = false;
      DIR_ENTRY entry;  // the entry at hand, a sub-folder's until its walk is over
      ustring full;
    };
    std::vector<std::unique_ptr<Level>> open;
    auto close_all = [&open] {
      for (auto& level : open) FSCloseDir(level->dh);
      open.clear();
    };
    // False when the black list blocks the folder: its walk is over at once.
    auto enter = [&](const ustring& folder, Visitor h) {
      ustring inside = folder.size() > root.size() ? folder.substr(root.size()) : ustring();
      if (inside.empty()) inside = "/";
      if (context.GetBlackList().TestDirectoryPath(inside) != 0) return false;
      std::unique_ptr<Level> level(new Level(folder, h));
      // The daemon's own working directory, with its recycle folder, is never synchronised.
      level->top = inside == "/";
      FSOpenDir(folder, (flag & WALK_OPT_EXT_INFO) ? 1 : 0, level->dh);
      open.push_back(std::move(level));
      return true;
    };
    if (!enter(path, handler)) return 0;
    while (!open.empty()) {
      Level& at = *open.back();
      const int rc = FSReadDir(at.dh, at.entry);
      if (rc == 1) {
        at.started = true;
        const char* name = at.entry.name.c_str_utf8();
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
            std::strcmp(name, "#recycle") == 0 ||
            (at.top && ustring::compare(at.entry.name, Context::WORKING_DIRECTORY, true) == 0))
          continue;
        if (abort_flag && *abort_flag) {
          close_all();
          return -1;
        }
        if (flag & WALK_OPT_CUT_MTIME) at.entry.mtime &= ~static_cast<uint32_t>(1);
        at.full = at.path + "/" + at.entry.name;
        if (at.entry.type == FT_DIR) {
          if (!(flag & WALK_OPT_DFS) && !at.handler(at.entry, at.full)) continue;
          if (enter(at.full, at.handler.ForChild())) continue;
          if (flag & WALK_OPT_DFS) at.handler(at.entry, at.full);
        } else if (at.entry.type == FT_FILE) {
          at.handler(at.entry, at.full);
        }
        continue;
      }
      const DWORD error = GetLastError();
      FSCloseDir(at.dh);
      const int r = rc == 0 ? 0
                            : ListingFailed(root, at.path, at.started, error,
                                            (flag & WALK_OPT_STOP_UNREADABLE) != 0);
      open.pop_back();
      if (r != 0) {
        close_all();
        return r;
      }
      if (open.empty()) return 0;
      Level& parent = *open.back();
      if (flag & WALK_OPT_DFS) parent.handler(parent.entry, parent.full);
    }
    return 0;
  }

  // Why the folder `folder` below (or at) the sync folder `sync_folder` gave no listing,
  // the last error being `error`: 0 when it is not there (its parent lists without it, or is
  // not there either), -3 when it is there but cannot be read, or the sync folder itself or
  // its drive is gone.
  static int JudgeUnlistedFolder(const ustring& sync_folder, const ustring& folder, DWORD error);

 private:
  // A listing that broke off: after some entries (`started`) the folder is there but cannot
  // be read (-3); before any, JudgeUnlistedFolder decides. `strict` clear: logged, 0.
  static int ListingFailed(const ustring& sync_folder, const ustring& folder, bool started,
                           DWORD error, bool strict);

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
  // Logs the failed deletion and moves the item at `temp_path` back to `path` if that is
  // still free; true when it is back.
  static bool PutBackAfterFailedDelete(const ustring& path, const ustring& temp_path);
};
