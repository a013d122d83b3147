// The QML modules both programs link in statically; the one file of a
// program that starts its engine includes this, and only that file.
#pragma once

#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(Talvane_L10nPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_Widgets_NativePlugin)
Q_IMPORT_QML_PLUGIN(Talvane_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Talvane_MapPlugin)
