/*
 * Merges two path lists, the disk's and the event database's, from the greatest path down, and
 * turns their differences into events. Both lists must be sorted as ComparePaths orders paths, or
 * equal paths would miss each other and look like an upload plus a removal. A path missing on the
 * disk is put to the black list first, which can hold its event back. Records gather during the
 * walk and are queued only once both lists are used up, so an abort queues none of them.
 */
#include "event-helper.h"

#include <vector>

#include "event-builder.h"
#include "eventdb.h"
#include "log.h"

namespace {

const char kLog[] = "worker_debug";

bool Aborted(const int* abort_flag) { return abort_flag && *abort_flag; }

}  // namespace

EventRecord::EventRecord(const Registry::Entry& e, const ustring& p, bool dir, event_type t)
    : entry(e), path(p), is_dir(dir), type(t) {}
EventRecord::EventRecord(const EventRecord& other) = default;
EventRecord& EventRecord::operator=(const EventRecord& other) = default;
EventRecord::~EventRecord() = default;

// "/" maps to 0 and any other byte to its value plus one, so "/a/b" against "/a.txt" gives 0 - 47
// and a folder's contents stay right behind the folder; plain byte order would put "/a.txt"
// between "/a" and "/a/b".
int EventHelper::ComparePaths(const ustring& a, const ustring& b) {
  // Unsigned, because UTF-8 bytes from 0x80 up could be negative as plain char and sort below
  // ASCII.
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a.c_str_utf8());
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b.c_str_utf8());
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (x[i] == y[i]) continue;
    // Names hold no NUL, so "/" can take the place below every byte.
    const int cx = x[i] == '/' ? 0 : x[i] + 1;
    const int cy = y[i] == '/' ? 0 : y[i] + 1;
    return cx - cy;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int EventHelper::TestFilteredDeleteEvent(EventContext& context, const ustring& path, bool isDir) {
  BlackList2& black_list = context.GetBlackList();
  const int result = isDir ? black_list.TestDirectoryPath(path) : black_list.TestFilePath(path);
  if (result == 0) return 0;
  // Any nonzero result blocks the path, but only a valid filter type leaves a filtered event
  // behind; with another one the removal is just dropped.
  if (FileEventDB::IsValidFilterType(result)) {
    Event removal;
    removal.m_type = Event::EV_REMOVE;
    removal.m_mode = isDir ? static_cast<uint32_t>(Event::F_DIR) : 0u;
    removal.m_path = path;
    context.GetEventDatabaseSafe().setLocalFilteredEvent(
        FileEventDB::ToFilteredEvent(removal, FilteredEvent::FILTERED_SELECTIVE_SYNC));
    TLOG(DEBUG, kLog, "TestFilteredDeleteEvent: filter '%s'. (blocked: %d)\n", path.c_str_utf8(), result);
  }
  return 1;
}

int EventHelper::GenerateEventByDiff(EventContext& context, const ustring& root, const FileList& fs_list,
                                     const FileList& db_list, bool do_merge, const int* abort_flag) {
  const Registry::Entry entry = context.GetEntry();
  // Empty for "/", so that joining it with a list path does not double the leading slash.
  const ustring prefix = root == "/" ? ustring() : root;
  std::vector<EventRecord> records;
  const bool debug = TLOG_ENABLED(DEBUG, kLog);

  auto missing_on_disk = [&](const FileList::Entry& db) {
    const ustring path = prefix + db.path;
    // This runs during the walk, so a filtered event stored here remains even when the walk is
    // aborted later.
    if (TestFilteredDeleteEvent(context, path, db.is_dir()) == 1) return;
    records.emplace_back(entry, path, db.is_dir(),
                         do_merge ? EventRecord::DOWNLOAD_REMOTE : EventRecord::REMOVE_REMOTE);
  };

  FileList::reverse_iterator fs = fs_list.rbegin();
  FileList::reverse_iterator db = db_list.rbegin();
  const FileList::reverse_iterator fs_end = fs_list.rend();
  const FileList::reverse_iterator db_end = db_list.rend();
  while (fs != fs_end && db != db_end) {
    if (Aborted(abort_flag)) return -1;
    const int order = ComparePaths(fs->path, db->path);
    // Going downwards, the greater path cannot turn up later in the other list, so it is on the
    // disk only.
    if (order > 0) {
      records.emplace_back(entry, prefix + fs->path, fs->is_dir(), EventRecord::UPLOAD_LOCAL);
      ++fs;
      continue;
    }
    if (order < 0) {
      missing_on_disk(*db);
      ++db;
      continue;
    }
    if (fs->is_dir() && db->is_dir()) {
      if (debug) TLOG(DEBUG, kLog, "GenerateEventByDiff: skipping: %s.\n", fs->path.c_str_utf8());
    } else if (fs->is_file() && db->is_file()) {
      if (fs->attr == db->attr) {
        if (debug) TLOG(DEBUG, kLog, "GenerateEventByDiff: skipping: %s.\n", fs->path.c_str_utf8());
      } else {
        TLOG(DEBUG, kLog, "GenerateEventByDiff: '%s' is locally modified ...\n", fs->path.c_str_utf8());
        records.emplace_back(entry, prefix + fs->path, false, EventRecord::UPLOAD_LOCAL);
      }
    } else {
      records.emplace_back(entry, prefix + fs->path, fs->is_dir(), EventRecord::UPLOAD_LOCAL);
      // Added after the upload, and so queued before it by the backward loop below.
      if (do_merge) records.emplace_back(entry, prefix + db->path, db->is_dir(), EventRecord::DOWNLOAD_REMOTE);
    }
    ++fs;
    ++db;
  }
  for (; fs != fs_end; ++fs) {
    if (Aborted(abort_flag)) return -1;
    records.emplace_back(entry, prefix + fs->path, fs->is_dir(), EventRecord::UPLOAD_LOCAL);
  }
  for (; db != db_end; ++db) {
    if (Aborted(abort_flag)) return -1;
    missing_on_disk(*db);
  }

  // The walks gave contents before their folder and the greatest name first: backwards, each
  // folder comes before its contents and names ascend.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    switch (it->type) {
      case EventRecord::UPLOAD_LOCAL:
        PushUploadEvent(it->entry, it->path, it->is_dir);
        break;
      case EventRecord::REMOVE_REMOTE:
        PushLocalRemoveEvent(it->entry, it->path, it->is_dir);
        break;
      case EventRecord::DOWNLOAD_REMOTE:
        PushDownloadEvent(it->entry, it->path, it->is_dir);
        break;
    }
  }
  return 0;
}
