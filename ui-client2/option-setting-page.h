// The "General" tab of the general settings: notifications, overlays, start with the system,
// black-and-white tray icons, the relink action, the folder of the desktop shortcut and the
// language. Apply stores them; the start-up shortcut and the Explorer refresh follow at once,
// a new language at the next start.
#pragma once
#include <QWidget>

class KvelButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QRadioButton;
class QShowEvent;

class OptionSettingPage : public QWidget {
  Q_OBJECT

 public:
  // `owner` is the panel the page sits in (not owned; may be null): Cancel closes it, and it
  // is asked whether the page may load.
  OptionSettingPage(bool show_cancel, QWidget* owner);
  ~OptionSettingPage() override;

  // Places the rows, as wide as the page; the owner calls it once the page has its size.
  void layoutRows();

  QCheckBox* notificationBox() const { return notification_; }
  QCheckBox* overlayBox() const { return overlay_; }
  QCheckBox* unsyncedIconBox() const { return unsynced_; }
  QCheckBox* startupBox() const { return startup_; }
  QCheckBox* blackWhiteBox() const { return black_white_; }
  QLabel* relinkLabel() const { return relink_label_; }
  QRadioButton* mergeButton() const { return merge_; }
  QRadioButton* syncButton() const { return sync_; }
  QLabel* openFolderLabel() const { return open_folder_label_; }
  QComboBox* openFolderBox() const { return open_folder_; }
  QLabel* languageLabel() const { return language_label_; }
  QComboBox* languageBox() const { return language_; }
  KvelButton* applyButton() const { return apply_; }
  KvelButton* cancelButton() const { return cancel_; }

 public slots:
  void okButtonnClicked();
  void enableOkBtn();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void load();
  // Puts `path` first in the open-folder box: its last component, shortened to fit.
  void addFolderEntry(const QString& path);

  QWidget* owner_;
  bool show_cancel;
  QCheckBox* notification_ = nullptr;
  QCheckBox* overlay_ = nullptr;
  QCheckBox* unsynced_ = nullptr;
  QCheckBox* startup_ = nullptr;
  QCheckBox* black_white_ = nullptr;
  QLabel* relink_label_ = nullptr;
  QRadioButton* merge_ = nullptr;
  QRadioButton* sync_ = nullptr;
  QLabel* open_folder_label_ = nullptr;
  QComboBox* open_folder_ = nullptr;
  QLabel* language_label_ = nullptr;
  QComboBox* language_ = nullptr;
  KvelButton* apply_ = nullptr;
  KvelButton* cancel_ = nullptr;
};
