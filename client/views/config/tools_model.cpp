/*
 * Answers the settings hub's questions from the app settings at the moment of each read, so it
 * keeps no copy that could go stale. A listener on those settings turns relevant edits into
 * changed(), which makes QML read again. The page models are built once with the hub as parent,
 * and their notices and messages leave through the hub's own signals. The hooks are filled in
 * after construction, so the hub looks at them only when the loopback tool is started.
 */
#include "client/views/config/tools_model.hpp"

#include <algorithm>

#include "client/models/common_print.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/views/config/about_model.hpp"
#include "client/views/config/resources_model.hpp"
#include "client/views/config/theme_model.hpp"

namespace talvane::views {

namespace {
bool Has(const NavigationItem& i, NavigationItemMode m) {
  return std::find(i.modes.begin(), i.modes.end(), m) != i.modes.end();
}
QString Name(std::string_view v) { return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size())); }
}  // namespace

// An entry that has both kMore and kDesktop is listed only when mobile is true; one with kMore
// alone is listed in both layouts.
std::vector<NavigationItem> MoreToolItems(bool openLogs, bool mobile) {
  NavigationOptions o;
  o.openLogs = openLogs;
  std::vector<NavigationItem> out;
  for (auto& i : GetNavigationItems(o))
    if (Has(i, NavigationItemMode::kMore) && (mobile || !Has(i, NavigationItemMode::kDesktop))) out.push_back(i);
  return out;
}

// Trailing separators go first so that exactly one slash joins the parts: both C:/App and C:/App/
// give "C:/App/EnableLoopback.exe". An empty folder gives the bare file name, not a path at the
// root.
std::string LoopbackCommand(const std::string& programDir) {
  std::string dir = programDir;
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  return "\"" + dir + (dir.empty() ? "" : "/") + "EnableLoopback.exe\"";
}

ToolsModel::ToolsModel(ViewServices s, QObject* parent)
    : SettingsPageModel(parent),
      s_(s),
      theme_(new ThemeModel(s, this)),
      resources_(new ResourcesModel(s, &hooks, this)),
      about_(new AboutModel(s, &hooks, this)),
      developer_(new DeveloperModel(s, &hooks, this)) {
  auto& c = *s_.container;
  // Only the fields this model exposes count: openLogs decides what moreItems() lists, the other
  // two are properties themselves.
  subs_.push_back(c.Listen(providers::appSettingProvider, [this](const AppSettingProps& a, const AppSettingProps& b) {
    if (a.locale != b.locale || a.developerMode != b.developerMode || a.openLogs != b.openLogs) Q_EMIT changed();
  }));
  for (SettingsPageModel* page : std::initializer_list<SettingsPageModel*>{about_, developer_, resources_, theme_}) {
    connect(page, &SettingsPageModel::notify, this, &SettingsPageModel::notify);
    connect(page, &SettingsPageModel::message, this, &SettingsPageModel::message);
  }
}

ToolsModel::~ToolsModel() = default;

QString ToolsModel::locale() const {
  return QString::fromStdString(s_.container->Read(providers::appSettingProvider).locale.value_or(""));
}

bool ToolsModel::developerMode() const { return s_.container->Read(providers::appSettingProvider).developerMode; }

void ToolsModel::setMobile(bool on) {
  // Setting the same value again emits nothing, so bindings are not evaluated for no reason.
  if (on == mobile_) return;
  mobile_ = on;
  Q_EMIT changed();
}

QVariantList ToolsModel::moreItems() const {
  QVariantList out;
  for (const auto& i : MoreToolItems(s_.container->Read(providers::appSettingProvider).openLogs, mobile_)) {
    out << QVariantMap{{QStringLiteral("label"), Name(EnumName(i.label))},
                       {QStringLiteral("description"), QString::fromStdString(i.description.value_or(""))},
                       {QStringLiteral("icon"), QString::fromStdString(i.icon)}};
  }
  return out;
}

bool ToolsModel::loopbackAvailable() const {
#ifdef Q_OS_WIN
  return true;
#else
  // Fixed when the program is built, which is why the property can be CONSTANT.
  return false;
#endif
}

// Converting to QObject* needs the complete page classes; the header only declares them, so these
// getters are defined here.
QObject* ToolsModel::theme() const { return theme_; }
QObject* ToolsModel::resources() const { return resources_; }
QObject* ToolsModel::about() const { return about_; }
QObject* ToolsModel::developer() const { return developer_; }

void ToolsModel::runLoopback() {
  // Nothing is shown either way: a missing tool or a refused elevation
  // only reaches the log, which the starter writes.
  const std::string file = LoopbackCommand(hooks.programDir);
  if (hooks.runAs) {
    (void)hooks.runAs(file, "");
    return;
  }
  // Reached only when no runAs hook is set: nothing is started and the command is just logged.
  CommonPrint::Instance().Log("windows runas: " + file + "  resultCode:0", LogLevel::kWarning);
}

}  // namespace talvane::views
