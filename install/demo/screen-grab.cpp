// A picture of what an X screen shows, for the main job: the tray menu and the control centre
// as the running program draws them.   demo-screen-grab <file.png>   (the screen of DISPLAY)
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: demo-screen-grab <file.png>\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) {
    std::fprintf(stderr, "demo-screen-grab: no screen\n");
    return 1;
  }
  const QPixmap shot = screen->grabWindow(0);
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "demo-screen-grab: the picture could not be taken or saved\n");
    return 1;
  }
  return 0;
}
