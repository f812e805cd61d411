/*
 * Creates and configures the IPv4 UDP, TCP, raw and UDT sockets of the library and computes IP and
 * UDP checksums. The creation functions follow one pattern: check the port where there is one,
 * make the socket, set its options, bind or listen, and close it again if a step fails. System
 * sockets leave through Fail or closesocket, while UDT handles belong to the UDT library and need
 * its own calls. The two checksum functions share SumWords and Fold. No state is kept here, so the
 * caller owns each returned socket.
 */
#include "punch-socket.h"

#include <string.h>
#include <udt/udt.h>

namespace LibPunch {

namespace {

// Port 0 passes, since binding to it lets the system choose a free port.
bool ValidPort(int port) { return port >= 0 && port <= 65535; }

int Fail(int socket) {
  closesocket(socket);
  return -1;
}

template <typename T>
bool SetUdt(int u, UDTOpt option, T value) {
  // The option's size follows from T, so the argument must have the exact type UDT reads: bool for
  // the SYN and rendezvous options, int for sizes.
  return UDT::setsockopt(u, 0, option, &value, sizeof(value)) != UDT::ERROR;
}

// Adds 16-bit words in memory order; an odd last byte counts as the first byte of a word.
uint32_t SumWords(const unsigned char* p, unsigned length, uint32_t sum) {
  // The running sum can be passed on to a further block, but only the last block may have an odd
  // length, or the following words would be misaligned.
  while (length > 1) {
    uint16_t w;
    // memcpy reads the word from an address of any alignment.
    memcpy(&w, p, 2);
    sum += w;
    p += 2;
    length -= 2;
  }
  if (length == 1) {
    // The word starts at zero so that the missing second byte counts as 0.
    uint16_t w = 0;
    memcpy(&w, p, 1);
    sum += w;
  }
  return sum;
}

// Carries are added back until none is left, since one pass can make a new one: 0x1FFFF becomes
// 0x10000, then 1, and the complement is 0xFFFE.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

bool UdtPeer(int udt_socket, sockaddr_in& addr) {
  int len = sizeof(addr);
  memset(&addr, 0, sizeof(addr));
  return UDT::getpeername(udt_socket, reinterpret_cast<sockaddr*>(&addr), &len) != UDT::ERROR;
}

// With own_headers the caller must put a complete IP header in front of each datagram it sends.
int MakeRaw(int protocol, bool own_headers) {
  int s = w32::Socket(AF_INET, SOCK_RAW, protocol);
  if (s < 0) return -1;
  if (own_headers && Socket::set_hdrincl(s) != 0) return Fail(s);
  if (Socket::set_blocking(s, false) != 0) return Fail(s);
  return s;
}

}  // namespace

void Socket::initial_sockaddr(sockaddr_in* addr, int family, int port, const char* ip) {
  if (addr == nullptr) return;
  memset(addr, 0, sizeof(*addr));
  addr->sin_family = static_cast<sa_family_t>(family);
  // The cast keeps only the low 16 bits, so the creation functions check the port before they come
  // here.
  addr->sin_port = htons(static_cast<uint16_t>(port));
  if (ip == nullptr) {
    addr->sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, ip, &addr->sin_addr) != 1) {
    // Never widen a bad address to "any".
    addr->sin_addr.s_addr = htonl(INADDR_NONE);
  }
}

int Socket::create_udp_socket(int port, bool blocking) {
  if (!ValidPort(port)) return -1;
  int s = w32::Socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s < 0) return -1;
  // Address reuse has to be set before bind, which is where it takes effect.
  if (set_reuseaddr(s) != 0) return Fail(s);
  sockaddr_in addr;
  initial_sockaddr(&addr, AF_INET, port, nullptr);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return Fail(s);
  if (set_blocking(s, blocking) != 0) return Fail(s);
  return s;
}

int Socket::create_udt_channel_socket(int port) {
  if (!ValidPort(port)) return -1;
  UDTSOCKET u = UDT::socket(AF_INET, SOCK_STREAM, 0);
  if (u == UDT::INVALID_SOCK) return -1;
  sockaddr_in addr;
  // All options are set before the bind, because UDT refuses to change the segment size and
  // buffers of a bound socket. The chain stops at the first failure.
  initial_sockaddr(&addr, AF_INET, port, nullptr);
  // The buffers are set after the segment size: UDT keeps them as whole segments.
  bool ok = SetUdt(u, UDT_SNDSYN, false) && SetUdt(u, UDT_RCVSYN, false) &&
            SetUdt(u, UDT_RENDEZVOUS, true) && SetUdt(u, UDT_MSS, UDT_CHANNEL_MSS) &&
            SetUdt(u, UDP_SNDBUF, UDT_CHANNEL_UDP_BUFFER) &&
            SetUdt(u, UDP_RCVBUF, UDT_CHANNEL_UDP_BUFFER) &&
            SetUdt(u, UDT_SNDBUF, UDT_CHANNEL_UDT_BUFFER) &&
            SetUdt(u, UDT_RCVBUF, UDT_CHANNEL_UDT_BUFFER) &&
            UDT::bind(u, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != UDT::ERROR;
  if (!ok) {
    // A UDT handle is not a system socket, so Fail can't be used here.
    UDT::close(u);
    return -1;
  }
  return u;
}

int Socket::create_tcp_listen_socket(int port, std::string ip) {
  if (!ValidPort(port)) return -1;
  // The system would bind 255.255.255.255, which a bad address is turned into.
  in_addr parsed;
  // An empty text is let through and means all interfaces.
  if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &parsed) != 1) return -1;
  int s = w32::Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) return -1;
  if (set_reuseaddr(s) != 0 || set_blocking(s, false) != 0) return Fail(s);
  sockaddr_in addr;
  initial_sockaddr(&addr, AF_INET, port, ip.empty() ? nullptr : ip.c_str());
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return Fail(s);
  if (listen(s, TCP_LISTEN_BACKLOG) != 0) return Fail(s);
  return s;
}

int Socket::get_unused_udp_port() {
  int s = create_udp_socket(0, false);
  if (s < 0) return -1;
  // The port is read while the socket is still open. Once it is closed another program may take
  // that port, so the caller's own bind can still fail.
  int port = get_socket_port(s);
  closesocket(s);
  return port;
}

int Socket::get_socket_port(int socket) {
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  memset(&addr, 0, sizeof(addr));
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  // Another address family would make the port field meaningless, so it counts as a failure.
  if (addr.sin_family != AF_INET) return -1;
  return ntohs(addr.sin_port);
}

int Socket::get_udt_channel_port(int udt_socket) {
  sockaddr_in addr;
  int len = sizeof(addr);
  memset(&addr, 0, sizeof(addr));
  if (UDT::getsockname(udt_socket, reinterpret_cast<sockaddr*>(&addr), &len) == UDT::ERROR)
    return -1;
  return ntohs(addr.sin_port);
}

unsigned Socket::get_remote_udt_ip(int udt_socket) {
  sockaddr_in addr;
  return UdtPeer(udt_socket, addr) ? ntohl(addr.sin_addr.s_addr) : 0;
}

int Socket::get_remote_udt_port(int udt_socket) {
  sockaddr_in addr;
  return UdtPeer(udt_socket, addr) ? ntohs(addr.sin_port) : 0;
}

int Socket::create_tcp_socket() {
  int s = w32::Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) return -1;
  if (set_blocking(s, false) != 0 || set_nodelay(s) != 0) return Fail(s);
  return s;
}

int Socket::create_icmp_raw_socket() { return MakeRaw(IPPROTO_ICMP, true); }
int Socket::create_udp_raw_socket() { return MakeRaw(IPPROTO_UDP, true); }
// Without own headers, the system builds the IP header for anything sent on this socket.
int Socket::create_icmp_listen_socket() { return MakeRaw(IPPROTO_ICMP, false); }

uint16_t Socket::ip_checksum(const char* data, unsigned length) {
  // Null data counts as empty, which gives a sum of 0 and a result of 0xFFFF.
  if (data == nullptr) length = 0;
  return Fold(SumWords(reinterpret_cast<const unsigned char*>(data), length, 0));
}

uint16_t Socket::udp_checksum(const void* data, unsigned length, unsigned source,
                              unsigned destination) {
  unsigned char pseudo[12];
  uint32_t src = source;
  uint32_t dst = destination;
  // The length is put in network order because SumWords reads words as they lie in memory, and the
  // addresses are already stored that way.
  uint16_t len = htons(static_cast<uint16_t>(length));
  memcpy(pseudo, &src, 4);
  memcpy(pseudo + 4, &dst, 4);
  pseudo[8] = 0;
  pseudo[9] = IPPROTO_UDP;
  memcpy(pseudo + 10, &len, 2);
  uint32_t sum = SumWords(pseudo, sizeof(pseudo), 0);
  // The pseudo-header's 12 bytes are even, so the data continues on a word boundary.
  if (data != nullptr) sum = SumWords(static_cast<const unsigned char*>(data), length, sum);
  uint16_t c = Fold(sum);
  // In UDP a checksum field of 0 means that none was computed; 0xFFFF is the same value in ones'
  // complement arithmetic.
  return c == 0 ? 0xFFFF : c;
}

int Socket::close_socket(int socket) { return closesocket(socket); }

int Socket::my_recv(int socket, char* buffer, int size, int flags) {
  // A negative size would turn into a huge size_t in the call below.
  if (size < 0) size = 0;
  return static_cast<int>(recv(socket, buffer, static_cast<size_t>(size), flags));
}

int Socket::my_send(int socket, const char* data, int length, int flags) {
  if (length < 0) length = 0;
  // The count returned can be below length, above all on a non-blocking socket, so the caller must
  // send the rest.
  return static_cast<int>(send(socket, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL));
}

int Socket::set_reuseaddr(int socket) {
  int on = 1;
  return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 ? 0 : -1;
}

int Socket::set_nodelay(int socket) {
  int on = 1;
  return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 0 : -1;
}

int Socket::set_blocking(int socket, bool blocking) {
  // FIONBIO takes the opposite sense: nonzero turns blocking off.
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(socket, FIONBIO, &non_blocking) == 0 ? 0 : -1;
}

int Socket::set_nosignal(int) { return -1; }

int Socket::set_hdrincl(int socket) {
  int on = 1;
  return setsockopt(socket, IPPROTO_IP, IP_HDRINCL, &on, sizeof(on)) == 0 ? 0 : -1;
}

int Socket::set_recv_timeout(int socket, int milliseconds) {
  const DWORD ms = static_cast<DWORD>(milliseconds);
  struct timeval tv;
  // 1500 ms becomes 1 s and 500000 us. As a DWORD, -1 is 4294967295 ms, a wait of about 49 days,
  // and 0 means no time-out at all.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

}  // namespace LibPunch
