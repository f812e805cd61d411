#include "wizard.h"

Wizard::Wizard(int mode, ClientManager* hub, QWidget* parent)
    : QDialog(parent), m_mode(mode), m_hub(hub) {}

Wizard::~Wizard() = default;

void Wizard::setConnectionInfo(const ConnectionInfo& info) {
  m_info = info;
  m_has_info = true;
}
