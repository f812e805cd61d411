// NTLM messages for proxy authentication: the negotiate message, the authenticate message
// built from the proxy's challenge, and the hashes and responses behind them. Buffers that
// a function returns are allocated with malloc; the caller frees them.
#pragma once
#include <cstdint>

#include "proxy_types.h"

#define NTLM_MSG_BUF_SIZE 2048

// Negotiate message in Base64 (*base64_out, NUL-terminated). The raw length (at least 32),
// -6 without credentials, -1 when no version is chosen or on failure.
int KVELProxyClientPrepareNTLMRequest(char** base64_out, const KVEL_PROXY_AUTH_DATA* creds);
// Authenticate message for `challenge` (raw bytes). Its raw length, or -1.
int KVELProxyClientNTLMResponseType3Cal(char** message_out, const char* challenge,
                                        int challenge_len, const KVEL_PROXY_AUTH_DATA* creds);

// 16 bytes.
unsigned char* ntlm_hash_lm_password(const char* password);
// 21 bytes: the 16-byte hash and five zero bytes.
unsigned char* ntlm_hash_nt_password(const char* password);
// 16 bytes.
unsigned char* ntlm2_hash_password(const char* user, const char* domain, const char* password);
// Three DES encryptions of the 8-byte challenge under the 21-byte key: 24, or -1.
int ntlm_calc_resp(char** out, const unsigned char* key21, const char* challenge8);
// Spreads 56 key bits over 8 bytes, 7 bits each, with odd parity.
void setup_des_key(const unsigned char* key7, unsigned char key8[8]);
// HMAC-MD5 (RFC 2104). 0 or -1.
int hmac_md5(const unsigned char* key, int key_len, const unsigned char* text, int text_len,
             unsigned char digest[16]);
// Despite the name, the plain MD4 digest of the buffer. 0 or -1.
int hmac_md4(const unsigned char* buffer, int len, unsigned char digest[16]);

// A copy with the ASCII letters upper-cased; other bytes unchanged.
char* StrToUpper(const char* text);
// A UTF-16LE copy of UTF-8 text (at most 4096 code units); its byte length without the
// terminator, or -1.
int StrToUnicode(char** out, const char* utf8);

// Version 2 responses (exposed for tests): the LMv2 response (24 bytes) and the NTLMv2
// response (16 + blob bytes) in new buffers. 0 or -1.
int ntlm2_calc_resp(unsigned char** lm_out, int* lm_len, unsigned char** nt_out, int* nt_len,
                    const unsigned char* v2hash, const char* server_challenge8,
                    const unsigned char* target_info, int target_info_len);

// Tests replace the random source of the client challenge and the clock (Unix seconds) of
// the time stamp; null restores the defaults.
typedef int (*NtlmRandomFn)(unsigned char* buf, int len);
typedef int64_t (*NtlmClockFn)();
void KVELProxyNTLMSetTestHooks(NtlmRandomFn random, NtlmClockFn clock);
