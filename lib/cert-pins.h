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
