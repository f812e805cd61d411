/*
 * Both directions push a Base64 filter BIO in front of a memory BIO, so one side of the chain is
 * text and the other raw bytes, and hand over a malloc buffer only on success.
 */
#include "proxy_base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

int ToBase64(char** dst, const void* data, int len) {
  if (dst == nullptr || (data == nullptr && len > 0) || len < 0) return -1;
  *dst = nullptr;
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new(BIO_s_mem());
  if (b64 == nullptr || mem == nullptr) {
    BIO_free(b64);
    BIO_free(mem);
    return -1;
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BIO* chain = BIO_push(b64, mem);
  int rc = -1;
  // The filter holds back an incomplete group of three bytes until the flush writes it with its
  // padding: without the flush, "abcd" would give "YWJj" instead of "YWJjZA==".
  if ((len == 0 || BIO_write(chain, data, len) == len) && BIO_flush(chain) == 1) {
    char* p = nullptr;
    // p points into the memory BIO's own storage, so the text must be copied before BIO_free_all.
    long n = BIO_get_mem_data(mem, &p);
    char* out = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (out != nullptr) {
      if (n > 0) memcpy(out, p, static_cast<size_t>(n));
      out[n] = '\0';
      *dst = out;
      rc = static_cast<int>(n);
    }
  }
  BIO_free_all(chain);
  return rc;
}

int FromBase64(char** dst, const char* text) {
  if (dst == nullptr || text == nullptr) return -1;
  *dst = nullptr;
  size_t n = strlen(text);
  // Only the standard alphabet and '=' padding are accepted.
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return -1;
  }
  if (n == 0 || n % 4 != 0) return -1;
  // Four characters give at most three bytes, so 8 characters need room for 6.
  char* out = static_cast<char*>(malloc(n / 4 * 3 + 1));
  if (out == nullptr) return -1;
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new_mem_buf(text, static_cast<int>(n));
  if (b64 == nullptr || mem == nullptr) {
    BIO_free(b64);
    BIO_free(mem);
    free(out);
    return -1;
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BIO* chain = BIO_push(b64, mem);
  int total = 0;
  for (;;) {
    int r = BIO_read(chain, out + total, static_cast<int>(n / 4 * 3) - total);
    if (r <= 0) break;
    total += r;
  }
  BIO_free_all(chain);
  if (total <= 0) {
    free(out);
    return -1;
  }
  *dst = out;
  return total;
}
