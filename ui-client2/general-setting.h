// The general settings window the wizard opens. For now a stand-in: an empty dialog that
// keeps its constructor's arguments.
#pragma once
#include <QDialog>

class GeneralSetting : public QDialog {
  Q_OBJECT

 public:
  GeneralSetting(bool running_mode, bool standalone, QWidget* parent = nullptr);
  ~GeneralSetting() override;

  bool runningMode() const { return m_running_mode; }
  bool standalone() const { return m_standalone; }

 private:
  bool m_running_mode;
  bool m_standalone;
};
