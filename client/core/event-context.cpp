#include "event-context.h"

#include "log.h"

namespace {
const char* const kLog = "worker_debug";
}

const ustring EventContext::RECYCLE_BIN("#KvelRecycle");
const ustring EventContext::WORKING_DIRECTORY(".KestrovaWorkingDirectory");

EventContext::EventContext() { Clear(); }

void EventContext::Clear() {
  current_event.clear();
  root_entry.clear();
  database_record.Clear();
  working_directory.clear();
  sign_directory.clear();
  full_path.clear();
}

void EventContext::SetEvent(const Event& event) { current_event = event; }

void EventContext::SetEntry(const Registry::Entry& entry) {
  if (&entry != &root_entry) root_entry = entry;
}

void EventContext::SetConnection(const Connection& other) {
  if (&other != &connection) connection = other;
}

void EventContext::Update() {
  sign_directory = root_entry.config_path + "/db/sign";
  // The root maps to the sync folder itself: a name with a trailing separator is not found.
  if (current_event.m_path == "/")
    full_path = root_entry.local_path;
  else
    full_path = root_entry.local_path + current_event.m_path;
  working_directory = root_entry.local_path + "/" + WORKING_DIRECTORY;
  // A fresh record, so nothing of the previous event's row survives a path without one.
  DBFileInfo record;
  if (GetEventDatabaseSafe().getEventInfo(current_event.m_path, record) != 1) record = DBFileInfo();
  database_record = record;
}

ustring EventContext::GetRecycleBinDir() const { return working_directory + "/" + RECYCLE_BIN; }

FileEventDB& EventContext::GetEventDatabaseSafe() const {
  if (root_entry.event_db) return *root_entry.event_db;
  // Constructed once, safely against workers asking at the same time; never opened.
  static FileEventDB placeholder;
  return placeholder;
}

ProtocolClient EventContext::GetProtocolClient() const {
  Connection copy = connection;
  ProtocolClient client(&trans_stream, copy);
  client.SetReceiveLocation(working_directory);
  return client;
}

TransferStatus EventContext::GetTransferStatus() const {
  ustring item;
  uint64_t sent = 0;
  uint64_t total = 0;
  trans_stream.GetStatus(item, sent, total);
  TransferStatus status;
  // An upload request and a download reply carry the body as "file"."data"; the longer
  // form is kept for callers that nest the block once more.
  if (item == "file.data" || item == "file.file.data") {
    status.SetSentSize(sent);
    status.SetTotalSize(total);
    status.SetStatus(TransferStatus::STATUS_TRANSFER);
  }
  return status;
}

void EventContext::SetDatabaseInfo(const DBFileInfo& record) { database_record = record; }

int EventContext::UpdateDatabaseInfo(const DBFileInfo& record) {
  if (!root_entry.event_db) {
    TLOG(ERR, kLog, "UpdateDatabaseInfo: Missing database handle.\n");
    return -1;
  }
  int code = root_entry.event_db->setEventInfo(record);
  if (code != 0) {
    TLOG(ERR, kLog, "UpdateDatabaseInfo: Failed to update database. (code: %d)\n", code);
    return -1;
  }
  database_record = record;
  return 0;
}

int EventContext::CommitRemoveDatabase() { return RemoveDatabaseInfo(true); }

int EventContext::RemoveLocalDatabaseInfo() { return RemoveDatabaseInfo(false); }

int EventContext::RemoveDatabaseInfo(bool with_server_events) {
  if (!root_entry.event_db) {
    TLOG(ERR, kLog, "RemoveDatabaseInfo: Missing database handle.\n");
    return -1;
  }
  FileEventDB& db = *root_entry.event_db;
  int code = with_server_events ? db.commitRemove(current_event.m_path) : db.rmLocalEventInfo(current_event.m_path);
  if (code != 0) {
    TLOG(ERR, kLog, "RemoveDatabaseInfo: Failed to update database. (code: %d).\n", code);
    return -1;
  }
  database_record.Clear();
  return 0;
}
