/*
 * Keeps a mutex-guarded map of certificate fingerprints and uses it to secure channels on
 * first-seen trust. The conversion chooses the expected pin and hands it to the channel before the
 * handshake, then records a fingerprint only when there was no pin to check against. The lock
 * covers single map operations and not the handshake, so two threads can both start without a pin;
 * the closing PinOrMatch settles which certificate counts.
 */
#include "cert-pins.h"

#include <cctype>
#include <climits>

#include "channel.h"
#include "proto-error.h"

CertPins& CertPins::Process() {
  // Never destroyed: channels may still be secured on other threads while the process ends.
  static CertPins* pins = new CertPins;
  return *pins;
}

std::string CertPins::Get(uint64_t conn_id, const std::string& address, int port) const {
  std::lock_guard<std::mutex> guard(m_lock);
  std::map<Key, std::string>::const_iterator it = m_pins.find(Key(conn_id, address, port));
  return it == m_pins.end() ? std::string() : it->second;
}

bool CertPins::PinOrMatch(uint64_t conn_id, const std::string& address, int port,
                          const std::string& fingerprint) {
  if (fingerprint.empty()) return false;
  std::lock_guard<std::mutex> guard(m_lock);
  // The lookup inserts an empty string for a new key, and empty means "not pinned yet"; this is
  // why an empty fingerprint is turned away before the map is touched.
  std::string& stored = m_pins[Key(conn_id, address, port)];
  if (stored.empty()) stored = fingerprint;
  return stored == fingerprint;
}

void CertPins::Forget(uint64_t conn_id) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Keys sort by connection first, so this probe lies at or before every key of conn_id and the
  // loop erases one contiguous run: for 7 it stops at the first key of 8.
  std::map<Key, std::string>::iterator it = m_pins.lower_bound(Key(conn_id, std::string(), INT_MIN));
  while (it != m_pins.end() && std::get<0>(it->first) == conn_id) it = m_pins.erase(it);
}

namespace {

std::string Lower(const std::string& s) {
  std::string out(s);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

}  // namespace

int ConvertToPinnedSSLChannel(Channel& ch, bool accept_unverified, const std::string& hostname,
                              const std::string& stored_pin, uint64_t conn_id,
                              const std::string& address, int port) {
  std::string pin;
  if (accept_unverified) {
    pin = stored_pin.empty() ? CertPins::Process().Get(conn_id, address, port) : Lower(stored_pin);
  }
  ch.SetAllowUntrust(accept_unverified);
  ch.SetSSLHostname(ustring(hostname.c_str()));
  ch.SetPinnedCertFingerprint(pin);
  int r = ch.ConvertToSSLChannel(false);
  if (r < 0 || !accept_unverified || !pin.empty()) return r;

  // Nothing pinned yet: this certificate becomes the connection's. Another thread may have
  // pinned one meanwhile; a different certificate is then refused like any changed one.
  const std::string seen = ch.GetPeerCertFingerprint();
  if (seen.empty()) return ERR_SSL_VERIFY_FAIL;
  return CertPins::Process().PinOrMatch(conn_id, address, port, seen) ? 0 : ERR_SSL_VERIFY_FAIL;
}
