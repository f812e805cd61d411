// kintrel.exe: the connection daemon.
#include <unistd.h>

#include <cstdio>

#include "main.h"

int main(int argc, char** argv) {
  int rc = PunchdMain(argc, const_cast<const char**>(argv));
  // Tunnels that still run at "stop" are not waited for: their relays return only when the
  // tunnel ends. The files are removed and every log line is flushed; the process ends here
  // with their threads, without running static destructors under them.
  fflush(stdout);
  fflush(stderr);
  _exit(rc);
}
