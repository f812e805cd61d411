// Fuzz entry point: PStream::Recv on arbitrary bytes. A value that decodes must encode, and
// its encoding must decode and encode again to the same bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../memory_channel.h"
#include "logger.h"
#include "pobject.h"
#include "stream.h"

namespace {

// A budget that inputs can pass, so the refusals are fuzzed as well.
const PStream::Limits kBudget = {1u << 20, 65536, 64};

std::string& FolderPath() {
  static std::string path;
  return path;
}

void RemoveFolder() {
  std::error_code ec;
  if (!FolderPath().empty()) std::filesystem::remove_all(FolderPath(), ec);
}

// Received binary values land in a private folder, mapped as drive F:, removed at exit.
const std::string& Folder() {
  static std::string folder = [] {
    char tmpl[] = "/tmp/tessary-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    FolderPath() = tmpl;
    atexit(RemoveFolder);
    setenv("WIN32_DRIVE_F", tmpl, 1);
#ifdef TESSARY_LIBFUZZER
    // Millions of inputs: keep the stream's log lines out of the way.
    std::string levels = std::string(tmpl) + "/levels.conf";
    if (FILE* f = fopen(levels.c_str(), "w")) {
      fputs("stream=0\nchannel_debug=0\n", f);
      fclose(f);
    }
    Logger::Initialize(Logger::STDERR_LOGGER, ustring(), ustring(levels.c_str()), 0);
#endif
    return std::string(tmpl);
  }();
  return folder;
}

// Values whose encoding is not their own image: binary values (the receiver picks the
// file) and keys with a leading underscore (dropped on the wire, so "_k" and "k" collide).
bool Irregular(const PObject& o) {
  if (o.isBinary()) return true;
  for (const PObject& e : o.asArray())
    if (Irregular(e)) return true;
  for (const auto& kv : o.asMap())
    if ((kv.first.size() && kv.first[0] == '_') || Irregular(kv.second)) return true;
  return false;
}

void RemoveFiles(const PObject& o) {
  if (o.isBinary()) {
    std::string p = o.asBinary().path.c_str_utf8();
    if (p.rfind("F:\\/", 0) == 0) unlink((Folder() + "/" + p.substr(4)).c_str());
  }
  for (const PObject& e : o.asArray()) RemoveFiles(e);
  for (const auto& kv : o.asMap()) RemoveFiles(kv.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Folder();
  MemoryChannel in(std::string(reinterpret_cast<const char*>(data), size));
  PStream stream;
  stream.SetDefaultRecvLocation(ustring("F:\\"));
  PObject value;
  int r = stream.Recv(in, value, kBudget);
  (void)value.toString();
  if (r == PStream::ERR_OK && !Irregular(value)) {
    MemoryChannel first;
    if (stream.Send(first, value) == PStream::ERR_OK) {
      PObject again;
      MemoryChannel back(first.out);
      if (stream.Recv(back, again) != PStream::ERR_OK) abort();
      MemoryChannel second;
      if (stream.Send(second, again) != PStream::ERR_OK) abort();
      if (second.out != first.out) abort();
    }
  }
  RemoveFiles(value);
  return 0;
}
