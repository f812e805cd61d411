// The tray's one road to the daemon: every request goes on a fresh local connection to the
// port the daemon announced, carries the request token, and counts as done only when the
// reply says "ack":"ok" without an "error".
#pragma once
#include <string>

#include "pobject.h"

// Stores the daemon's request port (0 until the daemon has announced it); always 0.
int setDaemonPort(int port);
int getDaemonPort();

// Sends `request` with this process's request token ("ipc_token"; a "notice_token" member
// of the request is never sent) and, except for "stop", reads the answer into `reply`,
// which keeps whatever arrived also when the call fails. 0 when delivered and acknowledged
// ("stop": when delivered), -1 otherwise. Safe to call from several threads at once.
int sendDaemonRequest(const PObject& request, PObject& reply);

// The two tokens of this run, made once per process from the system's random source: 32
// lower-case hex digits each. The request token goes with every message to the daemon's
// port, the notice token with every message to the tray's own port; client.conf hands
// both to the daemon (and the notice token to the shell command). Empty when no random
// bytes could be had, so that nothing is sent or accepted with a guessable token.
const std::string& uiIpcToken();
const std::string& uiNoticeToken();
