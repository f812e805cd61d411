// The general settings panel: a "General" tab (the options) and a "Proxy" tab over a stack of
// the two pages. Embedded in the control centre, or a window of its own for the setup wizard;
// while the system is not running yet only the Proxy tab is offered.
#pragma once
#include <QWidget>

class OptionSettingPage;
class ProxySettingPage;
class QListWidget;
class QListWidgetItem;
class QShowEvent;
class QStackedWidget;
class TabWidget;

class GeneralSetting : public QWidget {
  Q_OBJECT

 public:
  GeneralSetting(bool running_mode, bool standalone);
  ~GeneralSetting() override;

  bool runningMode() const { return running_mode; }
  bool standalone() const { return m_standalone; }

  // Asked by the pages when they are shown: 0 (General) only while running, 1 (Proxy) always.
  bool isPageAvailable(int page) const;

  QListWidget* tabList() const { return tab_list_; }
  QStackedWidget* pageStack() const { return stack_; }
  OptionSettingPage* optionPage() const { return option_page_; }
  ProxySettingPage* proxyPage() const { return proxy_page_; }
  TabWidget* generalTab() const { return general_tab_; }
  TabWidget* proxyTab() const { return proxy_tab_; }

 signals:
  // The proxy settings changed.
  void sigIssueConnectionSettingChange();

 public slots:
  void slotChangePage(QListWidgetItem* current, QListWidgetItem* previous);
  void slotMoveBackTabs();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  TabWidget* tabOf(QListWidgetItem* item) const;

  bool running_mode;
  bool m_standalone;
  QListWidget* tab_list_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  OptionSettingPage* option_page_ = nullptr;
  ProxySettingPage* proxy_page_ = nullptr;
  TabWidget* general_tab_ = nullptr;
  TabWidget* proxy_tab_ = nullptr;
  QListWidgetItem* general_item_ = nullptr;
  QListWidgetItem* proxy_item_ = nullptr;
};
