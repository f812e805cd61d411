// Table texts that more than one program writes into the same database files. Each is kept
// once here, so that a file made by either side has the same tables, columns and indexes.
#pragma once

// The daemon's event_table. Its delete trigger calls remove_signature, which only the
// daemon's connections define; a connection that deletes no rows may create it unbound.
#define TESSARY_EVENT_TABLE_CREATE                       \
  "CREATE TABLE IF NOT EXISTS event_table ("             \
  "id integer primary key, "                             \
  "fileType integer NOT NULL, "                          \
  "isExist integer NOT NULL, "                           \
  "syncID NUMERIC NOT NULL, "                            \
  "maxSyncID NUMERIC NOT NULL, "                         \
  "fileSize NUMERIC NOT NULL, "                          \
  "fileModTime NUMERIC NOT NULL, "                       \
  "localFileModTime NUMERIC NOT NULL, "                  \
  "fileCheckSum text NOT NULL, "                         \
  "path text unique NOT NULL, "                          \
  "macHash text NOT NULL DEFAULT '', "                   \
  "inode INTEGER NOT NULL DEFAULT 0, "                   \
  "execBit INTEGER NOT NULL DEFAULT 0, "                 \
  "serverExecBit INTEGER NOT NULL DEFAULT 0, "           \
  "unixUid INTEGER NOT NULL DEFAULT 0, "                 \
  "unixGid INTEGER NOT NULL DEFAULT 0, "                 \
  "unixMode INTEGER NOT NULL DEFAULT 0, "                \
  "unixHash TEXT NOT NULL DEFAULT '', "                  \
  "serverUnixUid INTEGER NOT NULL DEFAULT 0, "           \
  "serverUnixGid INTEGER NOT NULL DEFAULT 0, "           \
  "serverUnixMode INTEGER NOT NULL DEFAULT 0, "          \
  "aclAttribute TEXT NOT NULL DEFAULT '', "              \
  "serverAclAttribute TEXT NOT NULL DEFAULT '', "        \
  "aclHash TEXT NOT NULL DEFAULT '', "                   \
  "serverAclHash TEXT NOT NULL DEFAULT '', "             \
  "sharePrivDisabled INTEGER NOT NULL DEFAULT 0, "       \
  "sharePrivDenyList TEXT NOT NULL DEFAULT '', "         \
  "sharePrivRoList TEXT NOT NULL DEFAULT '', "           \
  "sharePrivRwList TEXT NOT NULL DEFAULT '', "           \
  "sharePrivHash TEXT NOT NULL DEFAULT '', "             \
  "serverSharePrivDisabled INTEGER NOT NULL DEFAULT 0, " \
  "serverSharePrivDenyList TEXT NOT NULL DEFAULT '', "   \
  "serverSharePrivRoList TEXT NOT NULL DEFAULT '', "     \
  "serverSharePrivRwList TEXT NOT NULL DEFAULT '', "     \
  "serverSharePrivHash TEXT NOT NULL DEFAULT '');"

// Runs after the CREATE TABLE text, since an index needs its table. SQLite drops a table's indexes
// and triggers along with it, so whoever drops event_table must run all three texts again, not
// only the first. IF NOT EXISTS goes by name alone: changing the columns of an index here has no
// effect on a file that already holds an index of that name. Each statement carries its own
// semicolon, so the macro can be pasted between other statements in one script.
#define TESSARY_EVENT_TABLE_INDEXES                                                        \
  "CREATE INDEX IF NOT EXISTS event_table_syncID_idx ON event_table (syncID);"             \
  "CREATE INDEX IF NOT EXISTS event_table_maxSyncID_idx ON event_table (maxSyncID);"       \
  "CREATE INDEX IF NOT EXISTS event_table_path_idx ON event_table (path);"                 \
  "CREATE INDEX IF NOT EXISTS event_table_fileCheckSum_idx ON event_table (fileCheckSum);" \
  "CREATE INDEX IF NOT EXISTS event_table_macHash_idx ON event_table (macHash);"           \
  "CREATE INDEX IF NOT EXISTS event_table_isExist_idx ON event_table (isExist);"

// The UPDATE is there to call remove_signature with the id of the deleted row, once per row. Its
// result is compared with config_table's rowid, so the function must return a value that matches
// no row, or that row's value is blanked. SQLite looks the function up when a DELETE is prepared,
// not when the trigger is created; config_table must exist by then too. DROP TABLE does not fire
// the trigger, so a caller that drops event_table has to deal with the signatures itself. A row
// displaced by REPLACE fires it only with recursive_triggers on.
#define TESSARY_EVENT_TABLE_DELETE_TRIGGER                                                \
  "CREATE TRIGGER IF NOT EXISTS event_table_delete_trigger AFTER DELETE ON event_table "  \
  "BEGIN UPDATE config_table SET value = '' WHERE rowid = remove_signature(OLD.id); END;"

// The daemon's filter database: config_table and the three filter lists with their indexes.
// The version row and any seeded rows stay with each writer.
#define TESSARY_FILTER_TABLES                                                                   \
  "CREATE TABLE IF NOT EXISTS config_table ("                                                   \
  "key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, "                                                \
  "value VARCHAR NOT NULL);"                                                                    \
  "CREATE TABLE IF NOT EXISTS white_list_table ("                                               \
  "sess_id INTEGER NOT NULL, "                                                                  \
  "sync_id INTEGER NOT NULL, "                                                                  \
  "filter_type INTEGER NOT NULL, "                                                              \
  "filter_desc TEXT NOT NULL, "                                                                 \
  "PRIMARY KEY (sess_id, filter_type, filter_desc) ON CONFLICT IGNORE);"                        \
  "CREATE TABLE IF NOT EXISTS filter_table ("                                                   \
  "sess_id INTEGER NOT NULL, "                                                                  \
  "sync_id INTEGER NOT NULL, "                                                                  \
  "filter_type INTEGER NOT NULL, "                                                              \
  "filter_desc TEXT NOT NULL, "                                                                 \
  "PRIMARY KEY (sess_id, filter_type, filter_desc) ON CONFLICT IGNORE);"                        \
  "CREATE TABLE IF NOT EXISTS filter_range_table ("                                             \
  "sess_id INTEGER NOT NULL, "                                                                  \
  "sync_id INTEGER NOT NULL, "                                                                  \
  "filter_type INTEGER NOT NULL, "                                                              \
  "filter_desc TEXT NOT NULL, "                                                                 \
  "PRIMARY KEY (sess_id, filter_type, filter_desc) ON CONFLICT IGNORE);"                        \
  "CREATE INDEX IF NOT EXISTS white_list_table_sess_id_idx ON white_list_table (sess_id);"      \
  "CREATE INDEX IF NOT EXISTS white_list_table_type_idx ON white_list_table (filter_type);"     \
  "CREATE INDEX IF NOT EXISTS white_list_table_desc_idx ON white_list_table (filter_desc);"     \
  "CREATE INDEX IF NOT EXISTS filter_table_sess_id_idx ON filter_table (sess_id);"              \
  "CREATE INDEX IF NOT EXISTS filter_table_type_idx ON filter_table (filter_type);"             \
  "CREATE INDEX IF NOT EXISTS filter_table_desc_idx ON filter_table (filter_desc);"             \
  "CREATE INDEX IF NOT EXISTS filter_range_table_sess_id_idx ON filter_range_table (sess_id);"  \
  "CREATE INDEX IF NOT EXISTS filter_range_table_type_idx ON filter_range_table (filter_type);" \
  "CREATE INDEX IF NOT EXISTS filter_range_table_desc_idx ON filter_range_table (filter_desc);"
