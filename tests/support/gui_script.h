// Driving pellora's windows from a test without changing them: a script of steps run on the
// GUI thread until each holds, a box answerer that finds the visible message box, records its
// title and text and presses a button, and a check that turns Qt's "Cannot queue arguments"
// warning into a test failure (a signal with an unregistered type is dropped otherwise).
// A busy box (KvelProcessingMsgBox) is waited for, never answered.
#pragma once
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QTimer>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// The visible message box that is not a busy box (the active modal one first); null if none.
inline QMessageBox* VisibleBox() {
  auto usable = [](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    return box && box->isVisible() && !box->inherits("KvelProcessingMsgBox") ? box : nullptr;
  };
  if (QMessageBox* box = usable(QApplication::activeModalWidget())) return box;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (QMessageBox* box = usable(w)) return box;
  return nullptr;
}

// The visible dialog that is no message box (a wizard, a settings window); null if none.
inline QDialog* VisibleWizard() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && !qobject_cast<QMessageBox*>(w))
      if (auto* d = qobject_cast<QDialog*>(w)) return d;
  return nullptr;
}

// Runs `step` on the GUI thread, again every few ms until it returns true (at most 30 s each),
// from a thread of its own, so it also works while the code under test runs a modal loop or
// has not made its QApplication yet. A step that never holds ends every dialog and the loop
// (exit code 99).
class GuiScript {
 public:
  ~GuiScript() { Finish(); }
  void Add(std::function<bool()> step) { steps_.push_back(std::move(step)); }
  void Start() {
    thread_ = std::thread([this] {
      for (int i = 0; i < 30000 && !QCoreApplication::instance() && !stop_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      QCoreApplication* app = QCoreApplication::instance();
      if (!app) return;
      for (auto& step : steps_) {
        bool done = false;
        for (int i = 0; i < 6000 && !done && !stop_; ++i) {
          auto result = std::make_shared<std::atomic<int>>(-1);
          QMetaObject::invokeMethod(app, [&step, result] { *result = step() ? 1 : 0; }, Qt::QueuedConnection);
          while (*result < 0 && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          done = *result == 1;
          if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!done) {
          failed_ = true;
          QMetaObject::invokeMethod(app, [] {
            for (QWidget* w : QApplication::topLevelWidgets())
              if (auto* d = qobject_cast<QDialog*>(w)) d->done(0);
            QCoreApplication::exit(99);
          }, Qt::QueuedConnection);
          return;
        }
        ++completed_;
      }
    });
  }
  // After the code under test has returned.
  void Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int completed() const { return completed_; }
  bool failed() const { return failed_; }

 private:
  std::vector<std::function<bool()>> steps_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<int> completed_{0};
};

// Once a message box shows, `act` runs on it (from a timer on the GUI thread, so inside the
// box's own loop); the box's title and text are kept.
class BoxAnswer : public QObject {
 public:
  explicit BoxAnswer(std::function<void(QMessageBox*)> act) : act_(std::move(act)) {
    timer_.setInterval(5);
    connect(&timer_, &QTimer::timeout, this, [this] {
      QMessageBox* box = VisibleBox();
      if (!box) return;
      texts.push_back(box->text().toStdString());
      titles.push_back(box->windowTitle().toStdString());
      timer_.stop();
      QMetaObject::invokeMethod(this, [this, box] { act_(box); }, Qt::QueuedConnection);
    });
    timer_.start();
  }
  std::vector<std::string> texts, titles;

 private:
  std::function<void(QMessageBox*)> act_;
  QTimer timer_;
};

// Answers for BoxAnswer: the button with this text, or of this role.
inline std::function<void(QMessageBox*)> ClickButton(const QString& text) {
  return [text](QMessageBox* box) {
    for (QAbstractButton* b : box->buttons())
      if (b->text() == text) {
        b->click();
        return;
      }
    ADD_FAILURE() << "no button " << text.toStdString();
    box->done(0);
  };
}
inline std::function<void(QMessageBox*)> ClickRole(QMessageBox::ButtonRole role) {
  return [role](QMessageBox* box) {
    for (QAbstractButton* b : box->buttons())
      if (box->buttonRole(b) == role) {
        b->click();
        return;
      }
    ADD_FAILURE() << "no button of role " << role;
    box->done(0);
  };
}

// Runs `check` on the box that the next exec() shows, once it is up (the active modal widget
// when the GUI thread's loop next runs).
inline void OnModalBox(std::function<void(QMessageBox*)> check) {
  QTimer::singleShot(0, [check] {
    QMessageBox* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      ADD_FAILURE() << "no modal box";
      if (QWidget* w = QApplication::activeModalWidget()) w->close();
      return;
    }
    check(box);
  });
}

// From the first call on, Qt's "Cannot queue arguments" warning fails the running test; other
// messages go where they went before.
inline void FailOnUnqueuedSignals() {
  static QtMessageHandler previous = nullptr;
  static bool installed = false;
  if (installed) return;
  installed = true;
  previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
    if (msg.contains("Cannot queue arguments")) ADD_FAILURE() << msg.toStdString();
    if (previous) previous(type, ctx, msg);
  });
}

}  // namespace testsupport
