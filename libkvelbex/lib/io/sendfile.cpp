/*
 * Sends one file region with an overlapped TransmitFile and waits for its end, reading at the
 * given offset instead of the handle's file position.
 */
#include "io/sendfile.h"

#include "io/socket.h"

namespace DedarApplication {

int64_t sys_sendfile(SOCKET socket, HANDLE file, uint64_t offset, uint32_t count) {
  // TransmitFile takes a count of 0 as the whole file, so an empty region must stop here.
  if (count == 0) return 0;
  Socket::countSendCall();
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return -1;
  OVERLAPPED ov = {};
  ov.u.s.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  ov.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
  ov.hEvent = event;
  int64_t result = -1;
  if (TransmitFile(socket, file, count, 0, &ov, nullptr, TF_WRITE_BEHIND) ||
      WSAGetLastError() == WSA_IO_PENDING) {
    // The layer bounds the transfer itself (w32::TransmitLimits), so this wait ends.
    WaitForSingleObject(event, INFINITE);
    DWORD sent = 0, flags = 0;
    if (WSAGetOverlappedResult(socket, &ov, &sent, TRUE, &flags)) result = sent;
  }
  // The running transfer uses ov and the event, so neither may go before the wait is over.
  CloseHandle(event);
  return result;
}

}  // namespace DedarApplication
