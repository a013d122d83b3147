/*
 * Turns a tray state into a live system tray icon. Update creates the icon on first use, changes
 * its picture only when the icon path differs from the remembered one, and builds a fresh menu on
 * each call by walking the items from BuildTrayMenu. Destroy drops the icon and the remembered
 * values, so a later Update starts from nothing.
 */
#include "client/app/tray.hpp"

#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtWidgets/QMenu>
#include <QtWidgets/QSystemTrayIcon>

namespace talvane::app {

namespace {

// The icon files are drawn here: a disc in the state's colour.
QIcon IconFor(utils::TrayIconColor c) {
  QColor fill(0x19, 0x76, 0xD2);
  if (c == utils::TrayIconColor::kBlue) fill = QColor(0x21, 0x96, 0xF3);
  if (c == utils::TrayIconColor::kGreen) fill = QColor(0x43, 0xA0, 0x47);
  if (c == utils::TrayIconColor::kRed) fill = QColor(0xE5, 0x39, 0x35);
  if (c == utils::TrayIconColor::kDefault) fill = QColor(0x60, 0x60, 0x60);
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(fill);
  p.setPen(Qt::NoPen);
  // Both circles share the centre 32, 32: 4 + 56 / 2 here and 22 + 20 / 2 for the white one.
  p.drawEllipse(4, 4, 56, 56);
  p.setBrush(Qt::white);
  p.drawEllipse(22, 22, 20, 20);
  return QIcon(pm);
}

void Fill(QMenu* menu, const std::vector<TrayMenuItem>& items) {
  for (const auto& item : items) {
    switch (item.kind) {
      case TrayMenuItem::Kind::kSeparator: menu->addSeparator(); break;
      // A submenu is filled by the same function, so items can nest to any depth.
      case TrayMenuItem::Kind::kSubmenu: Fill(menu->addMenu(item.label), item.submenu); break;
      default: {
        QAction* a = menu->addAction(item.label);
        a->setEnabled(!item.disabled);
        if (item.kind == TrayMenuItem::Kind::kCheckbox) {
          a->setCheckable(true);
          a->setChecked(item.checked);
        }
        // Copied because the item list is a temporary of Update and is gone by the time the user
        // clicks.
        auto action = item.action;
        QObject::connect(a, &QAction::triggered, menu, [action] {
          if (action) action();
        });
      }
    }
  }
}

}  // namespace

Tray::Tray(QObject* parent) : QObject(parent) {}
Tray::~Tray() { Destroy(); }

void Tray::Update(const TrayState& s, const TrayHandlers& h) {
  if (icon_ == nullptr) {
    icon_ = new QSystemTrayIcon(this);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger) Q_EMIT leftClicked();
      if (r == QSystemTrayIcon::Context) Q_EMIT rightClicked();
    });
  }
  const utils::TrayIconColor color = TrayIconColorFor(s);
  const std::string path = utils::GetTrayIconPath(color);
  if (path != iconPath_) {
    icon_->setIcon(IconFor(color));
    iconPath_ = path;
  }
  if (!tooltipSet_) {
    icon_->setToolTip(QString::fromUtf8(kTrayTooltip));
    tooltipSet_ = true;
  }
  auto menu = std::make_unique<QMenu>();
  Fill(menu.get(), BuildTrayMenu(s, h));
  // The icon does not own its menu. It is pointed at the new one before the old one is let go,
  // while menu_ keeps the current one alive.
  icon_->setContextMenu(menu.get());
  // The old menu may be the one whose item is running this update.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(menu);
  icon_->show();
  UpdateTrayTitle(s.showTrayTitle);
}

void Tray::Destroy() {
  if (icon_ != nullptr) {
    icon_->hide();
    icon_->setContextMenu(nullptr);
    delete icon_;
    icon_ = nullptr;
  }
  if (menu_) menu_.release()->deleteLater();
  // A new icon starts without picture or tooltip; were these kept, the next Update would take both
  // as already set.
  iconPath_.clear();
  tooltipSet_ = false;
}

}  // namespace talvane::app
