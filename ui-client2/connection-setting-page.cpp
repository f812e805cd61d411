#include "connection-setting-page.h"

ConnectionSettingPage::ConnectionSettingPage(QWidget* parent) : QWizardPage(parent) {}
