// What the wizard's window and commit tests share: the hub's test setting of tests/uiapp with
// one ClientManager, and Qt's "Cannot queue arguments" warning as a failure.
#pragma once
#include <memory>

#include "client-manager.h"
#include "gui_script.h"
#include "uiapp_support.h"

namespace uiwizard {

class WizardHubTest : public uiapp::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    testsupport::FailOnUnqueuedSignals();
    hub.reset(new ClientManager);
  }
  void TearDown() override {
    if (hub) {
      hub->slotTerminate_StartFromMainApp();
      hub.reset();
    }
    HubTest::TearDown();
  }

  std::unique_ptr<ClientManager> hub;
};

}  // namespace uiwizard
