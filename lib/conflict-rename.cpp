#include "conflict-rename.h"

#include <cstdio>
#include <mutex>

#include "file-op-win.h"
#include "log.h"

namespace {

const char* const kLog = "conflict_rename_debug";

std::mutex g_clock_lock;
std::function<time_t()> g_clock;

time_t Now() {
  std::lock_guard<std::mutex> g(g_clock_lock);
  return g_clock ? g_clock() : time(nullptr);
}

}  // namespace

void SetConflictClock(std::function<time_t()> clock) {
  std::lock_guard<std::mutex> g(g_clock_lock);
  g_clock = std::move(clock);
}

namespace {

// The first free conflict name for old_path, trying the unnumbered name (number 0) and then
// _1 to _100 from number `from` on. Gives the number used, or -1 (target empty) when every
// name from there is taken.
int FreeName(const ustring& old_path, const ustring& client_name, const ustring& reason, int from,
             ustring& target) {
  time_t now = Now();
  struct tm local;
  localtime_r(&now, &local);
  char when[128] = {0};
  strftime(when, sizeof when, "%b-%d-%H%M%S-%Y", &local);
  char suffix[2048];
  snprintf(suffix, sizeof suffix, "_%s_%s_%s", client_name.c_str_utf8(), when, reason.c_str_utf8());

  ustring::size_type sep = old_path.find_last_of("/\\");
  ustring::size_type dot = old_path.rfind('.');
  bool has_ext = dot != ustring::npos && (sep == ustring::npos || dot > sep) && dot + 1 != old_path.size();
  ustring stem = has_ext ? old_path.substr(0, dot) : old_path;
  ustring ext = has_ext ? old_path.substr(dot) : ustring();

  for (int n = from; n <= 100; ++n) {
    char num[16] = {0};
    if (n > 0) snprintf(num, sizeof num, "_%d", n);
    ustring candidate = stem + suffix + num + ext;
    if (!IsFileExist(candidate, true)) {
      target = candidate;
      return n;
    }
  }
  // The last numbered name is taken too: no name is left that would not replace a copy.
  TLOG(ERR, kLog, "No free conflict name for [%s].\n", old_path.c_str_utf8());
  target = ustring();
  return -1;
}

// Moves `from` to a free conflict name of `base`. When the name is taken between the test and
// the rename (another process, or a name of another case), the next free one is drawn.
int RenameToFreeName(const ustring& from, const ustring& base, const ustring& client_name, const ustring& reason,
                     ustring& target) {
  int r = -1;
  for (int n = 0; n <= 100;) {
    int used = FreeName(base, client_name, reason, n, target);
    if (used < 0) return -1;
    r = FSRenameNoReplace(from, target);
    if (r == 0 || !IsFileExist(target, false)) return r;
    TLOG(WARNING, kLog, "[%s] was taken meanwhile, drawing another name.\n", target.c_str_utf8());
    n = used + 1;
  }
  return r;
}

}  // namespace

ustring GenerateNewFileName(const ustring& old_path, const ustring& client_name, const ustring& reason) {
  ustring target;
  FreeName(old_path, client_name, reason, 0, target);
  return target;
}

int ConflictRename(const ustring& old_path, const ustring& client_name, const ustring& reason) {
  ustring target;
  int r = RenameToFreeName(old_path, old_path, client_name, reason, target);
  if (r == 0)
    TLOG(INFO, kLog, "ConflictRename from [%s] to [%s], reason = [%s].\n", old_path.c_str_utf8(),
         target.c_str_utf8(), reason.c_str_utf8());
  else
    TLOG(ERR, kLog, "ConflictRename failed. From:[%s] To:[%s] err = [%d]\n", old_path.c_str_utf8(),
         target.c_str_utf8(), r);
  return r;
}

int WhiteSpaceConflictRename(const ustring& fullpath, const ustring& basename, const ustring& clientname) {
  ustring::size_type sep = fullpath.find_last_of("/\\");
  ustring folder = sep == ustring::npos ? ustring() : fullpath.substr(0, sep);
  ustring trimmed = basename;
  trimmed.rtrim(" ");
  ustring target = folder + "/" + trimmed;
  auto moved_to = [&fullpath](const ustring& to) {
    TLOG(INFO, kLog, "WhiteSpaceConflictRename from [%s] to [%s].\n", fullpath.c_str_utf8(),
         to.c_str_utf8());
    return 0;
  };
  if (!IsFileExist(target, true) && FSRenameNoReplace(fullpath, target) == 0) return moved_to(target);
  ustring renamed;
  int r = RenameToFreeName(fullpath, target, clientname, "WhiteSpaceConflict", renamed);
  if (r == 0) return moved_to(renamed);
  TLOG(ERR, kLog, "WhiteSpaceConflictRename failed. From:[%s] To:[%s] err=[%d]\n",
       fullpath.c_str_utf8(), renamed.c_str_utf8(), r);
  return r;
}
