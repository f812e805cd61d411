#include "general-setting.h"

GeneralSetting::GeneralSetting(bool running_mode, bool standalone, QWidget* parent)
    : QDialog(parent), m_running_mode(running_mode), m_standalone(standalone) {}

GeneralSetting::~GeneralSetting() = default;
