#include "client/e2e/world.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QScreen>
#include <QtGui/QWheelEvent>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlContext>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>

#include <cstdio>
#include <optional>
#include <random>

#include "client/app/application.hpp"
#include "client/app/tests/support.hpp"
#include "client/core/core_service.hpp"
#include "client/e2e/tun_world.hpp"
#include "client/map/projection.hpp"
#include "client/map/world_map.hpp"
#include "client/providers/runtime_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/dashboard_model.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"

namespace talvane::e2e {

namespace {

constexpr const char* kNodeSecret = "e2e-node-secret";
constexpr const char* kCipher = "aes-256-gcm";

bool StartNode(testsupport::Daemon& node, int port, const std::string& source) {
  return node.Start({testsupport::FindProgram("ss-server"), "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                     kNodeSecret, "-m", kCipher, "-b", source},
                    port);
}

std::string Artefacts() {
  const QByteArray own = qgetenv("TALVANE_ARTIFACTS");
  const std::string dir = own.isEmpty() ? std::string(TALVANE_E2E_ARTIFACTS) : own.toStdString();
  QDir().mkpath(QString::fromStdString(dir));
  return dir;
}

}  // namespace

namespace {
World* g_world = nullptr;

// Watches the application for the main window's first show, then keeps the
// first frames that draw the map's markers as the X server has them.
class EarlyFrameRecorder : public QObject {
 public:
  static constexpr int kMarkerFrames = 8;
  std::vector<EarlyFrame> frames;

  bool eventFilter(QObject* o, QEvent* e) override {
    auto* win = e->type() == QEvent::Show ? qobject_cast<QQuickWindow*>(o) : nullptr;
    if (win && win->objectName() == QLatin1String("mainWindow")) {
      qApp->removeEventFilter(this);
      // At once after each frame reached the screen, before the loop runs on.
      QObject::connect(win, &QQuickWindow::frameSwapped, this, [this, win] { Record(win); }, Qt::DirectConnection);
    }
    return false;
  }

 private:
  void Record(QQuickWindow* win) {
    ++swapped_;
    auto* m = qobject_cast<map::WorldMap*>(views::testing::FindNamed(win->contentItem(), QStringLiteral("worldMap")));
    if (!m || !m->isVisible() || m->placedMarkers().empty()) return;
    EarlyFrame f;
    f.number = swapped_ - 1;
    f.screen = win->screen()->grabWindow(win->winId()).toImage();
    f.map = QRectF(m->mapToScene(QPointF(0, 0)), m->size());
    f.open = QRectF(f.map.left(), f.map.top() + m->topInset(), f.map.width(),
                    f.map.height() - m->topInset() - m->bottomInset());
    auto* box = qobject_cast<QQuickItem*>(views::testing::FindNamed(win->contentItem(), QStringLiteral("checkingBox")));
    if (box && box->isVisible() && box->parentItem()->isVisible())
      f.covers.push_back(QRectF(box->mapToScene(QPointF(0, 0)), box->size()));
    for (const auto& marker : m->placedMarkers())
      f.markers.push_back({m->mapToScene(map::ToView(marker.point, m->center(), m->zoom(), m->size())), marker.selected});
    frames.push_back(std::move(f));
    if (frames.size() >= kMarkerFrames) disconnect(win, nullptr, this, nullptr);
  }
  int swapped_ = 0;
};
EarlyFrameRecorder* g_recorder = nullptr;
}  // namespace

const std::vector<EarlyFrame>& EarlyFrames() {
  static const std::vector<EarlyFrame> none;
  return g_recorder ? g_recorder->frames : none;
}

FrameWatch::FrameWatch(std::function<void(const QImage&)> look) : look_(std::move(look)) {
  QQuickWindow* win = Window();
  connection_ = QObject::connect(win, &QQuickWindow::frameSwapped, win, [this, win] {
    ++frames_;
    look_(win->screen()->grabWindow(win->winId()).toImage());
  }, Qt::DirectConnection);
}

FrameWatch::~FrameWatch() { QObject::disconnect(connection_); }

World& World::Get() {
  // Never destroyed: the process ends without tearing the program down,
  // as the program itself does.
  if (!g_world) {
    // Before the program shows its window.
    g_recorder = new EarlyFrameRecorder;
    qApp->installEventFilter(g_recorder);
    g_world = new World;
  }
  return *g_world;
}

void World::Close() {
  if (!g_world || !g_world->program || !g_world->ok()) return;
  bool done = false;
  auto stop = [](core::CoreService& s, bool& done) -> QCoro::Task<void> {
    co_await s.Destroy();
    done = true;
  };
  auto task = stop(g_world->program->Shell().Service(), done);
  WaitFor([&] { return done; }, 10s);
}

World::World() {
  for (const char* p : {"ss-server", "curl", "gsettings", "dbus-daemon"}) {
    if (!testsupport::HaveProgram(p)) {
      error = std::string("install the program ") + p;
      return;
    }
  }
  if (!panel.ok()) {
    error = "fake panel: " + panel.error();
    return;
  }
  // /steady.bin is big.bin sent at 512 KiB/s.
  error = origin.Start(
      "    location = /whoami { default_type text/plain; return 200 \"$remote_addr\"; }\n"
      "    location = /steady.bin { limit_rate 512k; try_files /big.bin =404; }\n"
      // A subscription that declares 5 GiB, and the same as one without end:
      // compressed on the fly, with no length (the file is a test's own).
      "    location = /huge.yaml { default_type text/plain; try_files /huge.bin =404; }\n"
      "    location = /endless.yaml { gzip on; gzip_types *; gzip_min_length 0; try_files /huge.bin =404; }\n");
  if (!error.empty()) return;
  // 5 MB that no compression or cache could fake.
  std::string big(5 * 1024 * 1024, '\0');
  std::mt19937 random(57);
  for (auto& c : big) c = static_cast<char>(random());
  ostrel::testpeer::WriteFile(origin.Www("big.bin"), big);
  bigSha256 = QCryptographicHash::hash(QByteArray::fromStdString(big), QCryptographicHash::Sha256).toHex().toStdString();
  // A kept home, or a test's later process, starts over the same local
  // profile file: its nodes keep their ports (the network is the process's own).
  const bool kept = qEnvironmentVariableIsSet("TALVANE_E2E_ROOT") || qEnvironmentVariableIsSet("TALVANE_E2E_VICTIM");
  portA = kept ? 18766 : testsupport::FreePort();
  portB = kept ? 18767 : testsupport::FreePort();
  if (!StartNode(nodeA, portA, "127.0.0.2")) {
    error = "node a: " + nodeA.Error();
    return;
  }
  if (!StartNode(nodeB, portB, "127.0.0.3")) {
    error = "node b: " + nodeB.Error();
    return;
  }
  ostrel::testpeer::WriteFile(origin.Www("sub.yaml"), SubscriptionYaml());
  // The banner is served locally, so no image loader asks for a name.
  QImage banner(8, 4, QImage::Format_RGB32);
  banner.fill(Qt::darkCyan);
  banner.save(QString::fromStdString(origin.Www("banner.png")), "PNG");
  // TALVANE_E2E_PPANEL: the panel speaks its second dialect.
  Json doc = panel::testing::Document({panel.Origin()}, qEnvironmentVariableIsSet("TALVANE_E2E_PPANEL"));
  doc["Carousel"] = Json::array({Json{{"Carouselimages", origin.Url("/banner.png")}, {"Carouseladdress", ""}}});
  // TALVANE_E2E_TICKETS: the panel offers its tickets.
  if (qEnvironmentVariableIsSet("TALVANE_E2E_TICKETS")) doc["OnlineTicket"] = 1;
  panel.SetDocument(doc.dump());
  panel.Set("sub_url=" + panel::UrlEncode(origin.Url("/sub.yaml")));
  // TALVANE_E2E_PANEL_DOWN: the panel's routes close every connection (its
  // configuration document is still served).
  if (qEnvironmentVariableIsSet("TALVANE_E2E_PANEL_DOWN")) panel.Set("require_via=1");

  // TALVANE_E2E_KEYRING_TOOK_AFTER_QUIT: the last quit came while the
  // remembered password's keyring write was still unanswered, and the
  // keyring took it after the client had gone; the file says so as the
  // client leaves it then.
  if (qEnvironmentVariableIsSet("TALVANE_E2E_KEYRING_TOOK_AFTER_QUIT")) {
    QFile file(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Talvane/shared_preferences.json"));
    Json prefs = file.open(QIODevice::ReadOnly) ? Json::parse(file.readAll().toStdString(), nullptr, false) : Json();
    file.close();
    if (!prefs.is_object() || !prefs.value("talvane.keyring_holds_password", false)) {
      error = "the home holds no remembered password in the keyring";
      return;
    }
    prefs.erase("talvane.keyring_holds_password");
    prefs["talvane.keyring_takes_password"] = true;
    ostrel::testpeer::WriteFile(file.fileName().toStdString(), prefs.dump());
  }
  // The program as it is installed: its bundled files beside it. With
  // TALVANE_E2E_LOCAL_PROFILE it runs the subscription's nodes as a local
  // profile, without signing in; set to "refused", a profile the core
  // refuses: aliases that expand without bound.
  // TALVANE_E2E_FAKE_CORE: the core is the real one behind a relay that
  // crashes it in the way named (crashing_core.py).
  QString core = QStringLiteral(TALVANE_CORE_BINARY);
  if (qEnvironmentVariableIsSet("TALVANE_E2E_FAKE_CORE")) {
    core = QStringLiteral(CRASHING_CORE_SCRIPT);
    qputenv("TALVANE_FAKE_CORE_REAL", TALVANE_CORE_BINARY);
    qputenv("TALVANE_FAKE_CORE_MODE", qgetenv("TALVANE_E2E_FAKE_CORE"));
    qputenv("TALVANE_FAKE_CORE_STARTS", qgetenv("TALVANE_E2E_DIR") + "/core-starts");
    qputenv("TALVANE_FAKE_CORE_HEALED", qgetenv("TALVANE_E2E_DIR") + "/core-healed");
  }
  QStringList arguments = {QStringLiteral("Talvane"), QStringLiteral("--core"), core};
  if (qEnvironmentVariableIsSet("TALVANE_E2E_LOCAL_PROFILE")) {
    const std::string file = qEnvironmentVariable("TALVANE_E2E_DIR").toStdString() + "/local.yaml";
    ostrel::testpeer::WriteFile(file, LocalProfileYaml(qEnvironmentVariable("TALVANE_E2E_LOCAL_PROFILE")));
    arguments << QStringLiteral("--profile") << QString::fromStdString(file);
  } else {
    arguments << QStringLiteral("--config-source") << QString::fromStdString(panel.Origin() + "/config.json");
  }
  const std::string programDir = QFileInfo(QStringLiteral(TALVANE_CLIENT_BINARY)).absolutePath().toStdString();
  program = std::make_unique<app::ProgramRoot>(app::ParseCommandLine(arguments), programDir, dialogs);
  try {
    if (program->Start(arguments) != app::ProgramRoot::Outcome::kRunning) error = "the program did not start";
  } catch (const std::exception& e) {
    error = std::string("start-up failed: ") + e.what();
  }
}

std::string World::AliasBomb() {
  std::string y = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    y += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) y += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    y += "]\n";
  }
  return y;
}

std::string World::LocalProfileYaml(const QString& kind) {
  if (kind == QStringLiteral("refused")) return AliasBomb();
  // 6 MiB of comment after the nodes: larger than what a nearly full disk
  // holds.
  if (kind == QStringLiteral("padded")) {
    std::string padded = SubscriptionYaml();
    const std::string line = "# " + std::string(1021, 'x') + "\n";
    for (int i = 0; i < 6 * 1024; ++i) padded += line;
    return padded;
  }
  if (kind != QStringLiteral("nested")) return SubscriptionYaml();
  refusedPort = testsupport::FreePort();  // nothing listens there
  return NestedGroupsYaml();
}

std::string World::NestedGroupsYaml() const {
  auto node = [](const char* name, int port) {
    return std::string("  - {name: ") + name + ", type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
           ", cipher: " + kCipher + ", password: " + kNodeSecret + "}\n";
  };
  // The automatic group checks its nodes every two seconds, used or not.
  return "proxies:\n" + node("HK-01", portA) + node("US-04", portB) + node("JP-02", refusedPort) +
         "proxy-groups:\n"
         "  - {name: PROXY, type: select, proxies: [auto, HK-01, US-04, JP-02]}\n"
         "  - {name: Streaming, type: select, proxies: [HK-01, US-04]}\n"
         "  - {name: auto, type: url-test, proxies: [US-04, JP-02], url: '" + origin.Url("/whoami") +
         "', interval: 2, lazy: false}\n"
         "rules:\n"
         "  - MATCH,PROXY\n";
}

std::string World::SubscriptionYaml(const std::string& extraRules) const {
  auto node = [](const char* name, const std::string& server, int port) {
    return std::string("  - {name: ") + name + ", type: ss, server: " + server + ", port: " + std::to_string(port) +
           ", cipher: " + kCipher + ", password: " + kNodeSecret + "}\n";
  };
  // The TUN start's node t, on the far side of the uplink, comes first.
  const bool tun = TunStart();
  return "proxies:\n" + (tun ? node("t", kTunFarAddress, kTunNodePort) : std::string()) +
         node("a", "127.0.0.1", portA) + node("b", "127.0.0.1", portB) +
         "proxy-groups:\n"
         "  - {name: PROXY, type: select, proxies: [" + (tun ? "t, " : "") + "a, b]}\n" +
         "rules:\n" +
         extraRules +
         "  - GEOIP,CN,DIRECT\n"
         "  - MATCH,PROXY\n";
}

views::ViewsRoot& Views() { return *World::Get().program->Views(); }
state::Container& Container() { return World::Get().program->Shell().Container(); }
int MixedPort() { return static_cast<int>(Container().Read(providers::patchVortaConfigProvider).mixedPort); }

void CloseSheet(const char* name) {
  auto open = [name] {
    QObject* sheet = Find(name);
    return sheet && sheet->property("visible").toBool();
  };
  if (open()) QTest::keyClick(Window(), Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return !open(); })) << name << " stays open";
}

QString ButtonText() {
  QObject* button = Find("quickConnect");
  QObject* content = button ? button->property("contentItem").value<QObject*>() : nullptr;
  return content ? content->property("text").toString() : QString();
}

bool ButtonSays(const QString& text) {
  return WaitFor([&] { return ButtonText() == text; }, 2s);
}

void SignIn(const std::string& shotEmpty, const std::string& shotFilled) {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("login"); }, 20s)) << Route().toStdString();
  ASSERT_TRUE(WaitFor([] { return Views().Login().configReady(); }, 15s));
  Screenshot(shotEmpty);
  Type("emailField", QStringLiteral("user@example.com"));
  Type("passwordField", QStringLiteral("secret123"));
  Screenshot(shotFilled);
  Click("loginButton");
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s))
      << Views().Login().errorText().toStdString();
}

QQuickWindow* Window() { return World::Get().program->Shell().MainWindow(); }

QObject* Find(const char* name) {
  QQuickWindow* w = Window();
  return w ? views::testing::FindNamed(views::testing::TopItem(w), QLatin1String(name)) : nullptr;
}

bool Shown(const char* name) {
  QObject* o = Find(name);
  return o && o->property("visible").toBool();
}

QString Route() {
  QObject* gate = Find("startGate");
  return gate ? gate->property("route").toString() : QString();
}

bool PopupOpened(const char* name) {
  QObject* popup = Find(name);
  return popup && popup->property("opened").toBool();
}

QString SheetMessage() {
  QObject* text = Find("sheetMessage");
  return text ? text->property("text").toString() : QString();
}

QString Notice() {
  auto* status = qvariant_cast<QObject*>(
      World::Get().program->Shell().Engine().rootContext()->contextProperty(QStringLiteral("statusManager")));
  if (!status || !status->property("shown").toBool()) return {};
  return status->property("text").toString();
}

namespace {

// The first item that is shown and matches; a page kept by a stack may
// hold a hidden twin.
QQuickItem* FindShown(QQuickItem* item, const std::function<bool(QQuickItem*)>& match) {
  if (!item->isVisible()) return nullptr;
  if (match(item) && item->width() > 0) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = FindShown(child, match)) return found;
  return nullptr;
}

// The names of what is shown, for a failure's message.
std::string ShownNames() {
  std::string out;
  FindShown(views::testing::TopItem(Window()), [&](QQuickItem* i) {
    if (!i->objectName().isEmpty()) out += " " + i->objectName().toStdString();
    return false;
  });
  return out;
}

// Whether a press reached the item, and what else took it.
class PressSeen : public QObject {
 public:
  bool seen = false;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonPress) seen = true;
    return false;
  }
};

// The shown items that take mouse presses at scene point p, in tree order;
// inside tells whether the last of them, the one drawn on top, is target or
// lies within it (a named wrapper whose inner control takes the press), and
// not something over it.
void TakersAt(QQuickItem* item, QPointF p, const QQuickItem* target, std::string& out, bool& inside) {
  if (!item->isVisible()) return;
  if (item->acceptedMouseButtons() != Qt::NoButton && item->contains(item->mapFromScene(p))) {
    out += std::string(" ") + item->metaObject()->className() + "(" + item->objectName().toStdString() + ")";
    inside = item == target || target->isAncestorOf(item);
  }
  for (QQuickItem* child : item->childItems()) TakersAt(child, p, target, out, inside);
}

}  // namespace

void Click(const char* name) {
  const QString n = QLatin1String(name);
  QQuickItem* o = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    o = FindShown(views::testing::TopItem(Window()), [&](QQuickItem* i) { return i->objectName() == n; });
    return o != nullptr;
  })) << "no visible item " << name << ShownNames();
  // A control dimmed while it cannot act takes no click: a person waits for
  // it to light up.
  if (!o->isEnabled()) std::fprintf(stderr, "e2e: %s is disabled; waiting\n", name);
  ASSERT_TRUE(WaitFor([&] { return o->isEnabled(); }, 30s)) << name << " stays disabled";
  views::testing::ScrollIntoView(o);
  PressSeen press;
  // The click may close what holds the item (a back button): it is then
  // gone, and so is its filter.
  QPointer<QQuickItem> alive(o);
  o->installEventFilter(&press);
  views::testing::Click(Window(), o);
  if (!alive) return;
  o->removeEventFilter(&press);
  if (!press.seen) {
    std::string takers;
    bool inside = false;
    TakersAt(views::testing::TopItem(Window()), o->mapToScene(QPointF(o->width() / 2, o->height() / 2)), o, takers,
             inside);
    if (!inside) std::fprintf(stderr, "e2e: the press on %s went elsewhere; takers there:%s\n", name, takers.c_str());
  }
}

int ShownTextsContaining(const QString& text) {
  int n = 0;
  FindShown(views::testing::TopItem(Window()), [&](QQuickItem* i) {
    if (i->property("text").toString().contains(text)) ++n;
    return false;
  });
  return n;
}

void ClickText(const QString& text) {
  QQuickItem* item = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    item = FindShown(views::testing::TopItem(Window()),
                     [&](QQuickItem* i) {
                       return i->property("text").toString() == text || i->property("label").toString() == text;
                     });
    return item != nullptr;
  }))
      << "no visible item reads " << text.toStdString();
  views::testing::ScrollIntoView(item);
  views::testing::Click(Window(), item);
}

void Type(const char* field, const QString& text) {
  Click(field);
  // Qt's test keys for a window take one character at a time.
  for (const QChar ch : text) QTest::keyClick(Window(), ch.toLatin1());
}

void TypeMixedPort(int port) {
  ClickText(QStringLiteral("\u2699"));  // the rail's settings
  Click("configItem");
  Click("PortItem");
  Click("portField0");
  QTest::keyClick(Window(), Qt::Key_A, Qt::ControlModifier);
  for (const QChar ch : QString::number(port)) QTest::keyClick(Window(), ch.toLatin1());
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound) {
  return app::test::WaitUntil(cond, bound);
}

void TurnLogViewOn() {
  auto settings = Container().Read(providers::appSettingProvider);
  settings.openLogs = true;
  Container().NotifierOf(providers::appSettingProvider).Set(settings);
}

void WantCoreInfoLines() {
  Container().NotifierOf(providers::patchVortaConfigProvider).Update([](const VortaConfig& p) {
    VortaConfig next = p;
    next.logLevel = LogLevel::kInfo;
    return std::optional<VortaConfig>(next);
  });
}

void AtHome() {
  ASSERT_TRUE(WaitFor([] { return Route() == QStringLiteral("home"); }, 20s)) << Route().toStdString();
  ASSERT_TRUE(WaitFor([] {
    return Views().Dashboard().initialised() && !Container().Read(providers::groupsProvider).empty();
  }, 30s)) << Notice().toStdString();
}

void WheelAt(QPointF at, int delta, int notches) {
  static QElapsedTimer clock;
  if (!clock.isValid()) clock.start();
  for (int i = 0; i < notches; ++i) {
    QWheelEvent e(at, Window()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false, Qt::MouseEventNotSynthesized);
    e.setTimestamp(static_cast<ulong>(clock.elapsed()) + 1'000'000);
    QGuiApplication::sendEvent(Window(), &e);
    QTest::qWait(50);
  }
}

bool WaitStill(std::chrono::milliseconds held, std::chrono::milliseconds bound) {
  QQuickWindow* w = Window();
  if (!w) return false;
  int frames = 0;
  const QMetaObject::Connection counting = QObject::connect(w, &QQuickWindow::frameSwapped, [&] { ++frames; });
  int seen = -1;
  const bool still = WaitSteady(
      [&] {
        const bool same = frames == seen;
        seen = frames;
        return same;
      },
      held, bound);
  QObject::disconnect(counting);
  return still;
}

bool WaitSteady(const std::function<bool()>& cond, std::chrono::milliseconds held, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> since;
  return app::test::WaitUntil(
      [&] {
        if (!cond()) {
          since.reset();
          return false;
        }
        if (!since) since = Clock::now();
        return Clock::now() - *since >= held;
      },
      bound);
}

void ProgramTest::SetUp() { ASSERT_TRUE(World::Get().ok()) << World::Get().error; }

void ProgramTest::TearDown() {
  if (HasFailure() && World::Get().ok())
    Screenshot(std::string("failed-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

std::string Screenshot(const std::string& name) {
  // The frame on screen, once what changed last has been drawn.
  QTest::qWait(300);
  return SaveArtefact(Window()->grabWindow(), name);
}

std::string SaveArtefact(const QImage& image, const std::string& name) {
  const std::string path = Artefacts() + "/" + name + ".png";
  image.save(QString::fromStdString(path), "PNG");
  return path;
}

namespace {

std::optional<QByteArray> Run(const QString& program, const QStringList& args, std::chrono::milliseconds bound) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForStarted(5000)) return std::nullopt;
  // The client's loop keeps running meanwhile: it serves the window.
  if (!WaitFor([&] { return p.state() == QProcess::NotRunning; }, bound)) {
    p.kill();
    p.waitForFinished(2000);
    return std::nullopt;
  }
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
  return p.readAllStandardOutput();
}

}  // namespace

std::string Curl(int proxyPort, const std::string& url, const std::string& outFile) {
  QStringList args = {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("20"), QStringLiteral("-x"),
                      QStringLiteral("http://127.0.0.1:%1").arg(proxyPort), QString::fromStdString(url)};
  if (!outFile.empty()) args << QStringLiteral("-o") << QString::fromStdString(outFile);
  return Run(QStringLiteral("curl"), args, 25s).value_or(QByteArray()).toStdString();
}

std::string CurlAs(int uid, const std::string& url) {
  const QString id = QString::number(uid);
  return Run(QStringLiteral("setpriv"),
             {QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id, QStringLiteral("--clear-groups"),
              QStringLiteral("curl"), QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("10"),
              QString::fromStdString(url)},
             15s)
      .value_or(QByteArray())
      .toStdString();
}

std::string Gsettings(const std::string& schema, const std::string& key) {
  auto out = Run(QStringLiteral("gsettings"), {QStringLiteral("get"), QString::fromStdString(schema),
                                               QString::fromStdString(key)}, 30s);
  return out ? out->trimmed().toStdString() : std::string();
}

std::string Sha256Of(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return "";
  return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

}  // namespace talvane::e2e
