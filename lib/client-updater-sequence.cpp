/*
 * Owns a list of update steps and runs them in the order they were appended. The status is asked
 * right before each step, so a step sees what the one before it wrote; the first failure ends the
 * run.
 */
#include "client-updater-sequence.h"

#include "log.h"

namespace {
const char kLog[] = "client_updater_core";
}  // namespace

ClientUpdaterSequence::~ClientUpdaterSequence() {
  for (ClientSingleUpdater* step : m_steps) delete step;
  m_steps.clear();
}

void ClientUpdaterSequence::append(ClientSingleUpdater* step) {
  if (step) m_steps.push_back(step);
}

bool ClientUpdaterSequence::Run() {
  for (ClientSingleUpdater* step : m_steps) {
    const int status = step->CheckStatus();
    if (status == 2) {
      TLOG(ERR, kLog, "Update failed: unexpect status of database.\n");
      return false;
    }
    if (status != 0) continue;
    if (!step->Update()) {
      TLOG(ERR, kLog, "Client updater failed\n");
      return false;
    }
  }
  return true;
}
