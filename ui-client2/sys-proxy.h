// The HTTP proxy of the current Windows user's Internet Settings: the values "ProxyEnable"
// and "ProxyServer" of the key "Software\Microsoft\Windows\CurrentVersion\Internet Settings"
// of HKEY_CURRENT_USER, read through the Win32 layer's registry.
#pragma once
#include "connection-info.h"

// Sets `proxy_ip` and `proxy_port` only (an empty address and port 80 unless an http proxy is
// found); every other member stays as the caller set it. 0 when an http proxy was found,
// -1 otherwise.
int GetSysProxyInfo(ProxyInfo& proxy_info);
