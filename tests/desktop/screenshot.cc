// Saves the whole X screen as a PNG, for looking at the shell's windows under Xvfb, where no other
// tool may be installed:
//
//   ostrel-screenshot FILE.png
//   ostrel-screenshot --series DIR MS
//
// The second form waits (up to a minute) until something appears on the screen, then grabs it as
// often as it can for MS milliseconds, and afterwards saves each grab as DIR/<ms>.ppm and
// DIR/<ms>.png, named by the milliseconds since the first change. Saving waits until the end, so
// that the grabs follow each other closely.

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

int Series(QScreen& screen, const QString& folder, int milliseconds) {
  QDir().mkpath(folder);
  const QImage empty = screen.grabWindow(0).toImage();
  QElapsedTimer waited;
  waited.start();
  QImage first;
  while (waited.elapsed() < 60000) {
    QImage now = screen.grabWindow(0).toImage();
    if (now != empty) {
      first = std::move(now);
      break;
    }
    QThread::msleep(10);
  }
  if (first.isNull()) {
    std::fprintf(stderr, "nothing appeared on the screen\n");
    return 1;
  }
  std::vector<std::pair<qint64, QImage>> grabs{{0, first}};
  QElapsedTimer since;
  since.start();
  while (since.elapsed() < milliseconds) {
    QImage image = screen.grabWindow(0).toImage();
    grabs.emplace_back(since.elapsed(), std::move(image));
  }
  for (const auto& [at, image] : grabs) {
    const QString stem = folder + QString("/%1").arg(at, 4, 10, QChar('0'));
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    if (!rgb.save(stem + ".ppm", "PPM") || !rgb.save(stem + ".png", "PNG")) {
      std::fprintf(stderr, "cannot save %s\n", qPrintable(stem));
      return 1;
    }
  }
  std::printf("%zu\n", grabs.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool series = argc == 4 && QString(argv[1]) == "--series";
  if (argc != 2 && !series) {
    std::fprintf(stderr, "usage: %s FILE.png | --series DIR MS\n", argv[0]);
    return 2;
  }
  QGuiApplication application(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    std::fprintf(stderr, "no screen\n");
    return 1;
  }
  if (series) return Series(*screen, QString::fromLocal8Bit(argv[2]), std::atoi(argv[3]));
  if (!screen->grabWindow(0).save(argv[1], "PNG")) {
    std::fprintf(stderr, "cannot grab the screen\n");
    return 1;
  }
  return 0;
}
