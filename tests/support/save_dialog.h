// Answers the next file dialog a window opens, from a timer on the GUI thread (so also inside
// the dialog's own loop): records its caption, the file it proposes and its filters, then
// cancels it or accepts a path. Like BoxAnswer (gui_script.h), with no hook in the program.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace testsupport {

inline QFileDialog* VisibleFileDialog() {
  if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget()))
    if (d->isVisible()) return d;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QFileDialog*>(w))
      if (d->isVisible()) return d;
  return nullptr;
}

// Accepts `path` as a user who types it would (selectFile leaves a focused name field as it
// is; QFileDialog keeps accept() protected, QDialog's is public).
inline void AcceptFileDialog(QFileDialog* d, const QString& path) {
  if (auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
    name->setText(path);
  else
    ADD_FAILURE() << "the file dialog has no name field";
  static_cast<QDialog*>(d)->accept();
}

class FileDialogAnswer : public QObject {
 public:
  // An empty `answer` cancels the dialog.
  explicit FileDialogAnswer(const QString& answer) : answer_(answer) {
    timer_.setInterval(5);
    connect(&timer_, &QTimer::timeout, this, [this] {
      QFileDialog* d = VisibleFileDialog();
      if (!d) return;
      timer_.stop();
      ++seen;
      caption = d->windowTitle();
      proposed = d->selectedFiles().value(0);
      filters = d->nameFilters();
      QMetaObject::invokeMethod(this, [this, d] {
        if (answer_.isEmpty()) {
          d->reject();
          return;
        }
        AcceptFileDialog(d, answer_);
      }, Qt::QueuedConnection);
    });
    timer_.start();
  }
  int seen = 0;
  QString caption, proposed;
  QStringList filters;

 private:
  QString answer_;
  QTimer timer_;
};

}  // namespace testsupport
