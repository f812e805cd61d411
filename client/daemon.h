// The process frame of dravik: start-up from client.conf, the port report to the UI, the
// accept loop that hands every request to the control thread, and shutdown.
#pragma once

// dravik [path of client.conf [UI port, accepted and not read]]. -1 when there are too
// many arguments, when Winsock, the path conversion, logging or the control thread cannot
// be started, or when the configuration lacks ipc_token or notice_token or holds one that
// is not 32 lower-case hex digits; 0 otherwise.
int DaemonMain(int argc, char** argv);
