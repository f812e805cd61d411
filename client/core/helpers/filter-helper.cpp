/*
 * Runs an event's path through chains of tests in which the first non-zero answer ends the chain
 * and becomes the result. SystemFilter asks for the length, then the node policy, then the system
 * list; PathTest asks the session's black list and profiles in turn. Length tests take the full
 * path, while the list tests take the event's path.
 */
#include "filter-helper.h"

#include <string>

#include "log.h"
#include "policy.h"

namespace {

const char kLog[] = "worker_debug";

// Path lengths are counted as the system counts them: in UTF-16 code units.
uint64_t Utf16Length(const ustring& s) {
  // A character outside the basic plane counts as two: "/a" followed by one emoji gives 4.
  return std::char_traits<uchar16_t>::length(s.c_str());
}

ustring BaseName(const ustring& path) {
  size_t slash = path.rfind('/');
  // "/a/b.txt" gives "b.txt", and a path without a slash is returned whole.
  return slash == ustring::npos ? path : path.substr(slash + 1);
}

}  // namespace

int FilterHelper::SystemFilter(bool is_dir, const ustring& path, const ustring& full_path,
                               const ustring& local_watch) {
  BlackList2& system_list = BlackList2::getInstance();
  int code = system_list.TestFullPathSize(Utf16Length(full_path));
  if (code != 0) return code;
  code = IsValidNode(local_watch, full_path);
  if (code != 0) return code;
  return is_dir ? system_list.TestDirectoryPath(path) : system_list.TestFilePath(path);
}

int FilterHelper::IsValidNode(const ustring& local_watch, const ustring& fullpath) {
  // Through the UTF-16 form, as the policy sees the names the system reports.
  ustring watch(local_watch.c_str());
  ustring full(fullpath.c_str());
  // The leading :: reaches the free function; without it the name would resolve to this member.
  if (!::IsValidNode(watch, full)) {
    TLOG(INFO, kLog, "'%s' is not a valid node\n", fullpath.c_str_utf8());
    return kInvalidNode;
  }
  return 0;
}

bool FilterHelper::CheckIfiWorkZipFile(const ustring&) { return false; }

int FilterHelper::CheckFileByPlatform(const ustring&) { return 0; }

int FilterHelper::WhiteListTest(bool is_dir, const ustring& path, const WhiteListCpp& list) {
  // Folders and the root pass untested, so a file is judged by its own last name alone.
  if (is_dir || path.empty() || path == "/") return 0;
  // TestCommonFilter only looks for non-zero here and reports kWhiteListFiltered in its place.
  return list.Test(BaseName(path)) == 0 ? 0 : -1;
}

int FilterHelper::BlackListPath(bool is_dir, const ustring& path, const ustring& full_path,
                                BlackList2& black_list, ProfileSet& profiles) {
  int code = PathTest(is_dir, path, full_path, black_list, profiles);
  if (code != 0) {
    if (is_dir)
      TLOG(DEBUG, kLog, "TestBlackListPath: Directory '%s'. (blocked: %d)\n", path.c_str_utf8(),
           code);
    else
      TLOG(DEBUG, kLog, "TestBlackListPath: File '%s'. (blocked: %d)\n", path.c_str_utf8(), code);
  }
  return code;
}

int FilterHelper::PathTest(bool is_dir, const ustring& path, const ustring& full_path,
                           BlackList2& black_list, ProfileSet& profiles) {
  const uint64_t length = Utf16Length(full_path);
  // Both length limits come before the list tests, so an over-long path gets a length code even if
  // its name is blocked too.
  int code = black_list.TestFullPathSize(length);
  if (code != 0) return code;
  code = profiles.TestFullPathSize(length);
  if (code != 0) return code;
  code = is_dir ? black_list.TestDirectoryPath(path) : black_list.TestFilePath(path);
  if (code != 0) return code;
  return is_dir ? profiles.TestDirectoryPath(path) : profiles.TestFilePath(path);
}
