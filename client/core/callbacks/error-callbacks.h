// The follow-up work that handlers leave for their workers: each queues events once the
// worker has carried out the event's action. Every Exec runs on the worker's thread, reaches
// shared state only through the event manager and the session's event database, and logs
// its failures instead of reporting them.
#pragma once
#include <cstdint>

#include "error-callback.h"
#include "ustring.h"

class EventContext;

// Queues one event of the kind its one setter chose, through that kind's builder.
class CreateEventCallback : public ErrorCallback {
 public:
  enum EventType {
    EV_SERVER_REMOVE = 0,
    EV_LOCAL_REMOVE = 1,
    EV_UPLOAD = 2,
    EV_DOWNLOAD = 3,
    EV_EXPAND_LOCAL_DELETE = 4,
    EV_EXPAND_SERVER_DELETE = 5,
  };

  CreateEventCallback() = default;

  // The setters without ids leave the ids as they were: their kinds do not use them.
  void SetServerRemoveEvent(const ustring& path, bool is_dir, uint64_t sync_id, uint64_t max_id);
  void SetLocalRemoveEvent(const ustring& path, bool is_dir);
  void SetUploadEvent(const ustring& path, bool is_dir);
  void SetDownloadEvent(const ustring& path, bool is_dir);
  void SetExpandLocalDeleteEvent(const ustring& path, bool is_dir, uint64_t sync_id, uint64_t max_id);
  void SetExpandServerDeleteEvent(const ustring& path, bool is_dir, uint64_t sync_id, uint64_t max_id);

  void Exec(EventContext& context) override;

  EventType GetType() const { return type; }
  const ustring& GetPath() const { return path; }
  bool IsDir() const { return is_dir; }
  uint64_t GetSyncId() const { return sync_id; }
  uint64_t GetMaxId() const { return max_id; }

 private:
  void Set(EventType t, const ustring& p, bool dir);

  EventType type = EV_SERVER_REMOVE;
  ustring path;
  bool is_dir = false;
  uint64_t sync_id = 0;
  uint64_t max_id = 0;
};

// After a folder's removal was expanded into its entries: the folder's own event again. A
// removal handed out for a stat of each entry becomes an upload of the folder while it is on
// the disk, else a forced download; any other becomes the same event with the folder flag
// alone, on the side it came from.
class CreateDirSelfEventCallback : public ErrorCallback {
 public:
  CreateDirSelfEventCallback() = default;
  void Exec(EventContext& context) override;

 private:
  void CreateDirSelfEvent(EventContext& context);
};

// Queues again the local events held back by access rights at a path (and, by the flags,
// below it), once the rights that held them changed.
class ReloadLocalACLFilteredEventCallback : public ErrorCallback {
 public:
  ReloadLocalACLFilteredEventCallback() = default;
  // The flags of the held-back event query (FileEventDB::FILTER_FLAG), passed on as they are.
  void SetReloadAttribute(int flags) { reload_flag = flags; }
  void SetReloadPath(const ustring& path) { reload_path = path; }
  void Exec(EventContext& context) override;

  int GetReloadAttribute() const { return reload_flag; }
  const ustring& GetReloadPath() const { return reload_path; }

 private:
  int reload_flag = 0;
  ustring reload_path;
};
