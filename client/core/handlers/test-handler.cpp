/*
 * Logs each event once when offered and once when handled, at error level, and reports success.
 */
#include "test-handler.h"

#include "log.h"

namespace {
const char* const kLog = "worker_debug";
}

bool TestHandler::FilterEvent() {
  TLOG(ERR, kLog, "################ TEST Accept event: %s\n", GetContext().GetEvent().toString().c_str_utf8());
  return true;
}

int TestHandler::Handle() {
  TLOG(ERR, kLog, ">>>>>>>>>>>>>>>> TEST Handle event: %s\n", GetContext().GetEvent().toString().c_str_utf8());
  const int* abort_flag = GetAbortFlag();
  // A missing abort flag is shown as 0, like one not raised.
  TLOG(ERR, kLog, ">>>>>>>>>>>>>>>> Worker id: %d, abort_flag:%d\n", GetWorkerId(),
       abort_flag != nullptr ? *abort_flag : 0);
  return 0;
}

TestHandler* TestHandler::Clone() {
  TestHandler* copy = new TestHandler;
  // The setters take references, so unset pointers are skipped and stay unset in the copy.
  if (context != nullptr) copy->SetContext(*context);
  if (controller != nullptr) copy->SetWorkerController(*controller);
  return copy;
}
