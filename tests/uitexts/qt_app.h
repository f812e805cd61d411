// One QCoreApplication per test process, made on first use (so that a test may set the
// environment Qt reads first).
#pragma once
#include <QCoreApplication>

#include <memory>

namespace uitest {

inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "uitexts_test";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QCoreApplication> app(new QCoreApplication(argc, argv));
  return *app;
}

}  // namespace uitest
