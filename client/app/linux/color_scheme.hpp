// The desktop's light or dark preference while the client runs: the XDG
// desktop portal's "color-scheme" setting (org.freedesktop.appearance) and
// its changes, and where the portal has no preference or is missing, the
// application palette and its change events.
#pragma once

#include <QtCore/QObject>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

#include <functional>
#include <optional>

#include "client/models/runtime.hpp"

namespace talvane::app {

class SystemColorScheme : public QObject {
  Q_OBJECT

 public:
  // palette: the brightness the application palette shows.
  SystemColorScheme(QDBusConnection bus, std::function<Brightness()> palette, QObject* parent = nullptr);
  ~SystemColorScheme() override;

  Brightness Current() const;
  // The portal's preference: none while unknown or when it states none.
  std::optional<Brightness> PortalPreference() const { return portal_; }

 Q_SIGNALS:
  // The preference or the palette changed; Current() may differ now.
  void changed();

 public Q_SLOTS:
  // The portal's announcement of a changed setting.
  void onSettingChanged(const QDBusMessage& signal);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Take(const QVariant& value);
  QDBusConnection bus_;
  std::function<Brightness()> palette_;
  std::optional<Brightness> portal_;
};

}  // namespace talvane::app
