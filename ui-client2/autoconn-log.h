// The component of the route search's log lines, written with TLOG (log.h).
#pragma once
#include <string>

#include "log.h"

namespace autoconn {

// "autoconn_debug"
const ustring& LogComponent();

// Text from outside (a reply, a host name) for a log line or a message: printable ASCII only,
// at most 128 bytes, then "...".
std::string Printable(const std::string& s);

}  // namespace autoconn
