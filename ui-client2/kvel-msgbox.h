// The small dialogs of every window: a question with OK and Cancel, a busy box without
// buttons, and one-call information and warning boxes. Their texts come from the UI string
// table, their looks from UiTheme; both box classes are 400 logical pixels wide whatever
// their text.
#pragma once
#include <QMessageBox>
#include <QString>

class QResizeEvent;
class QWidget;

// A question with OK and Cancel. Run it with exec(): the answer is yes exactly when exec()
// returns QMessageBox::Ok; its Cancel button is the Discard button, so Cancel returns
// QMessageBox::Discard. Escape and the window's close button do nothing (the box has no
// escape button).
class KvelConfirmMsgBox : public QMessageBox {
 public:
  explicit KvelConfirmMsgBox(QWidget* parent = nullptr);
  KvelConfirmMsgBox(const QString& text, QWidget* parent = nullptr);
  ~KvelConfirmMsgBox() override;

  // Shows `text` followed by one "\n". It hides QMessageBox::setText (not virtual): set the
  // text through this class.
  void setText(const QString& text);

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// A modal box without buttons that stays up while a job runs. Show it with show() or open(),
// do the work, then end it with accept(), done() or hide(): it has no button and so no escape
// button, and QMessageBox then ignores Escape and every close request, close() from its owner
// included (close() returns false and the box stays up).
class KvelProcessingMsgBox : public QMessageBox {
  Q_OBJECT
 public:
  explicit KvelProcessingMsgBox(QWidget* parent = nullptr);
  // The text is shown as given.
  KvelProcessingMsgBox(const QString& text, QWidget* parent = nullptr);
  ~KvelProcessingMsgBox() override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// A modal information box without parent, titled `title`, with one OK button; returns when
// the user has closed it.
void showInformationMsgBox(const QString& title, const QString& text);
// The same with the warning icon, over `parent` (none when null).
void showWarningMsgBox(const QString& title, const QString& text, QWidget* parent);
