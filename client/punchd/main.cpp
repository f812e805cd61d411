#include "main.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <clocale>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "argparse/argparse.h"
#include "channel.h"
#include "ipc.h"
#include "log.h"
#include "logger.h"
#include "pobject.h"
#include "services.h"
#include "stream.h"
#include "win32.h"

namespace {

const char kLog[] = "punchd";
const int kRotateCount = 50;
const int kFirstControlPort = 1025;
const size_t kChannelBuffer = 81920;
const char kLogFolder[] = "log_folder";
const char kInfoFolder[] = "info_folder";

void InitArgParser(DedarApplication::ArgumentParser& parser) {
  DedarApplication::ArgumentDef def;
  def.setLongName(kLogFolder);
  def.setName(kLogFolder);
  def.setRequired(true);
  def.setDescription("The path of the log folder");
  parser.addArgumentDef(def);
  def.clear();
  def.setLongName(kInfoFolder);
  def.setName(kInfoFolder);
  def.setRequired(true);
  def.setDescription("The folder to write the pid file and the port file");
  parser.addArgumentDef(def);
}

int ArgumentError(const DedarApplication::ArgumentParser& parser, const std::string& reason) {
  std::cerr << "Argument error. (reason: " << reason << ")" << std::endl;
  parser.printHelp(std::cout);
  std::cout.flush();
  return -1;
}

// An option value as a file name of this system: a host path (from a shell) in its Windows
// form, anything else as given (relative names stay relative to the working folder).
std::string OptionPath(const std::string& value) {
  if (!value.empty() && value[0] == '/') return w32::HostToWindowsUtf8(value);
  return value;
}

// 128 random bits as 32 lower-case hex digits; false when the generator fails.
bool MakeControlToken(std::string& token) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  static const char kHex[] = "0123456789abcdef";
  token.clear();
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0xf];
  }
  return true;
}

void WritePidFile(const ustring& path) {
  // Text mode: the line ends in CR LF, as the tray's reader of pid files expects.
  FILE* fp = _wfopen(path.c_str(), u"w");
  if (!fp) {
    TLOG(ERR, kLog, "failed to create pid file at '%s'\n", path.c_str_utf8());
    return;
  }
  bool ok = fprintf(fp, "%u\n", static_cast<unsigned>(GetCurrentProcessId())) > 0;
  if (fclose(fp) != 0 || !ok) TLOG(ERR, kLog, "failed to write pid file at '%s'\n", path.c_str_utf8());
}

// The port, a line end and the token; readable by its owner only before the token is in.
// A file that cannot be written whole is removed, so no reader takes half of it.
void WritePortFile(const ustring& path, int port, const std::string& token) {
  FILE* fp = _wfopen(path.c_str(), u"w");
  if (!fp) {
    TLOG(ERR, kLog, "failed to create port file at '%s'\n", path.c_str_utf8());
    return;
  }
  if (!w32::RestrictToOwner(fp)) {
    TLOG(ERR, kLog, "failed to create port file at '%s': cannot restrict it to its owner (%d)\n",
         path.c_str_utf8(), static_cast<int>(GetLastError()));
    fclose(fp);
    _wremove(path.c_str());
    return;
  }
  bool ok = fprintf(fp, "%d\n%s", port, token.c_str()) > 0;
  if (fclose(fp) != 0 || !ok) {
    TLOG(ERR, kLog, "failed to write port file at '%s'\n", path.c_str_utf8());
    _wremove(path.c_str());
  }
}

// One request per connection, served one after the other in the order they arrived whole;
// returns after "stop" or SIGTERM. The listener reads every connection at once: a request must arrive
// whole, within its deadline and limits and with the token, before anything looks at it, and
// a caller that sends nothing holds up no other one.
void AcceptLoop(IPCListener& listener, PunchDaemon& daemon, const ustring& port_path) {
  while (!StopSignalled()) {
    // The channel owns the request's connection and closes it when the pass ends.
    Channel channel(kChannelBuffer);
    PStream stream;
    PObject request;
    PObject reply;
    if (listener.nextRequest(channel, request) != 0) continue;
    TLOG(DEBUG, kLog, "recieve msg >>> %s\n", request.toString().c_str_utf8());
    daemon.send_message(request, reply);
    const PObject& asked = request;
    if (asked["action"].asString() == ustring("stop")) {
      _wremove(port_path.c_str());
      listener.close();
      return;
    }
    TLOG(DEBUG, kLog, "send rsp <<< %s\n", reply.toString().c_str_utf8());
    if (stream.Send(channel, reply) != PStream::ERR_OK)
      TLOG(ERR, kLog, "Failed to send message from channel.\n");
  }
  TLOG(NOTICE, kLog, "stop signal received, stopping\n");
  _wremove(port_path.c_str());
  listener.close();
}

}  // namespace

int PunchdMain(int argc, const char** argv, const PunchdHooks& hooks) {
  DedarApplication::ArgumentParser parser;
  DedarApplication::Argument args;
  InitArgParser(parser);
  if (parser.parse(argc, argv, args) != 0) return ArgumentError(parser, parser.getLastErrorMessage());
  // The parser takes an option without values; the paths need one.
  for (const char* name : {kLogFolder, kInfoFolder}) {
    if (args.getOptional(name).empty())
      return ArgumentError(parser, std::string("Argument '") + name + "': Required argument");
  }

  const std::string log_folder = OptionPath(args.getOptional(kLogFolder)[0]);
  const std::string info_folder = OptionPath(args.getOptional(kInfoFolder)[0]);
  const ustring log_path(log_folder + "/kintrel.log");
  const ustring level_path(log_folder + "/../app/log_template/syncfolder_c.debug");
  const ustring pid_path(info_folder + "/kintrel.pid");
  const ustring port_path(info_folder + "/data/config/kintrel.port");

  if (Logger::Initialize(Logger::FILE_LOGGER, log_path, level_path, kRotateCount) != 0) {
    fprintf(stderr, "Punchd: failed in Logger::Initialize\n");
    return -1;
  }
  TLOG(DEBUG, kLog, "PunchDaemon starts\n");
  // One left by a daemon that did not end cleanly names a port anyone may take now.
  if (_wremove(port_path.c_str()) == 0) TLOG(INFO, kLog, "removed the stale port file\n");

  SetProcessShutdownParameters(0x100, 0);
  WSADATA wsa_data;
  if (WSAStartup(0x0202, &wsa_data) != 0) {
    WSACleanup();
    return -1;
  }
  setlocale(LC_ALL, "");
  curl_global_init(CURL_GLOBAL_ALL);

  LoadServices(ustring(info_folder + "/app/conf/services.conf"));
  // Only a caller that can read the port file (its owner) may drive the daemon.
  std::string token;
  if (!MakeControlToken(token)) {
    TLOG(CRIT, kLog, "cannot make the control token, exiting\n");
    curl_global_cleanup();
    WSACleanup();
    return -1;
  }

  WritePidFile(pid_path);

  // SIGTERM ends the daemon as a "stop" request does; only this thread takes it.
  BlockStopSignals();
  std::unique_ptr<PunchDaemon> daemon(new PunchDaemon(hooks.create_control_thread));
  if (daemon->run() != 0) {
    // Nothing would ever answer a request: end rather than publish a port.
    TLOG(CRIT, kLog, "control thread cannot be started, exiting\n");
    _wremove(pid_path.c_str());
    curl_global_cleanup();
    WSACleanup();
    return -1;
  }

  CatchStopSignals();
  IPCListener listener;
  listener.setToken(token);
  // The stop flag is looked at after each wait, also when a signal came just before it.
  struct timeval slice = {1, 0};
  listener.setTimeout(slice);
  int port = listener.prepare(kFirstControlPort);
  if (port < 0) {
    TLOG(ERR, kLog, "Failed to listen on local port\n");
  } else {
    WritePortFile(port_path, port, token);
    TLOG(NOTICE, kLog, "daemon is listening on local port %d\n", port);
    AcceptLoop(listener, *daemon, port_path);
  }

  listener.close();
  daemon->kill();
  _wremove(pid_path.c_str());
  curl_global_cleanup();
  WSACleanup();
  daemon.reset();
  return 0;
}
