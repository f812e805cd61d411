/*
 * Builds and checks the 8-byte relay headers and reassembles frames from a stream that may deliver
 * them in pieces. Read appends received bytes and moves frameOffset past a frame once its header
 * has passed the check and its payload is whole; Pop then hands out frames between popOffset and
 * frameOffset. The offsets keep the order popOffset <= frameOffset <= writeOffset. Headers depend
 * on a process-wide check constant, which must be set before frames are written or read.
 */
#include "relay-frame.h"

#include <arpa/inet.h>
#include <string.h>
#include <udt/udt.h>

#include <atomic>

namespace LibPunch {

namespace {

// -1 while unset; otherwise the 16-bit constant.
std::atomic<int32_t> g_check_constant{-1};

// Copies instead of casting, since a frame can start at any byte offset in the buffer and so may
// be unaligned.
void DecodeHeader(const char* in, udp_relay_header_t& h) {
  memcpy(&h, in, RELAY_HEADER_SIZE);
  h.sessionId = ntohs(h.sessionId);
  h.checkValue = ntohs(h.checkValue);
  h.payloadLength = ntohs(h.payloadLength);
}

}  // namespace

void SetRelayCheckConstant(uint16_t value) { g_check_constant.store(value); }
void ClearRelayCheckConstant() { g_check_constant.store(-1); }
bool HasRelayCheckConstant() { return g_check_constant.load() >= 0; }

// A constant of 0 is also legal, so only HasRelayCheckConstant tells it apart from unset.
uint16_t RelayCheckConstant() {
  int32_t v = g_check_constant.load();
  return v < 0 ? 0 : static_cast<uint16_t>(v);
}

// Works on host-order fields and leaves checkValue out. Session 5, length 16, service 7 and type 2
// give 16, which is then XORed with the constant.
uint16_t UdpRelayHeaderHandler::compute_checksum(udp_relay_header_t& h) {
  return static_cast<uint16_t>(h.sessionId ^ h.payloadLength ^ h.serviceId ^ h.frameType ^
                               RelayCheckConstant());
}

bool UdpRelayHeaderHandler::set(char* out, unsigned short sessionId, unsigned char serviceId,
                                unsigned char frameType, unsigned short payloadLength) {
  if (out == nullptr || !HasRelayCheckConstant()) return false;
  if (serviceId > RELAY_MAX_SERVICE || frameType > RELAY_MAX_FRAME_TYPE ||
      payloadLength > RELAY_MAX_PAYLOAD)
    return false;
  udp_relay_header_t h;
  h.sessionId = sessionId;
  h.serviceId = serviceId;
  h.frameType = frameType;
  h.payloadLength = payloadLength;
  // Must come before the byte swaps, because parse recomputes the value from host-order fields.
  h.checkValue = compute_checksum(h);
  h.sessionId = htons(h.sessionId);
  h.checkValue = htons(h.checkValue);
  h.payloadLength = htons(h.payloadLength);
  memcpy(out, &h, RELAY_HEADER_SIZE);
  return true;
}

// For a non-null input the header is filled in even when the result is false.
bool UdpRelayHeaderHandler::parse(const char* in, udp_relay_header_t& header) {
  if (in == nullptr) return false;
  DecodeHeader(in, header);
  if (!HasRelayCheckConstant()) return false;
  return header.serviceId <= RELAY_MAX_SERVICE && header.frameType <= RELAY_MAX_FRAME_TYPE &&
         header.payloadLength <= RELAY_MAX_PAYLOAD && header.checkValue == compute_checksum(header);
}

int UdpRelayHeaderHandler::close_peer(int udt_socket) {
  char frame[RELAY_HEADER_SIZE];
  int rc = -1;
  if (set(frame, 0, 0, RELAY_CLOSE, 0)) rc = UDT::send(udt_socket, frame, RELAY_HEADER_SIZE, 0);
  // Runs even if the close frame could not be built or sent; rc is then negative.
  UDT::close(udt_socket);
  return rc;
}

int UdtRecv(int socket, char* buf, int len, int* error_code) {
  int n = UDT::recv(socket, buf, len, 0);
  if (n == UDT::ERROR) {
    if (error_code != nullptr) *error_code = UDT::getlasterror().getErrorCode();
    return -1;
  }
  return n;
}

RelayRingBuffer::RelayRingBuffer() : RelayRingBuffer(UdtRecv) {}

RelayRingBuffer::RelayRingBuffer(RelayRecvFunction receive)
    : recv(std::move(receive)), buffer(), isFull(false), writeOffset(0), frameOffset(0),
      popOffset(0) {}

// 1 when bytes came, 0 when none, -1 for a broken stream.
int RelayRingBuffer::Receive(int udt_socket, int want, int& total) {
  int room = BUFFER_SIZE - writeOffset;
  if (want > room) want = room;
  if (want <= 0) return 0;
  // Calling an empty std::function would throw, so it counts as a broken stream.
  if (!recv) return -1;
  int error_code = 0;
  int n = recv(udt_socket, buffer + writeOffset, want, &error_code);
  if (n < 0) return error_code == RELAY_RECV_NO_DATA ? 0 : -1;
  if (n == 0) return 0;
  if (n > want) return -1;  // a receive that claims more than it was given room for
  writeOffset += n;
  total += n;
  return 1;
}

int RelayRingBuffer::Read(int udt_socket) {
  if (isFull) return 0;
  int total = 0;
  int have = writeOffset - frameOffset;
  if (have < RELAY_HEADER_SIZE) {
    int rc = Receive(udt_socket, RELAY_HEADER_SIZE - have, total);
    if (rc < 0) return -1;
    if (writeOffset - frameOffset < RELAY_HEADER_SIZE) return total;
  }
  udp_relay_header_t header;
  // The range check on payloadLength bounds the receive below. A header whose payload is still
  // incomplete is parsed again on the next call.
  if (!UdpRelayHeaderHandler::parse(buffer + frameOffset, header)) return -1;
  const int frame = RELAY_HEADER_SIZE + header.payloadLength;
  have = writeOffset - frameOffset;
  // With 1000 of 1400 payload bytes here, have is 1008 and the next receive asks for 400. A frame
  // without payload skips this.
  if (have < frame) {
    int rc = Receive(udt_socket, frame - have, total);
    if (rc < 0) return -1;
  }
  if (writeOffset - frameOffset >= frame) frameOffset += frame;
  // Past the mark a largest frame might not fit, so reading pauses until Pop has moved beyond the
  // mark too.
  if (frameOffset > FULL_MARK) isFull = true;
  return total;
}

// A frame without payload still yields a non-null pointer, so null means only that no whole frame
// is waiting.
const char* RelayRingBuffer::Pop(udp_relay_header_t& header) {
  // Only frames whose headers Read has checked, which are whole.
  if (frameOffset - popOffset < RELAY_HEADER_SIZE) return nullptr;
  DecodeHeader(buffer + popOffset, header);
  const int frame = RELAY_HEADER_SIZE + header.payloadLength;
  if (frameOffset - popOffset < frame) return nullptr;
  const char* payload = buffer + popOffset + RELAY_HEADER_SIZE;
  popOffset += frame;
  if (popOffset > FULL_MARK) {
    // The unpopped bytes lie behind the mark and are fewer than one largest frame, so
    // moving them to the front leaves the payload just handed out in place.
    const int shift = popOffset;
    memmove(buffer, buffer + shift, static_cast<size_t>(writeOffset - shift));
    writeOffset -= shift;
    frameOffset -= shift;
    popOffset = 0;
    isFull = false;
  }
  return payload;
}

}  // namespace LibPunch
