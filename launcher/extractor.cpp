/*
 * Unpacks a package with libarchive and reports progress after each entry's data is written.
 * Extraction first walks the package once to get a total, then opens it again and streams entries
 * from a reader to a disk writer, checking stored names and link targets before they are joined to
 * the destination. Counting and listing share one opening routine and write nothing to disk. A
 * failure stops the run at once and leaves earlier entries in place.
 */
#include "extractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "launcher-text.h"
#include "log.h"
#include "notify-adapter.h"
#include "ui-string-table.h"
#include "win32.h"

namespace {

using launcher_text::HostPath;

const char* const kLog = "extractor_debug";
const size_t kBlockSize = 10240;

// The destination's host path with every link resolved: the writer refuses to write through
// a link (ARCHIVE_EXTRACT_SECURE_SYMLINKS), and checks the whole joined path, the part above
// the destination too.
std::string HostFolder(const ustring& win) {
  // An empty result means the path could not be turned into a host path; Extract then refuses the
  // first entry. When realpath fails, for instance because the folder does not exist yet, the
  // unresolved path is used.
  std::string host = HostPath(win);
  if (host.empty()) return "";
  char real[PATH_MAX];
  if (realpath(host.c_str(), real)) return real;
  return host;
}

// The text belongs to the archive object, so it has to be logged before that object is freed.
const char* ErrorText(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "";
}

// The UTF-8 form is null when the stored name cannot be converted; the raw bytes are used then.
// Both can be null, so callers must check.
const char* EntryPath(struct archive_entry* entry) {
  const char* p = archive_entry_pathname_utf8(entry);
  return p ? p : archive_entry_pathname(entry);
}

const char* HardlinkTarget(struct archive_entry* entry) {
  const char* p = archive_entry_hardlink_utf8(entry);
  return p ? p : archive_entry_hardlink(entry);
}

const char* SymlinkTarget(struct archive_entry* entry) {
  const char* p = archive_entry_symlink_utf8(entry);
  return p ? p : archive_entry_symlink(entry);
}

// An entry written below the destination only: files, folders, links that stay inside.
bool EntryAllowed(struct archive_entry* entry) {
  using extractor_internal::IsSafeRelativePath;
  if (!IsSafeRelativePath(EntryPath(entry))) return false;
  // A hard link is decided by its target alone, before the file type is looked at.
  if (HardlinkTarget(entry)) return IsSafeRelativePath(HardlinkTarget(entry));
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return true;
    case AE_IFLNK:
      // Stricter than staying inside needs: a link "a/b" to "../c" would still end below the
      // destination, but its ".." gets it refused.
      return SymlinkTarget(entry) && IsSafeRelativePath(SymlinkTarget(entry));
    default:  // devices, FIFOs, sockets
      return false;
  }
}

}  // namespace

namespace extractor_internal {

bool IsSafeRelativePath(const char* path) {
  if (!path || !*path) return false;
  if (path[0] == '/' || path[0] == '\\') return false;
  // "C:x" has no leading separator, yet it names a drive, so it needs its own test.
  if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':') return false;
  const char* start = path;
  for (const char* p = path;; ++p) {
    // Both separators split components, and the terminator counts as one so that the last
    // component is tested too. In "a/../b" the component between the slashes has length 2 and is
    // "..", so the path is refused; "a/..b" ends in a component of length 3 and passes.
    if (*p == '/' || *p == '\\' || *p == '\0') {
      if (p - start == 2 && start[0] == '.' && start[1] == '.') return false;
      if (*p == '\0') break;
      start = p + 1;
    }
  }
  return true;
}

}  // namespace extractor_internal

int Extractor::Extract() {
  if (package.empty() || destination.empty()) {
    TLOG(ERR, kLog, "Invalid Argument\n");
    return -1;
  }
  TLOG(DEBUG, kLog, "decompress from '%s' to '%s'\n", package.c_str_utf8(), destination.c_str_utf8());
  emit Notify_Adapter::instance().sigUpdateDialogText(uiString(278));

  // The reader only moves forward, so the total comes from a separate pass over the package. An
  // empty archive (0) fails here just like an unreadable one (-1).
  int total = CountEntries();
  if (total < 1) {
    TLOG(ERR, kLog, "Failed to calculate total file numbers, ret: %d\n", total);
    return -1;
  }

  struct archive* reader = archive_read_new();
  if (!reader) {
    TLOG(ERR, kLog, "Allocate extractor failed\n");
    return -1;
  }
  struct archive* writer = archive_write_disk_new();
  if (!writer) {
    TLOG(ERR, kLog, "Allocate extractor failed\n");
    archive_read_free(reader);
    return -1;
  }
  // Every exit from here on must call this exactly once, and only after logging: the entry, its
  // name and the error texts live inside these two objects.
  auto free_both = [&] {
    archive_read_free(reader);
    archive_write_free(writer);
  };
  // No owner, permissions, times, ACLs, flags or attributes restored; nothing written through
  // a link on disk.
  archive_write_disk_set_options(writer, ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                             ARCHIVE_EXTRACT_MAC_METADATA | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_read_support_filter_all(reader);
  archive_read_support_format_all(reader);
  // An empty name would make libarchive read standard input.
  const std::string host_package = HostPath(package);
  if (host_package.empty() || archive_read_open_filename(reader, host_package.c_str(), kBlockSize) != ARCHIVE_OK) {
    TLOG(ERR, kLog, "Failed to read file '%s' ('%s')\n", package.c_str_utf8(), ErrorText(reader));
    free_both();
    return -1;
  }

  const std::string host_destination = HostFolder(destination);
  int current = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader, &entry);
    // The end of the archive is the only way to succeed. Any other result but ARCHIVE_OK, a
    // libarchive warning included, ends the extraction.
    if (r == ARCHIVE_EOF) {
      free_both();
      return 0;
    }
    if (r != ARCHIVE_OK) {
      TLOG(ERR, kLog, "archive_read_next_header failed: '%s'\n", ErrorText(reader));
      free_both();
      return -1;
    }
    if (host_destination.empty() || !EntryAllowed(entry)) {
      const char* name = EntryPath(entry);
      TLOG(ERR, kLog, "archive entry '%s' refused\n", name ? name : "");
      free_both();
      return -1;
    }
    // Set as bytes: the host names are UTF-8, and the writer uses this form as it stands.
    archive_entry_copy_pathname(entry, (host_destination + "/" + EntryPath(entry)).c_str());
    // A hard link's target is stored relative to the archive root, so it gets the same prefix as
    // the path. A symbolic link's target stays as stored, because it resolves from the link's own
    // folder.
    if (const char* target = HardlinkTarget(entry))
      archive_entry_copy_hardlink(entry, (host_destination + "/" + target).c_str());
    if (archive_read_extract2(reader, entry, writer) != ARCHIVE_OK) {
      TLOG(ERR, kLog, "archive_read_extract2 failed: '%s'\n", ErrorText(writer));
      free_both();
      return -1;
    }
    ++current;
    // For three entries the signal carries (3, 1), (3, 2), (3, 3).
    emit Notify_Adapter::instance().sigUpdateProgress(total, current);
    if (archive_write_finish_entry(writer) != ARCHIVE_OK) {
      TLOG(ERR, kLog, "archive_write_finish_entry failed: '%s'\n", ErrorText(writer));
      free_both();
      return -1;
    }
  }
}

namespace {

// The reader both the count and the listing use; null after logging why.
struct archive* OpenForListing(const ustring& destination, const ustring& package) {
  // Neither caller writes to the destination, yet an empty one is refused, so both fields must be
  // set even for counting.
  if (destination.empty() || package.empty()) {
    TLOG(ERR, kLog, "Invalid argument\n");
    return nullptr;
  }
  struct archive* reader = archive_read_new();
  if (!reader) {
    TLOG(ERR, kLog, "Allocate archive failed\n");
    return nullptr;
  }
  archive_read_support_filter_all(reader);
  archive_read_support_format_all(reader);
  const std::string host_package = HostPath(package);
  if (host_package.empty() || archive_read_open_filename(reader, host_package.c_str(), kBlockSize) != ARCHIVE_OK) {
    TLOG(ERR, kLog, "archive_read_open_filename failed: '%s'\n", ErrorText(reader));
    archive_read_free(reader);
    return nullptr;
  }
  // The caller owns the reader from here and must free it; on the failure paths above nothing is
  // left to free.
  return reader;
}

}  // namespace

int Extractor::CountEntries() {
  struct archive* reader = OpenForListing(destination, package);
  if (!reader) return -1;
  int count = 0;
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    ++count;
    archive_read_data_skip(reader);
  }
  archive_read_free(reader);
  return count;
}

int Extractor::ListEntries() {
  struct archive* reader = OpenForListing(destination, package);
  if (!reader) return -1;
  struct archive_entry* entry = nullptr;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    const char* name = EntryPath(entry);
    printf("%s\n", name ? name : "");
    archive_read_data_skip(reader);
  }
  fflush(stdout);
  archive_read_close(reader);
  archive_read_free(reader);
  return 0;
}

// The caller must already have read the entry's header from the reader and written it to the
// writer.
int Extractor::CopyData(struct archive* reader, struct archive* writer) {
  if (!reader || !writer) {
    TLOG(ERR, kLog, "Invalid Argument\n");
    return -1;
  }
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // The block is the reader's own memory and holds only until the next read, so it is written
    // straight away. The offset goes along with it because a sparse file's blocks may leave gaps.
    int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return 0;
    if (r != ARCHIVE_OK) {
      TLOG(ERR, kLog, "archive_read_data_block failed: '%s'\n", ErrorText(reader));
      return -1;
    }
    if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
      TLOG(ERR, kLog, "archive_write_data_block failed: '%s'\n", ErrorText(writer));
      return -1;
    }
  }
}
