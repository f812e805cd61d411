#include "w32_handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "w32_error.h"
#include "w32_handle_table.h"
#include "w32_host.h"

namespace w32 {

HandleObject::~HandleObject() = default;

void HandleObject::Close() {
  if (fd >= 0 && owns_fd) ::close(fd);
  fd = -1;
}

namespace {

// Shared by an object's handles and by every pointer handed out for it; the last one to let
// go closes the object.
struct Users {
  std::shared_ptr<HandleObject> obj;
  ~Users() { obj->Close(); }
};

struct Table {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<Users>> entries;
  uintptr_t next = 0x100;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: handles may be closed during exit
  return *t;
}

}  // namespace

HANDLE RegisterHandle(std::shared_ptr<HandleObject> obj) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  // A further handle to an object that has one already (DuplicateHandle) joins its users.
  auto users = std::static_pointer_cast<Users>(obj->users_.lock());
  if (!users) {
    users = std::make_shared<Users>();
    users->obj = obj;
    obj->users_ = users;
  }
  uintptr_t v = t.next;
  t.next += 4;
  t.entries.emplace(v, std::move(users));
  return reinterpret_cast<HANDLE>(v);
}

namespace {

// Finds a handle's object under the table's lock; `detach` also takes it out of the table.
std::shared_ptr<HandleObject> Find(HANDLE h, bool detach) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.entries.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.entries.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::shared_ptr<Users> users = it->second;
  if (detach) t.entries.erase(it);
  // The pointer shares the users' count, so the object stays open while it is held.
  return std::shared_ptr<HandleObject>(users, users->obj.get());
}

}  // namespace

std::shared_ptr<HandleObject> LookupHandle(HANDLE h) { return Find(h, false); }

std::shared_ptr<HandleObject> DetachHandle(HANDLE h) { return Find(h, true); }

}  // namespace w32

BOOL CloseHandle(HANDLE h) {
  // Duplicated handles and callers inside a call share the object; the last one closes it.
  return w32::DetachHandle(h) ? TRUE : FALSE;
}

BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) {
  auto obj = w32::LookupHandle(h);
  if (!obj) return FALSE;
  if ((mask & HANDLE_FLAG_INHERIT) && obj->fd >= 0) {
    int fl = fcntl(obj->fd, F_GETFD);
    if (fl < 0) {
      w32::SetLastErrorFromErrno();
      return FALSE;
    }
    fl = (flags & HANDLE_FLAG_INHERIT) ? (fl & ~FD_CLOEXEC) : (fl | FD_CLOEXEC);
    if (fcntl(obj->fd, F_SETFD, fl) < 0) {
      w32::SetLastErrorFromErrno();
      return FALSE;
    }
  }
  return TRUE;
}

BOOL GetHandleInformation(HANDLE h, LPDWORD flags) {
  auto obj = w32::LookupHandle(h);
  if (!obj || !flags) return FALSE;
  *flags = 0;
  if (obj->fd >= 0) {
    int fl = fcntl(obj->fd, F_GETFD);
    if (fl >= 0 && !(fl & FD_CLOEXEC)) *flags |= HANDLE_FLAG_INHERIT;
  }
  return TRUE;
}

BOOL DuplicateHandle(HANDLE, HANDLE source, HANDLE, PHANDLE target, DWORD, BOOL, DWORD) {
  auto obj = w32::LookupHandle(source);
  if (!obj || !target) return FALSE;
  *target = w32::RegisterHandle(obj);
  return TRUE;
}
