// The tray icon on QSystemTrayIcon: icon, tooltip and context menu follow
// the tray state; unchanged icons and the tooltip are not sent again.
#pragma once

#include <QtCore/QObject>

#include <memory>
#include <string>

#include "client/app/tray_menu.hpp"

class QMenu;
class QSystemTrayIcon;

namespace talvane::app {

class Tray : public QObject {
  Q_OBJECT

 public:
  explicit Tray(QObject* parent = nullptr);
  ~Tray() override;

  void Update(const TrayState& s, const TrayHandlers& h);
  // Removes the icon and forgets the remembered icon and tooltip.
  void Destroy();
  bool Exists() const { return icon_ != nullptr; }
  // No effect on this platform.
  void UpdateTrayTitle(bool) {}

  QSystemTrayIcon* Icon() const { return icon_; }
  QMenu* Menu() const { return menu_.get(); }
  const std::string& IconPath() const { return iconPath_; }

 Q_SIGNALS:
  void leftClicked();
  void rightClicked();

 private:
  QSystemTrayIcon* icon_ = nullptr;
  std::unique_ptr<QMenu> menu_;
  std::string iconPath_;
  bool tooltipSet_ = false;
};

}  // namespace talvane::app
