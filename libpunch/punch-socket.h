// The sockets of the relay library: the UDP socket of the address query, the tunnel's UDT
// socket, the local TCP listener, and small wrappers. IPv4 only. A function that fails after
// making a socket closes it first.
#pragma once
#include <stdint.h>

#include <string>

#include "w32_winsock.h"

namespace LibPunch {

// Options of the tunnel's UDT socket.
constexpr int UDT_CHANNEL_MSS = 1500;
constexpr int UDT_CHANNEL_UDP_BUFFER = 96000;   // 64 segments
constexpr int UDT_CHANNEL_UDT_BUFFER = 192000;  // twice the UDP buffers
constexpr int TCP_LISTEN_BACKLOG = 64;

class Socket {
 public:
  // UDP, address reuse on, bound to all interfaces at `port` (0: any free port).
  static int create_udp_socket(int port, bool blocking);
  // The tunnel's UDT stream socket: non-blocking send and receive, rendezvous mode, the
  // segment size and buffers above, bound to all interfaces at `port`. -1 on failure.
  static int create_udt_channel_socket(int port);
  // TCP, address reuse on, non-blocking, bound to `ip` (all interfaces when empty) at
  // `port`, listening. An `ip` that is not a dotted IPv4 address fails.
  static int create_tcp_listen_socket(int port, std::string ip);
  // A UDP port that was free a moment ago, or -1.
  static int get_unused_udp_port();
  static int get_socket_port(int socket);          // -1 on failure
  static int get_udt_channel_port(int udt_socket);  // -1 on failure
  static unsigned get_remote_udt_ip(int udt_socket);    // host order; 0 on failure
  static int get_remote_udt_port(int udt_socket);       // 0 on failure
  static int create_tcp_socket();                       // non-blocking
  // Raw sockets; they need the right to make them and give -1 without it.
  static int create_icmp_raw_socket();  // supplies its own IP headers, non-blocking
  static int create_udp_raw_socket();   // supplies its own IP headers, non-blocking
  static int create_icmp_listen_socket();  // non-blocking
  // Clears and fills an IPv4 address; any address when `ip` is null. Text that is not a
  // dotted IPv4 address gives 255.255.255.255, which no bind or connect takes.
  static void initial_sockaddr(sockaddr_in* addr, int family, int port, const char* ip);
  // RFC 1071 over `length` bytes, in the byte order the bytes are stored in: the result is
  // written to a header field as it is (memcpy), and a header that holds its own checksum
  // sums to 0.
  static uint16_t ip_checksum(const char* data, unsigned length);
  // RFC 768 over a UDP header and payload (checksum field zero) and the pseudo-header.
  // `source` and `destination` as stored in an IP header (network order); the result is
  // stored the same way; a sum of 0 is sent as 0xFFFF.
  static uint16_t udp_checksum(const void* data, unsigned length, unsigned source,
                               unsigned destination);
  static int close_socket(int socket);
  static int my_recv(int socket, char* buffer, int size, int flags);
  // Never raises SIGPIPE.
  static int my_send(int socket, const char* data, int length, int flags);
  static int set_reuseaddr(int socket);
  static int set_blocking(int socket, bool blocking);
  // A relayed request leaves at once instead of waiting for a delayed ACK.
  static int set_nodelay(int socket);
  // Gives -1 as on the target platform: the Winsock layer already keeps every send from
  // raising SIGPIPE.
  static int set_nosignal(int socket);
  static int set_hdrincl(int socket);
  // Milliseconds, taken as Winsock takes them (an unsigned DWORD), set as the host's
  // struct timeval.
  static int set_recv_timeout(int socket, int milliseconds);
};

}  // namespace LibPunch
