/*
 * Builds, reads and compares fixed-size command packets with a checksum and an optionally
 * enciphered data area. Sending goes through set, which fills a packet in host order, sums the
 * plain data, enciphers it and swaps to wire order last; get undoes these steps in reverse and
 * then checks the sum. The key and IV come from the packet's three random words through repeated
 * MD5, so both ends derive them alike. MyRand supplies those words, from a replaceable source
 * guarded by a mutex.
 */
#include "command.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>

namespace LibPunch {

namespace {

std::mutex g_rand_mutex;
std::function<int()> g_rand_source;

// Host to wire order and back: the same swap either way.
void SwapByteOrder(command_t& p) {
  p.code = htonl(p.code);
  p.dataLength = htons(p.dataLength);
  p.checksum = htons(p.checksum);
  p.random1 = htons(p.random1);
  p.random2 = htons(p.random2);
  p.random3 = htons(p.random3);
}

// The four hex digits of `seed`, hashed `rounds` times; 16 characters after the first round.
bool DeriveText(unsigned short seed, int rounds, char (&text)[33]) {
  // The digits are zero-padded, so 0x1f is hashed as "001f"; both ends must format the seed alike.
  snprintf(text, sizeof text, "%04x", seed);
  char next[33];
  for (int i = 0; i < rounds; ++i) {
    // The result goes to a second buffer because GetMd5String clears its output before it reads
    // the text.
    if (GetMd5String(text, next, sizeof next) != 0) return false;
    memcpy(text, next, sizeof text);
  }
  return true;
}

}  // namespace

int GetMd5String(const char* text, char* out, int capacity) {
  if (text == nullptr || out == nullptr || capacity < 16) return -1;
  memset(out, 0, static_cast<size_t>(capacity));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(text, strlen(text), digest, &digest_len, EVP_md5(), nullptr) != 1 ||
      digest_len < 8)
    return -1;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  // The NUL only where the caller gave room for it.
  if (capacity > 16) out[16] = '\0';
  return 0;
}

bool DataCrypto(char* data, unsigned short random1, unsigned short random2,
                unsigned short random3, int mode) {
  if (data == nullptr) return false;
  char key[33];
  char iv[33];
  // The low four bits of random1 set the key's rounds and the next four the IV's: 0x0035 gives 6
  // and 4. The added 1 ensures at least one round, which yields the 16 characters that AES-128
  // takes as key and as IV.
  if (!DeriveText(random2, (random1 & 15) + 1, key)) return false;
  if (!DeriveText(random3, ((random1 >> 4) & 15) + 1, iv)) return false;

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  unsigned char out[COMMAND_DATA_SIZE + 16];
  int n = 0;
  int tail = 0;
  // Padding is off because 128 bytes are exactly eight AES blocks, so the output keeps the input's
  // length. A mode other than 1 deciphers.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                              reinterpret_cast<const unsigned char*>(key),
                              reinterpret_cast<const unsigned char*>(iv), mode == 1 ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(data),
                             COMMAND_DATA_SIZE) == 1 &&
            EVP_CipherFinal_ex(ctx, out + n, &tail) == 1 && n + tail == COMMAND_DATA_SIZE;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return false;
  // Copying only after success keeps the caller's bytes intact when a cipher step fails.
  memcpy(data, out, COMMAND_DATA_SIZE);
  return true;
}

int MyRand() {
  static std::once_flag seeded;
  std::call_once(seeded, [] { srand(static_cast<unsigned>(time(nullptr))); });
  {
    std::lock_guard<std::mutex> lock(g_rand_mutex);
    // The source runs with the mutex held, so it must not call MyRand or SetMyRandSource itself.
    if (g_rand_source) return g_rand_source();
  }
  // The target platform's generator gives 15 bits.
  return rand() & 0x7FFF;
}

void SetMyRandSource(std::function<int()> source) {
  std::lock_guard<std::mutex> lock(g_rand_mutex);
  g_rand_source = std::move(source);
}

bool CommandHandler::set(command_t& packet, COMMAND_CODE code, const char* data, int length,
                         COMMAND_OPTION option) {
  if (length < 0 || length > COMMAND_DATA_SIZE) return false;
  if (data == nullptr && length > 0) return false;
  // Work is done on a local copy so that a failure leaves the caller's packet alone. Zeroing it
  // also gives the unused data bytes a fixed value, which compare relies on.
  command_t p;
  memset(&p, 0, sizeof p);
  p.version = 1;
  p.dataLength = static_cast<uint16_t>(length);
  p.option = static_cast<uint8_t>(option);
  p.code = static_cast<uint32_t>(code);
  p.random1 = static_cast<uint16_t>(MyRand());
  p.random2 = static_cast<uint16_t>(MyRand());
  p.random3 = static_cast<uint16_t>(MyRand());
  if (length > 0) memcpy(p.data, data, static_cast<size_t>(length));
  // The sum covers the random words and the plain data, so it comes after both are filled in and
  // before enciphering.
  p.checksum = compute_checksum(p);
  if ((p.option & OPT_ENCRYPTED) != 0 && !DataCrypto(p.data, p.random1, p.random2, p.random3, 1))
    return false;
  SwapByteOrder(p);
  packet = p;
  return true;
}

bool CommandHandler::parse(command_t& packet) {
  // The swap comes first because the random words must be in host order to derive the key. It
  // changes the packet in place, so a second call on the same packet would swap the fields back.
  SwapByteOrder(packet);
  if ((packet.option & OPT_ENCRYPTED) != 0)
    return DataCrypto(packet.data, packet.random1, packet.random2, packet.random3, 0);
  return true;
}

bool CommandHandler::get(command_t& packet) {
  if (!parse(packet)) return false;
  if (packet.dataLength > COMMAND_DATA_SIZE) return false;
  return packet.checksum == compute_checksum(packet);
}

bool CommandHandler::compare(command_t a, command_t b) {
  // The random words, option and checksum are left out, so two packets with the same content match
  // although their random words differ. Both must be in the same byte order with their data
  // deciphered.
  return a.version == b.version && a.code == b.code && a.dataLength == b.dataLength &&
         memcmp(a.data, b.data, COMMAND_DATA_SIZE) == 0;
}

uint16_t CommandHandler::compute_checksum(command_t p) {
  // The checksum field itself is not summed, so get can recompute over a packet that carries one.
  // Version 1, code 1, length 2, zero option and random words and data "AB" give 1 + 1 + 2 + 65 +
  // 66 = 135.
  uint32_t sum = p.version + p.code + p.dataLength + p.option + p.random1 + p.random2 + p.random3;
  // The cap keeps the loop inside the data area when a received length is larger.
  int n = p.dataLength < COMMAND_DATA_SIZE ? p.dataLength : COMMAND_DATA_SIZE;
  // The cast makes a byte of 0xFF add 255 even where char is signed.
  for (int i = 0; i < n; ++i) sum += static_cast<unsigned char>(p.data[i]);
  return static_cast<uint16_t>(sum & 0xFFFF);
}

}  // namespace LibPunch
