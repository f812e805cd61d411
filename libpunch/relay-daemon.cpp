#include "relay-daemon.h"

namespace LibPunch {

UdtRelayDaemon::UdtRelayDaemon() : UdtRelayDaemon(RELAYDAEMON_CONFIG()) {}
UdtRelayDaemon::UdtRelayDaemon(RELAYDAEMON_CONFIG config)
    : UdtRelayDaemon(config, SystemRelayDaemonClock()) {}
UdtRelayDaemon::UdtRelayDaemon(RELAYDAEMON_CONFIG config, std::shared_ptr<RelayDaemonClock> clock)
    : _relay_config(config), _clock(std::move(clock)) {}
UdtRelayDaemon::~UdtRelayDaemon() = default;

int UdtRelayDaemon::Start(std::string, SERVICE_ID, RelayDaemonCallback, void*) { return -1; }
int UdtRelayDaemon::Start(std::string, SERVICE_ID, std::string, RelayDaemonCallback, void*) {
  return -1;
}
int UdtRelayDaemon::Stop() { return -1; }
RELAYDAEMON_INFO UdtRelayDaemon::GetRelayInfo() {
  std::lock_guard<std::mutex> g(_info_lock);
  return _relay_info;
}
void UdtRelayDaemon::SetNextSessionId(uint16_t id) { _session_id = id; }
int UdtRelayDaemon::GetRemoteServerAddress(sockaddr_in*, int, int, const std::string&,
                                           const std::string&, bool) {
  return -1;
}
bool UdtRelayDaemon::CheckPoint() { return false; }
int UdtRelayDaemon::GetNextPreStartMsTimeout() { return -1; }
void UdtRelayDaemon::SetErrCode(RELAYDAEMON_CODE code) {
  std::lock_guard<std::mutex> g(_info_lock);
  _relay_info.errCode = code;
}

void SetRelayLookupHost(const std::string&) {}
void ClearRelayLookupHost() {}
bool HasRelayLookupHost() { return false; }
std::string RelayLookupHost() { return std::string(); }
std::string RelayLookupUrl() { return std::string(); }
std::shared_ptr<RelayDaemonClock> SystemRelayDaemonClock() { return nullptr; }

}  // namespace LibPunch
