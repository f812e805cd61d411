// The first run's last page (page id 3): how to open the synced files after the commit.
#pragma once
#include <QLabel>
#include <QWizardPage>

class FinishPage : public QWizardPage {
  Q_OBJECT

 public:
  explicit FinishPage(QWidget* parent = nullptr);

  QLabel* folderCaption() const { return m_folder_caption; }
  QLabel* trayCaption() const { return m_tray_caption; }
  QLabel* folderPicture() const { return m_folder_picture; }
  QLabel* trayPicture() const { return m_tray_picture; }

 private:
  QLabel* m_title;
  QLabel* m_subtitle;
  QLabel* m_congratulation;
  QLabel* m_folder_caption;
  QLabel* m_tray_caption;
  QLabel* m_folder_picture;
  QLabel* m_tray_picture;
};
