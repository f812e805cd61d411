// The change-notification side that the file calls reach. Only win32/ and the layer's own
// tests include this header.
#pragma once
#include "w32_handle_table.h"
#include "w32_types.h"

namespace w32 {

// Ends the notification of a folder handle's object as it closes: a pending read completes
// with ERROR_NOTIFY_CLEANUP before this returns, and nothing is written afterwards.
void EndChangeNotify(const HandleObject* obj);

// GetOverlappedResult for a handle that has reads of changes: true when it took the call (the
// handle has a notification), with `result` the call's value.
bool ChangeNotifyResult(const HandleObject* obj, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait,
                        BOOL& result);

// Tests: stops the service thread from taking changes out of the kernel's queues, so that
// only the reads do (and the queue can overflow).
void PauseChangeNotifyService(bool paused);

// The number of folders watched for the notification of a handle (tests).
size_t ChangeNotifyWatchCount(HANDLE dir);

}  // namespace w32
