// The system and session filter tests that every handler runs on its event. Each answers 0
// when the path passes, else a negative filter code.
//
// The tests read the event through the worker's context: its event (mode bit F_DIR), event
// path, full path, local watch and the session's lists. They are written over the context's
// type, so any type with the context's readers serves (the handlers pass theirs).
#pragma once
#include <cstdint>

#include "blackwhitelist.h"
#include "event.h"
#include "profile-manager.h"
#include "ustring.h"

class FilterHelper {
 public:
  // The path is not accepted by the session's white list.
  static constexpr int kWhiteListFiltered = -262;
  // The path is not a valid node for synchronisation.
  static constexpr int kInvalidNode = -2563;

  // The system black list and the node policy.
  template <class Context>
  static int TestSystemFilter(Context& context) {
    return SystemFilter(IsDirEvent(context), context.GetPath(), context.GetFullPath(),
                        context.GetLocalWatch());
  }

  // The session's white list, black list and profile set.
  template <class Context>
  static int TestCommonFilter(Context& context) {
    if (TestWhiteList(context) != 0) return kWhiteListFiltered;
    return TestBlackListPath(context);
  }

 private:
  template <class Context>
  static bool IsDirEvent(Context& context) {
    return (context.GetEvent().m_mode & Event::F_DIR) != 0;
  }

  template <class Context>
  static int TestWhiteList(Context& context) {
    return WhiteListTest(IsDirEvent(context), context.GetPath(), context.GetWhiteList());
  }

  template <class Context>
  static int TestBlackListPath(Context& context) {
    return BlackListPath(IsDirEvent(context), context.GetPath(), context.GetFullPath(),
                         context.GetBlackList(), context.ServerBlackLists());
  }

  template <class Context>
  static int TestFilePath(Context& context, const ustring& path, const ustring& full_path) {
    return PathTest(false, path, full_path, context.GetBlackList(), context.ServerBlackLists());
  }

  template <class Context>
  static int TestDirectory(Context& context, const ustring& path, const ustring& full_path) {
    return PathTest(true, path, full_path, context.GetBlackList(), context.ServerBlackLists());
  }

  static int IsValidNode(const ustring& local_watch, const ustring& fullpath);
  // Nothing of this kind exists on this platform.
  static bool CheckIfiWorkZipFile(const ustring& path);
  static int CheckFileByPlatform(const ustring& fullpath);

  static int SystemFilter(bool is_dir, const ustring& path, const ustring& full_path,
                          const ustring& local_watch);
  static int WhiteListTest(bool is_dir, const ustring& path, const WhiteListCpp& list);
  static int BlackListPath(bool is_dir, const ustring& path, const ustring& full_path,
                           BlackList2& black_list, ProfileSet& profiles);
  static int PathTest(bool is_dir, const ustring& path, const ustring& full_path,
                      BlackList2& black_list, ProfileSet& profiles);
};
