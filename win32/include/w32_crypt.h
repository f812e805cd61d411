// The certificate stores of Crypt32 (README.md, "Certificates"): "ROOT" is the host's CA
// bundle, "CA" and "MY" folders of PEM files under C:\.win32\certificates.
#pragma once
#include "w32_types.h"

typedef void* HCERTSTORE;
typedef ULONG_PTR HCRYPTPROV_LEGACY;

#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000
#define CERT_FIND_ANY 0

typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;  // DER
  DWORD cbCertEncoded;
  void* pCertInfo;      // not decoded here: NULL
  HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

// The store as it stands when opened; NULL with ERROR_FILE_NOT_FOUND for another name, or
// the error of reading or making its folder.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY provider, LPCWSTR name);
// CERT_FIND_ANY only: the certificate after `previous` (the first for NULL) in file-name order
// and then order within a file; `previous` is freed. NULL with CRYPT_E_NOT_FOUND at the end.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD flags,
                                          DWORD find_type, const void* find_para,
                                          PCCERT_CONTEXT previous);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
// Contexts still held stay valid after the close.
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
