// What the screens of the shell (side bar, header) read and call: the
// navigation state, the page switch, the side bar's width report and the
// close action.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include "client/state/container.hpp"
#include "client/state/qt_adaptors.hpp"

namespace talvane::app {

class ShellBridge : public QObject {
  Q_OBJECT
  // NavigationState as QML values: pageLabel, navigationItems (icon, label,
  // description, modes), viewMode, currentIndex.
  Q_PROPERTY(QVariant navigation READ navigation NOTIFY navigationChanged)

 public:
  ShellBridge(state::Container& c, QObject* parent = nullptr);

  QVariant navigation() const { return navigation_->value(); }
  // The page of a navigation label ("dashboard", "profile", ...).
  Q_INVOKABLE void toPage(const QString& label);
  // While blocked, the back key and the close button do nothing (a page
  // that must not be left, such as a forced prompt).
  Q_INVOKABLE void backBlock();
  Q_INVOKABLE void unBackBlock();
  // The side bar's page took contentWidth of the view: the rest is the bar.
  Q_INVOKABLE void reportContentWidth(double contentWidth);
  // The localised rail label of an entry: its page's name, the profile's
  // description.
  Q_INVOKABLE QString railLabel(const QString& label, const QString& description) const;

 Q_SIGNALS:
  void navigationChanged();
  // The side bar's settings button: the settings hub opens.
  void settingsRequested();

 private:
  state::Container& c_;
  state::ProviderObject* navigation_;
  std::optional<double> lastContentWidth_;
};

}  // namespace talvane::app
