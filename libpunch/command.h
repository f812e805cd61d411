// The echo servers' command packet: one 148-byte UDP datagram that asks for a NAS's public
// address and carries the answer. The data area is enciphered under a key and an IV that
// follow from words in the packet itself, so it hides nothing (see README.md).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <functional>

namespace LibPunch {

enum COMMAND_CODE {
  CMD_GET_ADDRESS = 1,  // the address of the NAS whose relay ID is in `data`
  CMD_OTHER = 2,        // the format's other command; never sent here
};

enum COMMAND_OPTION {
  OPT_NONE = 0,
  OPT_ENCRYPTED = 1,  // bit 0: `data` is enciphered
};

constexpr int COMMAND_DATA_SIZE = 128;

// Multi-byte fields are big-endian on the wire; `get`/`parse` turn them to host order and
// `set` back.
struct command_t {
  uint8_t version;
  uint8_t reserved1[3];
  uint32_t code;
  uint16_t dataLength;
  uint16_t checksum;
  uint8_t option;
  uint8_t reserved2;
  uint16_t random1;
  uint16_t random2;
  uint16_t random3;
  char data[COMMAND_DATA_SIZE];
};
static_assert(sizeof(command_t) == 148, "the packet is 148 bytes");
static_assert(offsetof(command_t, code) == 4 && offsetof(command_t, dataLength) == 8 &&
                  offsetof(command_t, checksum) == 10 && offsetof(command_t, option) == 12 &&
                  offsetof(command_t, random1) == 14 && offsetof(command_t, random2) == 16 &&
                  offsetof(command_t, random3) == 18 && offsetof(command_t, data) == 20,
              "field offsets of the wire format");

class CommandHandler {
 public:
  // A packet ready to send (wire order); false, the packet unchanged, for a length outside
  // 0..128 or a null `data` with a length above 0, and false when enciphering fails.
  static bool set(command_t& packet, COMMAND_CODE code, const char* data, int length,
                  COMMAND_OPTION option);
  // A received packet: to host order, deciphered when its option says so, then checked.
  static bool get(command_t& packet);
  // The conversion and deciphering part of `get`; false only when deciphering fails.
  static bool parse(command_t& packet);
  // version, code, dataLength and all 128 data bytes.
  static bool compare(command_t a, command_t b);
  // Over host-order fields and the plain data.
  static uint16_t compute_checksum(command_t packet);
};

// Mode 1 enciphers, mode 0 deciphers the 128 bytes at `data` in place (AES-128-CBC, no
// padding). False when the cipher fails; the bytes are then unchanged.
bool DataCrypto(char* data, unsigned short random1, unsigned short random2,
                unsigned short random3, int mode);

// The first 8 bytes of the MD5 of `text` as 16 lower-case hex digits and a NUL, in `out`
// of `capacity` bytes (17 needed for the NUL: with exactly 16 the digits stand unended).
// 0, or -1 for a null text or output, a capacity below 16 or a failed digest.
int GetMd5String(const char* text, char* out, int capacity);

// 0..32767. Seeded once per process with the time on first use, whichever threads come
// first.
int MyRand();
// Tests set their own source of values (its result's low 16 bits are used as they stand);
// an empty function restores the process's generator.
void SetMyRandSource(std::function<int()> source);

}  // namespace LibPunch
