// Winsock 2 on BSD sockets. A SOCKET is the host descriptor itself; the BSD calls
// (socket, connect, recv, send, shutdown, getaddrinfo ...) are used as they are, and this
// header adds the Winsock names and the behaviour of Windows that our code relies on.
//
// Differences from plain BSD sockets that the layer hides:
// - no send ever raises SIGPIPE (the signal is ignored process-wide once, the first time
//   WSAStartup, closesocket, ioctlsocket, w32::select or TransmitFile runs, or when
//   w32::IgnoreSigpipe() is called; our own sends also pass MSG_NOSIGNAL);
// - w32::select reports a failed non-blocking connect in the exception set (Linux says
//   "writable" with SO_ERROR set), ignores nfds, and never changes the time-out;
// - WSAGetLastError gives WSA codes; a non-blocking connect in progress is WSAEWOULDBLOCK.
#pragma once
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <functional>

#include "w32_files.h"
#include "w32_types.h"

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

#define SD_RECEIVE SHUT_RD
#define SD_SEND SHUT_WR
#define SD_BOTH SHUT_RDWR

#ifndef MAKEWORD
#define MAKEWORD(lo, hi) ((WORD)(((BYTE)(lo)) | (((WORD)((BYTE)(hi))) << 8)))
#endif

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
} WSADATA, *LPWSADATA;

// Winsock error codes.
#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004
#define WSA_IO_PENDING 997         // ERROR_IO_PENDING
#define WSA_IO_INCOMPLETE 996
#define WSA_OPERATION_ABORTED 995  // ERROR_OPERATION_ABORTED
#define WSA_INVALID_HANDLE 6
#define WSA_INVALID_PARAMETER 87
#ifndef WAIT_FAILED
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#endif
#define MAXIMUM_WAIT_OBJECTS 64
#ifndef INFINITE
#define INFINITE 0xFFFFFFFFu
#endif

int WSAStartup(WORD version, LPWSADATA data);
int WSACleanup(void);
int WSAGetLastError(void);
void WSASetLastError(int code);
int closesocket(SOCKET s);
// FIONBIO (non-blocking mode on/off) and FIONREAD (bytes waiting).
int ioctlsocket(SOCKET s, long cmd, u_long* argp);

typedef struct sockaddr* LPSOCKADDR;
// Only the null provider (the system's default) is taken; the record itself is not used.
typedef struct _WSAPROTOCOL_INFOW WSAPROTOCOL_INFOW, *LPWSAPROTOCOL_INFOW;

// The text of an AF_INET or AF_INET6 address as Windows writes it: the address alone when
// the port is 0 (IPv6 without brackets, "%scope" after it when the scope id is not 0),
// "a.b.c.d:port" and "[address%scope]:port" otherwise; the IPv6 address in inet_ntop's form.
// `length` holds the buffer's size in WCHARs and gets the text's length with its NUL (also
// when the buffer is too small or null: WSAEFAULT). 0, or SOCKET_ERROR with
// WSAGetLastError() WSAEFAULT (null or short address, short buffer) or WSAEINVAL (another
// family, a provider given).
int WSAAddressToStringW(LPSOCKADDR address, DWORD address_length,
                        LPWSAPROTOCOL_INFOW protocol_info, LPWSTR text, LPDWORD length);

// Events (manual or automatic reset), for overlapped socket calls.
HANDLE CreateEventW(void* attributes, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Waits on an event made by CreateEventW.
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
// Waits until any one of `count` events is set (the lowest index wins, and an automatic one is
// reset), or `ms` pass. Unlike Windows there is no limit of 64 handles; waiting for all of them
// (`wait_all`) is not provided (ERROR_INVALID_PARAMETER), nor are handles of other kinds.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms);

typedef struct _TRANSMIT_FILE_BUFFERS {
  LPVOID Head;
  DWORD HeadLength;
  LPVOID Tail;
  DWORD TailLength;
} TRANSMIT_FILE_BUFFERS, *LPTRANSMIT_FILE_BUFFERS;

#define TF_DISCONNECT 0x01
#define TF_REUSE_SOCKET 0x02
#define TF_WRITE_BEHIND 0x04
#define TF_USE_DEFAULT_WORKER 0x00

// Sends `count` bytes (0: the rest of the file) of `file` from the offset in `overlapped`
// (from the file's position when it is null) on `s`, in the kernel. The transfer runs
// before the call returns; with an overlapped record its event is signalled and the count
// is kept for WSAGetOverlappedResult. Unlike Windows the transfer is bounded: it ends after
// the thread's transfer limits (w32::TransmitLimits) with what was sent, and fails with
// WSAETIMEDOUT or WSA_OPERATION_ABORTED when nothing could be sent at all.
BOOL TransmitFile(SOCKET s, HANDLE file, DWORD count, DWORD bytes_per_send,
                  LPOVERLAPPED overlapped, LPTRANSMIT_FILE_BUFFERS buffers, DWORD flags);
BOOL WSAGetOverlappedResult(SOCKET s, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait,
                            LPDWORD flags);

namespace w32 {

// Makes sure no write to a closed connection raises SIGPIPE in this process.
void IgnoreSigpipe();

// socket() and accept() whose descriptor a started program does not get (close-on-exec),
// as every descriptor of the layer; SetHandleInformation cannot reach a socket, so one
// that a child must have is made inheritable with fcntl by its caller. Accept's
// `nonblocking` makes the new socket non-blocking. INVALID_SOCKET on failure
// (WSAGetLastError).
SOCKET Socket(int family, int type, int protocol);
SOCKET Accept(SOCKET listening, bool nonblocking = false, struct sockaddr* address = nullptr,
              socklen_t* length = nullptr);

// Winsock's select: nfds is ignored, the sets hold descriptors below FD_SETSIZE, the time-out
// is read only, and a socket whose non-blocking connect failed is reported in the exception
// set (and no longer as readable or writable). Null time-out: wait without end.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
           const struct timeval* timeout);

// One socket with the same rules as w32::select, for any descriptor value (fd_set holds
// only descriptors below FD_SETSIZE). `want` is a mask of the bits below; the exception
// bit is always reported. timeout_ms < 0: no limit. The ready bits, 0 on time-out, or
// SOCKET_ERROR.
enum { kSocketReadable = 1, kSocketWritable = 2, kSocketException = 4 };
int WaitSocket(SOCKET s, int want, int timeout_ms);

// Limits for TransmitFile calls made by this thread while the object lives: the longest
// wait for the socket to take more data and an abort test asked between wait slices.
class TransmitLimits {
 public:
  TransmitLimits(uint32_t timeout_ms, std::function<bool()> aborted);
  ~TransmitLimits();
  TransmitLimits(const TransmitLimits&) = delete;
  TransmitLimits& operator=(const TransmitLimits&) = delete;

  uint32_t timeout_ms;  // 0: no limit
  std::function<bool()> aborted;

 private:
  TransmitLimits* previous_;
};

// Test hook: when set, WSAStartup fails with this code (0: succeed again).
void SetWsaStartupFailure(int code);

}  // namespace w32
