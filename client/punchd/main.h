// The process frame of kintrel: its options and files, the control listener that hands
// every request to the control thread, and shutdown. Callable in process by tests.
#pragma once
#include "punchd.h"

// What a test may replace in the start-up.
struct PunchdHooks {
  // Creates the control thread (pthread_create when empty).
  PunchDaemon::ThreadCreator create_control_thread;
};

// kintrel --log_folder L --info_folder I. -1 for an argument error (the reason on standard
// error, the help text on standard output), when the log, Winsock, the control token or the
// control thread cannot be set up; 0 after "stop", or when no control port could be had.
// Tasks that still run when it returns are left running.
int PunchdMain(int argc, const char** argv, const PunchdHooks& hooks = PunchdHooks());
