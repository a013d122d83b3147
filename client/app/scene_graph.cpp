/*
 * Decides once per process whether Qt Quick draws with its software renderer, by creating a
 * throwaway OpenGL context and reading its renderer string. The decision is kept in g_software, so
 * ChooseSceneGraph has to run before AdaptEngine and before the first window, and it needs the
 * application object for the platform name and the probe surface. AdaptEngine then redirects one
 * Material QML file in each engine passed to it.
 */
#include "client/app/scene_graph.hpp"

#include <QtCore/QByteArray>
#include <QtGui/QGuiApplication>
#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions>
#include <QtQml/QQmlAbstractUrlInterceptor>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

namespace talvane::app {

namespace {

bool g_software = false;

// Mesa's names for its rasterizers that run on the processor.
bool SoftwareRenderer(const QByteArray& renderer) {
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer", "SWR"})
    if (renderer.contains(name)) return true;
  return false;
}

// The renderer string of the platform's OpenGL; empty when there is none.
QByteArray OpenGlRenderer() {
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  if (!context.create() || !context.makeCurrent(&surface)) return {};
  const auto* text = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  // The text belongs to OpenGL, so it is copied before the context goes away.
  QByteArray out = text != nullptr ? QByteArray(text) : QByteArray();
  context.doneCurrent();
  return out;
}

class FlatElevation : public QQmlAbstractUrlInterceptor {
 public:
  QUrl intercept(const QUrl& url, DataType type) override {
    if (type == QmlFile && url.path().endsWith(QStringLiteral("/QtQuick/Controls/Material/impl/ElevationEffect.qml")))
      return QUrl(QStringLiteral("qrc:/qt-project.org/imports/Talvane/Widgets/FlatElevationEffect.qml"));
    return url;
  }
};

}  // namespace

void ChooseSceneGraph() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) return;
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
  const QByteArray renderer = OpenGlRenderer();
  // An empty string means no usable OpenGL and leads to the software renderer, just as "llvmpipe"
  // does.
  if (!renderer.isEmpty() && !SoftwareRenderer(renderer)) return;
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  g_software = true;
}

void AdaptEngine(QQmlEngine& engine) {
  if (!g_software) return;
  // The engine does not own its interceptors; a static one outlives the engines that use it.
  static FlatElevation interceptor;
  engine.addUrlInterceptor(&interceptor);
}

}  // namespace talvane::app
