// The component of the route search's log lines, written with TLOG (log.h).
#pragma once
#include "log.h"

namespace autoconn {

// "autoconn_debug"
const ustring& LogComponent();

}  // namespace autoconn
