// The route that a search for a NAS found, and the method word that says how it was found.
#pragma once
#include <string>

// Method word (stored as ConnectionInfo::c_mode): the low four bits the kind of route, then
// flags for the way it was reached.
enum ConnMethod : unsigned {
  CONN_METHOD_LAN = 0x1,         // private address
  CONN_METHOD_WAN = 0x2,         // global address
  CONN_METHOD_DN = 0x3,          // address from name resolution (domain or DDNS name)
  CONN_METHOD_HOLE_PUNCH = 0x4,  // the local end of a path that kintrel punched
  CONN_METHOD_RELAY = 0x5,       // relay server of the lookup service
  CONN_METHOD_KIND_MASK = 0xf,
  CONN_METHOD_PROXY = 0x10,      // through the configured HTTP proxy
  CONN_METHOD_TUNNEL = 0x20,     // through the relay tunnel service
  CONN_METHOD_ZEPHREL = 0x100,   // the address came from the lookup service
};

// The method word of a hole-punched route.
constexpr int kHolePunchMethod = CONN_METHOD_ZEPHREL | CONN_METHOD_HOLE_PUNCH;  // 0x104

bool isLANConnect(unsigned method);
bool isWANConnect(unsigned method);
bool isDNConnect(unsigned method);
bool isHolePunchConnect(unsigned method);
bool isRelayConnect(unsigned method);
bool isProxyConnect(unsigned method);
bool isTunnelConnect(unsigned method);
bool isZephrel(unsigned method);

struct ConnFinderResult {
  std::string ip;
  int port = 0;
  int method = 0;
  int proto_version = 0;
  std::string database_id;
  std::string server_id;

  // A result counts as found once it has an address.
  bool found() const { return !ip.empty(); }
  void clear() { *this = ConnFinderResult(); }
  // "{ip: ..., port: ..., ..., isDNConnect: 0}" for diagnostics.
  std::string toString() const;
};
