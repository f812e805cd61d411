/*
 * Keeps pending sync events in a tree shaped like the synced folder, so that an event for a folder
 * and events for things below it are not worked on together. A push finds or makes the node for
 * its path and merges the new event with the one already there. A pop hands an event to a worker
 * and raises hold counts on the folders above; finishing the event or giving it back lowers them.
 * If a push merges into a node that a worker holds, the node turns to RETRY, and the worker must
 * fetch the merged event by path before it can report it done. A DONE folder carries no event and
 * stays as a link to what lies below. The tree is guarded by one mutex and the two event totals by
 * a second, which is taken after the first where both are needed.
 */
#include "eventlist2.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "file-status-db.h"
#include "log.h"

namespace {

const ustring& Log() {
  static const ustring log("event_list_debug");
  return log;
}

// The largest signed 64-bit value. HandleConflict lets any new event count as newer than an old
// one with this id: with an old id of this value and a new id of 12, the plain comparison says no,
// but the second test says yes.
const uint64_t kGeneratedSyncId = 0x7FFFFFFFFFFFFFFFULL;

std::string Utf8(const ustring& s) { return std::string(s.c_str_utf8(), s.size()); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Attributes

EventList2::Attribute EventList2::ToAttribute(const Event& e) {
  // Copies field by field and must stay in step with ToEvent, because events pass through both on
  // their way in and out. A field added to one alone would be lost between push and pop.
  Attribute a;
  a.type = e.m_type;
  a.mode = e.m_mode;
  a.syncID = e.m_sync_id;
  a.maxSyncID = e.m_max_id;
  a.sessID = e.m_sess_id;
  a.hash = e.m_data_hash;
  a.path = e.m_path;
  a.opt = e.m_opt;
  a.mac_attr_hash = e.m_mac_attr_hash;
  a.size = e.m_data_size;
  a.mac_attr_size = e.m_mac_attr_size;
  a.time = static_cast<int64_t>(e.m_time);
  a.exec_bit = e.m_exec_bit;
  a.m_privilege = e.m_privilege;
  return a;
}

Event EventList2::ToEvent(const Attribute& a) {
  Event e;
  e.m_type = a.type;
  e.m_mode = a.mode;
  e.m_sync_id = a.syncID;
  e.m_max_id = a.maxSyncID;
  e.m_sess_id = a.sessID;
  e.m_data_hash = a.hash;
  e.m_path = a.path;
  e.m_opt = a.opt;
  e.m_mac_attr_hash = a.mac_attr_hash;
  e.m_data_size = a.size;
  e.m_mac_attr_size = a.mac_attr_size;
  // Keeps the low 32 bits of the 64-bit time. 0x100000005 comes out as 5, and a negative time
  // wraps around instead of being rejected.
  e.m_time = static_cast<uint32_t>(static_cast<uint64_t>(a.time) & 0xFFFFFFFFULL);
  e.m_exec_bit = a.exec_bit;
  e.m_privilege = a.m_privilege;
  return e;
}

// Empties what marks a node as carrying an event: type, path, hash, sync id and mode, the mode
// taking the side and the rescan and conflict flags with it. Sizes, times and the session id keep
// their old values, so they mean nothing once the type is EV_EMPTY.
void EventList2::ClearAttribute(Attribute& a) {
  a.type = Event::EV_EMPTY;
  a.hash.clear();
  a.path.clear();
  a.mode = 0;
  a.syncID = 0;
}

// Starts with the side and appends a word for each flag that is set, so a local event in conflict
// gives "local,conflict".
ustring EventList2::ModeText(const Attribute& a) {
  std::string s = IsServerEvent(a) ? "server" : "local";
  if (a.mode & F_LOCAL_SUBDIR_RESCAN) s += ",local-dir-rescan";
  if (a.mode & F_SERVER_SUBDIR_RESCAN) s += ",server-dir-rescan";
  if (a.mode & F_LOCAL_SUBDIR_RESCAN_STAT) s += ",local-dir-rescan-stat";
  if (a.mode & F_SERVER_SUBDIR_RESCAN_STAT) s += ",server-dir-rescan-stat";
  if (a.mode & F_CONFLICT) s += ",conflict";
  if (a.mode & F_FILE_TYPE_CONFLICT) s += ", file-type-conflict";
  return ustring(s);
}

const char* EventList2::StatusText(Status s) {
  switch (s) {
    case WAITING:
      return "WAITING";
    case PROCESSING:
      return "PROCESSING";
    case DONE:
      return "DONE";
    case RETRY:
      return "RETRY";
  }
  // Reached only by a value outside the four statuses; having no default case lets the compiler
  // warn when a status is added.
  return "";
}

// Lets a folder's event go ahead once the file event of the same name under this parent is
// finished or dropped. GetFirstWaiting does not hand out flagged nodes, so forgetting this call
// would leave the folder's event waiting. A missing folder is fine.
void EventList2::FindAndUnSetDirFileTypeConflict(DirNode* node, const ustring& name) {
  std::unique_ptr<DirNode>* d = node->dir.find(name);
  if (d) UnSetFileTypeConflict((*d)->attr);
}

// The counterpart for a file that was waiting behind a folder event of the same name.
void EventList2::FindAndUnSetFileFileTypeConflict(DirNode* node, const ustring& name) {
  FileNode* f = node->file.find(name);
  if (f) UnSetFileTypeConflict(f->attr);
}

// ---------------------------------------------------------------------------------------
// Conflict rules

void EventList2::CopyFlag(const Attribute& src, Attribute& dst) {
  // ORs in the rescan and conflict flags but not the side, so the merged event keeps the side of
  // whichever input won. Carrying the type conflict flag over matters: otherwise a merge would let
  // a node overtake the event of the same name that it waits for.
  dst.mode |= src.mode & (F_LOCAL_SUBDIR_RESCAN | F_SERVER_SUBDIR_RESCAN |
                          F_LOCAL_SUBDIR_RESCAN_STAT | F_SERVER_SUBDIR_RESCAN_STAT | F_CONFLICT |
                          F_FILE_TYPE_CONFLICT);
}

// Settles a file changed on both sides. A removal yields to the other side's event, so a local
// edit survives a server removal and the reverse. If both are removals the first branch takes the
// server's. If neither is, the server's event is used and marked as a conflict for the worker.
void EventList2::HandleTypeConflict(const Attribute& serv_attr, const Attribute& local_attr,
                                    Attribute& attr) {
  if (local_attr.type == Event::EV_REMOVE) {
    attr = serv_attr;
  } else if (serv_attr.type == Event::EV_REMOVE) {
    attr = local_attr;
  } else {
    attr = serv_attr;
    SetConflict(attr);
  }
}

// Merges a node's old event with the one just pushed. An EV_EMPTY input counts as no event, and
// the other is taken unchanged. Beyond that, folders and files follow different rules, and the
// choice between them is made on the new event alone.
void EventList2::HandleConflict(const Attribute& old_attr, const Attribute& new_attr,
                                Attribute& attr) {
  if (old_attr.type == Event::EV_EMPTY) {
    attr = new_attr;
    return;
  }
  if (new_attr.type == Event::EV_EMPTY) {
    attr = old_attr;
    return;
  }
  // Consulted only when both events come from the server, as sync ids order the server's changes.
  // Equal ids do not count as newer, so the old event stays.
  const bool new_is_newer =
      new_attr.syncID > old_attr.syncID || old_attr.syncID == kGeneratedSyncId;
  const bool old_server = IsServerEvent(old_attr);
  const bool new_server = IsServerEvent(new_attr);

  if (IsDir(new_attr)) {
    // Copies first: `attr` may alias neither input, but be safe with what it copies from.
    Attribute result;
    // For folders the server's event outranks a local one whichever came first, and two local
    // events leave the later. Only two server events are compared by sync id.
    if (!old_server) {
      result = new_attr;
      CopyFlag(old_attr, result);
    } else if (!new_server) {
      result = old_attr;
      TLOG(INFO, Log(), "Server modify and then Local modify, do server event\n");
    } else if (new_is_newer) {
      result = new_attr;
      CopyFlag(old_attr, result);
    } else {
      result = old_attr;
    }
    // The folder was to be removed and now is not, so the contents below it may no longer match
    // what was recorded. The flag names the side of the dropped removal, even when the result
    // comes from the other side: a local removal followed by a server create gives a server event
    // marked for a local rescan.
    if (old_attr.type == Event::EV_REMOVE && result.type != Event::EV_REMOVE) {
      if (old_server) {
        SetServerSubDirRescan(result);
        TLOG(INFO, Log(), "Mark node to be ServerSubDirRescan(pre-event dir delete) [%s].\n",
             result.path.c_str_utf8());
      } else {
        SetLocalSubDirRescan(result);
        TLOG(INFO, Log(), "Mark node to be LocalSubDirRescan(pre-event dir delete) [%s].\n",
             result.path.c_str_utf8());
      }
    }
    attr = std::move(result);
    return;
  }

  Attribute result;
  if (!old_server && !new_server)
    result = new_attr;
  else if (!old_server && new_server)
    HandleTypeConflict(new_attr, old_attr, result);
  else if (old_server && !new_server)
    HandleTypeConflict(old_attr, new_attr, result);
  else
    result = new_is_newer ? new_attr : old_attr;
  CopyFlag(old_attr, result);
  attr = std::move(result);
}

// ---------------------------------------------------------------------------------------
// Construction, counters, paths

std::unique_ptr<EventList2::DirNode> EventList2::NewRoot() {
  // The root starts as DONE because it has no event yet. Pop searches below a DONE root, whereas a
  // WAITING root would be popped itself.
  std::unique_ptr<DirNode> r(new DirNode);
  r->name = ustring("/");
  r->status = DONE;
  return r;
}

EventList2::EventList2() : root(NewRoot()) {}

EventList2::~EventList2() { FreeTree(root, false); }

// Moves subfolders into a flat list before their parents are destroyed. Letting the nested
// unique_ptrs unwind by themselves would recurse once for each level and could exhaust the stack
// on a very deep tree.
EventList2::DirNode::~DirNode() {
  std::vector<std::unique_ptr<DirNode>> below;
  dir.takeAll(below);
  while (!below.empty()) {
    std::unique_ptr<DirNode> n = std::move(below.back());
    below.pop_back();
    n->dir.takeAll(below);
  }  // each folder goes without children of its own left
}

void EventList2::SetWatchPath(const ustring& path) { watch_path = path; }

// Visits a folder before its subfolders, passing the depth below `top` (0 for `top` itself). The
// first visit that returns false ends the whole walk, not just that branch. An explicit stack
// replaces recursion, so its size is the depth of the next folder.
template <class Visit>
void EventList2::ForEachDir(const DirNode* top, Visit visit) {
  struct Frame {
    const DirNode* node;
    NamedList<std::unique_ptr<DirNode>>::const_iterator next;
  };
  if (!visit(top, 0)) return;
  std::vector<Frame> stack{{top, top->dir.begin()}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.node->dir.end()) {
      stack.pop_back();
      continue;
    }
    // Advances the iterator before the push, because push_back may move the frames and leave `f`
    // dangling.
    const DirNode* c = (f.next++)->get();
    if (!visit(c, static_cast<int>(stack.size()))) return;
    stack.push_back({c, c->dir.begin()});
  }
}

// Visits subfolders before the folder that holds them, so the callbacks can erase as they go.
// `files` runs once a folder's subfolders are dealt with, and `dir_done` then decides about that
// folder from its parent. `kept` counts the surviving nodes: a folder with two kept files reports
// 2, and if it stays too, its parent adds 3. The top folder is never offered for removal.
template <class DirDone, class Files>
void EventList2::WalkChildrenFirst(DirNode* node, int& refCount, DirDone dir_done, Files files) {
  struct Frame {
    DirNode* node;
    NamedList<std::unique_ptr<DirNode>>::iterator next;
    int kept;
  };
  std::vector<Frame> stack{{node, node->dir.begin(), 0}};
  for (;;) {
    Frame& f = stack.back();
    if (f.next != f.node->dir.end()) {
      DirNode* c = f.next->get();
      stack.push_back({c, c->dir.begin(), 0});
      continue;
    }
    files(f.node, f.kept);
    const int kept = f.kept;
    stack.pop_back();
    if (stack.empty()) {
      refCount += kept;
      return;
    }
    Frame& parent = stack.back();
    // The iterator still points at the folder just finished. `dir_done` must either erase that
    // folder and store the next position or step past it; otherwise the same folder would be
    // walked again without end.
    dir_done(parent.node, parent.next, kept, parent.kept);
  }
}

void EventList2::FreeTree(std::unique_ptr<DirNode>& node, bool log) {
  if (!node) return;
  if (log && TLOG_ENABLED(DEBUG, Log())) {
    // Each folder after the folders below it, as they go.
    struct Frame {
      const DirNode* node;
      NamedList<std::unique_ptr<DirNode>>::const_iterator next;
    };
    std::vector<Frame> stack{{node.get(), node->dir.begin()}};
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next != f.node->dir.end()) {
        const DirNode* c = (f.next++)->get();
        stack.push_back({c, c->dir.begin()});
        continue;
      }
      TLOG(DEBUG, Log(), "[Remove Dir] = [%s]\n", f.node->name.c_str_utf8());
      stack.pop_back();
    }
  }
  node.reset();
}

// Totals cover events that are waiting as well as those handed out. Popping or giving back an
// event therefore leaves them alone; they change on push, on completion and on removal.
void EventList2::AddCount(bool server, int delta) {
  std::lock_guard<std::mutex> lk(mutex_count);
  if (server)
    server_event_count += delta;
  else
    local_event_count += delta;
}

// Counts one more held event on `start` and on every folder up to the root. Callers pass the
// parent of the held node, so a folder's counts speak of what is held below it; the root, having
// no parent, counts its own hold on itself.
void EventList2::RaiseRef(DirNode* start, bool server) {
  for (DirNode* n = start; n; n = n->parent) ++(server ? n->refServerCount : n->refLocalCount);
}

// Must undo RaiseRef with the same start and the same side. A mismatch would leave a count above
// zero, and GetFirstWaiting would go on passing over that folder's own event.
void EventList2::LowerRef(DirNode* start, bool server) {
  for (DirNode* n = start; n; n = n->parent) --(server ? n->refServerCount : n->refLocalCount);
}

// A merge into a held node leaves the worker's hold in place: the folders above stay blocked
// until the holder is given the merged event and finishes it. Only the side may change.
void EventList2::MoveHold(DirNode* start, bool from_server, bool to_server) {
  // With an unchanged side the counts are already right. If a held local event merges into a
  // server one, refLocalCount drops and refServerCount rises by one along the whole chain.
  if (from_server == to_server) return;
  LowerRef(start, from_server);
  RaiseRef(start, to_server);
}

// "/a/b/c" gives parent "/a/b" and name "c"; "/a" gives an empty parent, which WalkPath takes as
// the root. A path ending in "/" is refused, and that includes "/" itself, so callers deal with
// the root before coming here.
int EventList2::SplitPath(const ustring& path, std::string& parent, ustring& name) {
  const std::string p = Utf8(path);
  if (!p.empty() && p.back() == '/') return -1;
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    parent.clear();
    name = ustring(p);
  } else {
    parent = p.substr(0, slash);
    name = ustring(p.substr(slash + 1));
  }
  return 0;
}

// Follows the components of `parent` down from the root, ignoring leading and doubled slashes.
// Without `create` it returns null at the first missing folder, so lookups do not grow the tree.
EventList2::DirNode* EventList2::WalkPath(const std::string& parent, bool create) {
  DirNode* cur = root.get();
  size_t i = 0;
  while (i < parent.size()) {
    if (parent[i] == '/') {
      ++i;
      continue;
    }
    size_t end = parent.find('/', i);
    if (end == std::string::npos) end = parent.size();
    const ustring comp(parent.substr(i, end - i));
    i = end;
    std::unique_ptr<DirNode>* child = cur->dir.find(comp);
    if (!child) {
      if (!create) return nullptr;
      std::unique_ptr<DirNode> d(new DirNode);
      d->name = comp;
      d->parent = cur;
      // A folder made only to reach something deeper has no event. As DONE it is searched through
      // instead of being handed out, and RemoveDoneEventDir can clear it away once it is empty.
      d->status = DONE;
      child = cur->dir.append(comp, std::move(d));
    }
    cur = child->get();
  }
  return cur;
}

// False while a worker still holds an event, since a popped event goes on counting until it is
// done or dropped.
bool EventList2::IsEmpty() {
  std::lock_guard<std::mutex> lk(mutex_count);
  return local_event_count == 0 && server_event_count == 0;
}

int EventList2::GetServerEventCount() {
  std::lock_guard<std::mutex> lk(mutex_count);
  return server_event_count;
}

int EventList2::GetLocalEventCount() {
  std::lock_guard<std::mutex> lk(mutex_count);
  return local_event_count;
}

// ---------------------------------------------------------------------------------------
// Push and merge

int EventList2::Push(const Event& e) {
  if (TLOG_ENABLED(INFO, Log()))
    TLOG(INFO, Log(), "[Push Event] = [%s]\n", e.toString().c_str_utf8());
  Event scratch;
  return Push(e, scratch);
}

// Returns in `old_event` what the node held before this push, or a default event for a new node.
// The root is told apart first, because SplitPath would refuse its path.
int EventList2::Push(const Event& e, Event& old_event) {
  std::lock_guard<std::mutex> lk(mutex);
  const Attribute attr = ToAttribute(e);
  Attribute old_attr;
  int ret;
  if (Utf8(attr.path) == "/")
    ret = AddRoot(attr, old_attr);
  else if (IsDir(attr))
    ret = AddDirectory(attr, old_attr);
  else
    ret = AddFile(attr, old_attr);
  old_event = ToEvent(old_attr);
  return ret;
}

int EventList2::AddRoot(const Attribute& attr, Attribute& old_attr) {
  DirNode* r = root.get();
  if (!IsValid(r->attr)) {
    r->attr = attr;
    r->status = WAITING;
    AddCount(IsServerEvent(attr), 1);
    return 0;
  }
  // The old event is saved before it is overwritten, since both its side and its contents are
  // needed afterwards: for the counters, for the hold and for the caller.
  old_attr = r->attr;
  Attribute merged;
  HandleConflict(old_attr, attr, merged);
  r->attr = merged;
  AddCount(IsServerEvent(merged), 1);
  AddCount(IsServerEvent(old_attr), -1);
  // A worker holds the root, so its copy is now out of date. RETRY makes its DoneEvent fail until
  // it has fetched the merged event through Pop with the path.
  if (r->status == PROCESSING || r->status == RETRY) {
    MoveHold(r, IsServerEvent(old_attr), IsServerEvent(merged));
    r->status = RETRY;
  } else {
    r->status = WAITING;
  }
  return 0;
}

int EventList2::AddFile(const Attribute& attr, Attribute& old_attr) {
  std::string parent;
  ustring name;
  if (SplitPath(attr.path, parent, name) != 0) return -1;
  DirNode* p = WalkPath(parent, true);
  return AddFileNode(p, name, attr, old_attr);
}

int EventList2::AddDirectory(const Attribute& attr, Attribute& old_attr) {
  std::string parent;
  ustring name;
  if (SplitPath(attr.path, parent, name) != 0) return -1;
  DirNode* p = WalkPath(parent, true);
  return AddDirectoryNode(p, name, attr, old_attr);
}

// Adds a file event under `parent` or merges it into the one already there. A waiting node keeps
// its place in the list after a merge, so repeated changes to one file do not push it back.
int EventList2::AddFileNode(DirNode* parent, const ustring& name, const Attribute& attr,
                            Attribute& old_attr) {
  FileNode* f = parent->file.find(name);
  if (!f) {
    FileNode n;
    n.name = name;
    n.status = WAITING;
    n.attr = attr;
    std::unique_ptr<DirNode>* d = parent->dir.find(name);
    // A file and a folder of the same name both have events, for example a folder removal followed
    // by the creation of a file. The later one is flagged and held back until the first is
    // finished. The flag is skipped if the folder is already flagged, since two flagged nodes
    // would wait for each other.
    if (d && (*d)->status != DONE && !IsFileTypeConflict((*d)->attr)) SetFileTypeConflict(n.attr);
    parent->file.append(name, std::move(n));
    AddCount(IsServerEvent(attr), 1);
    return 0;
  }
  old_attr = f->attr;
  Attribute merged;
  HandleConflict(old_attr, attr, merged);
  f->attr = merged;
  AddCount(IsServerEvent(old_attr), -1);
  AddCount(IsServerEvent(merged), 1);
  if (f->status == PROCESSING || f->status == RETRY) {
    // The hold was counted from the parent when the file was handed out, so it has to be moved
    // from there as well.
    MoveHold(parent, IsServerEvent(old_attr), IsServerEvent(merged));
    f->status = RETRY;
  }
  return 0;
}

int EventList2::AddDirectoryNode(DirNode* parent, const ustring& name, const Attribute& attr,
                                 Attribute& old_attr) {
  std::unique_ptr<DirNode>* slot = parent->dir.find(name);
  if (!slot) {
    std::unique_ptr<DirNode> d(new DirNode);
    d->name = name;
    d->parent = parent;
    d->status = WAITING;
    d->attr = attr;
    FileNode* f = parent->file.find(name);
    if (f && f->status != DONE && !IsFileTypeConflict(f->attr)) SetFileTypeConflict(d->attr);
    parent->dir.append(name, std::move(d));
    AddCount(IsServerEvent(attr), 1);
    return 0;
  }
  DirNode* d = slot->get();
  old_attr = d->attr;
  // The folder was only a link to deeper nodes, so there is no event to merge with. Its attribute
  // is replaced outright and only the new event is counted.
  if (d->status == DONE) {
    d->attr = attr;
    d->status = WAITING;
    AddCount(IsServerEvent(attr), 1);
  } else {
    Attribute merged;
    HandleConflict(old_attr, attr, merged);
    d->attr = merged;
    AddCount(IsServerEvent(old_attr), -1);
    AddCount(IsServerEvent(merged), 1);
    if (d->status == PROCESSING || d->status == RETRY) {
      MoveHold(parent, IsServerEvent(old_attr), IsServerEvent(merged));
      d->status = RETRY;
    }
  }
  // Removing a folder makes earlier events of the same side below it pointless, so they are
  // dropped now. This uses the merged event, because the merge may have turned the pushed removal
  // into something else or kept an older removal.
  if (d->attr.type == Event::EV_REMOVE) {
    int kept = 0;
    RemoveSubNode(d, IsServerEvent(d->attr), kept, d->attr.syncID);
  }
  return 0;
}

// Deletes the file status row of an event that is dropped without being processed. With a watch
// path of "C:\Sync", the event path "/a/b.txt" becomes "C:\Sync\a\b.txt". A failure is logged and
// the removal from the tree goes on.
void EventList2::RemoveFileStatus(const Attribute& a) {
  // The row's path as the event manager wrote it: the root's is the sync folder itself.
  ustring local = Utf8(a.path) == "/" ? watch_path : watch_path + a.path;
  local.replace('/', '\\');
  if (FileStatusDB::rmFileStatByPath(local) != 0)
    TLOG(ERR, Log(), "Failed to rm synced event from FStatDB [%s].\n", local.c_str_utf8());
}

// Drops the events below `node` that belong to the given side and are superseded by its removal at
// `base_sync_id`. `node` itself stays, and `refCount` grows by the number of nodes left below it.
void EventList2::RemoveSubNode(DirNode* node, bool isServEvent, int& refCount,
                               uint64_t base_sync_id) {
  WalkChildrenFirst(
      node, refCount,
      [&](DirNode* d, NamedList<std::unique_ptr<DirNode>>::iterator& it, int refTemp, int& kept) {
        RemoveSubDirNode(d, it, isServEvent, refTemp, kept, base_sync_id);
      },
      [&](DirNode* d, int& kept) { RemoveSubFileNode(d, isServEvent, kept, base_sync_id); });
}

void EventList2::RemoveSubDirNode(DirNode* node, NamedList<std::unique_ptr<DirNode>>::iterator& it,
                                  bool isServEvent, int refTemp, int& refCount,
                                  uint64_t base_sync_id) {
  DirNode* c = it->get();
  // Only a waiting event of the same side may go. Local ones go regardless of id, server ones only
  // if older than the removal: with a removal at 50, an event at 40 is dropped while one at 50 or
  // 60 stays.
  const bool own_dropped = c->status == WAITING && IsServerEvent(c->attr) == isServEvent &&
                           (IsLocalEvent(c->attr) || c->attr.syncID < base_sync_id);
  // A folder can be unlinked only when nothing below it was kept, as erasing it destroys its whole
  // subtree.
  if (refTemp == 0 && (c->status == DONE || own_dropped)) {
    TLOG(DEBUG, Log(), "[Remove Dir Node] = [%s]\n", c->name.c_str_utf8());
    if (c->status == WAITING) {
      FindAndUnSetFileFileTypeConflict(node, c->name);
      AddCount(isServEvent, -1);
      RemoveFileStatus(c->attr);
    }
    // The name is copied because the erase frees the folder that owns it.
    const ustring name = c->name;
    it = node->dir.erase(it, name);
    return;
  }
  TLOG(DEBUG, Log(),
       "[Cannot Remove Dir Node] = [%s],refTemp = [%d],status = [%d], event_mode_equal[%d]\n",
       c->name.c_str_utf8(), refTemp, static_cast<int>(node->status),
       IsServerEvent(c->attr) == isServEvent ? 1 : 0);
  // Something below must stay, so the folder remains as a link while its own event is dropped. The
  // status row is removed before ClearAttribute, which wipes the path needed to find it.
  if (own_dropped) {
    AddCount(isServEvent, -1);
    c->status = DONE;
    FindAndUnSetFileFileTypeConflict(node, c->name);
    RemoveFileStatus(c->attr);
    ClearAttribute(c->attr);
  }
  // Counts the folder itself along with what survived in it, which stops the folder above from
  // being erased.
  refCount += refTemp + 1;
  ++it;
}

void EventList2::RemoveSubFileNode(DirNode* node, bool isServEvent, int& refCount,
                                   uint64_t base_sync_id) {
  for (auto it = node->file.begin(); it != node->file.end();) {
    FileNode& f = *it;
    // A held file stays in the tree because its worker will still report on it; DoneEvent looks
    // the node up by path.
    const bool held = f.status == PROCESSING || f.status == RETRY;
    if (!held && IsServerEvent(f.attr) == isServEvent &&
        (IsLocalEvent(f.attr) || f.attr.syncID < base_sync_id)) {
      TLOG(DEBUG, Log(), "[Remove File Node] = [%s]\n", f.name.c_str_utf8());
      if (f.status == WAITING) {
        FindAndUnSetDirFileTypeConflict(node, f.name);
        AddCount(isServEvent, -1);
      }
      RemoveFileStatus(f.attr);
      const ustring name = f.name;
      // The erase gives the position after the removed file, so the loop header has no increment
      // of its own.
      it = node->file.erase(it, name);
      continue;
    }
    TLOG(DEBUG, Log(), "[Cannot Remove File Node] = [%s]\n", f.name.c_str_utf8());
    refCount += 1;
    ++it;
  }
}

void EventList2::ClearLocalEvent() {
  TLOG(INFO, Log(), "========RemoveLocalEvent=========\n");
  std::lock_guard<std::mutex> lk(mutex);
  int kept = 0;
  // The removal helpers used here leave the totals alone, so the local one is set afterwards in a
  // single step. The tree mutex is still held, which keeps pushes from adding events in between.
  RemoveLocalEventNode(root.get(), kept);
  std::lock_guard<std::mutex> lc(mutex_count);
  // The root's own local event is left in place, so it goes on counting.
  local_event_count = (IsValid(root->attr) && IsLocalEvent(root->attr)) ? 1 : 0;
}

void EventList2::RemoveLocalEventNode(DirNode* node, int& refCount) {
  WalkChildrenFirst(
      node, refCount,
      [&](DirNode* d, NamedList<std::unique_ptr<DirNode>>::iterator& it, int refTemp, int& kept) {
        RemoveLocalEventDirNode(d, it, refTemp, kept);
      },
      [&](DirNode* d, int& kept) { RemoveSubFileLocalEventNode(d, kept); });
}

// Keeps a folder that has a server event or that still has nodes below it, and unlinks the rest,
// bare links included. A kept folder without a server event is reduced to a DONE link.
void EventList2::RemoveLocalEventDirNode(DirNode* node,
                                         NamedList<std::unique_ptr<DirNode>>::iterator& it,
                                         int refTemp, int& refCount) {
  DirNode* c = it->get();
  const bool server = IsValid(c->attr) && IsServerEvent(c->attr);
  if (refTemp > 0 || server) {
    TLOG(DEBUG, Log(), "[Cannot Remove Dir Node] = [%s],refTemp = [%d]\n", c->name.c_str_utf8(),
         refTemp);
    if (!server) {
      FindAndUnSetFileFileTypeConflict(node, c->name);
      if (IsValid(c->attr)) RemoveFileStatus(c->attr);
      c->status = DONE;
      ClearAttribute(c->attr);
    }
    refCount += refTemp + 1;
    ++it;
    return;
  }
  TLOG(DEBUG, Log(), "[Remove Dir Node] = [%s]\n", c->name.c_str_utf8());
  FindAndUnSetFileFileTypeConflict(node, c->name);
  if (IsValid(c->attr)) RemoveFileStatus(c->attr);
  const ustring name = c->name;
  it = node->dir.erase(it, name);
}

void EventList2::RemoveSubFileLocalEventNode(DirNode* node, int& refCount) {
  for (auto it = node->file.begin(); it != node->file.end();) {
    FileNode& f = *it;
    if (IsServerEvent(f.attr)) {
      TLOG(DEBUG, Log(), "[Cannot Remove File Node] = [%s]\n", f.name.c_str_utf8());
      refCount += 1;
      ++it;
      continue;
    }
    TLOG(DEBUG, Log(), "[Remove File Node] = [%s]\n", f.name.c_str_utf8());
    FindAndUnSetDirFileTypeConflict(node, f.name);
    RemoveFileStatus(f.attr);
    const ustring name = f.name;
    it = node->file.erase(it, name);
  }
}

void EventList2::RemoveAllFileStatus(DirNode* node) {
  ForEachDir(node, [this](const DirNode* d, int) {
    if (IsValid(d->attr)) RemoveFileStatus(d->attr);
    for (auto& f : d->file)
      if (IsValid(f.attr)) RemoveFileStatus(f.attr);
    return true;
  });
}

void EventList2::Clear() {
  TLOG(INFO, Log(), "========Clear=========\n");
  // Holds the tree lock until the new root is in place, because FreeTree leaves `root` null and
  // the other methods use it without checking.
  std::lock_guard<std::mutex> lk(mutex);
  // The rows of the dropped events go with them, or their files stay "syncing".
  RemoveAllFileStatus(root.get());
  FreeTree(root, true);
  {
    std::lock_guard<std::mutex> lc(mutex_count);
    server_event_count = 0;
    local_event_count = 0;
  }
  root = NewRoot();
}

// ---------------------------------------------------------------------------------------
// Pop, done, redo

void EventList2::HandOutFile(DirNode* parent, FileNode& f, Attribute& out) {
  out = f.attr;
  f.status = PROCESSING;
  RaiseRef(parent, IsServerEvent(f.attr));
}

void EventList2::HandOutDir(DirNode* d, Attribute& out) {
  out = d->attr;
  d->status = PROCESSING;
  // The root has no parent, so its hold is counted on itself. UpdateRoot and Redo lower it from
  // there for the same reason.
  RaiseRef(d->parent ? d->parent : d, IsServerEvent(d->attr));
}

int EventList2::Pop(Event& e) {
  std::lock_guard<std::mutex> lk(mutex);
  Attribute out;
  int ret = -1;
  // An event on the root goes before everything else, and while a worker has it nothing is handed
  // out. On -1 the caller's `e` is left as it was.
  switch (root->status) {
    case WAITING:
      ret = PopRoot(out);
      break;
    case DONE:
      ret = GetFirstWaiting(root.get(), out);
      break;
    default:
      return -1;
  }
  if (ret == 0) e = ToEvent(out);
  return ret;
}

int EventList2::PopRoot(Attribute& out) {
  if (!IsValid(root->attr)) return -1;
  HandOutDir(root.get(), out);
  TLOG(INFO, Log(), "[Pop Event] = ['/', %llu, %s]\n",
       static_cast<unsigned long long>(out.syncID), IsServerEvent(out) ? "server" : "local");
  return 0;
}

// Hands the root's merged event to the worker that already holds it. The counts are not raised
// again, since the first hold was never released.
int EventList2::PopRootByPath(Attribute& out) {
  if (!IsValid(root->attr) || root->status != RETRY) return -1;
  out = root->attr;
  root->status = PROCESSING;
  TLOG(INFO, Log(), "[Pop Event] = ['/', %llu, %s]\n",
       static_cast<unsigned long long>(out.syncID), IsServerEvent(out) ? "server" : "local");
  return 0;
}

// Tells whether removing the folder would override nothing but removals. The folder itself (depth
// 0) and DONE links are ignored; a single other event ends the walk.
bool EventList2::AllSubNodeAreDeleteEvent(DirNode* node) {
  bool all = true;
  ForEachDir(node, [&all](const DirNode* d, int depth) {
    if (depth > 0 && d->status != DONE && d->attr.type != Event::EV_REMOVE) all = false;
    for (const auto& f : d->file)
      if (f.attr.type != Event::EV_REMOVE) all = false;
    return all;
  });
  return all;
}

// Looks only at held nodes below the folder and ignores waiting ones. When the offending node lies
// directly under `node`, the loop at the end logs nothing and the answer is still false.
bool EventList2::IsAllSubProcessingNodeAreDeleteEvent(DirNode* node) {
  // A held node that is no removal ends the walk; each folder entered on the way to it, the
  // innermost first, then says so.
  const DirNode* entered = nullptr;
  ForEachDir(node, [&entered](const DirNode* d, int depth) {
    if (depth > 0 && (d->status == PROCESSING || d->status == RETRY) &&
        d->attr.type != Event::EV_REMOVE) {
      TLOG(INFO, Log(), "Dir '%s' is processing with event type [%d]\n", d->name.c_str_utf8(),
           static_cast<int>(d->attr.type));
      entered = d->parent;
      return false;
    }
    for (const auto& f : d->file) {
      if ((f.status == PROCESSING || f.status == RETRY) && f.attr.type != Event::EV_REMOVE) {
        TLOG(INFO, Log(), "file '%s' is processing with event type [%d]\n",
             f.attr.path.c_str_utf8(), static_cast<int>(f.attr.type));
        entered = d;
        return false;
      }
    }
    return true;
  });
  if (!entered) return true;
  for (const DirNode* d = entered; d && d != node; d = d->parent)
    TLOG(INFO, Log(), "AllSubProcessingNode are not Delete Event '%s'.\n", d->name.c_str_utf8());
  return false;
}

// Takes the first waiting file of the folder, then looks at subfolders in list order. A waiting
// folder goes before anything inside it, as its contents are not searched while its own event
// waits. Since the search follows one branch, -1 says only that this branch offered nothing;
// SetWaitingStatus moves folders to the back so that other branches get their turn.
int EventList2::GetFirstWaiting(DirNode* node, Attribute& out) {
  // A folder that the search enters ends it, found or not: go down in a loop, not a call.
descend:
  for (auto& f : node->file) {
    if (f.status != WAITING || IsFileTypeConflict(f.attr)) continue;
    HandOutFile(node, f, out);
    TLOG(DEBUG, Log(), "[Pop File Event] = [%s], server = [%d], type = [%d], path = [%s]\n",
         f.name.c_str_utf8(), IsServerEvent(out) ? 1 : 0, static_cast<int>(out.type),
         out.path.c_str_utf8());
    return 0;
  }
  for (auto& child : node->dir) {
    DirNode* c = child.get();
    // Nothing below a held folder is handed out, so its worker does not compete with others inside
    // it.
    if (c->status == PROCESSING || c->status == RETRY) continue;
    if (c->status == DONE) {
      node = c;
      goto descend;
    }
    if (c->refLocalCount == 0 && c->refServerCount == 0) {
      // The folder's own event waits for the file of the same name, but events below it need not
      // wait, so the search goes on inside.
      if (IsFileTypeConflict(c->attr)) {
        node = c;
        goto descend;
      }
      // The removal meets events below that are not removals, such as a local edit under a folder
      // deleted on the server. The flag tells the worker to rescan and must be set before
      // HandOutDir copies the attribute.
      if (c->attr.type == Event::EV_REMOVE && (!c->file.empty() || !c->dir.empty()) &&
          !AllSubNodeAreDeleteEvent(c)) {
        if (IsServerEvent(c->attr)) {
          SetServerSubDirRescanWithStat(c->attr);
          TLOG(INFO, Log(),
               "Mark node to be SetServerSubDirRescanWithStat(sub-node not empty) [%s].\n",
               c->attr.path.c_str_utf8());
        } else {
          SetLocalSubDirRescanWithStat(c->attr);
          TLOG(INFO, Log(),
               "Mark node to be SetLocalSubDirRescanWithStat(sub-node not empty) [%s].\n",
               c->attr.path.c_str_utf8());
        }
      }
      HandOutDir(c, out);
      TLOG(INFO, Log(), "[Pop Dir Event] = [%s], server = [%d], type = [%d], path = [%s]\n",
           c->name.c_str_utf8(), IsServerEvent(out) ? 1 : 0, static_cast<int>(out.type),
           out.path.c_str_utf8());
      return 0;
    }
    // Workers are still busy below, so the folder is passed over and the loop tries the next one.
    // If the other side holds a change there that is no removal, the rescan flag is stored now,
    // since by the time the folder is free that event may be gone from the tree. A server removal
    // is marked only if a local event is held.
    if (c->attr.type == Event::EV_REMOVE && !IsAllSubProcessingNodeAreDeleteEvent(c)) {
      if (IsServerEvent(c->attr) && c->refLocalCount > 0) {
        SetServerSubDirRescanWithStat(c->attr);
        TLOG(INFO, Log(),
             "Mark node to be SetServerSubDirRescanWithStat(sub-node processing) [%s].\n",
             c->attr.path.c_str_utf8());
      } else if (IsLocalEvent(c->attr) && c->refServerCount > 0) {
        SetLocalSubDirRescanWithStat(c->attr);
        TLOG(INFO, Log(),
             "Mark node to be SetLocalSubDirRescanWithStat(sub-node processing) [%s].\n",
             c->attr.path.c_str_utf8());
      }
    }
  }
  return -1;
}

// Meant for a worker whose event was changed under it: it succeeds only on a RETRY node and hands
// over the merged event. A waiting event cannot be taken this way.
int EventList2::Pop(const ustring& path, Event& e) {
  std::lock_guard<std::mutex> lk(mutex);
  {
    std::lock_guard<std::mutex> lc(mutex_count);
    TLOG(DEBUG, Log(), "Event tree current status local_evnet: %d, server_event:%d.\n",
         local_event_count, server_event_count);
  }
  Attribute out;
  int ret;
  if (Utf8(path) == "/")
    ret = PopRootByPath(out);
  else
    ret = PopByPath(root.get(), path, out);
  if (ret != 0) return -1;
  e = ToEvent(out);
  if (ret == 0 && Utf8(path) != "/" && TLOG_ENABLED(INFO, Log()))
    TLOG(INFO, Log(), "[Pop Event] = [%s]\n", e.toString().c_str_utf8());
  return 0;
}

// Walks without creating, so asking for an unknown path leaves the tree unchanged. The folder of
// that name is tried before the file.
int EventList2::PopByPath(DirNode*, const ustring& path, Attribute& out) {
  std::string parent;
  ustring name;
  if (SplitPath(path, parent, name) != 0) return -1;
  DirNode* p = WalkPath(parent, false);
  if (!p) return -1;
  std::unique_ptr<DirNode>* d = p->dir.find(name);
  // The hold was never released, so the counts stay as they are.
  if (d && (*d)->status == RETRY) {
    out = (*d)->attr;
    (*d)->status = PROCESSING;
    return 0;
  }
  FileNode* f = p->file.find(name);
  if (f && f->status == RETRY) {
    out = f->attr;
    f->status = PROCESSING;
    return 0;
  }
  return -1;
}

// Ends a worker's hold and removes the event. It returns -1 if the node is gone, now belongs to
// the other side or is not PROCESSING. A RETRY node fails as well, which keeps an event merged in
// meanwhile from being lost with the old one.
int EventList2::DoneEvent(const Event& e) {
  std::lock_guard<std::mutex> lk(mutex);
  const Attribute a = ToAttribute(e);
  int ret;
  if (Utf8(a.path) == "/")
    ret = UpdateRoot(a);
  else if (IsDir(a))
    ret = UpdateDirDoneEvent(a);
  else
    ret = UpdateFileDoneEvent(a);
  if (TLOG_ENABLED(DEBUG, Log()))
    TLOG(DEBUG, Log(), "DoneEvent ret = [%d], %s.\n", ret, e.toString().c_str_utf8());
  std::lock_guard<std::mutex> lc(mutex_count);
  TLOG(DEBUG, Log(), "DoneEvent local event = [%d], server event = [%d]\n", local_event_count,
       server_event_count);
  return ret;
}

int EventList2::UpdateRoot(const Attribute& a) {
  DirNode* r = root.get();
  if (IsServerEvent(r->attr) != IsServerEvent(a)) {
    TLOG(WARNING, Log(), "Failed to UpdateRoot(attr mode is different) [%s].\n",
         a.path.c_str_utf8());
    return -1;
  }
  if (r->status != PROCESSING) {
    TLOG(WARNING, Log(), "Failed to UpdateRoot (NOT PROCESSING) [%s] in status[%d].\n",
         r->name.c_str_utf8(), static_cast<int>(r->status));
    return -1;
  }
  r->status = DONE;
  // The side is read from the root's attribute, so this has to come before ClearAttribute resets
  // the mode.
  LowerRef(r, IsServerEvent(r->attr));
  ClearAttribute(r->attr);
  AddCount(IsServerEvent(a), -1);
  return 0;
}

// The first node is erased without a check, so callers must pass an empty folder that has no
// event. With "/a/b/c" finished and nothing else there, "c", "b" and "a" all go; a folder with
// other contents or an event of its own ends the climb.
void EventList2::RemoveDoneEventDir(DirNode* node) {
  // Unlink the node, then each empty DONE folder above it; the root stays.
  while (node && node->parent) {
    DirNode* p = node->parent;
    // Passes a copy of the name, because the original dies with the node during the erase.
    p->dir.erase(ustring(node->name));  // frees the node
    if (!(p->file.empty() && p->dir.empty() && p->status == DONE && p->parent)) break;
    node = p;
  }
}

int EventList2::UpdateFileDoneEvent(const Attribute& a) {
  std::string parent;
  ustring name;
  DirNode* p = nullptr;
  if (SplitPath(a.path, parent, name) == 0) p = WalkPath(parent, false);
  if (!p) {
    TLOG(ERR, Log(), "Failed to UpdateFileDoneEvent(parent not found) [%s]\n", a.path.c_str_utf8());
    return -1;
  }
  FileNode* f = p->file.find(name);
  if (!f) {
    TLOG(DEBUG, Log(), "Failed to UpdateFileDoneEvent(FileNode not found) [%s].\n",
         a.path.c_str_utf8());
    return -1;
  }
  if (IsServerEvent(f->attr) != IsServerEvent(a)) {
    TLOG(DEBUG, Log(), "Failed to UpdateFileDoneEvent(attr mode is diff) [%s].\n",
         a.path.c_str_utf8());
    return -1;
  }
  if (f->status != PROCESSING) {
    TLOG(DEBUG, Log(), "Failed to UpdateFileDoneEvent(NOT PROCESSING) [%s] in status[%d].\n",
         f->name.c_str_utf8(), static_cast<int>(f->status));
    return -1;
  }
  // Saved now because the erase below destroys the file node, and the counts need its side.
  const bool server = IsServerEvent(f->attr);
  LowerRef(p, server);
  FindAndUnSetDirFileTypeConflict(p, name);
  AddCount(server, -1);
  p->file.erase(name);
  if (p->file.empty() && p->dir.empty() && p->status == DONE && p->parent) RemoveDoneEventDir(p);
  return 0;
}

int EventList2::UpdateDirDoneEvent(const Attribute& a) {
  std::string parent;
  ustring name;
  DirNode* p = nullptr;
  if (SplitPath(a.path, parent, name) == 0) p = WalkPath(parent, false);
  if (!p) {
    TLOG(DEBUG, Log(), "Failed to UpdateDirDoneEvent(parent not found) [%s].\n",
         a.path.c_str_utf8());
    return -1;
  }
  std::unique_ptr<DirNode>* slot = p->dir.find(name);
  if (!slot) {
    TLOG(DEBUG, Log(), "Failed to UpdateDirDoneEvent(DirNode not found) [%s].\n",
         a.path.c_str_utf8());
    return -1;
  }
  DirNode* d = slot->get();
  if (IsServerEvent(d->attr) != IsServerEvent(a)) {
    TLOG(DEBUG, Log(), "Failed to UpdateDirDoneEvent(attr mode is diff) [%s].\n",
         a.path.c_str_utf8());
    return -1;
  }
  if (d->status != PROCESSING) {
    TLOG(DEBUG, Log(), "Failed to UpdateDirDoneEvent(NOT PROCESSING) [%s] in status[%d].\n",
         d->name.c_str_utf8(), static_cast<int>(d->status));
    return -1;
  }
  // Released from the parent while the node still exists; the branch below may free it together
  // with the empty folders above it.
  LowerRef(p, IsServerEvent(d->attr));
  FindAndUnSetFileFileTypeConflict(p, name);
  if (d->file.empty() && d->dir.empty()) {
    d->status = DONE;
    RemoveDoneEventDir(d);
  } else {
    // Events below still need this folder as their way down. As DONE it no longer blocks them, so
    // the next search can go inside.
    d->status = DONE;
    ClearAttribute(d->attr);
  }
  // Uses the side of the reported event, since the node may already be freed. The check above made
  // sure that both sides agree.
  AddCount(IsServerEvent(a), -1);
  return 0;
}

// Gives a held event back so that it can be popped again later. A merge that happened in the
// meantime is kept, as the node's own attribute is what waits. The event totals do not change.
int EventList2::Redo(const Event& e) {
  std::lock_guard<std::mutex> lk(mutex);
  const Attribute a = ToAttribute(e);
  if (Utf8(a.path) == "/") {
    DirNode* r = root.get();
    // A merged root (RETRY) goes back to waiting like every other node.
    if (r->status == PROCESSING || r->status == RETRY) {
      r->status = WAITING;
      LowerRef(r, IsServerEvent(r->attr));
      return 0;
    }
    return -1;
  }
  return SetWaitingStatus(a);
}

// Returns a node to WAITING and puts it at the back of its list, so a failing event does not keep
// others from being tried. The event given must be of the right kind, because only the folder list
// or only the file list is searched.
int EventList2::SetWaitingStatus(const Attribute& a) {
  std::string parent;
  ustring name;
  if (SplitPath(a.path, parent, name) != 0) return -1;
  DirNode* p = WalkPath(parent, false);
  if (!p) return -1;
  DirNode* d = nullptr;
  FileNode* f = nullptr;
  if (IsDir(a)) {
    std::unique_ptr<DirNode>* slot = p->dir.find(name);
    if (slot) d = slot->get();
  } else {
    f = p->file.find(name);
  }
  if (!d && !f) return -1;
  Status& status = d ? d->status : f->status;
  // A folder that holds no event has nothing to give back.
  if (status == DONE) return -1;
  // Moves each folder on the way up behind its siblings too. With "/a/b/f" given back while "/c/g"
  // waits, "a" goes behind "c", and the next search enters "c" and takes "g". Moving only the file
  // would lead it straight back into "a".
  for (DirNode* n = p; n->parent; n = n->parent)
    if (!n->parent->dir.isLast(n->name)) n->parent->dir.moveToBack(n->name);
  // An event that was already waiting has no hold to release; lowering for it would push the
  // counts below zero.
  if (status == PROCESSING || status == RETRY) LowerRef(p, IsServerEvent(d ? d->attr : f->attr));
  // Written before the node itself is moved, so the reference is not used after its list has been
  // reordered.
  status = WAITING;
  if (d)
    p->dir.moveToBack(name);
  else
    p->file.moveToBack(name);
  return 0;
}

// ---------------------------------------------------------------------------------------
// Debug forms

void EventList2::PrintDir(const DirNode* d, int indent) const {
  // Prints the folder and its files but not its subfolders, which Print reaches through the walk.
  // The pair after "ref" is the local count, then the server count.
  const std::string pad(static_cast<size_t>(indent), ' ');
  printf("%s* %s, ref = (%d, %d), mode = %s, status = %s, path = %s\n", pad.c_str(),
         d->name.c_str_utf8(), d->refLocalCount, d->refServerCount,
         ModeText(d->attr).c_str_utf8(), StatusText(d->status), d->attr.path.c_str_utf8());
  fflush(stdout);
  const std::string fpad(static_cast<size_t>(indent + 2), ' ');
  for (const auto& f : d->file) {
    printf("%s+ %s, mode = %s, status = %s, path = %s\n", fpad.c_str(), f.name.c_str_utf8(),
           ModeText(f.attr).c_str_utf8(), StatusText(f.status), f.attr.path.c_str_utf8());
    fflush(stdout);
  }
}

void EventList2::Print() {
  ForEachDir(root.get(), [this](const DirNode* d, int depth) {
    PrintDir(d, 2 * depth);
    return true;
  });
}

void EventList2::TraverseDir(const DirNode* d) const {
  TLOG(INFO, Log(),
       "[Dir] server=[%d],Conflict=[%d],FileTypeConflict=[%d],SubDirRescan=[%d],name=[%s],"
       "status =[%d],type[%d],refSerCount=[%d],refLocCount=[%d],path=[%s]\n",
       IsServerEvent(d->attr) ? 1 : 0, IsConflict(d->attr) ? 1 : 0,
       IsFileTypeConflict(d->attr) ? 1 : 0, IsSubDirRescan(d->attr) ? 1 : 0, d->name.c_str_utf8(),
       static_cast<int>(d->status), static_cast<int>(d->attr.type), d->refServerCount,
       d->refLocalCount, d->attr.path.c_str_utf8());
  for (const auto& f : d->file)
    TLOG(INFO, Log(),
         "[File] server=[%d],Conflict=[%d],FileTypeConflict=[%d],SubDirRescan=[%d],name=[%s],"
         "status=[%d],type=[%d],path=[%s]\n",
         IsServerEvent(f.attr) ? 1 : 0, IsConflict(f.attr) ? 1 : 0,
         IsFileTypeConflict(f.attr) ? 1 : 0, IsSubDirRescan(f.attr) ? 1 : 0, f.name.c_str_utf8(),
         static_cast<int>(f.status), static_cast<int>(f.attr.type), f.attr.path.c_str_utf8());
}

void EventList2::TraverseTree() {
  // Copies both totals under one lock, so the logged pair belongs to the same moment.
  int server, local;
  {
    std::lock_guard<std::mutex> lc(mutex_count);
    server = server_event_count;
    local = local_event_count;
  }
  TLOG(INFO, Log(),
       "========TraverseTree , server_event_count = [%d], local_event_count=[%d] =========\n",
       server, local);
  ForEachDir(root.get(), [this](const DirNode* d, int) {
    TraverseDir(d);
    return true;
  });
}

void EventList2::SnapshotDir(const DirNode* d, const std::string& path,
                             std::vector<NodeView>& out) {
  NodeView v;
  v.path = path;
  v.isDir = true;
  v.status = d->status;
  v.attr = d->attr;
  v.refServerCount = d->refServerCount;
  v.refLocalCount = d->refLocalCount;
  out.push_back(v);
  // The root's path is "/", and joining it as it stands would give "//name" for its files.
  const std::string base = path == "/" ? std::string() : path;
  for (const auto& f : d->file) {
    NodeView fv;
    fv.path = base + "/" + Utf8(f.name);
    fv.isDir = false;
    fv.status = f.status;
    fv.attr = f.attr;
    out.push_back(fv);
  }
}

// Copies the tree into a flat list under the tree lock: each folder, then its files, then its
// subfolders. The views are copies and stay valid when the tree changes.
std::vector<EventList2::NodeView> EventList2::Snapshot() {
  std::lock_guard<std::mutex> lk(mutex);
  std::vector<NodeView> out;
  std::string path;          // the folder at hand, "" for the root
  std::vector<size_t> ends;  // where the path of each folder above it ends
  ForEachDir(root.get(), [&](const DirNode* d, int depth) {
    // Cuts the path back to this folder's parent before adding the name. After "/a/b" the ends are
    // 0, 2 and 4; a following "c" at depth 1 keeps just the 0, the path shrinks to empty and
    // becomes "/c".
    ends.resize(static_cast<size_t>(depth));
    path.resize(depth > 0 ? ends.back() : 0);
    if (depth > 0) path += "/" + Utf8(d->name);
    ends.push_back(path.size());
    SnapshotDir(d, depth > 0 ? path : "/", out);
    return true;
  });
  return out;
}
