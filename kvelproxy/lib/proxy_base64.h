// Standard Base64 without line breaks, through the TLS library's Base64 filter.
#pragma once

// *dst: a new NUL-terminated text (free with free()). Its length, or -1.
int ToBase64(char** dst, const void* data, int len);
// *dst: the decoded bytes in a new buffer (free with free()). Their count, or -1.
int FromBase64(char** dst, const char* text);
