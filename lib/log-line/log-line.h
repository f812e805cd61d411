// How every log line starts: "[TAG] source(line): ", the tag named by the level, the source
// the writing file's name without folder and extension ("ui-ipc" for client/ui-ipc.cpp),
// the line the call's. Free of any dependency, so that a library logging through a hook of
// its own (the proxy client) writes its lines the same way; log.h binds it to the Logger.
//
// The whole format stays one string literal, so the compiler checks it against the
// arguments (the sinks carry __attribute__((format(printf, ...)))).
#pragma once
#include <cstddef>
#include <type_traits>

#define TLOG_TAG_CRIT "[CRIT]"
#define TLOG_TAG_ERR "[ERROR]"
#define TLOG_TAG_WARNING "[WARNING]"
#define TLOG_TAG_NOTICE "[NOTE]"
#define TLOG_TAG_INFO "[INFO]"
#define TLOG_TAG_DEBUG "[DEBUG]"

namespace tlog {

// Where the file's name starts in a path ('/' and '\' both end a folder).
constexpr std::size_t NameStart(const char* path) {
  std::size_t start = 0;
  for (std::size_t i = 0; path[i] != '\0'; ++i)
    if (path[i] == '/' || path[i] == '\\') start = i + 1;
  return start;
}

// The length of the file's name without its last extension.
constexpr int NameLength(const char* path) {
  std::size_t start = NameStart(path), end = start, dot = 0;
  for (; path[end] != '\0'; ++end)
    if (path[end] == '.') dot = end;
  return static_cast<int>((dot > start ? dot : end) - start);
}

}  // namespace tlog

// The "%.*s" arguments of the source name, both fixed while compiling.
#define TLOG_SOURCE_ARGS                                              \
  ::std::integral_constant<int, ::tlog::NameLength(__FILE__)>::value, \
      &__FILE__[::std::integral_constant<::std::size_t, ::tlog::NameStart(__FILE__)>::value]

// sink(level, component, format, ...) with the line's start put before `fmt`; `tag` and
// `fmt` are string literals. A target whose lines name their folder too (the tray's modules
// write "../ui-client2/ipc(57)") sets TLOG_SOURCE_PREFIX to that folder, a string literal.
#ifdef TLOG_SOURCE_PREFIX
#define TLOG_LINE(sink, level, tag, component, fmt, ...)                                   \
  sink(level, component, tag " " TLOG_SOURCE_PREFIX "%.*s(%d): " fmt, TLOG_SOURCE_ARGS, \
       __LINE__, ##__VA_ARGS__)
#else
#define TLOG_LINE(sink, level, tag, component, fmt, ...) \
  sink(level, component, tag " %.*s(%d): " fmt, TLOG_SOURCE_ARGS, __LINE__, ##__VA_ARGS__)
#endif
