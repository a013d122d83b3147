// Renders the login page, the dashboard with its notice and check-in
// pop-ups, the node sheet, the plans, More and account pages (with the help
// and support card), the store's plan detail, payment, checkout and top-up
// pages, the notice centre, traffic detail, password change, registration
// and password reset pages offscreen with demonstration data: light and dark, 380 and
// 1,000 px wide, English and Chinese, one PNG each in the given folder.
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QElapsedTimer>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtQuickControls2/QQuickStyle>

#include <algorithm>
#include <cstdio>

#include "client/l10n/localization.hpp"
#include "client/panel/config_service.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/secure_preferences.hpp"
#include "client/panel/tickets.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/pages/customer_service_chat.hpp"
#include "client/pages/customer_service_webview.hpp"
#include "client/views/dashboard/widgets/notice_bar.hpp"
#include "client/views/home_model.hpp"
#include "client/views/account_model.hpp"
#include "client/views/checkout_model.hpp"
#include "client/views/more_model.hpp"
#include "client/views/payment_model.hpp"
#include "client/views/plan_detail_model.hpp"
#include "client/views/popups_model.hpp"
#include "client/views/plans_model.hpp"
#include "client/views/recharge_model.hpp"
#include "client/pages/change_password.hpp"
#include "client/pages/notice_page.hpp"
#include "client/pages/register_page.hpp"
#include "client/fragments/invite_code_page.hpp"
#include "client/fragments/profile_gift_card.hpp"
#include "client/pages/reset_password_page.hpp"
#include "client/pages/traffic_detail_page.hpp"
#include "client/views/config/resources_model.hpp"
#include "client/views/config/tools_model.hpp"
#include "client/app/screens/support_demo.hpp"
#include "client/app/client_root.hpp"
#include "client/views/view_providers.hpp"
#include "client/views/views.hpp"
#include "client/views/config/landing_proxy_model.hpp"
#include "client/views/config/rules_model.hpp"
#include "client/views/config/scripts_model.hpp"
#include "client/views/qml_plugins.hpp"

namespace {

using namespace talvane;

// Runs the event loop for ms milliseconds instead of sleeping, so that animations, timers, queued
// calls and page loads go on before the next shot. Each pass handles events for at most about 10
// ms, which keeps the overrun small unless a single handler takes longer.
void Wait(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Searches depth first through the visual children, the item itself included, and returns the
// first match in that order. It gives null for a null item or when nothing matches. Objects that
// are no items, such as Qt Quick Controls popups, are not reached this way; closeDialog in main
// uses findChild for those.
QQuickItem* FindItem(QQuickItem* item, const QString& name) {
  if (!item) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (auto* o = FindItem(child, name)) return o;
  return nullptr;
}

// Nodes with delays, the way a signed-in user with a plan sees them.
void Demo(state::Container& c, bool dark) {
  std::vector<Group> groups;
  Group main;
  main.name = "Proxy";
  main.type = GroupType::kSelector;
  main.hidden = false;
  const char* names[] = {"🇭🇰 Hong Kong 01", "🇭🇰 Hong Kong 02", "🇯🇵 Tokyo 01", "🇯🇵 Osaka 02", "🇸🇬 Singapore 01",
                         "🇺🇸 Los Angeles 01", "🇺🇸 San Jose 02", "🇩🇪 Frankfurt 01", "🇬🇧 London 01", "🇰🇷 Seoul 01"};
  for (const char* n : names) main.all.push_back(Proxy{n, "Shadowsocks", std::nullopt});
  // Copied once main has its nodes, so both groups list the same ten; only the name differs.
  Group media = main;
  media.name = "Streaming";
  groups.push_back(main);
  groups.push_back(media);
  c.NotifierOf(providers::groupsProvider).Set(groups);
  // Matched to names by index: names[0] gets 48 and names[7] gets 610. The 0 at index 4 is a
  // placeholder that the loop skips, so that node has no record at all, while names[8] does get a
  // recorded 0. Keep both arrays the same length.
  const int64_t delays[] = {48, 63, 87, 142, 0, 230, -1, 610, 0, 95};
  auto& store = c.NotifierOf(providers::delayDataSourceProvider);
  const std::string url = c.Read(providers::effectiveTestUrlProvider);
  for (size_t i = 0; i < std::size(names); ++i) {
    if (i == 4) continue;  // never tested
    store.SetDelay(core::Delay{names[i], url, delays[i]});
  }
  Profile p;
  p.id = 999999;
  p.url = "https://panel.example.com/s/demo";
  p.label = "Talvane";
  // The first node is the selected one in "Proxy"; the key has to match that group's name. The
  // profile is put into the list before its id becomes the current one, so the id does not point
  // at a missing profile.
  p.selectedMap.Set("Proxy", names[0]);
  c.NotifierOf(providers::profilesProvider).Set({p});
  c.NotifierOf(providers::currentProfileIdProvider).Set(p.id);
  c.NotifierOf(panel::subscriptionStatusProvider).Set({true, std::nullopt});
  c.NotifierOf(providers::coreStatusProvider).Set(CoreStatus::kConnected);
  c.NotifierOf(views::coreInitProvider).Set(true);
  c.NotifierOf(providers::runTimeProvider).Set(int64_t{3723000});
  // The speeds show from the second sample on.
  Traffic t;
  c.NotifierOf(providers::trafficsProvider).AddTraffic(t);
  t.up.value = 2048;
  t.down.value = 1536000;
  c.NotifierOf(providers::trafficsProvider).AddTraffic(t);
  // Read, changed and set again, so only the theme mode differs and the other theme settings keep
  // their values.
  auto theme = c.Read(providers::themeSettingProvider);
  theme.themeMode = dark ? ThemeMode::kDark : ThemeMode::kLight;
  c.NotifierOf(providers::themeSettingProvider).Set(theme);
}

// The signed-in user's records, the operator's document with a More page,
// and what the store and the More page would load.
std::pair<panel::UserInfo, panel::SubscribeInfo> DemoPanel(app::ClientRoot& client) {
  views::ViewServices s = client.Services();
  Json doc = {{"host_source", "https://example.com"}, {"Customer", "https://t.me/example"}, {"crisp", "crisp-id"},
              {"InviteLink", ""}, {"UpdateUrl", ""}, {"hosts", Json::array()}, {"proxies", Json::array()},
              {"More", "http://127.0.0.1:9/more.json"},
              {"exchange", 1},
              {"Carousel", Json::array({Json{{"Carouselimages", "http://127.0.0.1:9/banner.png"}, {"Carouseladdress", ""}}})}};
  // The document takes the way of a cached configuration: it is stored as text first and then
  // loaded, with no download. In the other order the load would not see it.
  s.secure->SetString("cached_remote_config", doc.dump());
  s.config->LoadCachedRemoteConfig();
  auto& c = *s.container;
  const panel::UserInfo user{"alice@example.com", 12345, 0};
  c.NotifierOf(panel::userInfoStateProvider).UpdateUserInfo(user);
  panel::SubscribeInfo sub = panel::SubscribeInfo::Empty();
  sub.plan = panel::SubscriptionPlan{3, "Pro", 1500};
  // Counted from the current time, so the subscription has 40 days left whenever the program runs.
  sub.expiredAt = QDateTime::currentSecsSinceEpoch() + 40 * 86400;
  // Used traffic is u + d = 6,600,000,000 out of 107,374,182,400 (100 times 2^30), about 6
  // percent.
  sub.u = 1'200'000'000;
  sub.d = 5'400'000'000;
  sub.transferEnable = 107'374'182'400;
  sub.resetDay = 12;
  sub.deviceLimit = 3;
  sub.aliveIp = 1;
  c.NotifierOf(panel::subscribeInfoStateProvider).UpdateSubscribeInfo(sub);
  c.NotifierOf(panel::ticketUnreadStateProvider).UpdateFromStat({2, 1, 0});
  // Both records are handed back so that main can give the same ones to the account page and the
  // chat.
  return {user, sub};
}

// Runs once for each of the three pages main visits, filling all three models every time; the
// order of the visits therefore does not matter.
void DemoPages(views::ViewsRoot& root, const std::pair<panel::UserInfo, panel::SubscribeInfo>& account) {
  root.Account().ShowRecords(account.first, account.second);
  auto plan = [](int64_t id, const char* name, std::optional<int64_t> month, std::optional<int64_t> year,
                 std::optional<int64_t> once, int64_t gb, const char* content) {
    panel::Plan p;
    p.id = id;
    p.name = name;
    p.monthPrice = month;
    p.yearPrice = year;
    p.onetimePrice = once;
    p.transferEnable = gb;
    p.content = content;
    return p;
  };
  // Each plan carries its content in a different form: a bare JSON array of features, a JSON
  // object with a description and a features list whose last entry has a label and no support
  // flag, and HTML. A period without a price is nullopt, so the traffic pack has a one-time price
  // only.
  root.Plans().SetPlans({
      plan(1, "Starter", 990, 9900, std::nullopt, 100,
           R"([{"feature":"100 GB a month","support":true},{"feature":"3 devices","support":true},)"
           R"({"feature":"Streaming","support":false}])"),
      plan(2, "Pro", 1990, 19900, std::nullopt, 500,
           R"({"description":"For the whole family","features":[{"feature":"500 GB a month","support":true},)"
           R"({"feature":"All regions","support":true},{"label":"Priority support"}]})"),
      plan(3, "Traffic pack", std::nullopt, std::nullopt, 1500, 50, "<b>50 GB</b> that never expire"),
  });
  // The first group has five links, the last of them named "Hidden" and the only one whose final
  // flag is false; the second group has two.
  panel::MoreLinkConfig links;
  links.groups.push_back({"Apps", {{"Website", "", "https://example.com", true}, {"Telegram", "", "tg://resolve", true},
                                   {"Status", "", "https://status.example.com", true}, {"Docs", "", "https://example.com/docs", true},
                                   {"Hidden", "", "https://example.com/x", false}}});
  links.groups.push_back({"Help", {{"Setup guide", "", "https://example.com/guide", true}, {"FAQ", "", "https://example.com/faq", true}}});
  root.More().ShowLinks(links);
}

// A plan with period prices under a list price, a reset for the current
// subscription, and the panel's payment methods.
panel::PlanDetail DemoPlan() {
  panel::PlanDetail p;
  // The same id as the plan in DemoPanel's subscription, which makes this the user's current plan.
  // In the list of DemoPages, id 3 is the traffic pack instead.
  p.id = 3;
  p.name = "Pro";
  p.transferEnable = 500;
  p.deviceLimit = 5;
  p.renew = 1;
  // The list price for a month, against which the longer periods are cheaper: a quarter costs 5490
  // instead of 3 x 1990 = 5970, and a year 19900 instead of 12 x 1990 = 23880.
  p.unitPrice = 1990;
  p.monthPrice = 1990;
  p.quarterPrice = 5490;
  p.yearPrice = 19900;
  p.resetPrice = 990;
  return p;
}

std::vector<panel::PaymentMethod> DemoMethods() {
  panel::PaymentMethod alipay;
  alipay.id = 1;
  alipay.name = "Alipay";
  alipay.payment = "alipay";
  alipay.handlingFeePercent = "2.5";
  alipay.handlingFeeFixed = "100";
  panel::PaymentMethod card = alipay;
  card.id = 2;
  card.name = "Card";
  card.payment = "stripe";
  // The card starts as a copy of alipay, so the fees must be cleared or it would charge them too.
  // The balance is copied after this and so has no fees either.
  card.handlingFeePercent.reset();
  card.handlingFeeFixed.reset();
  panel::PaymentMethod balance = card;
  balance.id = -1;
  balance.name = "Balance";
  balance.payment = "balance";
  return {alipay, card, balance};
}

// Notices in Markdown, HTML and plain text, and a week of traffic.
std::vector<Json> DemoNotices() {
  const int64_t now = QDateTime::currentSecsSinceEpoch();
  // The show flag comes as the number 1 in some notices and as true in another, so both forms pass
  // through the model. The last one has show set to 0 and no creation time. The ages, from an hour
  // to 30 days, are counted back from now.
  return {Json{{"title", "Maintenance on Sunday"}, {"show", 1}, {"created_at", now - 3600},
               {"content", "## Tokyo nodes\n\n**Nodes in Tokyo** restart at 02:00.\n\n- Hong Kong is not affected\n"
                           "- Expect about 5 minutes\n\n> Thank you for your patience.\n\n[Status page](https://status.example.com)"}},
          Json{{"title", "New year offer: 20 % off every yearly plan"}, {"show", true}, {"created_at", now - 86400 * 3},
               {"content", "<p>Use the code <b>NY2027</b> at checkout.</p>"}},
          Json{{"title", "Welcome"}, {"show", 1}, {"created_at", now - 86400 * 30}, {"content", "Thanks for joining us."}},
          Json{{"title", "Hidden"}, {"show", 0}, {"content", "never listed"}}};
}

// The dashboard's bar shows one notice, in the model the bar made.
void ShowDemoNotice(QQuickItem* content) {
  // The bar has to exist already, so main calls this after going to /home. The model is reached
  // through the bar's QML property; if the bar is missing or the property holds another type,
  // nothing is applied. The notice used is the second of DemoNotices, the HTML one.
  QQuickItem* bar = FindItem(content, QStringLiteral("noticeBar"));
  auto* notices = bar ? qobject_cast<views::NoticeBarModel*>(bar->property("model").value<QObject*>()) : nullptr;
  if (notices) notices->ApplyNotices(std::vector<Json>{DemoNotices()[1]});
}

std::vector<TrafficLog> DemoTraffic() {
  std::vector<TrafficLog> out;
  const int64_t now = QDateTime::currentSecsSinceEpoch();
  // Sizes of very different magnitude, to show how the page formats them: the downloads run from
  // 900 over 12,582,912 (12 MiB) to 9,663,676,416 (9 GiB), and one upload is 0.
  const int64_t up[] = {52'428'800, 1'288'490'188, 734'003, 0, 215'000'000};
  const int64_t down[] = {1'610'612'736, 9'663'676'416, 12'582'912, 900, 3'221'225'472};
  for (int i = 0; i < 5; ++i) {
    TrafficLog t;
    t.u = up[i];
    t.d = down[i];
    // One record a day going backwards: i = 0 is now and i = 4 is four days ago. Only the record
    // for i = 1 has a rate other than 1.0.
    t.recordAt = now - 86400 * i;
    t.serverRate = i == 1 ? "1.5" : "1.0";
    out.push_back(t);
  }
  return out;
}

panel::InviteCodeResponse DemoInvite() {
  panel::InviteCodeResponse r;
  const int64_t now = QDateTime::currentSecsSinceEpoch();
  // The first code is the one main later shows as a QR code; keep the two spellings the same.
  r.codes = {panel::InviteCode{1, 1, "ALICE2026", 0, 12, now - 86400 * 30, 0},
             panel::InviteCode{2, 1, "SPRING-7Q4X", 0, 3, now - 3600, 0}};
  r.stat = {8, 24600, 3150, 20};
  return r;
}

panel::CommissionRecordsResponse DemoCommission() {
  panel::CommissionRecordsResponse r;
  const int64_t now = QDateTime::currentSecsSinceEpoch();
  // In each record the second amount is 20 percent of the first: 3000 of 15000 and 980 of 4900.
  // That agrees with the 20 at the end of DemoInvite's stat.
  r.data = {panel::CommissionRecord{1, "T1", 15000, 3000, now - 7200}, panel::CommissionRecord{2, "T2", 4900, 980, now - 86400 * 3}};
  r.total = 2;
  return r;
}

// Grabs what the window shows at this moment, so callers wait first for animations to end. The
// file format follows from the path's extension. A null image or a failed save is reported on
// stderr and returned as false, and the caller goes on with the next shot; written paths go to
// stdout.
bool Shoot(QQuickWindow* w, const QString& path) {
  const QImage image = w->grabWindow();
  if (image.isNull() || !image.save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}


// The settings hub and its pages, each opened alone over the shell.
bool ShootSettings(QQuickWindow* w, QQuickItem* root, views::ViewsRoot& views, state::Container& c,
                   const QString& stem, const std::string& home) {
  // The host is part of the home shell, so the gate must be at /home before this is called.
  // Without it no settings page is shot and the run counts as failed.
  QQuickItem* host = FindItem(root, QStringLiteral("settingsHost"));
  if (!host) return false;
  QFile geo(QString::fromStdString(home + "/GEOIP.dat"));
  // A filler file of 3 MiB and 300 KiB (3,452,928 bytes), so the resources page has a file with a
  // size to show. It is written before SetHomeDir points the model at the folder.
  if (geo.open(QIODevice::WriteOnly)) geo.write(QByteArray(3 * 1024 * 1024 + 300 * 1024, 'x'));
  geo.close();
  views.Tools().Resources().SetHomeDir(home);
  c.NotifierOf(providers::appSettingProvider).Update([](const AppSettingProps& a) {
    // Starts from a copy of the current settings, so the language that main chose stays in place
    // while developer mode is turned on.
    AppSettingProps next = a;
    next.developerMode = true;
    return std::optional<AppSettingProps>(next);
  });
  bool ok = true;
  for (const char* page : {"tools", "theme", "resources", "about", "developer"}) {
    // QML functions with untyped parameters take QVariant, so the argument has to be wrapped as
    // one, here and in the gate's calls; with a plain QString the method would not be found.
    QMetaObject::invokeMethod(host, "openPage", Q_ARG(QVariant, QVariant(QString::fromLatin1(page))));
    Wait(500);
    // Shoot stands before && ok on purpose: the other way round, one failed shot would
    // short-circuit all later ones. The same pattern is used throughout main.
    ok = Shoot(w, stem + QStringLiteral("-settings-%1.png").arg(QString::fromLatin1(page))) && ok;
    // The lookup is done for the theme page alone; for the others the pointer is null and the
    // palette step is skipped. The dialog is closed again before closeAll leaves the page.
    if (QQuickItem* themeView = std::string_view(page) == "theme" ? FindItem(root, QStringLiteral("themeView")) : nullptr) {
      QMetaObject::invokeMethod(themeView, "addColor");
      Wait(400);
      ok = Shoot(w, stem + QStringLiteral("-settings-palette.png")) && ok;
      if (QQuickItem* d = FindItem(w->contentItem(), QStringLiteral("paletteDialog"))) QMetaObject::invokeMethod(d, "close");
      Wait(300);
    }
    QMetaObject::invokeMethod(host, "closeAll");
    Wait(400);
  }
  return ok;
}
}  // namespace

int main(int argc, char* argv[]) {
  // Qt reads the platform when the application object is created, so this comes first. A platform
  // already set in the environment is kept, which allows a run on a real display.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The chat's web engine: no sandbox as root, no GPU.
  if (!qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // Takes effect only if set before the application object exists; Qt WebEngine needs shared
  // contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QGuiApplication app(argc, argv);
  // The style must be chosen before the first QML that uses Qt Quick Controls is loaded.
  QQuickStyle::setStyle(QStringLiteral("Material"));
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  QDir().mkpath(dir);
  bool ok = true;
  // Two languages, two themes and two widths give eight rounds. Each round builds its own client,
  // engine and window, so nothing opened or entered in one round shows up in the next. The
  // localization is one instance for the process and is started again for each language.
  for (const char* lang : {"en", "zh_CN"}) {
    l10n::Localization::instance().startUp(std::string(lang));
    for (bool dark : {false, true}) {
      for (int width : {380, 1000}) {
        // The process id in the name keeps parallel runs apart. The folder is the same for all
        // eight rounds, hence the removal before each one: leftovers such as saved scripts would
        // otherwise appear in the next.
        const QString home = QDir::temp().filePath(QStringLiteral("talvane-screens-%1").arg(QCoreApplication::applicationPid()));
        QDir(home).removeRecursively();
        app::ClientOptions o;
        o.homeDir = home.toStdString();
        // No program exists at this path, so no core can be started, and the configuration source
        // is an address on this machine. What the shots show comes from the demonstration data.
        o.corePath = "/nonexistent";
        o.configSources = {"http://127.0.0.1:9/config.json"};
        // Declared before the engine and therefore destroyed after it: the engine's views use this
        // client's services until the end of the round.
        app::ClientRoot client(o);
        Demo(client.container(), dark);
        // The screens follow the language setting.
        auto settings = client.container().Read(providers::appSettingProvider);
        settings.locale = lang;
        client.container().NotifierOf(providers::appSettingProvider).Set(settings);
        // The records are in place before the engine loads the window, so the views find a
        // signed-in user from the start.
        const auto account = DemoPanel(client);
        QQmlApplicationEngine engine;
        views::ViewsRoot* views = views::Register(engine, client.Services());
        engine.loadData(QByteArrayLiteral(
            "import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\n"
            "ThemedWindow { visible: true; StartGate { anchors.fill: parent } }\n"));
        // value(0) gives null for an empty list, which is the case when the QML failed to load.
        // Nothing could be shot then, so the run ends with 1 at once.
        auto* w = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        if (!w) return 1;
        // The narrow window becomes 380 x 760, the wide one 1000 x 680.
        w->resize(width, width < 600 ? 760 : 680);
        // Gives for example "screenshots/en-light-380", to which each shot adds its own ending
        // such as "-login.png". The three texts fill %1 to %3 in one pass, and the width then
        // takes %4.
        const QString stem = QStringLiteral("%1/%2-%3-%4").arg(dir, QString::fromLatin1(lang), dark ? QStringLiteral("dark") : QStringLiteral("light")).arg(width);
        QQuickItem* gate = FindItem(w->contentItem(), QStringLiteral("startGate"));
        Wait(400);
        ok = Shoot(w, stem + QStringLiteral("-login.png")) && ok;
        // Goes straight to the home shell without signing in.
        QMetaObject::invokeMethod(gate, "go", Q_ARG(QVariant, QVariant(QStringLiteral("/home"))));
        Wait(500);
        ShowDemoNotice(w->contentItem());
        Wait(300);
        ok = Shoot(w, stem + QStringLiteral("-dashboard.png")) && ok;
        QQuickItem* root = w->contentItem();
        while (root->parentItem()) root = root->parentItem();
        // The entry pop-ups over the dashboard.
        QQuickItem* dashboard = FindItem(root, QStringLiteral("dashboard"));
        // Looks among the objects the dashboard owns, because a Qt Quick Controls popup is no item
        // and FindItem would miss it. Does nothing when the dashboard or the dialog is not there.
        auto closeDialog = [&](const char* name) {
          if (QObject* d = dashboard ? dashboard->findChild<QObject*>(QLatin1String(name)) : nullptr)
            QMetaObject::invokeMethod(d, "close");
        };
        // Emitting the model's signal opens the pop-up directly, without the conditions that would
        // otherwise decide whether it appears.
        Q_EMIT views->Popups().showNotice(QStringLiteral("Maintenance on Sunday"),
                                         QStringLiteral("**Nodes in Tokyo** restart at 02:00.\n\n- Hong Kong is not affected\n- Expect 5 minutes"));
        Wait(400);
        ok = Shoot(w, stem + QStringLiteral("-notice.png")) && ok;
        closeDialog("noticeDialog");
        Q_EMIT views->Popups().showCheckin();
        Wait(400);
        ok = Shoot(w, stem + QStringLiteral("-checkin.png")) && ok;
        closeDialog("checkinDialog");
        Wait(300);
        if (QQuickItem* selector = FindItem(root, QStringLiteral("proxySelector")))
          QMetaObject::invokeMethod(selector, "clicked");
        Wait(600);
        ok = Shoot(w, stem + QStringLiteral("-proxies.png")) && ok;
        closeDialog("proxiesSheet");
        if (QQuickItem* feature = FindItem(root, QStringLiteral("featureButton"))) QMetaObject::invokeMethod(feature, "clicked");
        Wait(600);
        ok = Shoot(w, stem + QStringLiteral("-features.png")) && ok;
        if (QQuickItem* sheet = FindItem(root, QStringLiteral("featureSheet")))
          QMetaObject::invokeMethod(sheet, "dismiss");
        Wait(300);
        for (const char* page : {"plans", "more", "profile"}) {
          // The first wait lets the page's own load come to its end, so that it does not overwrite
          // the data from DemoPages; the second lets the page lay that data out.
          views->Home().toPage(QString::fromLatin1(page));
          Wait(300);
          DemoPages(*views, account);  // over whatever the page's own load found
          Wait(300);
          ok = Shoot(w, stem + QStringLiteral("-%1.png").arg(QString::fromLatin1(page))) && ok;
        }
        // The help and support card, scrolled into view.
        if (QQuickItem* card = FindItem(root, QStringLiteral("supportCard"))) {
          for (QQuickItem* p = card->parentItem(); p; p = p->parentItem()) {
            // The nearest ancestor with a contentY property is the flickable that scrolls the
            // card; other ancestors are passed over.
            if (!p->property("contentY").isValid()) continue;
            auto* content = p->property("contentItem").value<QQuickItem*>();
            // The furthest the page can scroll, or 0 when everything fits. With content 1600 high
            // in a view of 760 this is 840: a card at 700 is scrolled to 688, 12 px below the top
            // edge, while a card at 1200 stops at 840 instead of running past the end.
            const qreal most = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
            p->setProperty("contentY", std::min<qreal>(card->mapToItem(content, QPointF(0, 0)).y() - 12, most));
            break;
          }
          Wait(200);
          ok = Shoot(w, stem + QStringLiteral("-support.png")) && ok;
        }
        // Opened before the scroll position is worked out, and given time to grow: contentHeight
        // has to include the open card, or the page would stop short of its foot.
        views->GiftCard().setExpanded(true);
        Wait(300);
        // The open card at the foot of the page.
        for (QQuickItem* p = FindItem(root, QStringLiteral("giftCardCard")); p; p = p->parentItem())
          if (p->property("contentY").isValid()) {
            p->setProperty("contentY", std::max<qreal>(0, p->property("contentHeight").toReal() - p->height()));
            break;
          }
        Wait(200);
        ok = Shoot(w, stem + QStringLiteral("-gift-card.png")) && ok;
        // The store's pushed pages.
        views->PlanDetail().Make().Show(DemoPlan(), false);
        // The page gets its model from Make() before Model() is used. The top-up, notice and
        // invitation pages follow the same order and are likewise closed when their shots are
        // done.
        views->PlanDetail().Model()->select(2);
        Wait(400);
        ok = Shoot(w, stem + QStringLiteral("-plan-detail.png")) && ok;
        views::PaymentParams params;
        params.tradeNo = "2026121603120012";
        params.planId = 3;
        params.period = "year_price";
        params.couponCode = "SAVE20";
        // A coupon of 20 percent on 19900 takes off 3980 and leaves 15920. The order below repeats
        // these figures and the trade number, so a change here has to be made there too.
        params.originalAmount = 19900;
        params.totalAmount = 15920;
        panel::OrderDetail order;
        order.tradeNo = params.tradeNo;
        order.planId = 3;
        order.type = 1;
        order.period = "year_price";
        order.totalAmount = 15920;
        order.discountAmount = 3980;
        views->Payment().Make().ShowLoaded(params, order, DemoMethods());
        Wait(400);
        ok = Shoot(w, stem + QStringLiteral("-payment.png")) && ok;
        (void)views->Checkout().Open(params.tradeNo, true, "https://pay.example.com/qr/2026121603120012", {});
        Wait(400);
        ok = Shoot(w, stem + QStringLiteral("-checkout.png")) && ok;
        (void)views->Checkout().Open(params.tradeNo, false, "", {});
        Wait(300);
        ok = Shoot(w, stem + QStringLiteral("-checkout-confirm.png")) && ok;
        // Closed from the top down, in the reverse of the order they were opened: checkout,
        // payment, plan detail.
        views->Checkout().Close();
        views->Payment().Close();
        views->PlanDetail().Close();
        views->Recharge().Make().ShowLoaded(12345, DemoMethods());
        views->Recharge().Model()->setAmountText(QStringLiteral("50"));
        Wait(400);
        ok = Shoot(w, stem + QStringLiteral("-recharge.png")) && ok;
        views->Recharge().Close();
        views::ShowSupportDemo(*views, [&](const char* name) {
          Wait(400);
          // Called back with a name for each state of the support pages. ok is captured by
          // reference, so a failed shot in here counts towards the exit code as well.
          ok = Shoot(w, stem + QStringLiteral("-%1.png").arg(QString::fromLatin1(name))) && ok;
        });
        Wait(200);
        // The account pages over the shell.
        views->Notices().Make().ShowLoaded(DemoNotices());
        Wait(500);
        ok = Shoot(w, stem + QStringLiteral("-notices.png")) && ok;
        views->Notices().Model()->toggleExpanded(0);
        Wait(300);
        ok = Shoot(w, stem + QStringLiteral("-notices-open.png")) && ok;
        views->Notices().Close();
        views->TrafficDetail().Make().ShowLoaded(DemoTraffic());
        Wait(500);
        ok = Shoot(w, stem + QStringLiteral("-traffic.png")) && ok;
        views->TrafficDetail().Close();
        views->ChangePassword().Open();
        views->ChangePassword().Model()->setCurrentPassword(QStringLiteral("secret"));
        views->ChangePassword().Model()->setNewPassword(QStringLiteral("abc"));
        views->ChangePassword().Model()->submit();  // the fields' messages, nothing sent
        Wait(500);
        ok = Shoot(w, stem + QStringLiteral("-change-password.png")) && ok;
        views->ChangePassword().Close();
        Wait(200);
        // Unlike the user in DemoPanel, whose third field is 0, this one has 5678 there, so the
        // page has an amount to show.
        views->Invite().Make().ShowLoaded(DemoInvite(), panel::UserInfo{"alice@example.com", 12345, 5678});
        Wait(500);
        ok = Shoot(w, stem + QStringLiteral("-invite.png")) && ok;
        // The records are in the model before their tab is opened, so the tab has its content when
        // it first appears.
        views->Invite().Model()->ShowRecords(DemoCommission());
        views->Invite().Model()->setTab(1);
        Wait(400);
        ok = Shoot(w, stem + QStringLiteral("-invite-records.png")) && ok;
        views->Invite().Model()->showQr(QStringLiteral("ALICE2026"));
        Wait(400);
        ok = Shoot(w, stem + QStringLiteral("-invite-qr.png")) && ok;
        // The QR code is closed first, so that it does not lie over the withdrawal form in the
        // next shot.
        views->Invite().Model()->closeQr();
        views->Invite().Model()->ShowWithdraw({QStringLiteral("Alipay"), QStringLiteral("USDT")});
        Wait(400);
        ok = Shoot(w, stem + QStringLiteral("-invite-withdraw.png")) && ok;
        views->Invite().Close();
        Wait(200);
        // The forms over the login page.
        QMetaObject::invokeMethod(gate, "go", Q_ARG(QVariant, QVariant(QStringLiteral("/login"))));
        Wait(300);
        QMetaObject::invokeMethod(gate, "go", Q_ARG(QVariant, QVariant(QStringLiteral("/register"))));
        Wait(300);
        // Set before the form is filled in: these options ask for email verification, an
        // invitation code, a captcha and an address from two allowed domains, so the form is shown
        // at its fullest.
        views->Registration().Model()->ShowOptions(Json{{"is_email_verify", 1}, {"is_invite_force", 1}, {"enable_register_captcha", 1},
                                               {"email_whitelist_suffix", Json::array({"@gmail.com", "@outlook.com"})}});
        // An address without a domain and a five-letter password, then submit, so that the shot
        // shows the form's response to incomplete input.
        views->Registration().Model()->setEmail(QStringLiteral("alice"));
        views->Registration().Model()->setPassword(QStringLiteral("short"));
        views->Registration().Model()->submit();
        Wait(500);
        ok = Shoot(w, stem + QStringLiteral("-register.png")) && ok;
        // Leaves the registration form before the reset form is opened, so the two do not stack
        // up.
        QMetaObject::invokeMethod(gate, "back", Q_ARG(QVariant, QVariant(QString())));
        Wait(300);
        QMetaObject::invokeMethod(gate, "go", Q_ARG(QVariant, QVariant(QStringLiteral("/reset_password"))));
        Wait(300);
        views->ResetPassword().Model()->setEmail(QStringLiteral("alice@example.com"));
        // Submitted with the email alone; the other fields are left as they are.
        views->ResetPassword().Model()->submit();
        Wait(500);
        ok = Shoot(w, stem + QStringLiteral("-reset-password.png")) && ok;
        // The settings pages over the home shell again.
        QMetaObject::invokeMethod(gate, "go", Q_ARG(QVariant, QVariant(QStringLiteral("/home"))));
        Wait(500);
        ok = ShootSettings(w, root, *views, client.container(), stem, home.toStdString()) && ok;
        // The customer-service chat whose service cannot be reached, and the
        // view for a missing web engine.
        (void)views->Chat().OpenLink("salesmartly://http://127.0.0.1:45999/chat", account.first, std::nullopt);
        // The longest wait of the run, since the connection has to fail before the error view
        // appears.
        Wait(1200);
        ok = Shoot(w, stem + QStringLiteral("-chat-error.png")) && ok;
        views->Chat().close();
        Wait(400);
        // VersionProbe returns a reference to a replaceable function. The real one is saved, then
        // replaced by one that finds no version, which stands for a missing web engine. The cache
        // is cleared so that an earlier answer is not used again.
        auto engine_probe = views::WebView2Checker::VersionProbe();
        views::WebView2Checker::VersionProbe() = [] { return std::optional<std::string>(); };
        views::WebView2Checker::ClearCache();
        (void)views->Chat().OpenLink("chatwoot://chat.example.com/token", account.first, account.second);
        Wait(400);
        ok = Shoot(w, stem + QStringLiteral("-chat-unavailable.png")) && ok;
        views->Chat().close();
        // The probe is shared by the whole process, so the real one goes back and the cache is
        // cleared once more; otherwise later rounds would find no web engine either.
        views::WebView2Checker::VersionProbe() = engine_probe;
        views::WebView2Checker::ClearCache();
        Wait(400);
        // The settings pages, each in a window of the same size.
        // Sample added rules, scripts and chain proxies for their pages.
        for (const auto& [type, content, target] : {std::tuple{"DOMAIN-SUFFIX", "example.com", "DIRECT"},
                                                    std::tuple{"GEOIP", "CN", "REJECT"},
                                                    std::tuple{"DOMAIN-KEYWORD", "video", "Streaming"}})
          views->Rules().Make().put({{QStringLiteral("id"), QStringLiteral("-1")}, {QStringLiteral("type"), QString::fromLatin1(type)},
                              {QStringLiteral("content"), QString::fromLatin1(content)},
                              {QStringLiteral("target"), QString::fromLatin1(target)}});
        views->Rules().Close();
        // The pages read them back from where they are kept.
        views::config::ScriptsModel& scripts = views->Scripts().Make();
        scripts.open();
        // Both scripts take the template as their text and differ only in the label.
        scripts.save(QStringLiteral("Rename groups"), scripts.templateText(), QString());
        scripts.save(QStringLiteral("Drop ads"), scripts.templateText(), QString());
        views->Scripts().Close();
        views::config::LandingProxyModel& landing = views->LandingProxies().Make();
        // Loaded before the new entry is put in; makeItem turns the form's fields into the entry
        // that put takes.
        landing.load();
        landing.put(landing.makeItem(
            {{QStringLiteral("label"), QStringLiteral("US landing")}, {QStringLiteral("ip"), QStringLiteral("203.0.113.7")},
             {QStringLiteral("port"), QStringLiteral("1080")}, {QStringLiteral("username"), QStringLiteral("me")},
             {QStringLiteral("protocol"), QStringLiteral("socks5")}}));
        views->LandingProxies().Close();
        Wait(300);
        for (const char* page : {"ConfigView", "NetworkView", "ApplicationSettingView", "DnsView", "AdvancedConfigView",
                                 "AddedRulesView", "ScriptsView", "LandingProxyView", "LandingProxyEditPage", "EditorPage"}) {
          // The pages a list page pushes get its model.
          const QByteArray model = std::string_view(page) == "EditorPage"             ? "model: Views.page(\"scripts\").make()"
                                   : std::string_view(page) == "LandingProxyEditPage" ? "model: Views.page(\"landingProxies\").make()"
                                                                                      : "";
          // Builds a window around one page, for example "initialItem: ConfigView {  }". It is
          // loaded into the same engine as the main window and so shares its models, including the
          // samples added above.
          engine.loadData(QByteArrayLiteral("import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\nimport Talvane.Views.Models\n"
                                            "ThemedWindow { visible: true; Navigator { anchors.fill: parent; initialItem: ") +
                          QByteArray(page) + " { " + model + " } } }\n");
          // A newly loaded root is appended to the list, so the last one is this page's window. If
          // the QML fails to load, the last one is still the main window; that is what the
          // comparison with w catches.
          auto* sw = qobject_cast<QQuickWindow*>(engine.rootObjects().constLast());
          if (!sw || sw == w) return 1;
          sw->resize(w->size());
          Wait(400);
          ok = Shoot(sw, stem + QStringLiteral("-settings-%1.png").arg(QString::fromLatin1(page))) && ok;
          // Only the ConfigView round looks for the item. The port dialog is shot with its extra
          // part open and closed again before the keep-alive item opens its own input, so each
          // shot shows one dialog.
          if (QQuickItem* port = std::string_view(page) == "ConfigView" ? FindItem(sw->contentItem(), QStringLiteral("PortItem")) : nullptr) {
            QMetaObject::invokeMethod(port, "handleShowPortDialog");
            Wait(300);
            if (QObject* d = port->findChild<QObject*>(QStringLiteral("portDialog"))) d->setProperty("extraOpen", true);
            Wait(400);
            ok = Shoot(sw, stem + QStringLiteral("-settings-ports.png")) && ok;
            if (QObject* d = port->findChild<QObject*>(QStringLiteral("portDialog"))) QMetaObject::invokeMethod(d, "close");
            Wait(300);
            if (QQuickItem* keep = FindItem(sw->contentItem(), QStringLiteral("KeepAliveIntervalItem"))) QMetaObject::invokeMethod(keep, "handleTap");
            Wait(400);
            ok = Shoot(sw, stem + QStringLiteral("-settings-input.png")) && ok;
          }
          if (QQuickItem* bypass = std::string_view(page) == "NetworkView" ? FindItem(sw->contentItem(), QStringLiteral("BypassDomainItem")) : nullptr) {
            QMetaObject::invokeMethod(bypass, "handleTap");
            Wait(600);
            ok = Shoot(sw, stem + QStringLiteral("-settings-bypass.png")) && ok;
          }
          if (QQuickItem* menu = std::string_view(page) == "EditorPage" ? FindItem(sw->contentItem(), QStringLiteral("editorMenu")) : nullptr) {
            // The method takes one argument, and an empty QVariant fills it.
            QMetaObject::invokeMethod(menu, "open", Q_ARG(QVariant, QVariant()));
            Wait(600);
            ok = Shoot(sw, stem + QStringLiteral("-settings-editor-menu.png")) && ok;
            QMetaObject::invokeMethod(menu, "close");
            Wait(400);
          }
          sw->close();
          // Deleted rather than just closed, which also takes it out of the engine's root objects:
          // the main window is then the last one again, as the check on the next page expects.
          delete sw;
        }
        QDir(home).removeRecursively();
      }
    }
  }
  // 0 only when every shot was written and the settings host was found. A single failure gives 1,
  // though the remaining pictures are still made.
  return ok ? 0 : 1;
}
