// The one way to write a log line:
//
//   TLOG(ERR, kLog, "failed to connect to local port %d\n", port);
//
// writes "[ERROR] ui-ipc(104): failed to connect to local port 5000" at Logger::L_ERR under
// the component kLog. The level is one of CRIT, ERR, WARNING, NOTICE, INFO, DEBUG and names
// both the Logger's level and the tag (NOTICE writes "[NOTE]"). A line whose tag is not its
// level's keeps its text with TLOG_TAGGED(level, "[TAG]", component, fmt, ...); a line
// without tag, source and line (the stream's trace of values) is TLOG_UNTAGGED.
// TLOG_ENABLED(DEBUG, component) asks whether a level would be written, before costly work.
// The arguments are evaluated whether or not the level is written, as with Logger::LogMsg.
#pragma once
#include "log-line.h"
#include "logger.h"

#define TLOG(level, component, fmt, ...) \
  TLOG_LINE(::Logger::LogMsg, ::Logger::L_##level, TLOG_TAG_##level, component, fmt, ##__VA_ARGS__)

#define TLOG_TAGGED(level, tag, component, fmt, ...) \
  TLOG_LINE(::Logger::LogMsg, ::Logger::L_##level, tag, component, fmt, ##__VA_ARGS__)

#define TLOG_UNTAGGED(level, component, fmt, ...) \
  ::Logger::LogMsg(::Logger::L_##level, component, "" fmt, ##__VA_ARGS__)

#define TLOG_ENABLED(level, component) ::Logger::Enabled(::Logger::L_##level, component)
