// The settings hub: its language and developer-mode rows, the further
// pages of the navigation that the rail leaves out, the loopback tool, and
// the models of the pages it opens (theme, GEO resources, about,
// developer). QML reaches it as Views.tools.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <vector>

#include "client/models/navigation.hpp"
#include "client/viewkit/services.hpp"
#include "client/views/config/settings_hooks.hpp"
#include "client/views/config/settings_page.hpp"

namespace talvane::views {

class ThemeModel;
class ResourcesModel;
class AboutModel;
class DeveloperModel;

// The navigation entries listed under the hub's More header: those shown
// in the More place and, outside the mobile layout, not on the rail.
std::vector<NavigationItem> MoreToolItems(bool openLogs, bool mobile);

// The loopback tool's command: the program folder's EnableLoopback.exe,
// the whole path in double quotes.
std::string LoopbackCommand(const std::string& programDir);

// The base is named in full so that QML tooling finds its members.
class ToolsModel : public talvane::views::SettingsPageModel {
  Q_OBJECT
  Q_PROPERTY(QString locale READ locale NOTIFY changed)
  Q_PROPERTY(bool developerMode READ developerMode NOTIFY changed)
  Q_PROPERTY(bool mobile READ mobile WRITE setMobile NOTIFY changed)
  // {label, description, icon}: label and description are message keys.
  Q_PROPERTY(QVariantList moreItems READ moreItems NOTIFY changed)
  Q_PROPERTY(bool loopbackAvailable READ loopbackAvailable CONSTANT)
  Q_PROPERTY(QObject* theme READ theme CONSTANT)
  Q_PROPERTY(QObject* resources READ resources CONSTANT)
  Q_PROPERTY(QObject* about READ about CONSTANT)
  Q_PROPERTY(QObject* developer READ developer CONSTANT)

 public:
  explicit ToolsModel(ViewServices s, QObject* parent = nullptr);
  ~ToolsModel() override;

  // Set by the program before the first page opens.
  SettingsHooks hooks;

  QString locale() const;
  bool developerMode() const;
  bool mobile() const { return mobile_; }
  void setMobile(bool on);
  QVariantList moreItems() const;
  // The tool is a Windows program; elsewhere the row is left out.
  bool loopbackAvailable() const;
  QObject* theme() const;
  QObject* resources() const;
  QObject* about() const;
  QObject* developer() const;
  ThemeModel& Theme() { return *theme_; }
  ResourcesModel& Resources() { return *resources_; }
  AboutModel& About() { return *about_; }
  DeveloperModel& Developer() { return *developer_; }

  // The account page and the side rail ask for the hub.
  Q_INVOKABLE void openHub() { Q_EMIT hubRequested(); }
  Q_INVOKABLE void runLoopback();

 Q_SIGNALS:
  void hubRequested();

 private:
  ViewServices s_;
  bool mobile_ = false;
  std::vector<state::Subscription> subs_;
  ThemeModel* theme_;
  ResourcesModel* resources_;
  AboutModel* about_;
  DeveloperModel* developer_;
};

}  // namespace talvane::views
