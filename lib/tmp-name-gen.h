// Short random names for temporary files, safe in file names.
#pragma once
#include <pthread.h>

#include <cstddef>

#include "ustring.h"

class TmpNameGen {
 public:
  static TmpNameGen& getInstance();
  // 8 characters from [0-9a-zA-Z-_].
  ustring getTmpName();
  // folder + "/" + a fresh name.
  ustring getTmpPath(const ustring& folder);

  static const char kAlphabet[65];

 protected:
  TmpNameGen();
  void get_key(unsigned char* key, size_t size);
  void rc4_init(unsigned char* s_box, unsigned char* key);
  void rc4_randomize(unsigned char* s_box, unsigned char* out, int count);
  void lock() { pthread_mutex_lock(&m_lock); }
  void unlock() { pthread_mutex_unlock(&m_lock); }

  static pthread_mutex_t m_lock;
  unsigned char m_s_box[256];
  unsigned char m_key[256];
  unsigned char m_buffer[6];
};
