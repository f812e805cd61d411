// The settings of the outside services that the connection daemon reaches: the lookup
// service's host and the relay check constant. Neither has a built-in value; they come from
// the key=value file app/conf/services.conf under the per-user root.
#pragma once
#include <cstdint>
#include <string>

#include "ustring.h"

extern const char kLookupHostKey[];          // "lookup_host"
extern const char kRelayCheckConstantKey[];  // "relay_check_constant"

// A 16-bit number in decimal or with "0x" in hexadecimal, nothing else around it.
bool ParseRelayCheckConstant(const std::string& text, uint16_t& value);

// Reads the file and hands what it holds to the relay library (a setting that is missing
// or malformed is cleared there and logged). The path stays for later log lines.
void LoadServices(const ustring& path);
// The path of the last LoadServices, UTF-8.
std::string ServicesFilePath();
