#include "auto-update-checker.h"

AutoUpdateChecker::AutoUpdateChecker() : QObject(nullptr) {}

AutoUpdateChecker::~AutoUpdateChecker() = default;

void AutoUpdateChecker::start() {
  m_started = true;
  ++m_starts;
}

void AutoUpdateChecker::stop() {
  m_started = false;
  ++m_stops;
}

void AutoUpdateChecker::slotPackageUpdate_StartFromClientManager() { ++m_checks; }
