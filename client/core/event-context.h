// Everything a worker knows about the one event it is handling: the event, copies of its
// session's registry entry and connection, the local paths derived from them, the event
// database row of the path and the stream that carries the transfer. Each worker owns one
// for its whole life; handlers reach the session's lists, database and connection only
// through it.
#pragma once
#include <cstdint>

#include "blackwhitelist.h"
#include "connection.h"
#include "event.h"
#include "eventdb.h"
#include "profile-manager.h"
#include "protocol-client.h"
#include "registry.h"
#include "stream.h"
#include "ustring.h"
#include "worker-controller.h"

class EventContext {
 public:
  static const ustring RECYCLE_BIN;
  static const ustring WORKING_DIRECTORY;

  EventContext();

  // Event, entry, record and paths back to empty; the connection and the stream stay.
  void Clear();
  void SetEvent(const Event& event);
  void SetEntry(const Registry::Entry& entry);
  void SetConnection(const Connection& connection);
  // After the three setters: the derived paths and the path's row (an empty record when
  // the path has none).
  void Update();

  const Event& GetEvent() const { return current_event; }
  Registry::Entry& GetEntry() { return root_entry; }
  Connection& GetConnection() { return connection; }
  uint64_t GetViewId() const { return root_entry.view_id; }
  uint64_t GetNodeId() const { return root_entry.node_id; }
  ustring GetPath() const { return current_event.m_path; }
  ustring GetFullPath() const { return full_path; }
  ustring GetWorkingDirectory() const { return working_directory; }
  ustring GetSignatureDirectory() const { return sign_directory; }
  ustring GetRecycleBinDir() const;
  ustring GetLocalWatch() const { return root_entry.local_path; }
  ustring GetRemoteWatch() const { return root_entry.remote_path; }
  const ConnectionInfo& GetConnectionInfo() const { return connection.getConnectionInfo(); }
  // Only while the entry carries a database; a cleared entry has none.
  FileEventDB& GetEventDatabase() const { return *root_entry.event_db; }
  // The entry's database, or one process-wide placeholder that is never opened, so that
  // every query on it fails.
  FileEventDB& GetEventDatabaseSafe() const;
  BlackList2& GetBlackList() const { return *root_entry.black_list; }
  ProfileSet& ServerBlackLists() const { return *root_entry.server_black_lists; }
  WhiteListCpp& GetWhiteList() const { return *root_entry.white_list; }
  ForceHashCheckListCpp& GetForceHashCheckList() const { return *root_entry.force_hash_check_list; }
  DBFileInfo GetDatabaseInfo() const { return database_record; }
  // A client over this worker's stream and the connection; received bodies land in the
  // working directory.
  ProtocolClient GetProtocolClient() const;
  // Safe from another thread while the worker transfers: reads only the stream's progress.
  TransferStatus GetTransferStatus() const;
  // The stream this worker's requests go through.
  PStream& GetTransferStream() { return trans_stream; }

  // The record only, no database access.
  void SetDatabaseInfo(const DBFileInfo& record);
  // Writes the row, then keeps it: 0, or -1 with the record unchanged.
  int UpdateDatabaseInfo(const DBFileInfo& record);
  // Removes the path's rows with the server's held-back events: 0 (record cleared) or -1.
  int CommitRemoveDatabase();
  // Removes the path's rows: 0 (record cleared) or -1.
  int RemoveLocalDatabaseInfo();

 private:
  EventContext(const EventContext&) = delete;
  EventContext& operator=(const EventContext&) = delete;

  int RemoveDatabaseInfo(bool with_server_events);

  Event current_event;
  Registry::Entry root_entry;
  Connection connection;
  ustring full_path;
  ustring working_directory;
  ustring sign_directory;
  DBFileInfo database_record;
  // Its progress is the worker's transfer progress; it guards that with its own lock.
  mutable PStream trans_stream;
};
