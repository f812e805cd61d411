// The help page of the UI language, from the installed app folder.
#pragma once
#include <QDialog>

class QTextBrowser;
class QVBoxLayout;

class HelpWindow : public QDialog {
  Q_OBJECT

 public:
  HelpWindow();
  ~HelpWindow() override;

  // The page it looked for (host form) and the browser, for tests.
  QString helpFilePath() const { return m_path; }
  QTextBrowser* browser() const { return m_browser; }

 private:
  QTextBrowser* m_browser;
  QVBoxLayout* m_layout;
  QString m_path;
};
