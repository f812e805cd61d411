// The handle table behind CloseHandle and the calls that take handles. Only win32/ and the
// layer's own tests include this header.
#pragma once
#include <memory>
#include <string>

#include "w32_error.h"
#include "w32_types.h"

namespace w32 {

// What a handle stands for. Later kinds (files, events, sockets) derive from it.
struct HandleObject {
  virtual ~HandleObject();
  // Closes what the object owns; called once when the last handle to it is closed.
  virtual void Close();
  int fd = -1;          // host descriptor, -1 when none
  bool owns_fd = true;  // false for handles that only borrow a descriptor

 private:
  friend HANDLE RegisterHandle(std::shared_ptr<HandleObject> obj);
  std::weak_ptr<void> users_;  // what keeps the object open: its handles and their callers
};

// Enters an object into the table and returns its new handle. Every pointer that
// LookupHandle gives out keeps the object open: closing its last handle while another thread
// is inside a call on it closes the object when that call lets go.
HANDLE RegisterHandle(std::shared_ptr<HandleObject> obj);
// The object behind a handle, or null (with ERROR_INVALID_HANDLE) for an unknown one.
std::shared_ptr<HandleObject> LookupHandle(HANDLE h);
// Removes a handle from the table; the object closes when the returned pointer, the
// object's other handles and every caller holding it have let go.
std::shared_ptr<HandleObject> DetachHandle(HANDLE h);

// The object behind a handle as the kind a call wants, or null with ERROR_INVALID_HANDLE
// (also for a handle of another kind).
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  auto obj = std::dynamic_pointer_cast<T>(LookupHandle(h));
  if (!obj) SetLastError(ERROR_INVALID_HANDLE);
  return obj;
}

// The host path of an open file or folder handle (for calls of other groups, such as the
// change notification); false for an unknown handle.
bool HandleHostPath(HANDLE h, std::string& host);

}  // namespace w32
