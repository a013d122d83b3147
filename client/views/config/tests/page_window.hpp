// One page of the views in an offscreen window, over the given services.
#pragma once

#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <gtest/gtest.h>

#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"

namespace talvane::views::testing {

struct PageWindow {
  // body: the page's QML, e.g. "AddedRulesView { anchors.fill: parent }".
  void Load(const ViewServices& services, const QByteArray& body) {
    root = Register(engine, services);
    engine.loadData("import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\nimport Talvane.Views.Models\n"
                    "ThemedWindow { visible: true; width: 900; height: 700; " +
                    body + " }\n");
    window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    ASSERT_NE(window, nullptr);
  }
  QObject* Named(const char* name) { return FindNamed(TopItem(window), QLatin1String(name)); }
  bool Shown(const char* name) {
    auto* i = qobject_cast<QQuickItem*>(Named(name));
    return i && i->isVisible();
  }
  QQmlApplicationEngine engine;
  ViewsRoot* root = nullptr;
  QQuickWindow* window = nullptr;
};

}  // namespace talvane::views::testing
