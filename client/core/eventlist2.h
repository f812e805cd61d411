// The per-session tree of pending events: one event per path, merged when the path changes
// again, and handed to the workers in an order that keeps a path, the folders above it and
// the session root apart.
//
// Lock order: the caller's lock, then `mutex`, then `mutex_count`.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "event.h"
#include "ustring.h"

class EventList2 {
 public:
  // The event's mode bits, and two more of the tree's own above them.
  enum {
    F_DIR = Event::F_DIR,
    F_SERVER = Event::F_SERVER,
    F_EXPAND = Event::F_EXPAND,
    F_RESCAN = Event::F_RESCAN,
    F_MERGE = Event::F_MERGE,
    F_EXCEP = Event::F_EXCEP,
    F_LOCAL_SUBDIR_RESCAN = Event::F_LOCAL_SUBDIR_RESCAN,
    F_SERVER_SUBDIR_RESCAN = Event::F_SERVER_SUBDIR_RESCAN,
    F_LOCAL_SUBDIR_RESCAN_STAT = Event::F_LOCAL_SUBDIR_RESCAN_STAT,
    F_SERVER_SUBDIR_RESCAN_STAT = Event::F_SERVER_SUBDIR_RESCAN_STAT,
    F_CONFLICT = Event::F_CONFLICT,
    F_FORCE = 2048,
    F_FILE_TYPE_CONFLICT = 4096,
  };

  enum Status : int32_t {
    WAITING = 0,
    PROCESSING = 1,
    DONE = 2,
    RETRY = 3,
  };

  struct Attribute {
    Event::Type type = Event::EV_EMPTY;
    uint32_t mode = 0;
    uint64_t syncID = 0;
    uint64_t maxSyncID = 0;
    uint64_t sessID = 0;
    ustring hash;
    ustring path;
    ustring opt;
    ustring mac_attr_hash;
    uint64_t size = 0;
    uint64_t mac_attr_size = 0;
    int64_t time = 0;
    uint64_t nodeID = 0;
    uint32_t exec_bit = 0;
    uint32_t unix_mode = 0;
    uint32_t unix_uid = 0;
    uint32_t unix_gid = 0;
    ustring share_priv_hash;
    ustring kvel_acl_hash;
    Event::PrivilegeAttr m_privilege;
  };

  // Children of a folder in insertion order, found by exact name without a scan.
  template <class T>
  class NamedList {
   public:
    using List = std::list<T>;
    using iterator = typename List::iterator;
    using const_iterator = typename List::const_iterator;

    T* find(const ustring& name) {
      auto it = index_.find(Key(name));
      return it == index_.end() ? nullptr : &*it->second;
    }
    T* append(const ustring& name, T&& value) {
      items_.push_back(std::move(value));
      auto it = std::prev(items_.end());
      index_[Key(name)] = it;
      return &*it;
    }
    iterator erase(iterator it, const ustring& name) {
      index_.erase(Key(name));
      return items_.erase(it);
    }
    bool erase(const ustring& name) {
      auto at = index_.find(Key(name));
      if (at == index_.end()) return false;
      items_.erase(at->second);
      index_.erase(at);
      return true;
    }
    // Moves the named child behind its siblings; iterators stay valid.
    void moveToBack(const ustring& name) {
      auto at = index_.find(Key(name));
      if (at != index_.end()) items_.splice(items_.end(), items_, at->second);
    }
    bool isLast(const ustring& name) const {
      auto at = index_.find(Key(name));
      return at != index_.end() && std::next(at->second) == items_.end();
    }
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    void clear() {
      index_.clear();
      items_.clear();
    }
    // Moves every child out, leaving the list empty.
    void takeAll(std::vector<T>& out) {
      for (auto& v : items_) out.push_back(std::move(v));
      clear();
    }

   private:
    static std::string Key(const ustring& name) {
      return std::string(name.c_str_utf8(), name.size());
    }
    List items_;
    std::unordered_map<std::string, iterator> index_;
  };

  struct FileNode {
    ustring name;
    Status status = WAITING;
    Attribute attr;
  };

  struct DirNode {
    DirNode() = default;
    DirNode(const DirNode&) = delete;
    DirNode& operator=(const DirNode&) = delete;
    // Frees the folders below one at a time: a chain of 32766 levels would overflow the
    // stack if each folder freed its children itself.
    ~DirNode();

    ustring name;
    DirNode* parent = nullptr;
    Status status = DONE;
    Attribute attr;
    NamedList<std::unique_ptr<DirNode>> dir;
    NamedList<FileNode> file;
    int32_t refServerCount = 0;
    int32_t refLocalCount = 0;
  };

  // One node as the tests and the debug tools see it.
  struct NodeView {
    std::string path;  // the node's place in the tree ("/a/b"), not its event's path
    bool isDir = false;
    Status status = DONE;
    Attribute attr;
    int32_t refServerCount = 0;
    int32_t refLocalCount = 0;
  };

  EventList2();
  ~EventList2();
  EventList2(const EventList2&) = delete;
  EventList2& operator=(const EventList2&) = delete;

  void SetWatchPath(const ustring& path);

  int Push(const Event& e);
  // 0, or -1 when the path cannot be split (a path other than "/" ending with "/");
  // `old_event` is the event pending there before, or an empty one.
  int Push(const Event& e, Event& old_event);
  int Pop(Event& e);
  // Hands the event at `path` back to its holder when a push was merged into it meanwhile.
  int Pop(const ustring& path, Event& e);
  int DoneEvent(const Event& e);
  int Redo(const Event& e);
  void Clear();
  void ClearLocalEvent();
  bool IsEmpty();
  int GetServerEventCount();
  int GetLocalEventCount();
  void TraverseTree();
  void Print();

  // Every node, depth first, folders' files before their sub-folders; under `mutex`.
  std::vector<NodeView> Snapshot();

  // The conflict rule: `old_attr` pending, `new_attr` pushed, `attr` the survivor.
  static void HandleConflict(const Attribute& old_attr, const Attribute& new_attr,
                             Attribute& attr);
  static void HandleTypeConflict(const Attribute& serv_attr, const Attribute& local_attr,
                                 Attribute& attr);
  static void CopyFlag(const Attribute& src, Attribute& dst);

  static Attribute ToAttribute(const Event& e);
  static Event ToEvent(const Attribute& a);
  static ustring ModeText(const Attribute& a);
  static const char* StatusText(Status s);

 private:
  static bool IsValid(const Attribute& a) { return a.type != Event::EV_EMPTY; }
  static bool IsServerEvent(const Attribute& a) { return (a.mode & F_SERVER) != 0; }
  static bool IsLocalEvent(const Attribute& a) { return (a.mode & F_SERVER) == 0; }
  static bool IsDir(const Attribute& a) { return (a.mode & F_DIR) != 0; }
  static bool IsFile(const Attribute& a) { return (a.mode & F_DIR) == 0; }
  static bool IsSubDirRescan(const Attribute& a) {
    return (a.mode & (F_LOCAL_SUBDIR_RESCAN | F_SERVER_SUBDIR_RESCAN |
                      F_LOCAL_SUBDIR_RESCAN_STAT | F_SERVER_SUBDIR_RESCAN_STAT)) != 0;
  }
  static bool IsLocalSubDirRescan(const Attribute& a) { return (a.mode & F_LOCAL_SUBDIR_RESCAN) != 0; }
  static bool IsServerSubDirRescan(const Attribute& a) { return (a.mode & F_SERVER_SUBDIR_RESCAN) != 0; }
  static bool IsLocalSubDirRescanWithStat(const Attribute& a) {
    return (a.mode & F_LOCAL_SUBDIR_RESCAN_STAT) != 0;
  }
  static bool IsServerSubDirRescanWithStat(const Attribute& a) {
    return (a.mode & F_SERVER_SUBDIR_RESCAN_STAT) != 0;
  }
  static bool IsConflict(const Attribute& a) { return (a.mode & F_CONFLICT) != 0; }
  static bool IsFileTypeConflict(const Attribute& a) { return (a.mode & F_FILE_TYPE_CONFLICT) != 0; }
  static void SetLocalSubDirRescan(Attribute& a) { a.mode |= F_LOCAL_SUBDIR_RESCAN; }
  static void SetServerSubDirRescan(Attribute& a) { a.mode |= F_SERVER_SUBDIR_RESCAN; }
  static void SetLocalSubDirRescanWithStat(Attribute& a) { a.mode |= F_LOCAL_SUBDIR_RESCAN_STAT; }
  static void SetServerSubDirRescanWithStat(Attribute& a) { a.mode |= F_SERVER_SUBDIR_RESCAN_STAT; }
  static void SetConflict(Attribute& a) { a.mode |= F_CONFLICT; }
  static void SetFileTypeConflict(Attribute& a) { a.mode |= F_FILE_TYPE_CONFLICT; }
  static void UnSetFileTypeConflict(Attribute& a) {
    a.mode &= ~static_cast<uint32_t>(F_FILE_TYPE_CONFLICT);
  }
  static void FindAndUnSetDirFileTypeConflict(DirNode* node, const ustring& name);
  static void FindAndUnSetFileFileTypeConflict(DirNode* node, const ustring& name);
  static void ClearAttribute(Attribute& a);

  // Path walking. A path is kept whole, however long.
  static int SplitPath(const ustring& path, std::string& parent, ustring& name);
  DirNode* WalkPath(const std::string& parent, bool create);

  void AddCount(bool server, int delta);
  static void RaiseRef(DirNode* start, bool server);
  static void LowerRef(DirNode* start, bool server);
  static void MoveHold(DirNode* start, bool from_server, bool to_server);

  int AddRoot(const Attribute& attr, Attribute& old_attr);
  int AddFile(const Attribute& attr, Attribute& old_attr);
  int AddDirectory(const Attribute& attr, Attribute& old_attr);
  int AddFileNode(DirNode* parent, const ustring& name, const Attribute& attr,
                  Attribute& old_attr);
  int AddDirectoryNode(DirNode* parent, const ustring& name, const Attribute& attr,
                       Attribute& old_attr);
  // The walks below visit every folder under a node, however deep, with a stack of their
  // own rather than the thread's.
  void RemoveSubNode(DirNode* node, bool isServEvent, int& refCount, uint64_t base_sync_id);
  // Decides on the child of `node` at `it` once everything below it is done (`refTemp` of it
  // kept) and moves `it` past it.
  void RemoveSubDirNode(DirNode* node, NamedList<std::unique_ptr<DirNode>>::iterator& it,
                        bool isServEvent, int refTemp, int& refCount, uint64_t base_sync_id);
  void RemoveSubFileNode(DirNode* node, bool isServEvent, int& refCount, uint64_t base_sync_id);
  void RemoveLocalEventNode(DirNode* node, int& refCount);
  void RemoveLocalEventDirNode(DirNode* node, NamedList<std::unique_ptr<DirNode>>::iterator& it,
                               int refTemp, int& refCount);
  void RemoveSubFileLocalEventNode(DirNode* node, int& refCount);
  // Deletes the file-status row of a dropped event; a failure is logged only.
  void RemoveFileStatus(const Attribute& a);
  void RemoveAllFileStatus(DirNode* node);

  void HandOutFile(DirNode* parent, FileNode& f, Attribute& out);
  void HandOutDir(DirNode* d, Attribute& out);
  int PopRoot(Attribute& out);
  int PopRootByPath(Attribute& out);
  int GetFirstWaiting(DirNode* node, Attribute& out);
  int PopByPath(DirNode* root, const ustring& path, Attribute& out);
  int UpdateRoot(const Attribute& a);
  int UpdateFileDoneEvent(const Attribute& a);
  int UpdateDirDoneEvent(const Attribute& a);
  static void RemoveDoneEventDir(DirNode* node);
  int SetWaitingStatus(const Attribute& a);
  static bool AllSubNodeAreDeleteEvent(DirNode* node);
  static bool IsAllSubNodeAreDeleteEvent(DirNode* node) { return AllSubNodeAreDeleteEvent(node); }
  static bool IsAllSubProcessingNodeAreDeleteEvent(DirNode* node);

  // Calls `visit(folder, depth)` for `top` and every folder below it, each before its
  // sub-folders, in list order, until a visit answers false; depth 0 is `top`.
  template <class Visit>
  static void ForEachDir(const DirNode* top, Visit visit);
  // Runs `dir_done(folder, it, refTemp, refCount)` on each sub-folder below `node` once all
  // below it is done, children first (it moves `it` past the child), and `files(folder,
  // refCount)` on each folder's files after its sub-folders; `refCount` is the count of kept
  // nodes of the folder at hand, `node`'s own added to the caller's.
  template <class DirDone, class Files>
  static void WalkChildrenFirst(DirNode* node, int& refCount, DirDone dir_done, Files files);

  static void FreeTree(std::unique_ptr<DirNode>& node, bool log);
  static std::unique_ptr<DirNode> NewRoot();
  // One folder's own line and its files' lines (or entries); the walks call them per folder.
  void PrintDir(const DirNode* d, int indent) const;
  void TraverseDir(const DirNode* d) const;
  static void SnapshotDir(const DirNode* d, const std::string& path, std::vector<NodeView>& out);

  std::mutex mutex;
  std::mutex mutex_count;
  std::unique_ptr<DirNode> root;
  int32_t server_event_count = 0;
  int32_t local_event_count = 0;
  ustring watch_path;
};
