// The task that deletes for good what has waited in a session's recycle folder for 1800 s,
// one session per visit, and keeps the session's oldest recycle time up to date.
#pragma once
#include <cstdint>

#include "registry.h"
#include "task.h"
#include "ustring.h"

class RecycleCleaner : public Task {
 public:
  static const uint32_t kRotateAge = 1800;  // seconds a recycled item waits
  static const unsigned kVisitWait = 1;     // seconds after a visit
  static const unsigned kIdleWait = 3;      // seconds with no session or after a failure
  static const uint32_t kPauseSleepMs = 1000;

  class Context {
   public:
    Context() { clear(); }
    ~Context() {}
    void clear() { entry.clear(); }
    Registry::Entry entry;
  };

  explicit RecycleCleaner(TaskManager* owner);
  ~RecycleCleaner() override;

  int Pause() override;
  int Resume() override;
  int Stop() override;
  void DoTask() override;

  // 0 with the next session in `context`; -1 (and a cleared context) when none is registered.
  int UpdateContext();
  // 0 when nothing was due or the rotation completed, -1 on the first failure.
  int Rotate();
  ustring GetRecycleBinDir() const;

  // The session visited last (tests follow the walk through it).
  const Context& GetContext() const { return context; }

  // True for a recycle path the cleaner may delete: "/" and one plain name.
  static bool IsRecycleName(const ustring& path);

 private:
  Context context;
};
