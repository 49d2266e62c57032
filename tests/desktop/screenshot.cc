// Saves the whole X screen as a PNG: ostrel-screenshot FILE.png. For looking at the shell's
// windows under Xvfb, where no other tool may be installed.

#include <QtGui/QGuiApplication>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.png\n", argv[0]);
    return 2;
  }
  QGuiApplication application(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr || !screen->grabWindow(0).save(argv[1], "PNG")) {
    std::fprintf(stderr, "cannot grab the screen\n");
    return 1;
  }
  return 0;
}
