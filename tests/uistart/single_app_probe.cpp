// One instance of a single-instance program, for the tests:
//   single_app_probe first <record file>   first instance: appends each message it gets as a
//                                          line; "quit" ends it. Prints "running" or "first".
//   single_app_probe second <message>      prints "running" or "first", then "sent" or
//                                          "not sent".
// With SINGLE_APP_PROBE_FALLBACK set, that folder takes the lock when the runtime folder is
// refused; a first instance without any lock prints "unlocked" and ends with 4.
#include <QFile>
#include <QTextStream>

#include <cstdio>
#include <functional>

#include "qt-single-application.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const QByteArray fallback = qgetenv("SINGLE_APP_PROBE_FALLBACK");
  std::function<QString()> fallback_folder;
  if (!fallback.isEmpty()) fallback_folder = [fallback] { return QFile::decodeName(fallback); };
  QtSingleApplication app(argc, argv, false, fallback_folder);
  const QString mode = QString::fromLocal8Bit(argv[1]);
  std::printf("%s\n", app.isRunning() ? "running" : "first");
  std::fflush(stdout);
  if (!app.isLocked()) {
    std::printf("unlocked\n");
    return 4;
  }
  if (mode == QLatin1String("second")) {
    const bool sent = app.sendMessage(QString::fromUtf8(argv[2]), 5000);
    std::printf("%s\n", sent ? "sent" : "not sent");
    return 0;
  }
  if (app.isRunning()) return 3;
  const QString record = QString::fromLocal8Bit(argv[2]);
  QObject::connect(&app, &QtSingleApplication::messageReceived, &app, [&](const QString& message) {
    QFile f(record);
    if (f.open(QIODevice::Append)) {
      f.write(message.toUtf8() + "\n");
      f.close();
    }
    if (message == QLatin1String("quit")) app.quit();
  });
  return app.exec();
}
