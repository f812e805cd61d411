// The file-status database: per local path, whether an item is syncing or was refused by the
// NAS, in a small SQLite file that readers outside the daemon query. Every operation opens a
// connection of its own and closes it before it returns, so any thread may call at any time;
// SQLite's locking (WAL, with a busy time-out of 300 s) orders the writers.
//
// Paths are absolute local paths with "\" as separator, as every writer stores them.
//
// The engine's rows of each event (syncing as it is queued, gone or refused as it ends) go
// through the "Soon" writers: they wait at most kBatchDelayMs and are then written together
// in one transaction, in the order handed in. Every other operation of this process writes
// what waits first, so it reads and writes after them as before; readers elsewhere see a
// row at most that much later.
#pragma once
#include <string>

#include "ustring.h"

enum __tag_FStatus_Info_Type {
  FSTAT_UNKNOWN = 0,
  FSTAT_SYNCED = 1,
  FSTAT_SYNCING = 2,
  FSTAT_UNSUPPORT = 3,
  FSTAT_READ_ONLY = 4,
  FSTAT_NO_PERM = 5,
  FSTAT_NUM_OF_TYPE = 6,
};
typedef enum __tag_FStatus_Info_Type FSTAT_SYNC_TYPE;

struct FileStatusInfo {
  int fileType = 0;    // 1 for a folder, 0 for a file
  int syncStatus = 0;  // an FSTAT_SYNC_TYPE value
  ustring path;
};

class FileStatusDB {
 public:
  // Does what initialize does, without a result.
  explicit FileStatusDB(const ustring& path);
  ~FileStatusDB() {}

  // Records the path (even when it then fails to open) and creates the schema; 0 or -1. An
  // empty path is refused and the recorded one kept.
  static int initialize(const ustring& path);
  // Forgets the path: later operations reach no file and fail.
  static void destroy();

  // The writers: 0, or SQLite's non-zero code when the file does not open or the statement
  // fails (callers log it and go on).
  static int setFileSyncStat(const FileStatusInfo& info);
  // The row of the path and the rows below it (after "\" or "/"), compared literally.
  static int rmFileSyncStat(const FileStatusInfo& info);
  // The row of exactly this path.
  static int rmFileStatByPath(const ustring& path);

  static constexpr int kBatchDelayMs = 200;
  // As setFileSyncStat and rmFileStatByPath, written with the others that wait (0: handed
  // in; a failure is logged when the batch is written).
  static int setFileSyncStatSoon(const FileStatusInfo& info);
  static int rmFileStatByPathSoon(const ustring& path);
  // Writes what waits now, before returning.
  static void FlushPending();

  // 1 found (the last matching row wins), 0 no row, -1 failure. Matches as a literal, ASCII
  // letters without regard to case.
  static int getFileSyncStat(const ustring& strFileName, FileStatusInfo* pfileStatusInfo);
  // One page of the rows directly below the folder ("\" after it); an array of `size`
  // records that the caller frees with delete[], or null (no row, or a failure).
  static FileStatusInfo* getFileSyncStats(const ustring& strDirName, int start, int limit,
                                          int& size);
  static bool isAnyFileSyncing();
  // A syncing row below the folder; the folder's own row and its siblings do not count.
  static bool isAnySubFileDirSyncing(const ustring& strPrefixDir);

  // 0 or -1.
  static int updateAllSyncingEntry();
  static int removeAllEntry();

 private:
  static std::string m_fstatDBPath;  // UTF-8; empty until initialize, emptied by destroy
};

// Formats a statement from `format` by its own placeholders, each consuming the next
// argument:
//   @KVEL:VAR    narrow string, single quotes doubled
//   @KVEL:LVAR   narrow string for a LIKE pattern: as VAR, and "%", "_" and "\" escaped with
//                "\"; the quote that closes the pattern is followed by " escape '\'"
//   @KVEL:INT    int
//   @KVEL:LLINT  64-bit int
//   @KVEL:NEVAR  narrow string inserted unescaped: never for text from outside
// A null string counts as empty. The result is the caller's, freed with free(); null for a
// null format or when memory runs out.
char* KVELDBEscapeStringEX3(const char* format, ...);
