// Starter of update_server.py, the update server of the updater's tests, on 127.0.0.1:
// one listener for the query and the files, one for control. The object owns the child;
// the destructor ends it (its standard input closed, then SIGTERM, then SIGKILL).
#pragma once
#include <json/json.h>

#include <string>
#include <vector>

#include "relay_sims.h"

class UpdateServerSim {
 public:
  bool Start();
  int port() const { return proc_.info().get("port", 0).asInt(); }
  int control_port() const { return proc_.info().get("control_port", 0).asInt(); }
  std::string Url(const std::string& path) const;  // "http://127.0.0.1:P" + path
  const std::string& error() const { return error_; }

  // What the query path answers: the body with its status, or a held connection.
  bool Answer(const std::string& body, int status = 200);
  bool StallAnswer();
  bool SetQueryPath(const std::string& path);
  // A file at /files/<name>: its bytes, or the bytes of a file on disk. `mode` and `after`
  // as update_server.py describes them.
  bool ServeFile(const std::string& name, const std::string& bytes, const std::string& mode = "range",
                 long long after = 0);
  bool ServeDiskFile(const std::string& name, const std::string& path);
  bool Release();  // lets every held connection go

  // Every request so far ("path", "raw_query", "query" [[k, v]...], "headers" [[k, v]...]),
  // waiting up to timeout_ms for at least min_count.
  std::vector<Json::Value> Requests(size_t min_count = 0, int timeout_ms = 5000) {
    return proc_.Events("request", min_count, timeout_ms);
  }
  // The value of one header of a recorded request, "" when absent (names without case).
  static std::string Header(const Json::Value& request, const std::string& name);

  // One control request; null when it failed (the reason in error()).
  Json::Value Control(const Json::Value& op);

 private:
  RelaySimProcess proc_;
  std::string error_;
};
