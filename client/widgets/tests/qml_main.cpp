// Runs the QML tests of the shared components, offscreen, in English and in
// the Material style.
#include <QBuffer>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest>
#include <memory>

#include "client/l10n/localization.hpp"
#include "client/widgets/image_cache.hpp"

// The modules are static plugins: without these references the linker could drop them, and the QML
// imports would fail at run time.
Q_IMPORT_QML_PLUGIN(Talvane_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_Widgets_NativePlugin)

// Serves one small PNG on 127.0.0.1 for the image tests: at "/ok.png"
// always, at "/late.png" only once `ready` is set; it counts the requests.
class ImageServer : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString base READ base CONSTANT)
  Q_PROPERTY(int requests READ requests NOTIFY requestsChanged)
  Q_PROPERTY(bool ready MEMBER ready_)

 public:
  ImageServer() {
    QImage img(4, 2, QImage::Format_ARGB32);
    img.fill(Qt::red);
    // The buffer writes straight into png_, so the encoded picture is complete before the server
    // starts to listen.
    QBuffer buf(&png_);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] { answer(s); });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
    server_.listen(QHostAddress::LocalHost, 0);
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
  int requests() const { return requests_; }

 signals:
  void requestsChanged();

 private:
  void answer(QTcpSocket* s) {
    const QByteArray head = s->readAll();
    if (!head.contains("\r\n\r\n")) return;
    const QByteArray path = head.split(' ').value(1);
    // ready_ is looked at for each request, so a QML test can see "/late.png" fail, set the flag
    // and then load the same address.
    const bool ok = path == "/ok.png" || (path == "/late.png" && ready_);
    const QByteArray body = ok ? png_ : QByteArray("missing");
    s->write("HTTP/1.1 " + QByteArray(ok ? "200 OK" : "404 Not Found") + "\r\nContent-Type: " +
             (ok ? "image/png" : "text/plain") + "\r\nCache-Control: no-store\r\nContent-Length: " +
             QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    s->disconnectFromHost();
    // Counted only when a full header has been answered; the signal lets QML bindings and waits
    // follow the number.
    ++requests_;
    emit requestsChanged();
  }

  QTcpServer server_;
  QByteArray png_;
  int requests_ = 0;
  bool ready_ = false;
};

class Setup : public QObject {
  Q_OBJECT

 public:
  // The style has to be chosen before any Qt Quick Controls type is loaded, hence in the
  // constructor and not in the slot below.
  Setup() { QQuickStyle::setStyle(QStringLiteral("Material")); }

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    talvane::widgets::FileCache::instance().setDirectory(cacheDir_.path());
    // Sockets need the application's event loop, which exists only by now.
    if (!images_) images_ = std::make_unique<ImageServer>();
    // The context keeps a plain pointer; images_ stays the owner. If the slot runs again, the new
    // engine gets the same server, with its port and count unchanged.
    engine->rootContext()->setContextProperty(QStringLiteral("imageServer"), images_.get());
    auto& l10n = talvane::l10n::Localization::instance();
    // Fixed before startUp so that the machine's own language cannot change the texts the tests
    // compare.
    l10n.setSystemLocales({talvane::l10n::Locale::make("en", {}, "US")});
    l10n.startUp(std::nullopt);
  }

 private:
  QTemporaryDir cacheDir_;
  std::unique_ptr<ImageServer> images_;
};

// Defines main() and calls Setup's slot by name through the meta-object, so the slot's name and
// signature must stay as they are.
QUICK_TEST_MAIN_WITH_SETUP(widgets_qml, Setup)

#include "qml_main.moc"
