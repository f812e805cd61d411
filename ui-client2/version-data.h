// One stored version of a file as the version browser shows it, filled from one item of a
// "list_version" answer.
#pragma once
#include <QMetaType>
#include <QString>

#include <cstdint>

struct VersionData {
  int number = 0;  // the item's place in its answer, from 1
  QString hash;
  uint64_t size = 0;
  QString mac_hash;
  uint64_t mac_size = 0;
  int mtime = 0;  // Unix seconds
  int ctime = 0;
  uint64_t sync_id = 0;
  uint64_t view_id = 0;
  uint64_t uid = 0;
  uint64_t gid = 0;
  bool exec_bit = false;
  bool is_dir = false;
  bool is_remove = false;
  QString path;
  QString note;  // always empty
  QString client_id;
};

Q_DECLARE_METATYPE(VersionData)
