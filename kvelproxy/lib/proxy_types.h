// Records shared by the HTTP proxy client and its NTLM messages. Texts are UTF-8; every
// pointer is borrowed from the caller and must stay valid while it is used.
#pragma once
#include <cstdint>

// A fixed underlying type: any value a caller passes is defined, so unknown ones can be refused.
typedef enum : int {
  PROXY_NO_AUTH = 0,
  PROXY_BASIC_AUTH = 1,
  PROXY_NTLM_AUTH = 2,    // NTLM version 1
  PROXY_NTLMv2_AUTH = 3,
  PROXY_AUTO_AUTH = 4,
} PROXY_AUTH_TYPE;

typedef struct {
  const char* szProxyAddress;
  uint16_t ProxyPort;
} PROXY_SERVER_INFO, *pPROXY_SERVER_INFO;

typedef struct {
  const char* szTargetAddress;
  uint16_t TargetPort;
} PROXY_TARGET_INFO, *pPROXY_TARGET_INFO;

typedef struct {
  const char* szUserName;
  const char* szUserPasswd;
  const char* szUserDomain;
  const char* szUserHost;
  PROXY_AUTH_TYPE AuthType;
} PROXY_AUTH_INFO, *pPROXY_AUTH_INFO;

typedef struct {
  const char* szUserName;
  const char* szUserPasswd;
  const char* szDomainName;
  const char* szHostName;
  int hashntlm2;
  int hashnt;
  int hashlm;
  unsigned flags;
} KVEL_PROXY_AUTH_DATA;

typedef struct _PROXY_HTTP_HEADER_ENTRY {
  char* szKey;
  char* szValue;
  struct _PROXY_HTTP_HEADER_ENTRY* NextEntry;
} PROXY_HTTP_HEADER_ENTRY;
