// The session actions of the control thread: set-up, pause and resume, reload and removal.
#include <cctype>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "blackwhitelist.h"
#include "detector-vol.h"
#include "detector.h"
#include "event-builder.h"
#include "eventdb.h"
#include "eventmgr.h"
#include "file-op-win.h"
#include "file-status-db.h"
#include "filter-replace.h"
#include "filtered-event.h"
#include "log.h"
#include "long-poll-manager.h"
#include "policy.h"
#include "profile-manager.h"
#include "registry.h"
#include "resume-mgr.h"
#include "syncer.h"
#include "tessary-app.h"
#include "worker.h"

namespace {

const char kLog[] = "client_debug";
typedef unsigned long long ull;

const char* Utf8(const ustring& s) { return s.c_str_utf8(); }
std::string Str(const ustring& s) { return std::string(s.c_str_utf8(), s.size()); }

const char kWorkDir[] = ".KestrovaWorkingDirectory";
const char kRecycleDir[] = "#KvelRecycle";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A path that cannot be looked up counts as not being a directory, so callers need no separate
// test for a missing one.
bool IsDir(const ustring& path) {
  FILE_INFO info;
  return FSStat(path, info, false) == 0 && info.type == FT_DIR;
}

}  // namespace

bool TessaryApp::is_dir(const ustring& path) { return IsDir(path); }

// Any text other than the two named ones, a misspelt or empty one included, selects
// PERM_SYNC_EXEC_BIT_ONLY. This differs from the "sync-all" that add_session fills in when the
// request names no mode.
PermissionMode TessaryApp::GetPermissionMode(const ustring& text) {
  if (text == ustring("sync-all")) return PERM_SYNC_ALL;
  if (text == ustring("domain-only")) return PERM_SYNC_DOMAIN_ONLY;
  return PERM_SYNC_EXEC_BIT_ONLY;
}

// Changes `path` only when it returns true. "C:\Data\\" becomes "C:\Data", while "C:\" keeps its
// separator, without which it would mean the current folder of the drive. "C:\a\..\b" is refused,
// but "C:\a\..b" passes, because whole components are compared.
bool TessaryApp::NormalizeFolderPath(ustring& path) {
  std::string s = Str(path);
  // A drive letter, a colon and a separator: nothing relative, nothing of another drive's
  // current folder.
  if (s.size() < 3 || !std::isalpha(static_cast<unsigned char>(s[0])) || s[1] != ':' ||
      !IsSeparator(s[2]))
    return false;
  while (s.size() > 3 && IsSeparator(s.back())) s.pop_back();
  size_t start = 3;
  // With `<=` a bare drive root gets one round with an empty component, which is accepted; substr
  // at exactly the end is valid and gives an empty string. For "C:\ab" the component runs from 3
  // to 5, and start becomes 6 and ends the loop.
  while (start <= s.size()) {
    size_t end = start;
    while (end < s.size() && !IsSeparator(s[end])) ++end;
    const std::string part = s.substr(start, end - start);
    if (part == "." || part == "..") return false;
    for (char c : part)
      if (static_cast<unsigned char>(c) < 0x20) return false;
    start = end + 1;
  }
  // Control characters, NUL among them, were refused above, so c_str() cannot cut the path short.
  path = ustring(s.c_str());
  return true;
}

// ---------------------------------------------------------------- set-up

int TessaryApp::add_session(const PObject& request, PObject& reply) {
  static const char* const kRequired[] = {"connection_id", "session_id", "view_id", "config_path",
                                          "sync_folder"};
  // Presence is checked for every required key before any value is used, so a request refused here
  // has changed nothing.
  for (const char* key : kRequired) {
    if (!request.hasMember(key)) {
      TLOG(ERR, kLog, "Invalid parameters.\n");
      reply["error"] = "Invalid parameters.";
      return -1;
    }
  }
  // Both folders are used as given in every later path: one that is relative, or that
  // climbs out through "..", would put the working directory and its deletion elsewhere.
  ustring config_path = request["config_path"].asString();
  ustring local_path = request["sync_folder"].asString();
  if (!NormalizeFolderPath(config_path) || !NormalizeFolderPath(local_path)) {
    TLOG(ERR, kLog, "Invalid parameters.\n");
    reply["error"] = "Invalid parameters.";
    return -1;
  }
  const uint64_t sess_id = request["session_id"].asUInt64();
  TLOG(INFO, kLog, "session #%llu is added, info = %s\n", static_cast<ull>(sess_id),
       Utf8(request.toString()));

  PObject record;
  record["conn_id"] = static_cast<PObject::integer_type>(request["connection_id"].asUInt64());
  record["sess_id"] = static_cast<PObject::integer_type>(sess_id);
  record["view_id"] = static_cast<PObject::integer_type>(request["view_id"].asUInt64());
  record["config_path"] = config_path;
  record["local_path"] = local_path;
  // Without a "node_id" of its own the session's node is the view itself, which goes with the
  // default remote path "/". The optional members further down overwrite these defaults.
  record["node_id"] = static_cast<PObject::integer_type>(request["view_id"].asUInt64());
  record["recursive"] = true;
  record["remote_path"] = "/";
  record["sync_mode"] = false;
  record["read_only"] = false;
  record["perm_mode"] = "sync-all";
  record["share_name"] = request["share_name"].asString();
  if (request.hasMember("node_id"))
    record["node_id"] = static_cast<PObject::integer_type>(request["node_id"].asUInt64());
  if (request.hasMember("recursive")) record["recursive"] = request["recursive"].asBool();
  if (request.hasMember("remote_path")) record["remote_path"] = request["remote_path"].asString();
  if (request.hasMember("sync_mode")) record["sync_mode"] = request["sync_mode"].asBool();
  if (request.hasMember("read_only")) record["read_only"] = request["read_only"].asBool();
  if (request.hasMember("perm_mode")) record["perm_mode"] = request["perm_mode"].asString();

  if (create_registry_entry(record) != 0) {
    TLOG(WARNING, kLog, "session %llu is not added, failed to create registry entry\n",
         static_cast<ull>(sess_id));
    reply["error"] = "Failed to create registry entry.";
    return -1;
  }
  return 0;
}

// Returns 0 only when the session is registered. A new session needs no pause of the workers,
// since none of them can be busy with it yet; adding a registered id again goes through the pause
// below.
int TessaryApp::create_registry_entry(const PObject& record) {
  // Unlinked: there is no detector or Syncer to hand the session to.
  if (task == nullptr || task_count <= TASK_SYNCER) return -1;
  const uint64_t sess_id = record["sess_id"].asUInt64();

  // A worker still busy with the registered session would write into the working directory
  // while it is deleted: the session's workers let go first, and the cached transfers whose
  // files lay there are forgotten.
  Registry::Entry old;
  const bool readd = Registry::GetInstance().Find(sess_id, old) == 1;
  if (readd) {
    AbortFilter filter;
    filter.SetSession(sess_id);
    pause_worker();
    interrupt_worker(filter);
    ResumeTransMgr::GetInstance().EraseSession(sess_id);
  }
  const int r = create_registry_entry_locked(record);
  // Reached whether the set-up worked or not, so a failed addition does not leave the workers of
  // the other sessions paused.
  if (readd) resume_worker();
  return r;
}

// Builds everything the entry refers to first and registers it last, so a failure at any step
// returns before the registry is touched. The order matters: the folders must exist before the
// database is opened in them, and the database before the profiles are looked up. When the session
// is already registered, the caller must have paused the workers.
int TessaryApp::create_registry_entry_locked(const PObject& record) {
  Registry::Entry entry;
  shared_pointer<FileEventDB> event_db(new FileEventDB());
  shared_pointer<BlackList2> black_list(new BlackList2());
  shared_pointer<ProfileSet> profiles(new ProfileSet());
  shared_pointer<WhiteListCpp> white_list(new WhiteListCpp());
  shared_pointer<ForceHashCheckListCpp> force_list(new ForceHashCheckListCpp());

  Detector* detector = static_cast<Detector*>(task[TASK_DETECTOR]);
  DetectorVol* detector_vol = static_cast<DetectorVol*>(task[TASK_DETECTOR_VOL]);
  Syncer* syncer = static_cast<Syncer*>(task[TASK_SYNCER]);

  const ustring config_path = record["config_path"].asString();
  const ustring local_path = record["local_path"].asString();
  const ustring remote_path = record["remote_path"].asString();
  const uint64_t sess_id = record["sess_id"].asUInt64();
  const uint64_t conn_id = record["conn_id"].asUInt64();
  const std::string conf = Str(config_path);
  const ustring db_path((conf + "/db/event-db.sqlite").c_str());
  const ustring black_path((conf + "/conf/blacklist.filter").c_str());
  const ustring white_path((conf + "/conf/whitelist.filter").c_str());
  const ustring force_path((conf + "/conf/force-hash-check-list.filter").c_str());

  if (create_session_environment(local_path, config_path, sess_id) != 0) {
    TLOG(ERR, kLog, "Failed to initiailize session environment for sesion %llu\n",
         static_cast<ull>(sess_id));
    return -1;
  }
  TLOG(DEBUG, kLog, "session environment of session %llu is done\n", static_cast<ull>(sess_id));

  if (event_db->initialize(db_path) != 0) {
    TLOG(ERR, kLog, "Failed to initiailize event database for session %llu\n",
         static_cast<ull>(sess_id));
    return -1;
  }
  // create_session_environment has just deleted and remade the recycle folder, so rows about its
  // former contents would describe files that are gone.
  if (event_db->resetRecycleBin() != 0) {
    TLOG(ERR, kLog, "Failed to resetRecycleBin table for session %llu\n", static_cast<ull>(sess_id));
    return -1;
  }
  if (convert_server_filtered_to_file_status_db(*event_db, local_path) != 0) {
    TLOG(ERR, kLog, "convert_server_filtered_to_file_status_db failed\n");
    return -1;
  }
  if (black_list->Load(black_path) != 0) {
    TLOG(ERR, kLog, "Failed to load black list filter for session %llu '%s'\n",
         static_cast<ull>(sess_id), Utf8(black_path));
    return -1;
  }
  // The profile folder is named by the event database, so this has to follow its initialize. The
  // set filled here is the one the entry shares as server_black_lists.
  ProfileManager::GetInstance().LoadProfiles(0, event_db->getProfilePath());
  ProfileManager::GetInstance().GetUserProfileSet(0, *profiles);
  if (white_list->Load(white_path) != 0) {
    TLOG(ERR, kLog, "Failed to load white list filter for session %llu '%s'\n",
         static_cast<ull>(sess_id), Utf8(white_path));
    return -1;
  }
  if (force_list->Load(force_path) != 0) {
    TLOG(ERR, kLog, "Failed to load force hash check filter for session %llu\n",
         static_cast<ull>(sess_id));
    return -1;
  }
  // The watches come after all the loading steps, so a failure in those has no watch to undo.
  if (detector->AddWatch(local_path, sess_id) != 0) {
    TLOG(ERR, kLog, "Failed to add watch for session %llu at '%s'\n", static_cast<ull>(sess_id),
         Utf8(local_path));
    return -1;
  }
  if (detector_vol->AddWatch(local_path, sess_id) != 0) {
    TLOG(ERR, kLog, "Failed to add watch for session %llu at '%s'\n", static_cast<ull>(sess_id),
         Utf8(local_path));
    // Nothing is registered: a watch left behind would feed events of no session.
    detector->RemoveWatch(sess_id);
    return -1;
  }

  entry.conn_id = conn_id;
  entry.sess_id = sess_id;
  entry.view_id = record["view_id"].asUInt64();
  entry.node_id = record["node_id"].asUInt64();
  entry.recursive = record["recursive"].asBool();
  entry.local_path = local_path;
  entry.remote_path = remote_path;
  entry.config_path = config_path;
  entry.share_name = record["share_name"].asString();
  entry.isMSDOS = IsMSDOS(local_path);
  // The session starts paused and stays so until resume_session lowers the flag. The pull job
  // queued below is therefore not the only one: resume_session queues another.
  entry.pause = true;
  entry.read_only = record["read_only"].asBool();
  entry.perm_mode = GetPermissionMode(record["perm_mode"].asString());
  entry.recycle_time = 0;
  entry.server_black_lists = profiles;
  entry.black_list = black_list;
  entry.white_list = white_list;
  entry.event_db = event_db;
  entry.force_hash_check_list = force_list;
  // The entry must be in the registry before the id is handed to the Syncer and the long poller:
  // both work by id, and the Syncer's thread may take the job at once.
  Registry::GetInstance().Set(entry);

  // The merge flag is the opposite of "sync_mode", so the default of false asks for a merging
  // rescan. It is noted before the pull job is queued, because the Syncer issues a pending rescan
  // when a pull finds the session up to date; the other way round, that moment could pass before
  // the rescan was known.
  syncer->AddRescanEvent(sess_id, !record["sync_mode"].asBool());
  LongPollManager::GetInstance().Register(conn_id, sess_id, syncer);
  syncer->AddPullEventJob(sess_id);
  TLOG(INFO, kLog, "Folder '%s' is ready (setting: %s)\n", Utf8(local_path),
       Utf8(record.toString()));
  return 0;
}

// Gives each item held back for its access rights a row in the file status database, under its
// full local path. Failing to read the held events fails the session's set-up, while a row that
// cannot be stored is logged and passed over.
int TessaryApp::convert_server_filtered_to_file_status_db(FileEventDB& event_db,
                                                          const ustring& local_path) {
  std::vector<FilteredEvent> held;
  if (event_db.getServerFilteredEvent(FilteredEvent::FILTERED_ACL, ustring("/"),
                                      FileEventDB::FILTER_FLAG_INCLUDE_CHILD, held) != 0) {
    TLOG(ERR, kLog, "Failed to dump server filtered event to file status db\n");
    return -1;
  }
  for (const FilteredEvent& fe : held) {
    FileStatusInfo info;
    info.fileType = fe.file_type != 0 ? 1 : 0;
    info.syncStatus = 5;
    std::string path = Str(local_path);
    // For a sync folder "C:\Data", the event path "/a/b.txt" becomes "C:\Data\a\b.txt" once the
    // slashes are turned. The root "/" is left off, since it would add a trailing separator and so
    // name a different key than the folder itself.
    if (fe.path != ustring("/")) path += Str(fe.path);
    for (char& c : path)
      if (c == '/') c = '\\';
    info.path = ustring(path.c_str());
    if (FileStatusDB::setFileSyncStat(info) != 0) {
      TLOG(WARNING, kLog, "Failed to convert server filtered event [%s] to FileStatusDB\n",
           Utf8(fe.path));
    }
  }
  return 0;
}

int TessaryApp::create_session_environment(const ustring& local_path, const ustring& config_path,
                                           uint64_t) {
  // Both folders are checked before anything is created or deleted, so a wrong path leaves the
  // disk as it was. Neither folder is created here.
  if (!IsValidSyncFolder(local_path)) {
    TLOG(ERR, kLog, "local watch folder (%s) is not a directory\n", Utf8(local_path));
    return -1;
  }
  if (!is_dir(config_path)) {
    TLOG(ERR, kLog, "local config folder (%s) is not a directory\n", Utf8(config_path));
    return -1;
  }
  const ustring sign((Str(config_path) + "/db/sign").c_str());
  if (FSMKDir(sign, true) != 0) {
    TLOG(ERR, kLog, "Failed to create signature directory at %s.\n", Utf8(sign));
    return -1;
  }
  const std::string work = Str(local_path) + "/" + kWorkDir;
  const ustring work_dir(work.c_str());
  // The result is not looked at, because on a first set-up there is nothing to remove; whether the
  // folder could be made afterwards is what decides. What an earlier run left in it is dropped.
  FSRemove(work_dir, false);
  // A folder deleted while another thread still lists it (the recycle cleaner) stays until
  // that listing ends, and cannot be made again before: a short bounded retry.
  int made = FSMKDir(work_dir, true);
  // At most 100 further tries with 10 ms before each, so about one second of sleeping before the
  // set-up gives up.
  for (int i = 0; made != 0 && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FSRemove(work_dir, false);
    made = FSMKDir(work_dir, true);
  }
  if (made != 0) {
    TLOG(ERR, kLog, "Failed to create working directory at %s.\n", Utf8(work_dir));
    return -1;
  }
  // Lies inside the working directory and was deleted with it, so it has to be made again each
  // time, after its parent.
  const ustring recycle((work + "/" + kRecycleDir).c_str());
  if (FSMKDir(recycle, false) != 0) {
    TLOG(ERR, kLog, "Failed to create recycle bin directory at %s.\n", Utf8(recycle));
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- pause and resume

namespace {

// The ids a request names; one it does not carry selects nothing.
AbortFilter FilterOf(const PObject& request) {
  AbortFilter filter;
  if (request.hasMember("session_id")) filter.SetSession(request["session_id"].asUInt64());
  if (request.hasMember("connection_id")) filter.SetConnection(request["connection_id"].asUInt64());
  return filter;
}

// Either match is enough: a request that carries both ids selects the named session and also every
// session of the named connection.
bool Selects(const AbortFilter& filter, const Registry::Entry& e) {
  return filter.MatchSession(e.sess_id) || filter.MatchConnection(e.conn_id);
}

}  // namespace

int TessaryApp::pause_session(const PObject& request, PObject&) {
  const AbortFilter filter = FilterOf(request);
  // The workers stay paused until all the flags are set. If they went on earlier, one could take
  // up an event of a session that is about to be paused.
  pause_worker();
  interrupt_worker(filter);
  std::vector<Registry::Entry> entries;
  Registry::GetInstance().GetAll(entries);
  for (const Registry::Entry& e : entries)
    if (Selects(filter, e)) Registry::GetInstance().SetPause(e.sess_id, true);
  resume_worker();
  return 0;
}

int TessaryApp::resume_session(const PObject& request, PObject&) {
  const AbortFilter filter = FilterOf(request);
  std::vector<Registry::Entry> entries;
  Registry::GetInstance().GetAll(entries);
  // Without a Syncer in the task table the flags are still lowered; just the pull jobs are left
  // out.
  Syncer* syncer = task_count > TASK_SYNCER ? static_cast<Syncer*>(task[TASK_SYNCER]) : nullptr;
  for (const Registry::Entry& e : entries) {
    if (!Selects(filter, e)) continue;
    // A job is queued only when SetPause answers 1 for the id. The pull then picks up what changed
    // on the NAS during the pause.
    if (Registry::GetInstance().SetPause(e.sess_id, false) == 1 && syncer)
      syncer->AddPullEventJob(e.sess_id);
  }
  return 0;
}

// ---------------------------------------------------------------- reload

int TessaryApp::reload_session(const PObject& request, PObject& reply) {
  if (!request.hasMember("session_id")) {
    TLOG(ERR, kLog, "Invalid parameter\n.");
    reply["error"] = "Invalid parameter";
    return -1;
  }
  const uint64_t sess_id = request["session_id"].asUInt64();
  // A copy of the registered entry. The change functions update both this copy and the registry,
  // so a later step, such as the filter replacement, works with the values set by an earlier one.
  Registry::Entry entry;
  if (Registry::GetInstance().Find(sess_id, entry) != 1) {
    TLOG(ERR, kLog, "invalid session %llu, stop reload\n", static_cast<ull>(sess_id));
    reply["error"] = "Invalid session.";
    return -1;
  }
  TLOG(INFO, kLog, "session #%llu is reloaded, info = %s\n", static_cast<ull>(sess_id),
       Utf8(request.toString()));
  if (request.hasMember("read_only")) change_permission(entry, request["read_only"].asBool());
  if (request.hasMember("do_reload_filter") && request["do_reload_filter"].asBool()) {
    TLOG(INFO, kLog, "reload_session with reload_filter\n");
    // Reports failure through reply["error"] alone. The remaining changes are still made after it,
    // and the error turns into -1 at the end.
    reload_filter(entry, reply);
  }
  if (request.hasMember("recursive")) change_recursive(entry, request["recursive"].asBool());
  // Read for its form only: the permission mode stays the one the session was added with.
  if (request.hasMember("perm_mode")) (void)GetPermissionMode(request["perm_mode"].asString());

  // The flags went in field by field above; the registered entry is not overwritten by this
  // copy, which may be older than a change another thread made meanwhile.
  AbortFilter filter;
  filter.SetSession(sess_id);
  // Comes after the changes, so work that is started again after the interruption finds the new
  // settings.
  interrupt_worker(filter);
  return reply.hasMember("error") ? -1 : 0;
}

// Acts on a real change only; a value equal to the present one does nothing. Going to read-write
// also issues a merging rescan from the root, while going to read-only needs just the flag.
void TessaryApp::change_permission(Registry::Entry& entry, bool read_only) {
  if (entry.read_only && !read_only) {
    TLOG(INFO, kLog, "chaning permission sync of session %llu to read write\n",
         static_cast<ull>(entry.sess_id));
    entry.read_only = false;
    Registry::GetInstance().SetReadOnly(entry.sess_id, false);
    IssueRescan(entry.sess_id, ustring("/"), true);
  } else if (!entry.read_only && read_only) {
    TLOG(INFO, kLog, "chaning permission sync of session %llu to read only\n",
         static_cast<ull>(entry.sess_id));
    entry.read_only = true;
    Registry::GetInstance().SetReadOnly(entry.sess_id, true);
  }
}

void TessaryApp::reload_filter(Registry::Entry& entry, PObject& reply) {
  const ull id = entry.sess_id;
  const std::string conf = Str(entry.config_path) + "/conf";
  // A replacement of the Syncer must not read the lists half reloaded.
  FilterReplaceGuard guard(entry.sess_id);
  // The lists are reached through shared pointers, so loading them here renews the very objects
  // the registered session uses, with no Registry call. A missing list counts as a failed load.
  // The first failure ends the reload: lists loaded before it stay renewed, and ReplaceFilter is
  // not run.
  if (!entry.black_list || entry.black_list->Load(ustring((conf + "/blacklist.filter").c_str())) != 0) {
    TLOG(ERR, kLog, "failed to reload black list filter for sesion %llu\n", id);
    reply["error"] = "Failed to load black list.";
    return;
  }
  if (!entry.white_list || entry.white_list->Load(ustring((conf + "/whitelist.filter").c_str())) != 0) {
    TLOG(ERR, kLog, "failed to reload white list filter for sesion %llu\n", id);
    reply["error"] = "Failed to load white list.";
    return;
  }
  if (!entry.force_hash_check_list ||
      entry.force_hash_check_list->Load(ustring((conf + "/force-hash-check-list.filter").c_str())) != 0) {
    TLOG(ERR, kLog, "failed to reload force hash check list filter for sesion %llu\n", id);
    reply["error"] = "Failed to load force hash check list.";
    return;
  }
  TLOG(INFO, kLog, "Reload session (%llu)\n", id);
  if (ReplaceFilter(entry, false) != 0) {
    TLOG(ERR, kLog, "failed to replace filter for session (%llu)\n", id);
    reply["error"] = "Failed to replace filter";
  }
}

void TessaryApp::change_recursive(Registry::Entry& entry, bool recursive) {
  if (!entry.recursive && recursive) {
    TLOG(INFO, kLog, "switch to recursive\n");
    entry.recursive = true;
    Registry::GetInstance().SetRecursive(entry.sess_id, true);
    // Sets the sync position back to the start, so that the next pull goes through the change log
    // again and brings the records of subfolders, which the present position already lies beyond.
    if (entry.event_db) entry.event_db->setSyncId(0);
  } else if (entry.recursive && !recursive) {
    TLOG(INFO, kLog, "switch to non-recursive\n");
    entry.recursive = false;
    // Registered before the folders are deleted, so whoever notices the deletions already finds
    // the session non-recursive.
    Registry::GetInstance().SetRecursive(entry.sess_id, false);
    // What goes on disk is decided from the rows, so they go only afterwards.
    remove_all_dir(entry);
    if (entry.event_db) entry.event_db->rmAllFolders();
  }
  // Issued even when the value did not change, so a request that carries "recursive" always leads
  // to a rescan.
  IssueRescan(entry.sess_id, ustring("/"), true);
}

namespace {

// Below a top-level folder: deletes the files that the event database holds as synced and
// that are unchanged since, then the folders left empty. True when `dir` is empty after.
bool RemoveSyncedTree(const std::string& local, const std::string& rel, FileEventDB* db) {
  // `rel` starts with a slash and is also the form of the database keys: local "C:\Data" with rel
  // "/Photos" opens "C:\Data/Photos", and a file in it is looked up as "/Photos/x.jpg".
  const std::string dir = local + rel;
  DIR_HANDLE dh;
  // A folder that cannot be listed counts as not empty, which keeps it and every folder above it.
  if (FSOpenDir(ustring(dir.c_str()), 1, dh) != 0) return false;
  std::vector<DIR_ENTRY> entries;
  DIR_ENTRY de;
  while (FSReadDir(dh, de) == 1) {
    const std::string name = Str(de.name);
    if (name == "." || name == "..") continue;
    entries.push_back(de);
  }
  // The listing is read to its end and closed before anything is deleted: an open handle would
  // keep the folder itself from going away, and recursion would hold one handle per level.
  FSCloseDir(dh);
  bool empty = true;
  for (const DIR_ENTRY& e : entries) {
    const std::string child_rel = rel + "/" + Str(e.name);
    const ustring child_path((local + child_rel).c_str());
    if (e.type == FT_DIR) {
      // Depth first: a subfolder is deleted once its own call has found it empty. One that keeps a
      // file makes this folder non-empty too, and so on up to the top.
      if (RemoveSyncedTree(local, child_rel, db))
        FSRemove(child_path, false);
      else
        empty = false;
      continue;
    }
    DBFileInfo row;
    // All conditions must hold. With a row of 1200 bytes and a file that now has 1300, or the same
    // size with another modification time, the file stays. Without a database no file qualifies,
    // so just folders holding no files at all can go.
    const bool synced = db && e.type == FT_FILE &&
                        db->getEventInfo(ustring(child_rel.c_str()), row) == 1 &&
                        row.isExist != 0 && row.fileType == 0 && row.fileSize == e.size &&
                        row.localFileModTime == e.mtime;
    if (synced) {
      TLOG(DEBUG, kLog, "removing %s\n", child_rel.c_str());
      // A file that could not be deleted counts like one that is kept, so its folder is not
      // removed.
      if (FSRemove(child_path, false) != 0) empty = false;
    } else {
      empty = false;
    }
  }
  return empty;
}

}  // namespace

// Works on the folders directly below the sync folder. Files lying in the sync folder itself are
// not touched, since a non-recursive session still syncs that level.
void TessaryApp::remove_all_dir(const Registry::Entry& entry) {
  const std::string local = Str(entry.local_path);
  TLOG(DEBUG, kLog, "removing all folders under %s\n", local.c_str());
  DIR_HANDLE dh;
  if (FSOpenDir(entry.local_path, 0, dh) != 0) {
    TLOG(WARNING, kLog, "folders under %s is not removed\n", local.c_str());
    return;
  }
  std::vector<std::string> folders;
  DIR_ENTRY de;
  while (FSReadDir(dh, de) == 1) {
    const std::string name = Str(de.name);
    // The working directory is skipped because the Syncer's replies receive their files there,
    // whether the session is recursive or not.
    if (de.type != FT_DIR || name == "." || name == ".." || name == kWorkDir) continue;
    folders.push_back(name);
  }
  FSCloseDir(dh);
  // A file never uploaded, changed since its sync or held back by a filter exists only here:
  // it stays, and is simply no longer synced.
  FileEventDB* db = entry.event_db ? entry.event_db.get() : nullptr;
  for (const std::string& name : folders) {
    TLOG(DEBUG, kLog, "removing %s/%s\n", local.c_str(), name.c_str());
    if (RemoveSyncedTree(local, "/" + name, db)) FSRemove(ustring((local + "/" + name).c_str()), false);
  }
}

// ---------------------------------------------------------------- removal

int TessaryApp::remove_session(const PObject& request, PObject& reply) {
  const uint64_t sess_id = request["session_id"].asUInt64();
  AbortFilter filter;
  filter.SetSession(sess_id);
  TLOG(INFO, kLog, "session #%llu is removed\n", static_cast<ull>(sess_id));
  pause_worker();
  interrupt_worker(filter);
  // An id of 0 stands for all sessions; any other value removes just that one.
  if (sess_id != 0) {
    remove_one_session(sess_id, reply);
  } else {
    Registry::Entry e;
    // Each round starts from 0 again, because the session found in the previous round is gone by
    // then.
    while (Registry::GetInstance().FindNext(0, e) == 1) {
      const size_t before = Registry::GetInstance().Size();
      remove_one_session(e.sess_id, reply);
      // If the registry did not shrink, the next round would find the same session again and the
      // loop would never end.
      if (Registry::GetInstance().Size() >= before) break;
    }
  }
  resume_worker();
  return reply.hasMember("error") ? -1 : 0;
}

// The caller must have paused and interrupted the workers, as remove_session does. An unknown id
// is an error and leaves everything as it was.
int TessaryApp::remove_one_session(uint64_t sess_id, PObject& reply) {
  TLOG(INFO, kLog, "remove_one_session '%llu'.\n", static_cast<ull>(sess_id));
  Registry::Entry entry;
  if (Registry::GetInstance().Find(sess_id, entry) != 1) {
    TLOG(ERR, kLog, "invalid session %llu, stop remove\n", static_cast<ull>(sess_id));
    reply["error"] = "Invalid session.";
    return -1;
  }
  // Leaves the registry first, so that no thread looking up the id starts new work while the rest
  // is cleared. The copy in `entry` still supplies the connection id for the long poller below.
  Registry::GetInstance().Clear(sess_id);
  if (task_count > TASK_DETECTOR_VOL) {
    static_cast<Detector*>(task[TASK_DETECTOR])->RemoveWatch(sess_id);
    static_cast<DetectorVol*>(task[TASK_DETECTOR_VOL])->RemoveWatch(sess_id);
  }
  // Follows the removal of the watches; cleared earlier, the pool could be filled again by a
  // detector still watching the folder.
  EventManager::getInstance().ClearSessionEventPool(sess_id);
  DropRescansWhenUpToDate(sess_id);
  LongPollManager::GetInstance().Remove(entry.conn_id, sess_id);
  TLOG(INFO, kLog, "session '%llu' is removed.\n", static_cast<ull>(sess_id));
  return 0;
}
