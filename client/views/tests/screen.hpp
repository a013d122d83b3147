// One page of the shell in a window over the fake panel, and finding its
// items by name.
#pragma once

#include <QtQml/QQmlApplicationEngine>
#include <QtTest/QTest>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuickTest/quicktest.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "client/app/client_root.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/views.hpp"

namespace talvane::views::testing {

inline QObject* FindNamed(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  if (auto* o = item->findChild<QObject*>(name)) return o;
  for (QQuickItem* child : item->childItems())
    if (auto* o = FindNamed(child, name)) return o;
  return nullptr;
}

// The model the item of that name made for itself (its model property).
template <class M>
M* OwnModel(QQuickItem* top, const QString& name) {
  QObject* item = FindNamed(top, name);
  return item ? qobject_cast<M*>(item->property("model").value<QObject*>()) : nullptr;
}

inline int CountNamed(QQuickItem* item, const QString& name) {
  int n = item->objectName() == name ? 1 : 0;
  for (QQuickItem* child : item->childItems()) n += CountNamed(child, name);
  return n;
}

// Whether the pop-up of that name has finished its entering transition.
inline bool SheetOpened(QQuickItem* top, const QString& name) {
  return SpinUntil([&] {
    QObject* sheet = FindNamed(top, name);
    return sheet && sheet->property("opened").toBool();
  }, 5s);
}

// The window's top item, above the pop-up layer.
inline QQuickItem* TopItem(QQuickWindow* window) {
  QQuickItem* item = window->contentItem();
  while (item->parentItem()) item = item->parentItem();
  return item;
}

// A left click in the middle of the item, once it holds still: laid out
// (geometry still waiting for its polish, as on a page that has just left its
// loading state, is not where the item is drawn) and no longer carried by a
// sheet sliding in. A click at a stale place can fall outside a clipping
// parent and reach nothing.
// The items of the tree that wait for a polish, for a failure's message.
inline QString PolishPending(QQuickItem* item) {
  QString out;
  if (QQuickTest::qIsPolishScheduled(item)) {
    QString where;
    for (QQuickItem* p = item->parentItem(); p && where.isEmpty(); p = p->parentItem()) where = p->objectName();
    out += QStringLiteral(" %1 in %2").arg(QString::fromLatin1(item->metaObject()->className()), where);
  }
  for (QQuickItem* child : item->childItems()) out += PolishPending(child);
  return out;
}

inline void Click(QQuickWindow* window, QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  ASSERT_NE(item, nullptr);
  std::optional<QPointF> last;
  std::optional<QPointF> first;
  bool moved = false;
  QString pending;
  // Generous: on a busy machine a sheet's opening takes seconds of frames.
  ASSERT_TRUE(SpinUntil([&] {
    if (QQuickTest::qIsPolishScheduled(window)) {
      pending = PolishPending(TopItem(window));
      return false;
    }
    const QPointF now = item->mapToScene(QPointF(0, 0));
    if (!first) first = now;
    const bool still = last == now;
    moved = moved || (last && !still);
    last = now;
    return still;
  }, 15s)) << "the item never settled: " << (moved ? "it moved; " : "") << "from " << first.value_or(QPointF()).x()
          << "," << first.value_or(QPointF()).y() << " to " << last.value_or(QPointF()).x() << ","
          << last.value_or(QPointF()).y() << "; waiting for a polish:" << pending.toStdString();
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

// Scrolls the nearest flickable around the item so that the item is in view.
inline void ScrollIntoView(QQuickItem* item) {
  for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
    if (!p->property("contentY").isValid() || !p->property("contentHeight").isValid()) continue;
    QQuickItem* content = p->property("contentItem").value<QQuickItem*>();
    if (!content) return;
    const qreal y = item->mapToItem(content, QPointF(0, 0)).y();
    const qreal most = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
    p->setProperty("contentY", std::clamp<qreal>(y - 16, 0, most));
    return;
  }
}

// The client on its own over the fake panel and the real core.
inline app::ClientOptions OptionsOver(panel::testing::FakePanel& panel, const std::string& home) {
  app::ClientOptions o;
  o.homeDir = home;
  o.corePath = TALVANE_CORE_BINARY;
  o.configSources = {panel.Origin() + "/config.json"};
  o.dohOrigin = panel.Origin();
  return o;
}

// The window that the client's root page is drawn in.
inline constexpr char kGateWindow[] =
    "import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\n"
    "ThemedWindow { width: 1000; height: 720; visible: true; StartGate { anchors.fill: parent } }\n";

// One page of the shell in a window, signed in at the fake panel.
struct PageScreen : ::testing::Test {
  void Load(const char* page) {
    ASSERT_TRUE(world.fake.ok()) << world.fake.error();
    ASSERT_TRUE(world.SignIn());
    root = Register(engine, world.Services(c, actions));
    engine.loadData(QByteArrayLiteral("import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\n"
                                      "ThemedWindow { width: 1000; height: 700; visible: true; ") +
                    QByteArray(page) + QByteArrayLiteral(" { anchors.fill: parent } }\n"));
    window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    ASSERT_NE(window, nullptr);
  }
  PanelWorld world;
  state::Container c;
  FakeActions actions{c};
  QQmlApplicationEngine engine;
  ViewsRoot* root = nullptr;
  QQuickWindow* window = nullptr;
};

}  // namespace talvane::views::testing
