// The icon files that are installed for the desktop show the same picture as the icon the
// window draws for itself: the PNGs pixel for pixel, the SVG once rendered at those sizes.
// PLENK_WRITE_ICONS=1 rewrites the two PNGs from the window's icon (after a change to it).

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QtTest>

#include "PlenkUpdateU/MainWindow.h"

namespace plenk::test {
namespace {

const QString Icons = QStringLiteral(PLENK_SOURCE_DIR "/packaging/icons/");

// The window's icon at its own size, enlarged without smoothing: each pixel a square.
QImage WindowIcon(int size) {
  const QImage own = ApplicationIcon().pixmap(32, 32).toImage();
  return own.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation)
      .convertToFormat(QImage::Format_ARGB32);
}

// Where two pictures differ ("" when they do not); fully transparent pixels match whatever
// colour they carry.
QString Difference(const QImage& got, const QImage& want) {
  if (got.size() != want.size())
    return QStringLiteral("size %1x%2, expected %3x%4")
        .arg(got.width())
        .arg(got.height())
        .arg(want.width())
        .arg(want.height());
  for (int y = 0; y < want.height(); ++y) {
    for (int x = 0; x < want.width(); ++x) {
      const QRgb g = got.pixel(x, y);
      const QRgb w = want.pixel(x, y);
      if (g == w || (qAlpha(g) == 0 && qAlpha(w) == 0)) continue;
      return QStringLiteral("pixel (%1,%2) is #%3, expected #%4")
          .arg(x)
          .arg(y)
          .arg(g, 8, 16, QLatin1Char('0'))
          .arg(w, 8, 16, QLatin1Char('0'));
    }
  }
  return {};
}

}  // namespace

class IconTest : public QObject {
  Q_OBJECT

 private slots:
  void FilesShowTheWindowsIcon_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("size");
    QTest::newRow("png 32") << QStringLiteral("32x32/plenk-update.png") << 32;
    QTest::newRow("png 256") << QStringLiteral("256x256/plenk-update.png") << 256;
    QTest::newRow("svg 32") << QStringLiteral("plenk-update.svg") << 32;
    QTest::newRow("svg 256") << QStringLiteral("plenk-update.svg") << 256;
  }

  void FilesShowTheWindowsIcon() {
    QFETCH(QString, file);
    QFETCH(int, size);
    const QImage want = WindowIcon(size);
    if (qEnvironmentVariableIsSet("PLENK_WRITE_ICONS") && file.endsWith(QLatin1String(".png")))
      QVERIFY(want.save(Icons + file));

    QImageReader reader(Icons + file);
    reader.setScaledSize(QSize(size, size));
    const QImage got = reader.read().convertToFormat(QImage::Format_ARGB32);
    // The SVG reader is a plugin of its own (Debian: libqt6svg6).
    QVERIFY2(!got.isNull(), qPrintable(file + QStringLiteral(": ") + reader.errorString()));
    const QString difference = Difference(got, want);
    QVERIFY2(difference.isEmpty(), qPrintable(file + QStringLiteral(": ") + difference));
  }
};

}  // namespace plenk::test

QTEST_MAIN(plenk::test::IconTest)
#include "test_icon.moc"
