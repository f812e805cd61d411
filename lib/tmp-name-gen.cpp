/*
 * Makes eight-character temporary file names from an RC4-style byte generator. The single instance
 * seeds its permutation once from the performance counter, and each name then draws six bytes from
 * that shared state under a lock.
 */
#include "tmp-name-gen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "win32.h"

// Exactly 64 symbols, so any 6-bit value is a valid index; none is a path separator.
const char TmpNameGen::kAlphabet[65] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
pthread_mutex_t TmpNameGen::m_lock = PTHREAD_MUTEX_INITIALIZER;

TmpNameGen& TmpNameGen::getInstance() {
  static TmpNameGen instance;
  return instance;
}

TmpNameGen::TmpNameGen() {
  memset(m_s_box, 0, sizeof m_s_box);
  memset(m_key, 0, sizeof m_key);
  memset(m_buffer, 0, sizeof m_buffer);
  get_key(m_key, sizeof m_key);
  rc4_init(m_s_box, m_key);
}

void TmpNameGen::get_key(unsigned char* key, size_t size) {
  LARGE_INTEGER counter;
  counter.QuadPart = 0;
  QueryPerformanceCounter(&counter);
  // Writes decimal digits as text; the rest of the key keeps the zeros set by the constructor.
  snprintf(reinterpret_cast<char*>(key), size, "%llu",
           static_cast<unsigned long long>(counter.QuadPart));
}

void TmpNameGen::rc4_init(unsigned char* s_box, unsigned char* key) {
  for (int i = 0; i < 256; ++i) s_box[i] = static_cast<unsigned char>(i);
  if (key[0] == 0) {
    srand(static_cast<unsigned>(time(nullptr)));
    for (int i = 0; i < 256; ++i) key[i] = static_cast<unsigned char>(rand());
  }
  int j = 0;
  for (int i = 0; i < 256; ++i) {
    j = (j + s_box[i] + key[i]) & 0xFF;
    unsigned char t = s_box[i];
    s_box[i] = s_box[j];
    s_box[j] = t;
  }
}

// Both indices restart on each call, so only the swaps left in s_box carry over to the next.
void TmpNameGen::rc4_randomize(unsigned char* s_box, unsigned char* out, int count) {
  int j = 0;
  for (int k = 0; k < count; ++k) {
    int i = (k + 1) & 0xFF;
    j = (j + s_box[i]) & 0xFF;
    unsigned char t = s_box[i];
    s_box[i] = s_box[j];
    s_box[j] = t;
    out[k] = s_box[(s_box[i] + s_box[j]) & 0xFF];
  }
}

ustring TmpNameGen::getTmpName() {
  unsigned char b[6];
  lock();
  rc4_randomize(m_s_box, m_buffer, 6);
  // Copied before unlocking because the next caller overwrites m_buffer.
  memcpy(b, m_buffer, 6);
  unlock();
  char name[9];
  for (int g = 0; g < 2; ++g) {
    // Three bytes become four symbols: FF 00 41 gives indices 63, 48, 1, 1, hence "_M11".
    const unsigned char* p = b + 3 * g;
    name[4 * g + 0] = kAlphabet[p[0] >> 2];
    name[4 * g + 1] = kAlphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
    name[4 * g + 2] = kAlphabet[((p[1] & 15) << 2) | (p[2] >> 6)];
    name[4 * g + 3] = kAlphabet[p[2] & 63];
  }
  name[8] = 0;
  return ustring(name);
}

// Only builds the path; nothing is created or checked for existence.
ustring TmpNameGen::getTmpPath(const ustring& folder) { return folder + "/" + getTmpName(); }
