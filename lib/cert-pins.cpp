#include "cert-pins.h"

#include <climits>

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
  std::string& stored = m_pins[Key(conn_id, address, port)];
  if (stored.empty()) stored = fingerprint;
  return stored == fingerprint;
}

void CertPins::Forget(uint64_t conn_id) {
  std::lock_guard<std::mutex> guard(m_lock);
  std::map<Key, std::string>::iterator it = m_pins.lower_bound(Key(conn_id, std::string(), INT_MIN));
  while (it != m_pins.end() && std::get<0>(it->first) == conn_id) it = m_pins.erase(it);
}
