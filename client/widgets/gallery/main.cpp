// The component gallery. With `--screenshot <dir>` it renders the gallery
// offscreen (light and dark, 380 and 1,000 px wide, each also with a
// sheet and with a dialog open) to PNG files in <dir> and exits.
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "client/l10n/localization.hpp"

// These modules are linked in statically. The imports name their plugins so that the linker keeps
// them; without that, QML imports of the modules would find no plugin.
Q_IMPORT_QML_PLUGIN(Talvane_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_Widgets_NativePlugin)

namespace {

const QUrl kGallery(QStringLiteral("qrc:/qt-project.org/imports/Talvane/Gallery/Gallery.qml"));

// Runs the event loop for at least `ms` milliseconds, so that timers, animations and rendering go
// on; a plain sleep would freeze them. The 10 ms limit on a turn lets the elapsed time be checked
// again soon.
void Wait(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool Shoot(QQuickWindow* window, const QString& path) {
  const QImage image = window->grabWindow();
  if (image.isNull() || !image.save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  // Tall pictures also in screen-sized pieces, easier to look at.
  constexpr int kTile = 900;
  // The limit is 1,350 pixels: a picture 1,400 high gets pieces of 900 and 500, one of 1,300 stays
  // whole.
  if (image.height() > kTile * 3 / 2) {
    // Cuts off ".png", so the path has to end in a four-character extension.
    const QString stem = path.chopped(4);
    for (int i = 0, y = 0; y < image.height(); ++i, y += kTile)
      image.copy(0, y, image.width(), std::min(kTile, image.height() - y))
          .save(QStringLiteral("%1-part%2.png").arg(stem).arg(i + 1));
  }
  return true;
}

int Screenshots(const QString& dir) {
  QDir().mkpath(dir);
  bool ok = true;
  for (bool dark : {false, true}) {
    for (int width : {380, 1000}) {
      // A new engine per setting, so that nothing left open in one carries over to the next.
      QQmlApplicationEngine engine;
      engine.setInitialProperties({{"width", width}, {"height", 800}, {"dark", dark}, {"screenshot", true}});
      engine.load(kGallery);
      if (engine.rootObjects().isEmpty()) return 1;
      auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
      Wait(300);
      const QString base = QStringLiteral("%1/gallery-%2-%3").arg(dir, dark ? "dark" : "light").arg(width);
      // The whole page in one picture.
      window->setHeight(window->property("contentHeight").toInt());
      Wait(600);
      // Shoot stands left of the && so that it runs even after an earlier picture failed; the
      // failure still reaches the exit code.
      ok = Shoot(window, base + ".png") && ok;
      window->setHeight(800);
      for (const char* overlay : {"sheet", "dialog"}) {
        QMetaObject::invokeMethod(window, "showOverlay", Q_ARG(QVariant, QString::fromLatin1(overlay)));
        Wait(800);
        ok = Shoot(window, base + "-" + overlay + ".png") && ok;
        QMetaObject::invokeMethod(window, "closeOverlays");
        Wait(400);
      }
      // The pop-up menu, and its sub-menu slid in.
      for (const char* overlay : {"menu", "submenu"}) {
        QMetaObject::invokeMethod(window, "showOverlay", Q_ARG(QVariant, QString::fromLatin1(overlay)));
        Wait(800);
        ok = Shoot(window, base + "-" + overlay + ".png") && ok;
        QMetaObject::invokeMethod(window, "closeOverlays");
        Wait(400);
      }
    }
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QString shotDir;
  // Stops one short of the end because the value is the next argument. `--screenshot` as the last
  // word is ignored, and of several directories the last wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (QString::fromLocal8Bit(argv[i]) == QLatin1String("--screenshot")) shotDir = QString::fromLocal8Bit(argv[i + 1]);
  // Has to come before QGuiApplication, whose constructor loads the platform plugin. A platform
  // already set in the environment is kept.
  if (!shotDir.isEmpty() && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  auto& l10n = talvane::l10n::Localization::instance();
  l10n.startUp(std::nullopt);

  if (!shotDir.isEmpty()) return Screenshots(shotDir);

  QQmlApplicationEngine engine;
  engine.setInitialProperties({{"width", 1000}, {"height", 800}});
  engine.load(kGallery);
  if (engine.rootObjects().isEmpty()) return 1;
  return app.exec();
}
