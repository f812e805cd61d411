// Certificate fingerprints pinned on first sight, per connection and the address it reaches,
// for the life of the process. Every thread that secures a channel to a NAS for a connection
// that accepts an unverified certificate shares one store (the daemon's protocol client, the
// Syncer's channels, the UI's protocol client).
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

class Channel;

class CertPins {
 public:
  // The store of this process.
  static CertPins& Process();

  // The fingerprint pinned for the connection at address:port, "" when none.
  std::string Get(uint64_t conn_id, const std::string& address, int port) const;

  // Pins `fingerprint` when nothing is pinned for the key yet. True when the pin (then)
  // equals it; false for another pin, which stays, and for an empty fingerprint, which
  // pins nothing.
  bool PinOrMatch(uint64_t conn_id, const std::string& address, int port,
                  const std::string& fingerprint);

  // Forgets the pins of the connection at every address, so that the next certificate met
  // is pinned anew (its record was reloaded with another fingerprint).
  void Forget(uint64_t conn_id);

 private:
  typedef std::tuple<uint64_t, std::string, int> Key;
  mutable std::mutex m_lock;
  std::map<Key, std::string> m_pins;
};

// Secures an open plain channel as the client side. With `accept_unverified` the chain and the
// name are not checked but the certificate is pinned: it must be `stored_pin` when one is
// given, else the process's pin for the connection at address:port, and with neither the
// first certificate met becomes that pin. Otherwise the chain and `hostname` decide (an empty
// name checks the chain only); the name is the channel's in either case. 0, ERR_SSL_VERIFY_FAIL (-24: refused or changed), or the
// channel's failure (-2).
int ConvertToPinnedSSLChannel(Channel& ch, bool accept_unverified, const std::string& hostname,
                              const std::string& stored_pin, uint64_t conn_id,
                              const std::string& address, int port);
