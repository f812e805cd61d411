/*
 * Turns numeric address text, with an optional port, into arrays of words and tests addresses for
 * private ranges. The two parsers work on locals and fill the caller's arrays after the whole text
 * has passed, so a failed parse leaves them untouched. IPv6 text first has a dotted IPv4 tail
 * rewritten as two hexadecimal groups, then loses its brackets and port, and then has its groups
 * counted and a gap filled with zeros. The yes/no tests run the same parsers, so text with a port
 * passes them too.
 */
#include "io/net.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace DedarApplication {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of 1 to `max_digits` digits at *p, at most `max_value`.
bool readDecimal(const char*& p, int max_digits, unsigned max_value, unsigned* out) {
  unsigned v = 0;
  int n = 0;
  while (isDigit(*p)) {
    // The digit limit also keeps v from overflowing. Leading zeros count towards it and the number
    // stays decimal, so as an octet "010" is 10 and "0010" fails.
    if (++n > max_digits) return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    ++p;
  }
  if (n == 0 || v > max_value) return false;
  *out = v;
  return true;
}

// ":" and a port from 0 to 65535, and nothing after it.
bool readPort(const char* p, int* port) {
  if (std::strlen(p) > 64) return false;
  if (*p != ':') return false;
  ++p;
  unsigned v;
  if (!readDecimal(p, 5, 65535, &v) || *p != '\0') return false;
  *port = static_cast<int>(v);
  return true;
}

// Groups of hexadecimal digits and colons, with at most one "::".
bool parseGroups(const std::string& s, unsigned* out) {
  if (s.empty() || s.size() > 64) return false;
  // Groups before and after the "::" are kept apart, because the number of zeros between them is
  // known only at the end.
  unsigned before[8], after[8];
  int nb = 0, na = 0;
  bool gap = false;
  size_t i = 0;
  if (s.compare(0, 2, "::") == 0) {
    gap = true;
    i = 2;
    if (i == s.size()) return false;  // "::" alone
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    unsigned v = 0;
    int digits = 0;
    while (i < s.size() && hexValue(s[i]) >= 0) {
      if (++digits > 4) return false;
      v = v * 16 + static_cast<unsigned>(hexValue(s[i]));
      ++i;
    }
    if (digits == 0) return false;
    if (gap) {
      if (na == 8) return false;
      after[na++] = v;
    } else {
      if (nb == 8) return false;
      before[nb++] = v;
    }
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap) return false;  // a second "::"
      gap = true;
      ++i;
      if (i == s.size()) break;  // trailing "::"
    } else if (i == s.size()) {
      return false;  // a single trailing ':'
    }
  }
  int total = nb + na;
  if (gap) {
    // A "::" must stand for at least one group, so eight written groups and a gap fail.
    if (total < 1 || total > 7) return false;
  } else if (total != 8) {
    return false;
  }
  // For "fe80::1" nb and na are both 1, so out gets fe80, six zeros and 1.
  int k = 0;
  for (int j = 0; j < nb; ++j) out[k++] = before[j];
  for (int j = 0; j < 8 - total; ++j) out[k++] = 0;
  for (int j = 0; j < na; ++j) out[k++] = after[j];
  return true;
}

}  // namespace

int Net::ParseIPv4(const char* text, unsigned* ip, int* port) {
  if (text == nullptr) return -1;
  const char* p = text;
  unsigned v[4];
  for (int i = 0; i < 4; ++i) {
    if (!readDecimal(p, 3, 255, &v[i])) return -1;
    if (i < 3) {
      if (*p != '.') return -1;
      ++p;
    }
  }
  int prt = -1;
  if (*p != '\0' && !readPort(p, &prt)) return -1;
  if (ip)
    for (int i = 0; i < 4; ++i) ip[i] = v[i];
  if (port) *port = prt;
  return 0;
}

int Net::ParseIPv6(const char* text, unsigned* ip, int* port) {
  if (text == nullptr) return -1;
  std::string s(text);
  // Longer texts would have been cut short, and a cut address is another address.
  if (s.size() > 128) return -1;

  // An embedded IPv4 tail becomes two groups.
  size_t close = s.find(']');
  // Searching only up to the bracket keeps the colon of a port from being taken for the last one
  // of the address.
  size_t end = close == std::string::npos ? s.size() : close;
  size_t colon = s.rfind(':', end == 0 ? 0 : end - 1);
  if (colon != std::string::npos && colon < end) {
    std::string tail = s.substr(colon + 1, end - colon - 1);
    unsigned v4[4];
    int p4;
    if (!tail.empty() && ParseIPv4(tail.c_str(), v4, &p4) == 0 && p4 == -1) {
      char groups[16];
      snprintf(groups, sizeof(groups), "%x:%x", v4[0] * 256 + v4[1], v4[2] * 256 + v4[3]);
      s = s.substr(0, colon + 1) + groups + s.substr(end);
    }
  }

  std::string addr;
  int prt = -1;
  if (!s.empty() && s[0] == '[') {
    size_t c = s.find(']');
    if (c == std::string::npos) return -1;
    addr = s.substr(1, c - 1);
    const char* rest = s.c_str() + c + 1;
    if (*rest != '\0' && !readPort(rest, &prt)) return -1;
  } else {
    // Without brackets a port cannot be told from a group, so "::1:80" is all address and the port
    // stays -1.
    addr = s;
  }
  for (char c : addr)
    if (c != ':' && hexValue(c) < 0) return -1;
  unsigned groups[8];
  if (!parseGroups(addr, groups)) return -1;
  if (ip)
    for (int i = 0; i < 8; ++i) ip[i] = groups[i];
  if (port) *port = prt;
  return 0;
}

bool Net::IsIPv4(const char* text) {
  unsigned ip[4];
  int port;
  return ParseIPv4(text, ip, &port) == 0;
}

bool Net::IsIPv6(const char* text) {
  unsigned ip[8];
  int port;
  return ParseIPv6(text, ip, &port) == 0;
}

bool Net::IsLocalAddressv4(const unsigned* ip) {
  if (ip[0] == 10) return true;
  if (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31) return true;
  if (ip[0] == 192 && ip[1] == 168) return true;
  return false;
}

// The mask keeps the top seven bits, the range fc00::/7: fd12 gives fc00 and passes, fe80 gives
// fe00 and does not.
bool Net::IsLocalAddressv6(const unsigned* ip) { return (ip[0] & 0xfe00) == 0xfc00; }

}  // namespace DedarApplication
