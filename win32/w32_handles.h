// Kernel handles: small values that index the layer's handle table, as on Windows.
#pragma once
#include <memory>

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

}  // namespace w32

BOOL CloseHandle(HANDLE h);
BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags);
BOOL GetHandleInformation(HANDLE h, LPDWORD flags);
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, PHANDLE target,
                     DWORD access, BOOL inherit, DWORD options);
