/*
 * Drives CachedImage and FileCache against a real HTTP server on the loopback address. Each test
 * prepares cache entries or server routes, shows an image, turns the event loop until the expected
 * state is reached, then compares file bytes and request counts. The server lives on the test's
 * own thread, so nothing is answered unless the loop is being pumped. The cache is one shared
 * instance, pointed at a new temporary directory before each test. Bodies are plain words, since
 * the tests look at the stored bytes and never at pixels.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include "client/widgets/image_cache.hpp"

namespace talvane::widgets {
namespace {

// A one-file-per-path HTTP server on 127.0.0.1 that counts its requests.
class TinyHttpServer : public QObject {
 public:
  struct Response {
    int status = 200;
    QByteArray body;
    QByteArray cacheControl;
  };

  TinyHttpServer() {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // One newConnection signal may stand for several waiting sockets, so the queue is drained
      // each time.
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] { onData(s); });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
    // Port 0 lets the system pick a free port, which url() reads back; a fixed port could already
    // be taken.
    server_.listen(QHostAddress::LocalHost, 0);
  }

  QString url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path); }
  void set(const QString& path, Response r) { routes_[path] = std::move(r); }
  int requests() const { return requests_; }
  QByteArray lastRequest() const { return last_; }

 private:
  void onData(QTcpSocket* s) {
    // A request may arrive in pieces, so the bytes are gathered per socket until the blank line
    // that ends the headers.
    QByteArray& buf = pending_[s];
    buf += s->readAll();
    if (!buf.contains("\r\n\r\n")) return;
    ++requests_;
    // Copied before the removal below: buf refers into pending_ and dangles once the entry is
    // gone.
    last_ = buf;
    // The second word of "GET /a.png HTTP/1.1" is "/a.png". A line without a space yields an empty
    // path here, not an out-of-range read.
    const QString path = QString::fromLatin1(buf.split(' ').value(1));
    pending_.remove(s);
    const Response r = routes_.value(path, Response{404, "missing", {}});
    QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + " X\r\nContent-Length: " +
                     QByteArray::number(r.body.size()) + "\r\nConnection: close\r\n";
    if (!r.cacheControl.isEmpty()) out += "Cache-Control: " + r.cacheControl + "\r\n";
    s->write(out + "\r\n" + r.body);
    // Closes only after the queued bytes are written; the disconnected signal then deletes the
    // socket.
    s->disconnectFromHost();
  }

  QTcpServer server_;
  QHash<QString, Response> routes_;
  QHash<QTcpSocket*, QByteArray> pending_;
  int requests_ = 0;
  QByteArray last_;
};

// A file that cannot be opened reads as empty, so a test that expects content fails instead of
// crashing.
QByteArray ReadFile(const QUrl& url) {
  QFile f(url.toLocalFile());
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Spends the whole time whatever happens. It is for proving an absence: an unwanted request gets
// the chance to arrive before the count is checked.
void Pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The condition is tested before any event runs, so one that already holds returns at once. It is
// tested again at the end, so a change made in the last round still counts.
bool PumpUntil(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

class ImageCacheTest : public testing::Test {
 protected:
  void SetUp() override { FileCache::instance().setDirectory(dir_.path()); }

  // Sets the address before completing the component and runs no events itself. A caller can
  // therefore still connect to signals before anything that comes from the event loop.
  std::unique_ptr<CachedImage> Show(const QString& url) {
    auto image = std::make_unique<CachedImage>();
    image->setUrl(url);
    image->componentComplete();
    return image;
  }

  QTemporaryDir dir_;
  TinyHttpServer server_;
  FileCache& cache_ = FileCache::instance();
};

TEST_F(ImageCacheTest, ValidEntryIsShownWithoutARequest) {
  const QString url = server_.url("/a.png");
  server_.set("/a.png", {200, "fresh", "max-age=3600"});
  // The cached and served bodies differ, so the bytes alone tell which source was shown.
  cache_.put(url, "cached", QDateTime::currentDateTimeUtc().addSecs(600));
  const auto image = Show(url);
  ASSERT_TRUE(PumpUntil([&] { return !image->file().isEmpty(); }));
  EXPECT_EQ(ReadFile(image->file()), "cached");
  Pump(200);
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_FALSE(image->busy());
}

TEST_F(ImageCacheTest, StaleEntryIsShownThenReplacedByTheDownload) {
  const QString url = server_.url("/b.png");
  server_.set("/b.png", {200, "fresh", "max-age=3600"});
  cache_.put(url, "stale", QDateTime::currentDateTimeUtc().addSecs(-1));
  const auto image = Show(url);
  QSignalSpy changes(image.get(), &CachedImage::fileChanged);
  QList<QByteArray> seen;
  // The file is read while the signal is being delivered, which catches the stale bytes before the
  // download takes their place.
  QObject::connect(image.get(), &CachedImage::fileChanged, [&] { seen << ReadFile(image->file()); });
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (QList<QByteArray>{"stale", "fresh"}));
  EXPECT_EQ(server_.requests(), 1);
  // The download's max-age makes the new entry valid: the next view needs no request.
  const auto again = Show(url);
  ASSERT_TRUE(PumpUntil([&] { return !again->file().isEmpty(); }));
  EXPECT_EQ(ReadFile(again->file()), "fresh");
  Pump(100);
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_EQ(changes.count(), 2);
}

TEST_F(ImageCacheTest, FailedDownloadKeepsTheFallbackOrTheStaleFile) {
  const QString missing = server_.url("/missing.png");
  const auto none = Show(missing);
  // The server counts a request before the client has read the answer, so the count alone would be
  // too early; busy() must have dropped as well.
  ASSERT_TRUE(PumpUntil([&] { return server_.requests() == 1 && !none->busy(); }));
  EXPECT_TRUE(none->file().isEmpty());
  EXPECT_FALSE(cache_.lookup(missing).has_value());

  const QString broken = server_.url("/broken.png");
  server_.set("/broken.png", {500, "oops", {}});
  cache_.put(broken, "stale", QDateTime::currentDateTimeUtc().addSecs(-1));
  const auto stale = Show(broken);
  // The count runs on through the test: one request for the missing image, one for this.
  ASSERT_TRUE(PumpUntil([&] { return server_.requests() == 2 && !stale->busy(); }));
  EXPECT_EQ(ReadFile(stale->file()), "stale");
}

// A rich-text image: its own headers go with the request; a failure says so
// and a reload asks again, whatever the cache holds.
TEST_F(ImageCacheTest, HeadersGoWithTheRequestAndAFailureCanBeRetried) {
  const QString url = server_.url("/late.png");
  auto image = std::make_unique<CachedImage>();
  image->setUrl(url);
  image->setHeaders({{"Accept", "image/*"}, {"Referer", "http://127.0.0.1/"}});
  image->componentComplete();
  ASSERT_TRUE(PumpUntil([&] { return server_.requests() == 1 && !image->busy(); }));
  EXPECT_TRUE(image->failed());
  EXPECT_TRUE(server_.lastRequest().contains("Accept: image/*\r\n")) << server_.lastRequest().toStdString();
  EXPECT_TRUE(server_.lastRequest().contains("Referer: http://127.0.0.1/\r\n"));

  server_.set("/late.png", {200, "there", "max-age=3600"});
  image->reload();
  // Both flags must change inside reload() itself, as no event has run since the call.
  EXPECT_TRUE(image->busy());
  EXPECT_FALSE(image->failed());
  ASSERT_TRUE(PumpUntil([&] { return !image->file().isEmpty(); }));
  EXPECT_EQ(ReadFile(image->file()), "there");
  EXPECT_FALSE(image->failed());
  image->reload();  // a valid entry is fetched again all the same
  // The third request follows the first failure and the first reload. The bytes are the same as
  // before, so only the count shows that a fetch took place.
  ASSERT_TRUE(PumpUntil([&] { return server_.requests() == 3 && !image->busy(); }));
  EXPECT_EQ(ReadFile(image->file()), "there");
}

TEST_F(ImageCacheTest, NoCacheHeaderLeavesTheEntryStale) {
  const QString url = server_.url("/c.png");
  server_.set("/c.png", {200, "once", "no-cache"});
  const auto first = Show(url);
  ASSERT_TRUE(PumpUntil([&] { return !first->file().isEmpty(); }));
  // The first download was stored but not as valid, so this view has to make request number two.
  const auto second = Show(url);
  ASSERT_TRUE(PumpUntil([&] { return server_.requests() == 2 && !second->busy(); }));
}

TEST_F(ImageCacheTest, AddressesThatAreNotHttpNeverTouchTheCache) {
  // The counter belongs to the shared cache and may carry counts from earlier tests, so only its
  // change is compared.
  const int before = cache_.downloadsStarted();
  for (const QString url : {"assets/images/pay.png", "images/pay.png", "ftp://127.0.0.1/a.png", "qrc:/a.png",
                            "file:///tmp/a.png", "http//broken", ""}) {
    EXPECT_FALSE(CachedImage::isNetworkImageUrl(url)) << url.toStdString();
    const auto image = Show(url);
    Pump(20);
    EXPECT_TRUE(image->file().isEmpty());
  }
  EXPECT_EQ(cache_.downloadsStarted(), before);
  EXPECT_TRUE(CachedImage::isNetworkImageUrl("https://example.invalid/a.svg"));
  EXPECT_TRUE(CachedImage::isNetworkImageUrl("http://127.0.0.1:1/a"));
}

TEST_F(ImageCacheTest, EntriesSurviveAReload) {
  const QString url = server_.url("/d.png");
  cache_.put(url, "kept", QDateTime::currentDateTimeUtc().addSecs(600));
  cache_.setDirectory(dir_.path());
  const auto entry = cache_.lookup(url);
  ASSERT_TRUE(entry.has_value());
  QFile f(entry->file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "kept");
}

}  // namespace
}  // namespace talvane::widgets

int main(int argc, char** argv) {
  // The painted items need a GUI application, also when the tests are only listed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Created before the test library reads the arguments, so Qt takes out its own options first and
  // the rest go on.
  QGuiApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
