// Relay frames, the records every byte of a tunnel's stream connection travels in: an
// 8-byte header and at most 1400 payload bytes; and the buffer that reassembles them on the
// receiving side.
#pragma once
#include <stdint.h>

#include <functional>

namespace LibPunch {

enum RELAY_FRAME_TYPE {
  RELAY_OPEN = 1,      // a local TCP connection was accepted for the session; no payload
  RELAY_DATA = 2,      // 1 to 1400 bytes of the session's connection
  RELAY_TEARDOWN = 3,  // the session's connection has ended; no payload
  RELAY_CLOSE = 4,     // the tunnel is closed (session 0, service 0); no payload
};

constexpr int RELAY_HEADER_SIZE = 8;
constexpr int RELAY_MAX_PAYLOAD = 1400;
constexpr int RELAY_MAX_SERVICE = 7;
constexpr int RELAY_MAX_FRAME_TYPE = 4;

// Host order in memory; big-endian on the wire.
struct udp_relay_header_t {
  uint16_t sessionId;
  uint8_t serviceId;
  uint8_t frameType;
  uint16_t checkValue;
  uint16_t payloadLength;
};
static_assert(sizeof(udp_relay_header_t) == RELAY_HEADER_SIZE, "the header is 8 bytes");

// The 16-bit constant mixed into every check value. Both ends of a tunnel must use the same
// one, and the NAS end's value is not built in: the program sets it from its settings and
// tests set their own. Until it is set, headers are neither written nor accepted.
void SetRelayCheckConstant(uint16_t value);
void ClearRelayCheckConstant();
bool HasRelayCheckConstant();
uint16_t RelayCheckConstant();  // 0 while unset

class UdpRelayHeaderHandler {
 public:
  // Writes the 8 header bytes. False, writing nothing, for a service above 7, a type above
  // 4, a length above 1400, or no check constant.
  static bool set(char* out, unsigned short sessionId, unsigned char serviceId,
                  unsigned char frameType, unsigned short payloadLength);
  // Fills `header` in host order; true when every field is in range and the check value
  // matches. False for a null input or no check constant.
  static bool parse(const char* in, udp_relay_header_t& header);
  static uint16_t compute_checksum(udp_relay_header_t& header);
  // Sends one close frame on the stream socket, closes it, and gives the send's result.
  static int close_peer(int udt_socket);
};

// The stream library's error code for "nothing to receive now" on a non-blocking socket.
constexpr int RELAY_RECV_NO_DATA = 6002;

// One receive from the tunnel's stream socket: the bytes received (0 counts as none), or -1
// with `*error_code` set to the stream library's code (RELAY_RECV_NO_DATA, or another).
using RelayRecvFunction = std::function<int(int socket, char* buf, int len, int* error_code)>;

// The stream library's own receive (UDT::recv).
int UdtRecv(int socket, char* buf, int len, int* error_code);

class RelayRingBuffer {
 public:
  static constexpr int BUFFER_SIZE = 11264;  // 8 frames of the largest size
  static constexpr int FULL_MARK = 9856;     // 7 of them: one more always fits

  RelayRingBuffer();  // receives with UdtRecv
  explicit RelayRingBuffer(RelayRecvFunction receive);

  // Receives at most the rest of the current frame (the rest of its header, then the rest
  // of its payload) and checks each header once it is whole. The bytes received, 0 (none,
  // or reading paused), or -1 for a broken stream: a receive error other than "no data", or
  // a header that fails its check.
  int Read(int udt_socket);
  // The payload of the next whole, checked frame with its header filled in, or null. The
  // pointer is valid until the next Read.
  const char* Pop(udp_relay_header_t& header);

  bool IsFull() const { return isFull; }

 private:
  int Receive(int udt_socket, int want, int& total);

  RelayRecvFunction recv;
  char buffer[BUFFER_SIZE];
  bool isFull;
  int writeOffset;  // where the next received bytes go
  int frameOffset;  // the start of the next header Read checks; frames before it are whole
  int popOffset;    // the start of the next frame Pop hands out
};

}  // namespace LibPunch
