#include "conflict-rename.h"

#include <cstdio>
#include <mutex>

#include "file-op-win.h"
#include "logger.h"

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

ustring GenerateNewFileName(const ustring& old_path, const ustring& client_name, const ustring& reason) {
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

  ustring candidate = stem + suffix + ext;
  for (int n = 1; n <= 100; ++n) {
    if (!IsFileExist(candidate, true)) return candidate;
    char num[16];
    snprintf(num, sizeof num, "_%d", n);
    candidate = stem + suffix + num + ext;
  }
  // The last numbered name is taken too: no name is left that would not replace a copy.
  if (!IsFileExist(candidate, true)) return candidate;
  Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] conflict-rename(%d): No free conflict name for [%s].\n", __LINE__,
                 old_path.c_str_utf8());
  return ustring();
}

int ConflictRename(const ustring& old_path, const ustring& client_name, const ustring& reason) {
  ustring target = GenerateNewFileName(old_path, client_name, reason);
  int r = target.empty() ? -1 : FSRenameNoReplace(old_path, target);
  if (r == 0)
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] conflict-rename(%d): ConflictRename from [%s] to [%s], reason = [%s].\n",
                   __LINE__, old_path.c_str_utf8(), target.c_str_utf8(), reason.c_str_utf8());
  else
    Logger::LogMsg(Logger::L_ERR, kLog, "[ERROR] conflict-rename(%d): ConflictRename failed. From:[%s] To:[%s] err = [%d]\n",
                   __LINE__, old_path.c_str_utf8(), target.c_str_utf8(), r);
  return r;
}

int WhiteSpaceConflictRename(const ustring& fullpath, const ustring& basename, const ustring& clientname) {
  ustring::size_type sep = fullpath.find_last_of("/\\");
  ustring folder = sep == ustring::npos ? ustring() : fullpath.substr(0, sep);
  ustring trimmed = basename;
  trimmed.rtrim(" ");
  ustring target = folder + "/" + trimmed;
  auto moved_to = [&fullpath](const ustring& to) {
    Logger::LogMsg(Logger::L_INFO, kLog, "[INFO] conflict-rename(%d): WhiteSpaceConflictRename from [%s] to [%s].\n",
                   __LINE__, fullpath.c_str_utf8(), to.c_str_utf8());
    return 0;
  };
  if (!IsFileExist(target, true) && FSRenameNoReplace(fullpath, target) == 0) return moved_to(target);
  ustring renamed = GenerateNewFileName(target, clientname, "WhiteSpaceConflict");
  int r = renamed.empty() ? -1 : FSRenameNoReplace(fullpath, renamed);
  if (r == 0) return moved_to(renamed);
  Logger::LogMsg(Logger::L_ERR, kLog,
                 "[ERROR] conflict-rename(%d): WhiteSpaceConflictRename failed. From:[%s] To:[%s] err=[%d]\n", __LINE__,
                 fullpath.c_str_utf8(), renamed.c_str_utf8(), r);
  return r;
}
