// Code-page conversions. The ANSI code page is UTF-8 on this host.
#pragma once
#include <string>

#include "w32_types.h"

int MultiByteToWideChar(UINT code_page, DWORD flags, const char* src, int src_len, WCHAR* dst,
                        int dst_len);
int WideCharToMultiByte(UINT code_page, DWORD flags, const WCHAR* src, int src_len, char* dst,
                        int dst_len, const char* default_char, BOOL* used_default_char);

namespace w32 {
// Lossy conversions: an invalid sequence becomes U+FFFD (or '?' towards UTF-8).
std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);
std::string Utf16ToUtf8(const WCHAR* s);
// Strict conversions: false when the input is not well-formed.
bool Utf8ToUtf16Strict(const char* s, size_t n, std::u16string& out);
bool Utf16ToUtf8Strict(const WCHAR* s, size_t n, std::string& out);
}  // namespace w32
