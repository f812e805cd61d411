/*
 * Reads the lookup host and the relay check constant from a settings file and passes them to the
 * relay library. LoadServices() treats each setting on its own: a usable value is set, anything
 * else is cleared and logged, so one bad setting does not hold back the other. The path of the
 * latest load is kept under a mutex for ServicesFilePath().
 */
#include "services.h"

#include <mutex>

#include "config.h"
#include "log.h"
#include "relay-daemon.h"
#include "relay-frame.h"

const char kLookupHostKey[] = "lookup_host";
const char kRelayCheckConstantKey[] = "relay_check_constant";

namespace {

const char kLog[] = "punchd";

std::mutex path_lock;
// Callers hold path_lock while they use the returned reference.
std::string& Path() {
  static std::string path;
  return path;
}

bool HexDigit(char c, unsigned& v) {
  if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
  else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
  else return false;
  return true;
}

}  // namespace

// Writes value only on success. "0x1F" gives 31 and "010" gives 10, as a leading zero does not
// mean octal. A bare "0x" is too short to count as hexadecimal and fails on its 'x'.
bool ParseRelayCheckConstant(const std::string& text, uint16_t& value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned base = hex ? 16 : 10;
  size_t i = hex ? 2 : 0;
  if (i >= text.size()) return false;
  unsigned long v = 0;
  for (; i < text.size(); ++i) {
    unsigned d;
    // HexDigit accepts a to f in either base; the second test rejects them in a decimal number.
    if (!HexDigit(text[i], d) || d >= base) return false;
    v = v * base + d;
    // Checked after each digit, so v cannot overflow however long the text is: 65535 passes, 65536
    // fails.
    if (v > 0xFFFF) return false;
  }
  value = static_cast<uint16_t>(v);
  return true;
}

void LoadServices(const ustring& path) {
  {
    std::lock_guard<std::mutex> guard(path_lock);
    Path() = path.c_str_utf8();
  }
  Config cfg;
  // A failed read is only logged; both settings are still looked up, then set or cleared below.
  if (cfg.read(path) != 0)
    TLOG(WARNING, kLog, "settings file '%s' of the outside services cannot be read\n",
         path.c_str_utf8());
  const std::string host = cfg[ustring(kLookupHostKey)].c_str_utf8();
  if (host.empty()) {
    LibPunch::ClearRelayLookupHost();
    TLOG(WARNING, kLog, "no %s in '%s': every punch will fail\n", kLookupHostKey,
         path.c_str_utf8());
  } else {
    LibPunch::SetRelayLookupHost(host);
    TLOG(INFO, kLog, "lookup service host: %s\n", host.c_str());
  }
  const std::string text = cfg[ustring(kRelayCheckConstantKey)].c_str_utf8();
  uint16_t constant = 0;
  if (text.empty()) {
    LibPunch::ClearRelayCheckConstant();
    TLOG(WARNING, kLog, "no %s in '%s': every punch will fail\n", kRelayCheckConstantKey,
         path.c_str_utf8());
  } else if (!ParseRelayCheckConstant(text, constant)) {
    LibPunch::ClearRelayCheckConstant();
    TLOG(WARNING, kLog, "%s in '%s' is not a 16-bit number: every punch will fail\n",
         kRelayCheckConstantKey, path.c_str_utf8());
  } else {
    LibPunch::SetRelayCheckConstant(constant);
  }
}

std::string ServicesFilePath() {
  // The string is copied out while the guard still holds the lock.
  std::lock_guard<std::mutex> guard(path_lock);
  return Path();
}
