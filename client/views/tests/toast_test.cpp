// The transient message from the places that raise it: in a sheet that was
// made before it entered the window (as the dashboard's sheets are), each
// toast shows its text inside the window, over the sheet where it is meant
// to, and its layout reads no property of a missing parent.
#include <QtCore/QMutex>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <functional>

#include <gtest/gtest.h>

#include "client/views/dashboard/widgets/campus_network.hpp"
#include "client/views/dashboard/widgets/subscription_card.hpp"
#include "client/views/tests/screen.hpp"

namespace talvane::views::testing {
namespace {

// The QML warnings of the run, as the engine prints them.
QStringList& Warnings() {
  // One list for the whole process, built on first use, so that the message handler and the test
  // reach the same one.
  static QStringList w;
  return w;
}
QtMessageHandler g_previous = nullptr;
// Qt takes a plain function pointer here, which can't capture a fixture, hence the globals. Only
// warnings are kept, but messages of every type go on to the earlier handler, so the console
// output stays complete.
void Keep(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtWarningMsg) Warnings() << text;
  if (g_previous) g_previous(type, context, text);
}

struct ToastScreen : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(world.fake.ok()) << world.fake.error();
    ASSERT_TRUE(world.SignIn());
    root = Register(engine, world.Services(c, actions));
    Warnings().clear();
    // Installed after the sign-in, so warnings from the setup above are not recorded.
    g_previous = qInstallMessageHandler(Keep);
  }
  void TearDown() override { qInstallMessageHandler(g_previous); }
  PanelWorld world;
  state::Container c;
  // Holds on to c, so c must be declared before it. The engine comes later still and is therefore
  // destroyed before both.
  FakeActions actions{c};
  QQmlApplicationEngine engine;
  ViewsRoot* root = nullptr;
};

TEST_F(ToastScreen, EachPlaceShowsItsMessageInTheWindow) {
  struct Case {
    const char* name;
    const char* item;       // what the sheet holds
    const char* toast;      // its toast's object name
    bool overWindow;        // shown over the sheet rather than in it
    std::function<void(ViewsRoot&, QObject* toast, const QString&)> raise;
  } cases[] = {
      {"campus network card", "CampusNetworkWidget { width: 300 }", "campusToast", true,
       [](ViewsRoot&, QObject* toast, const QString& t) {
         // The card's model is made by the QML, so it is looked up through the toast's window. A
         // failed assertion leaves only this lambda; the visibility wait in the loop then fails
         // the test.
         auto* card = OwnModel<CampusNetworkModel>(TopItem(qobject_cast<QQuickItem*>(toast)->window()),
                                                   QStringLiteral("campusNetworkCard"));
         ASSERT_NE(card, nullptr);
         Q_EMIT card->failed(t);
       }},
      {"subscription card", "UserSubscriptionCard { width: 300 }", "subscriptionToast", true,
       [](ViewsRoot& r, QObject*, const QString& t) { Q_EMIT r.SubscriptionCard().snack(t, true); }},
      {"a page's own toast", "Item { width: 300; height: 200; Toast { objectName: \"pageToast\" } }", "pageToast",
       false,
       [](ViewsRoot&, QObject* toast, const QString& t) {
         // An untyped QML function takes its parameters as QVariant, so each argument must be
         // wrapped for the call to match.
         QMetaObject::invokeMethod(toast, "show", Q_ARG(QVariant, t), Q_ARG(QVariant, false), Q_ARG(QVariant, QString()));
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Warnings().clear();
    // The item is spliced into a closed popup, so its toast is built before the sheet is opened.
    engine.loadData(QByteArrayLiteral("import QtQuick\nimport QtQuick.Controls as QQC\nimport Talvane.Widgets\n"
                                      "import Talvane.Views\n"
                                      "ThemedWindow { width: 800; height: 600; visible: true\n"
                                      "  QQC.Popup { objectName: \"hostSheet\"; x: 100; y: 50; width: 400; height: 300\n    ") +
                    QByteArray(k.item) + QByteArrayLiteral("\n  }\n}\n"));
    // Each load appends a root object and the earlier windows stay listed, so the newest is the
    // last.
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(engine.rootObjects().size() - 1));
    ASSERT_NE(window, nullptr);
    QQuickItem* top = TopItem(window);
    QObject* sheet = FindNamed(top, QStringLiteral("hostSheet"));
    // A Popup is a QObject but not an item, so the object tree is searched too.
    if (!sheet) sheet = window->findChild<QObject*>(QStringLiteral("hostSheet"));
    ASSERT_NE(sheet, nullptr);
    QMetaObject::invokeMethod(sheet, "open");
    // True only once the enter transition has finished.
    ASSERT_TRUE(SpinUntil([&] { return sheet->property("opened").toBool(); }, 5s));
    auto* toast = window->findChild<QQuickItem*>(QLatin1String(k.toast));
    ASSERT_NE(toast, nullptr);
    const QString text = QStringLiteral("message from the %1").arg(QLatin1String(k.name));
    k.raise(*root, toast, text);
    ASSERT_TRUE(SpinUntil([&] { return toast->isVisible(); }, 2s)) << "the toast never showed";
    EXPECT_EQ(toast->property("text").toString(), text);
    ASSERT_NE(toast->parentItem(), nullptr) << "shown nowhere";
    EXPECT_EQ(toast->window(), window);
    EXPECT_GT(toast->width(), 0) << toast->parentItem()->width() << "x" << toast->parentItem()->height();
    // Scene coordinates start at the window's corner, so the sheet's offset is included: a toast
    // 200 wide at x 700 would end at 900, outside the 800 wide window.
    const QRectF shown = toast->mapRectToScene(QRectF(0, 0, toast->width(), toast->height()));
    EXPECT_TRUE(QRectF(0, 0, window->width(), window->height()).contains(shown))
        << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height();
    // Compared as an equality, so a page's own toast also fails if it lands in the overlay.
    EXPECT_EQ(QString::fromLatin1(toast->parentItem()->metaObject()->className()) == QStringLiteral("QQuickOverlay"),
              k.overWindow);
    for (const QString& w : Warnings()) EXPECT_FALSE(w.contains(QStringLiteral("Toast.qml"))) << w.toStdString();
    window->close();
  }
}

}  // namespace
}  // namespace talvane::views::testing
