// Numeric IPv4 and IPv6 address text.
#pragma once

namespace DedarApplication {

class Net {
 public:
  // ip: four words (one octet each); port: -1 when the text has none. 0 or -1.
  static int ParseIPv4(const char* text, unsigned* ip, int* port);
  // ip: eight words (one 16-bit group each). 0 or -1.
  static int ParseIPv6(const char* text, unsigned* ip, int* port);
  static bool IsIPv4(const char* text);
  static bool IsIPv6(const char* text);
  static bool IsLocalAddressv4(const unsigned* ip);
  static bool IsLocalAddressv6(const unsigned* ip);
};

}  // namespace DedarApplication
