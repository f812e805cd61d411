/*
 * Decodes the method word of a route and prints a found route as one line of text. The kind of
 * route is a number in the low four bits, so those tests mask the word and compare for equality,
 * while proxy, tunnel and Zephrel are single bits that can be set beside any kind.
 */
#include "conn-finder-result.h"

namespace {

// The kinds overlap as bit patterns (DN 0x3 contains LAN 0x1), so a plain bit test would confuse
// them. For 0x113 the mask leaves 0x3: DN, with proxy and Zephrel set as well.
unsigned Kind(unsigned method) { return method & CONN_METHOD_KIND_MASK; }

}  // namespace

bool isLANConnect(unsigned method) { return Kind(method) == CONN_METHOD_LAN; }
bool isWANConnect(unsigned method) { return Kind(method) == CONN_METHOD_WAN; }
bool isDNConnect(unsigned method) { return Kind(method) == CONN_METHOD_DN; }
bool isHolePunchConnect(unsigned method) { return Kind(method) == CONN_METHOD_HOLE_PUNCH; }
bool isRelayConnect(unsigned method) { return Kind(method) == CONN_METHOD_RELAY; }
bool isProxyConnect(unsigned method) { return (method & CONN_METHOD_PROXY) != 0; }
bool isTunnelConnect(unsigned method) { return (method & CONN_METHOD_TUNNEL) != 0; }
bool isZephrel(unsigned method) { return (method & CONN_METHOD_ZEPHREL) != 0; }

std::string ConnFinderResult::toString() const {
  unsigned m = static_cast<unsigned>(method);
  auto flag = [](bool b) { return b ? "1" : "0"; };
  std::string s = "{";
  s += "ip: " + ip + ", ";
  s += "port: " + std::to_string(port) + ", ";
  s += "proto_version: " + std::to_string(proto_version) + ", ";
  s += "database_id: " + database_id + ", ";
  s += "server_id: " + server_id + ", ";
  // Printed in decimal, so 0x104 appears as 260.
  s += "method: " + std::to_string(method) + ", ";
  s += std::string("isZephrel: ") + flag(isZephrel(m)) + ", ";
  s += std::string("isProxyConnect: ") + flag(isProxyConnect(m)) + ", ";
  s += std::string("isTunnelConnect: ") + flag(isTunnelConnect(m)) + ", ";
  s += std::string("isRelayConnect: ") + flag(isRelayConnect(m)) + ", ";
  s += std::string("isLANConnect: ") + flag(isLANConnect(m)) + ", ";
  s += std::string("isWANConnect: ") + flag(isWANConnect(m)) + ", ";
  s += std::string("isDNConnect: ") + flag(isDNConnect(m));
  s += "}";
  return s;
}
