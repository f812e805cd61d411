#include "daemon.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "channel.h"
#include "ipc.h"
#include "log.h"
#include "logger.h"
#include "pobject.h"
#include "settings.h"
#include "stream.h"
#include "tessary-app.h"
#include "utils/openssl_init.h"
#include "win32.h"

namespace {

const char kLog[] = "client_debug";
const int kPathUnits = 8192;
const int kRotateCount = 50;

void* CrtMalloc(size_t n, const char*, int) { return malloc(n); }
void* CrtRealloc(void* p, size_t n, const char*, int) { return realloc(p, n); }
void CrtFree(void* p, const char*, int) { free(p); }

// OpenSSL 3 locks for itself: no lock table and no id or locking callbacks.
void init_open_ssl() {
  CRYPTO_set_mem_functions(CrtMalloc, CrtRealloc, CrtFree);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  DedarApplication::InitOpenSSL();
}

void create_pid_file() {
  ustring path = Settings::getInstance().getPidFilePath();
  if (path.empty()) return;
  FILE* fp = _wfopen(path.c_str(), u"w");
  if (!fp) {
    TLOG(ERR, kLog, "failed to create pid file at '%s'\n", path.c_str_utf8());
    return;
  }
  fprintf(fp, "%u\n", static_cast<unsigned>(GetCurrentProcessId()));
  fclose(fp);
}

void cleanup_pid_file() {
  ustring path = Settings::getInstance().getPidFilePath();
  if (path.empty()) return;
  _wremove(path.c_str());
}

void usage() {
  static const char* const lines[] = {
      "* Controling application: ",
      "    Control <action>",
      "",
      "* Controling session: ",
      "    ControlSession <action> <session_id> ",
      "",
      "* Supported actions: ",
      "    stop",
      "    link",
      "    unlink",
      "    pause",
      "    resume",
      "    reload_setting",
      "    reload_session",
      "    add_session",
      "    remove_session",
      "",
  };
  for (const char* line : lines) printf("%s\n", line);
  fflush(stdout);
}

int send_port_back(int ui_port, int port) {
  IPCSender sender;
  // The UI port takes the notice token; the request token never leaves this process.
  sender.setToken(Settings::getInstance().getNoticeToken().c_str_utf8(),
                  IPCListener::kNoticeTokenKey);
  if (sender.connect(ui_port) != 0) {
    TLOG(ERR, kLog, "Failed to connect to port : %d\n", ui_port);
    return -1;
  }
  PObject msg;
  msg["daemon_port"] = static_cast<PObject::integer_type>(port);
  if (sender.send(msg) != 0) {
    TLOG(ERR, kLog, "Failed to send message.\n");
    return -1;
  }
  return 0;
}

// One request per connection, served strictly one after the other in the order they
// arrived whole; returns after a "stop" request or SIGTERM. The listener reads every connection at
// once, so a caller that sends nothing (or without the token) holds up no other one.
void recieve_from_ipc(IPCListener& listener, TessaryApp& app) {
  while (!StopSignalled()) {
    // The channel owns the request's connection and closes it when it goes out of scope.
    Channel channel(81920);
    PStream stream;
    PObject request;
    PObject reply;
    // Late, oversized, malformed and unauthenticated requests never come out of the
    // listener (it logs why); a failed accept has paused and logged there.
    if (listener.nextRequest(channel, request) != 0) continue;
    TLOG(DEBUG, kLog, "recieve msg >>> %s\n", request.toString().c_str_utf8());
    app.send_message(request, reply);
    const PObject& asked = request;
    if (asked["action"].asString() == ustring("stop")) return;
    TLOG(DEBUG, kLog, "send rsp <<< %s\n", reply.toString().c_str_utf8());
    if (stream.Send(channel, reply) != PStream::ERR_OK) {
      TLOG(ERR, kLog, "Failed to send message from channel.\n");
    }
  }
  TLOG(NOTICE, kLog, "stop signal received, stopping\n");
}

// The configuration path as the process got it, in the Windows form the file calls take.
bool ConfigPath(const char* arg, ustring& path) {
  WCHAR buf[kPathUnits];
  int n = MultiByteToWideChar(CP_ACP, 0, arg, -1, buf, kPathUnits);
  if (n <= 0 || buf[0] == 0) return false;
  path = ustring(buf);
  // A host path from a shell (/home/u/client.conf) names the same file as Z:\home\u\...
  if (path[0] == '/') path = ustring(w32::HostToWindowsUtf8(path.c_str_utf8()));
  return true;
}

}  // namespace

int DaemonMain(int argc, char** argv) {
  if (argc > 3) return -1;
  SetProcessShutdownParameters(0x100, 0);
  WSADATA wsa_data;
  if (WSAStartup(0x0202, &wsa_data) != 0) {
    WSACleanup();
    return -1;
  }
  setlocale(LC_ALL, "");
  init_open_ssl();

  Settings& settings = Settings::getInstance();
  ustring config_path;
  if (argc > 1) {
    if (!ConfigPath(argv[1], config_path)) return -1;
    settings.loadConfigSettings(config_path);
  }

  ustring log_path = settings.getLogFilePath();
  ustring level_path = settings.getLogLevelFilePath();
  int log_rc;
  if (settings.isForeground()) {
    log_rc = Logger::Initialize(Logger::STDOUT_LOGGER, ustring(""), level_path, kRotateCount);
  } else {
    log_rc = Logger::Initialize(Logger::FILE_LOGGER, log_path, level_path, kRotateCount);
    if (log_rc == 0) TLOG(NOTICE, kLog, "daemon is now running in the background\n");
  }
  if (log_rc != 0) {
    fprintf(stderr, "Tessary: client is not enabled %s %s\n", log_path.c_str_utf8(),
            level_path.c_str_utf8());
    return -1;
  }

  // Without the legacy provider the password scrambling and NTLM cannot work: say so at
  // start, not only at the first login.
  if (DedarApplication::LegacyProviderLoaded())
    TLOG(INFO, kLog, "OpenSSL legacy provider loaded\n");
  else
    TLOG(WARNING, kLog,
         "OpenSSL legacy provider not loaded: passwords cannot be scrambled, logins will fail\n");

  // Without the tokens of this run anyone on the machine could drive the daemon, or pose
  // as it to the UI.
  const struct {
    const char* key;
    ustring value;
  } tokens[] = {{IPCListener::kRequestTokenKey, settings.getIPCToken()},
                {IPCListener::kNoticeTokenKey, settings.getNoticeToken()}};
  for (const auto& t : tokens) {
    if (t.value.empty() || !Settings::IsWellFormedToken(t.value)) {
      TLOG(ERR, kLog, "%s %s in the configuration file, not serving unauthenticated requests\n",
           t.value.empty() ? "no" : "malformed", t.key);
      Logger::Destroy();
      WSACleanup();
      return -1;
    }
  }
  if (!config_path.empty() && Settings::IsReadableByOthers(config_path))
    TLOG(WARNING, kLog,
         "configuration file '%s' can be read by other users; its tokens are not secret\n",
         config_path.c_str_utf8());

  // Every verified NAS connection checks against this file: say so now when it cannot.
  if (!settings.getCertPath().empty()) Channel::SetVerifyCAPath(settings.getCertPath());
  Channel::CheckVerifyCAPath();

  create_pid_file();
  usage();

  // SIGTERM ends the daemon as a "stop" request does; only this thread takes it.
  BlockStopSignals();
  TessaryApp app;
  int exit_code = 0;
  if (app.run() != 0) {
    // Nothing would ever answer a request: better to end than to look alive.
    TLOG(CRIT, kLog, "control thread cannot be started, exiting\n");
    exit_code = -1;
  } else {
    CatchStopSignals();
    IPCListener listener;
    listener.setToken(settings.getIPCToken().c_str_utf8());
    // The stop flag is looked at after each wait, also when a signal came just before it.
    struct timeval slice = {1, 0};
    listener.setTimeout(slice);
    ustring socket_path = settings.getSocketPath();
    bool serving = false;
    if (socket_path.empty()) {
      int ui_port = settings.getUIPort();
      // ui_port + 1 without overflowing; the listener refuses ports past 65535.
      int port = listener.prepare(ui_port < 65536 ? ui_port + 1 : 65536);
      if (port < 0) {
        TLOG(ERR, kLog, "failed to listen on port local_port.\n");
      } else {
        TLOG(INFO, kLog, "daemon is listening on local port %d\n", port);
        if (send_port_back(ui_port, port) != 0) {
          TLOG(ERR, kLog, "failed to send daemon port back to ui\n");
        } else {
          serving = true;
        }
      }
    } else if (listener.prepare(std::string(socket_path.c_str_utf8())) < 0) {
      TLOG(ERR, kLog, "failed to listen on port domain socket '%s'\n", socket_path.c_str_utf8());
    } else {
      TLOG(NOTICE, kLog, "daemon is listening on socket %s\n", socket_path.c_str_utf8());
      serving = true;
    }
    if (serving) {
      recieve_from_ipc(listener, app);
      listener.close();
    }
  }
  app.kill();
  cleanup_pid_file();
  WSACleanup();
  return exit_code;
}
