// The process frame of dravik: start-up from client.conf, the port report to the UI, the
// accept loop that hands every request to the control thread, and shutdown.
#pragma once

// dravik [path of client.conf [UI port, accepted and not read]]. -1 when there are too
// many arguments, when Winsock, the path conversion, logging or the control thread cannot
// be started, or when the configuration holds no ipc_token; 0 otherwise.
int DaemonMain(int argc, char** argv);
