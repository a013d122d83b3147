// What the end-to-end tests share: the peers (the fake panel, an origin
// web server that also sends its big file at a held rate, two Shadowsocks nodes leaving from different loopback
// addresses), the one running program, and what a user does and sees on
// its main window.
#pragma once

#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtGui/QImage>
#include <QtQuick/QQuickWindow>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/app/program_root.hpp"
#include "client/panel/tests/fake_panel.hpp"
#include "client/qt_file_dialogs.hpp"
#include "client/state/container.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "testsupport/process.hpp"

namespace talvane::views {
class ViewsRoot;
}

namespace talvane::e2e {

using namespace std::chrono_literals;

struct World {
  // Built on first use; ok() tells whether every peer and the program
  // started.
  static World& Get();
  // Ends the program's core, when a world was built.
  static void Close();
  bool ok() const { return error.empty(); }

  // The subscription the panel hands out: nodes a and b in group PROXY.
  std::string SubscriptionYaml(const std::string& extraRules = "") const;
  // A profile of nested aliases that would expand to 10^10 nodes.
  static std::string AliasBomb();
  // Nodes named by their places (HK-01 on a, US-04 on b, JP-02 on a port
  // that refuses) in PROXY, whose first member is the automatic group auto,
  // and a second select group Streaming.
  std::string NestedGroupsYaml() const;
  // The local profile TALVANE_E2E_LOCAL_PROFILE names: "refused" the alias
  // bomb, "nested" the nested groups, "padded" the subscription's with 6 MiB
  // of comment, else the subscription's.
  std::string LocalProfileYaml(const QString& kind);

  // On a fixed port when the home is kept for a later start (the network
  // is the process's own, so the port is free): a restarted client finds
  // its panel where it was.
  panel::testing::FakePanel panel{qEnvironmentVariableIsSet("TALVANE_E2E_ROOT") ? 18765 : 0};
  ostrel::testpeer::Nginx origin;
  testsupport::Daemon nodeA, nodeB;
  int portA = 0, portB = 0, refusedPort = 0;
  std::string bigSha256;
  QtFileDialogs dialogs;
  std::unique_ptr<app::ProgramRoot> program;
  std::string error;

 private:
  World();
};

// A test on the one running program; a failed one leaves a screenshot of
// what the user saw.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  World& w = World::Get();
};

// A frame the main window put on screen in its first moments, as the X
// server shows it, with where the map's state places its markers then.
struct EarlyFrame {
  int number = 0;  // frames the window had shown before it
  QImage screen;   // the window's pixels on screen
  QRectF map;      // the map, in window pixels
  QRectF open;     // its part between the status pills and the card
  std::vector<QRectF> covers;  // what else shows there: the start-up check's box
  struct Spot {
    QPointF at;  // window pixels
    bool selected = false;
  };
  std::vector<Spot> markers;
};
// The first eight frames after the main window showed that draw map markers.
const std::vector<EarlyFrame>& EarlyFrames();

// While it lives, hands every frame the main window puts on screen, as the
// X server has it, to `look`, at once after the frame was swapped.
class FrameWatch {
 public:
  explicit FrameWatch(std::function<void(const QImage&)> look);
  ~FrameWatch();
  FrameWatch(const FrameWatch&) = delete;
  FrameWatch& operator=(const FrameWatch&) = delete;
  int frames() const { return frames_; }

 private:
  std::function<void(const QImage&)> look_;
  QMetaObject::Connection connection_;
  int frames_ = 0;
};

// The program's main window and the state behind it.
views::ViewsRoot& Views();
state::Container& Container();
int MixedPort();
// What the connect button says.
QString ButtonText();
// The button comes to say text within a short while (it is drawn a loop
// turn after the state it shows).
bool ButtonSays(const QString& text);
// Escape closes the node sheet (or the named one); the next click waits
// until it has gone.
void CloseSheet(const char* name = "proxiesSheet");
// From the login page to home, with the fake panel's user; screenshots of
// the page as it came and as filled in.
void SignIn(const std::string& shotEmpty, const std::string& shotFilled);
QQuickWindow* Window();
// An item of the main window or of its pop-ups, by object name.
QObject* Find(const char* name);
// Whether that item is there and visible.
bool Shown(const char* name);
// The start gate's current page ("login", "home", ...).
QString Route();
// Waits for the home page with the core's groups on the dashboard; a fatal
// failure when they do not come.
void AtHome();
// The log page in the rail: the settings' log switch on.
void TurnLogViewOn();
// The core's info lines wanted, as the developer page's log level asks.
void WantCoreInfoLines();
// Whether the pop-up of that name has opened.
bool PopupOpened(const char* name);
// The node sheet's message bar.
QString SheetMessage();
// The text of the shell's transient notice, empty when none shows.
QString Notice();
// A left click in the middle of the item, once it holds still.
void Click(const char* name);
// How many visible items have a text that contains text.
int ShownTextsContaining(const QString& text);
// A left click on the visible item whose text (or label) is text.
void ClickText(const QString& text);
// Notches of a mouse wheel at a point of the window (negative: towards
// the end), 50 ms apart and stamped with the time they come at, as the
// windowing system hands them over.
void WheelAt(QPointF at, int delta, int notches);
// Clicks the field and types the text as keys.
void Type(const char* field, const QString& text);
// From home to the settings' port page, the mixed port's field holding port
// in place of its text, not yet confirmed.
void TypeMixedPort(int port);
// Runs the loop until cond holds or the time is up.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10s);
// Runs the loop until cond has held for `held` on end (an animation or a
// layout that settles), or the time is up.
bool WaitSteady(const std::function<bool()>& cond, std::chrono::milliseconds held = 300ms,
                std::chrono::milliseconds bound = 10s);
// Runs the loop until the window has drawn no frame for `held` (what a
// click, a resize or a new language set moving has come to rest); false
// when it still draws after `bound` (a blinking cursor, a spinner).
bool WaitStill(std::chrono::milliseconds held = 250ms, std::chrono::milliseconds bound = 3s);
// Saves the window as <artefacts>/<name>.png and gives the path.
std::string Screenshot(const std::string& name);
// Saves the picture as <artefacts>/<name>.png and gives the path.
std::string SaveArtefact(const QImage& image, const std::string& name);
// curl's output through the proxy at port ("" on failure), run off the loop.
std::string Curl(int proxyPort, const std::string& url, const std::string& outFile = "");
// curl's output without a proxy, run as the user uid ("" on failure).
std::string CurlAs(int uid, const std::string& url);
// The desktop's setting, as gsettings prints it.
std::string Gsettings(const std::string& schema, const std::string& key);
// The SHA-256 of a file, in hex.
std::string Sha256Of(const std::string& path);

}  // namespace talvane::e2e
