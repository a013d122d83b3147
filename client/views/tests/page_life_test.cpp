// The pages pushed over the shell own their models: a model is made when
// its page opens, works against the fake panel, and is gone with its timers
// and requests once the page closes; the next showing starts afresh.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlEngine>
#include <QtTest/QSignalSpy>

#include <functional>

#include "client/database/database.hpp"
#include "client/fragments/invite_code_page.hpp"
#include "client/fragments/orders_model.hpp"
#include "client/pages/change_password.hpp"
#include "client/pages/knowledge_model.hpp"
#include "client/pages/notice_page.hpp"
#include "client/pages/register_page.hpp"
#include "client/pages/reset_password_page.hpp"
#include "client/pages/ticket_detail_model.hpp"
#include "client/pages/ticket_list_model.hpp"
#include "client/pages/traffic_detail_page.hpp"
#include "client/panel/orders.hpp"
#include "client/panel/panel_state.hpp"
#include "client/panel/tickets.hpp"
#include "client/views/checkout_model.hpp"
#include "client/views/config/landing_proxy_model.hpp"
#include "client/views/config/rules_model.hpp"
#include "client/views/config/scripts_model.hpp"
#include "client/views/dashboard/widgets/campus_network.hpp"
#include "client/views/payment_model.hpp"
#include "client/views/plan_detail_model.hpp"
#include "client/views/plans_model.hpp"
#include "client/views/recharge_model.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"

namespace talvane::views {
namespace {

using namespace testing;

// Whether the object went (deferred deletions run on the way).
template <class T>
bool Gone(const QPointer<T>& o) {
  return SpinUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return o.isNull();
  }, 5s);
}

int Length(QObject* m, const char* list) { return m->property(list).toList().size(); }

struct PageLifeWorld {
  PageLifeWorld() {
    ok = world.fake.ok() && world.SignIn() &&
         core::test::Await(panel::CreateTicket(*world.api, "Cannot connect", 2, "It times out")).ok();
    world.fake.SetJson("notices", Json::array({Json{{"title", "Hello"}, {"content", "hi"}, {"show", 1}}}));
    world.fake.SetJson("traffic", Json::parse(R"([{"u": 1, "d": 2, "record_at": 1700000000}])"));
    world.fake.SetJson("orders", Json::array({Json{{"trade_no", "Z1"}, {"plan_id", 3}, {"period", "year_price"},
                                                   {"total_amount", 15000}, {"status", 0},
                                                   {"created_at", 1700000000}}}));
    root = Register(engine, world.Services(c, actions, &timers));
  }
  PanelWorld world;
  state::Container c;
  FakeActions actions{c};
  FakeTimers timers;
  QQmlEngine engine;
  ViewsRoot* root = nullptr;
  bool ok = false;
};

// One kind of page: how it opens (as its entry does), what shows that its
// model works, and its typed property on Views.
struct Kind {
  const char* name;
  const char* property;
  std::function<PageSlot*(ViewsRoot&)> slot;
  std::function<QObject*(ViewsRoot&)> open;
  // Changes the model's state (a fetch already under way changes it too).
  std::function<void(QObject*)> use;
  std::function<bool(QObject*)> used;
  // What the page asked of the session's shared records has come in (a
  // request it made while open may still be on its way to the panel when
  // the page closes; it is not one made after).
  std::function<bool(state::Container&)> answered = nullptr;
};

auto NoUse = [](QObject*) {};

// An unpaid order of the fake panel, as the orders page hands it over.
PaymentParams UnpaidOrder() {
  PaymentParams p;
  p.tradeNo = "Z1";
  p.planId = 3;
  p.period = "year_price";
  p.originalAmount = p.totalAmount = 15000;
  return p;
}

// The model QML reaches for the page of that name, through its slot.
QObject* ShownModel(ViewsRoot& root, const char* page) {
  PageSlot* slot = root.page(QString::fromLatin1(page));
  return slot ? slot->property("model").value<QObject*>() : nullptr;
}

const Kind kKinds[] = {
    // The notices may come from the session's cache at once; the cards'
    // state is the page's.
    {"notices", "notices", [](ViewsRoot& r) { return &r.Notices(); },
     [](ViewsRoot& r) -> QObject* { return &r.Notices().Open(); },
     [](QObject* m) {
       auto* notices = static_cast<NoticePageModel*>(m);
       if (SpinUntil([&] { return notices->Notices().size() == 1; }, 10s)) notices->toggleExpanded(0);
     },
     [](QObject* m) { return static_cast<NoticePageModel*>(m)->Expanded(0); }},
    {"traffic", "trafficDetail", [](ViewsRoot& r) { return &r.TrafficDetail(); },
     [](ViewsRoot& r) -> QObject* {
       r.Account().openSupport(QStringLiteral("trafficDetail"));
       return r.TrafficDetail().Model();
     },
     NoUse, [](QObject* m) { return Length(m, "records") == 1; }},
    {"password", "changePassword", [](ViewsRoot& r) { return &r.ChangePassword(); },
     [](ViewsRoot& r) -> QObject* {
       r.Account().openSupport(QStringLiteral("changePassword"));
       return r.ChangePassword().Model();
     },
     [](QObject* m) { m->setProperty("currentPassword", QStringLiteral("secret")); },
     [](QObject* m) { return m->property("currentPassword").toString() == QStringLiteral("secret"); }},
    {"invite", "invite", [](ViewsRoot& r) { return &r.Invite(); },
     [](ViewsRoot& r) -> QObject* {
       r.Account().openSupport(QStringLiteral("inviteCodeManagement"));
       return r.Invite().Model();
     },
     NoUse, [](QObject* m) { return !m->property("loading").toBool() && m->property("errorText").toString().isEmpty(); }},
    {"tickets", "tickets", [](ViewsRoot& r) { return &r.Tickets(); },
     [](ViewsRoot& r) -> QObject* { return &r.Tickets().Open(); }, NoUse,
     [](QObject* m) { return Length(m, "tickets") == 1 && static_cast<TicketListModel*>(m)->Polling(); }},
    {"ticket detail", "ticketDetail", [](ViewsRoot& r) { return &r.TicketDetail(); },
     [](ViewsRoot& r) -> QObject* {
       // Opened from the list, which stays open beneath it.
       TicketListModel& list = r.Tickets().Make();
       if (!list.shown()) list.open();
       list.openTicket(1);
       return r.TicketDetail().Model();
     },
     NoUse, [](QObject* m) { return m->property("hasTicket").toBool(); }},
    {"knowledge", "knowledge", [](ViewsRoot& r) { return &r.Knowledge(); },
     [](ViewsRoot& r) -> QObject* { return &r.Knowledge().Open(); }, NoUse,
     [](QObject* m) { return Length(m, "categories") == 2; }},
    {"article", "article", [](ViewsRoot& r) { return &r.Article(); },
     [](ViewsRoot& r) -> QObject* {
       KnowledgeCenterModel& centre = r.Knowledge().Make();
       if (!centre.shown()) centre.open();
       centre.openArticle(11, QStringLiteral("Getting started"));
       return r.Article().Model();
     },
     NoUse, [](QObject* m) { return m->property("hasArticle").toBool(); }},
    {"orders", "orders", [](ViewsRoot& r) { return &r.Orders(); },
     [](ViewsRoot& r) -> QObject* { return &r.Orders().Open(); }, NoUse,
     [](QObject* m) { return Length(m, "orders") == 1; }},
    // The store's pages: the plan as the store's Buy opens it, an order as
    // the orders page hands it to payment, the top-up from the account.
    {"plan detail", "planDetail", [](ViewsRoot& r) { return &r.PlanDetail(); },
     [](ViewsRoot& r) -> QObject* {
       r.Plans().buy(3);
       SpinUntil([&] { return r.PlanDetail().Model() != nullptr; }, 10s);
       return r.PlanDetail().Model();
     },
     [](QObject* m) { static_cast<PlanDetailModel*>(m)->select(1); },
     [](QObject* m) {
       auto* d = static_cast<PlanDetailModel*>(m);
       return d->Options().size() == 2 && d->selected() == 1;
     },
     // The subscription, which tells whether a reset is offered.
     [](state::Container& c) { return c.Read(panel::subscribeInfoStateProvider).has_value(); }},
    {"payment", "payment", [](ViewsRoot& r) { return &r.Payment(); },
     [](ViewsRoot& r) -> QObject* {
       r.Payment().Make().Open(UnpaidOrder());
       return r.Payment().Model();
     },
     [](QObject* m) {
       auto* pay = static_cast<PaymentModel*>(m);
       if (SpinUntil([&] { return !pay->loading() && pay->Methods().size() == 3; }, 10s)) pay->selectMethod(0);
     },
     [](QObject* m) {
       auto* pay = static_cast<PaymentModel*>(m);
       return pay->Detail().has_value() && pay->payEnabled();
     }},
    {"top-up", "recharge", [](ViewsRoot& r) { return &r.Recharge(); },
     [](ViewsRoot& r) -> QObject* { return &r.Recharge().Open(); },
     [](QObject* m) { static_cast<RechargeModel*>(m)->setAmountText(QStringLiteral("12")); },
     [](QObject* m) {
       auto* top = static_cast<RechargeModel*>(m);
       return !top->loading() && top->Methods().size() == 2 && top->amountText() == QStringLiteral("12");
     }},
};

// Whether the fake panel has taken no request for `quiet`, within `bound`.
// What a page asked for while it opened may reach the fake only a while
// later on a loaded machine, and would count as asked after the page went.
bool PanelSettles(panel::testing::FakePanel& fake, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds bound) {
  size_t seen = fake.Log().size();
  auto since = std::chrono::steady_clock::now();
  return SpinUntil(
      [&] {
        const size_t n = fake.Log().size();
        if (n != seen) {
          seen = n;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= quiet;
      },
      bound);
}

// The page and the pages beneath it (the list under a ticket), those first
// so that nothing reloads beneath.
void CloseAll(ViewsRoot& root, PageSlot* slot) {
  for (PageSlot* s : std::initializer_list<PageSlot*>{&root.Tickets(), &root.Knowledge(), &root.PlanDetail(), slot})
    s->close();
}

TEST(PageLife, EachPageMakesItsModelAndTakesItAlongWhenItCloses) {
  PageLifeWorld w;
  ASSERT_TRUE(w.ok) << w.world.fake.error();
  ViewsRoot& root = *w.root;
  EXPECT_EQ(root.page(QStringLiteral("notice")), nullptr) << "a name no page has";
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    PageSlot* slot = k.slot(root);
    EXPECT_EQ(root.page(QString::fromLatin1(k.property)), slot) << "QML reaches another slot by the page's name";
    EXPECT_FALSE(slot->shown());
    EXPECT_EQ(ShownModel(root, k.property), nullptr) << "a model without its page";
    const size_t timersBefore = w.timers.Pending();

    QPointer<QObject> first = k.open(root);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(slot->shown());
    EXPECT_EQ(ShownModel(root, k.property), first.data()) << "QML reaches the page's model";
    k.use(first);
    ASSERT_TRUE(SpinUntil([&] { return k.used(first); }, 10s));
    if (k.answered) {
      ASSERT_TRUE(SpinUntil([&] { return k.answered(w.c); }, 10s)) << "what the page asked for never came";
    }
    ASSERT_TRUE(PanelSettles(w.world.fake, 300ms, 10s)) << "the open page keeps asking the panel";

    CloseAll(root, slot);
    EXPECT_FALSE(slot->shown());
    ASSERT_TRUE(Gone(first)) << "the closed page's model stays";
    EXPECT_EQ(ShownModel(root, k.property), nullptr);
    EXPECT_LE(w.timers.Pending(), timersBefore) << "a timer of a page that is gone";
    // Whatever the model had set going is over: no poll fires into it and
    // nothing more is asked of the panel.
    const size_t requests = w.world.fake.Log().size();
    w.timers.Advance(Millis(120'000));
    EXPECT_FALSE(SpinUntil([&] { return w.world.fake.Log().size() > requests; }, 200ms))
        << w.world.fake.Log().back().dump();

    QPointer<QObject> second = k.open(root);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(k.used(second)) << "the new showing starts afresh";
    k.use(second);
    ASSERT_TRUE(SpinUntil([&] { return k.used(second); }, 10s));

    CloseAll(root, slot);
    ASSERT_TRUE(Gone(second));
  }
}

// The checkout dialog is app-wide and stays when the payment page that
// opened it goes: its answers then reach no model and ask the panel nothing.
TEST(PageLife, TheCheckoutOfAPaymentPageThatWentTouchesNoModel) {
  PageLifeWorld w;
  ASSERT_TRUE(w.ok) << w.world.fake.error();
  ViewsRoot& root = *w.root;
  CheckoutModel& checkout = root.Checkout();
  checkout.openUrl = [](const QUrl&) { return true; };  // paying in the browser
  struct Answer {
    const char* name;
    std::function<void(CheckoutModel&)> give;
  };
  const Answer answers[] = {
      {"I have paid", [](CheckoutModel& c) {
         c.confirm();
         SpinUntil([&] { return !c.checking(); }, 5s);
       }},
      {"giving up", [](CheckoutModel& c) {
         c.thinkAgain();
         if (SpinUntil([&] { return c.askingCancel(); }, 5s)) c.answerCancel(true);
       }},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    QPointer<PaymentModel> pay = &root.Payment().Make();
    pay->Open(UnpaidOrder());
    ASSERT_TRUE(SpinUntil([&] { return !pay->loading() && pay->Detail().has_value(); }, 10s));
    pay->selectMethod(0);
    pay->pay();
    ASSERT_TRUE(SpinUntil([&] { return checkout.shown(); }, 10s));

    root.Payment().Close();
    ASSERT_TRUE(Gone(pay));
    ASSERT_TRUE(checkout.shown());
    const size_t requests = w.world.fake.Log().size();
    a.give(checkout);
    EXPECT_FALSE(SpinUntil([&] { return w.world.fake.Log().size() > requests; }, 200ms))
        << "asked for the gone page: " << w.world.fake.Log().back().dump();
    EXPECT_FALSE(checkout.checking());
    checkout.Close();
    EXPECT_EQ(core::test::Await(panel::CheckOrderStatus(*w.world.api, "Z1")).value(), 0) << "the order was given up";
  }
}

TEST(PageLife, AModelThatClosesItsOwnPageGoesAfterItsCallEnds) {
  PageLifeWorld w;
  ASSERT_TRUE(w.ok) << w.world.fake.error();
  ViewsRoot& root = *w.root;
  QSignalSpy routes(&root, &ViewsRoot::navigateRequested);
  QPointer<ChangePasswordModel> m = &root.ChangePassword().Open();
  m->setCurrentPassword(QStringLiteral("secret123"));
  m->setNewPassword(QStringLiteral("brandnew"));
  m->setConfirmation(QStringLiteral("brandnew"));
  m->submit();
  // The route is asked for after the model closed its page: the model is
  // still there for that and goes afterwards.
  ASSERT_TRUE(SpinUntil([&] { return routes.count() == 1; }, 10s));
  EXPECT_FALSE(root.ChangePassword().shown());
  EXPECT_EQ(root.ChangePassword().Model(), nullptr);
  EXPECT_TRUE(Gone(m));
}

TEST(PageLife, APageReopenedBeforeItsOldModelWentKeepsItsNewModel) {
  PageLifeWorld w;
  ASSERT_TRUE(w.ok) << w.world.fake.error();
  ViewsRoot& root = *w.root;
  QSignalSpy changes(&root.Notices(), &PageSlot::modelChanged);
  QPointer<NoticePageModel> old = &root.Notices().Open();
  EXPECT_EQ(changes.count(), 1);
  root.Notices().Close();
  // Open again within the same call: the old model has not gone yet.
  ASSERT_FALSE(old.isNull());
  QPointer<NoticePageModel> fresh = &root.Notices().Open();
  EXPECT_NE(fresh.data(), old.data());
  EXPECT_EQ(root.Notices().Current(), fresh.data());
  ASSERT_TRUE(Gone(old));
  EXPECT_FALSE(fresh.isNull());
  EXPECT_TRUE(root.Notices().shown());
  EXPECT_EQ(root.Notices().Current(), fresh.data()) << "the old model's going took the new one's place";
  EXPECT_TRUE(SpinUntil([&] { return fresh->Notices().size() == 1; }, 10s));
  // A close of a page that is not shown changes nothing.
  root.Tickets().close();
  EXPECT_FALSE(root.Tickets().shown());
}

TEST(PageLife, SigningOutClosesTheSupportPagesAndTheirModelsGo) {
  PageLifeWorld w;
  ASSERT_TRUE(w.ok) << w.world.fake.error();
  ViewsRoot& root = *w.root;
  QPointer<TicketListModel> list = &root.Tickets().Open();
  QPointer<KnowledgeCenterModel> centre = &root.Knowledge().Open();
  QPointer<OrdersModel> orders = &root.Orders().Open();
  ASSERT_TRUE(SpinUntil([&] { return list->Polling(); }, 10s));
  w.world.api->ClearLocalPanelSession();
  for (PageSlot* s : std::initializer_list<PageSlot*>{&root.Tickets(), &root.Knowledge(), &root.Orders()})
    EXPECT_FALSE(s->shown());
  EXPECT_TRUE(Gone(list));
  EXPECT_TRUE(Gone(centre));
  EXPECT_TRUE(Gone(orders));
}

// A sheet hands its page the slot's model; its back and Esc (or a tap
// outside) close the slot, and the page and its model go.
TEST_F(PageScreen, TheSheetsHandTheirPageTheSlotsModelAndCloseThroughTheSlot) {
  struct Sheet {
    const char* overlay;
    const char* sheet;
    const char* page;
    const char* property;
    const char* back;  // the sheet's signal that closes it
  };
  const Sheet sheets[] = {
      {"AccountOverlay", "noticeSheet", "noticePage", "notices", "backPressed()"},
      {"AccountOverlay", "trafficDetailSheet", "trafficDetailPage", "trafficDetail", "backPressed()"},
      {"AccountOverlay", "changePasswordSheet", "changePasswordPage", "changePassword", "backPressed()"},
      {"AccountOverlay", "inviteSheet", "invitePage", "invite", "backPressed()"},
      {"SupportOverlay", "ticketsSheet", "ticketListPage", "tickets", "dismissed()"},
      {"SupportOverlay", "knowledgeSheet", "knowledgeCenterPage", "knowledge", "dismissed()"},
      {"SupportOverlay", "ordersSheet", "ordersPage", "orders", "dismissed()"},
  };
  // Both overlays in the window.
  ASSERT_NO_FATAL_FAILURE(Load("AccountOverlay {} SupportOverlay"));
  QQuickItem* top = TopItem(window);
  for (const Sheet& sh : sheets) {
    SCOPED_TRACE(sh.sheet);
    PageSlot* slot = root->page(QString::fromLatin1(sh.property));
    ASSERT_NE(slot, nullptr);
    // As the page's entry in QML does.
    ASSERT_TRUE(QMetaObject::invokeMethod(slot, "open"));
    QPointer<QObject> model = ShownModel(*root, sh.property);
    ASSERT_NE(model, nullptr);
    QPointer<QObject> page;
    ASSERT_TRUE(SpinUntil([&] { return (page = FindNamed(top, QString::fromLatin1(sh.page))) != nullptr; }, 5s));
    EXPECT_EQ(page->property("model").value<QObject*>(), model.data());
    ASSERT_TRUE(SheetOpened(top, QString::fromLatin1(sh.sheet)));

    QObject* sheet = FindNamed(top, QString::fromLatin1(sh.sheet));
    const int back = sheet->metaObject()->indexOfSignal(sh.back);
    ASSERT_GE(back, 0);
    sheet->metaObject()->method(back).invoke(sheet);
    EXPECT_FALSE(slot->shown());
    EXPECT_TRUE(Gone(page)) << "the page stays";
    EXPECT_TRUE(Gone(model)) << "the model stays";
    EXPECT_EQ(ShownModel(*root, sh.property), nullptr);
  }
}

// The form pages pushed over the login page make their model with the page
// and take it along when they are popped; the next push starts afresh.
TEST(PageLifeForms, TheFormPagesOwnTheirModelWhilePushed) {
  PanelWorld world;
  ASSERT_TRUE(world.fake.ok()) << world.fake.error();
  state::Container c;
  FakeActions actions{c};
  QQmlApplicationEngine engine;
  ViewsRoot* root = Register(engine, world.Services(c, actions));
  engine.loadData(QByteArray(kGateWindow));
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  ASSERT_NE(window, nullptr);
  QObject* gate = FindNamed(TopItem(window), QStringLiteral("startGate"));
  ASSERT_NE(gate, nullptr);
  ASSERT_TRUE(SpinUntil([&] { return gate->property("route").toString() == QStringLiteral("login"); }, 10s));
  auto go = [&](const char* route) {
    return QMetaObject::invokeMethod(gate, "go", Q_ARG(QVariant, QVariant(QString::fromLatin1(route))));
  };
  auto back = [&] { return QMetaObject::invokeMethod(gate, "back", Q_ARG(QVariant, QVariant(QString()))); };

  struct Form {
    const char* route;
    std::function<PageSlot*()> slot;
    std::function<QObject*()> model;
  };
  const Form forms[] = {
      {"/register", [&] { return &root->Registration(); }, [&]() -> QObject* { return root->Registration().Model(); }},
      {"/reset_password", [&] { return &root->ResetPassword(); },
       [&]() -> QObject* { return root->ResetPassword().Model(); }},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.route);
    EXPECT_EQ(f.model(), nullptr) << "a form's model without its page";
    ASSERT_TRUE(go(f.route));
    QPointer<QObject> first = f.model();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(f.slot()->shown());
    first->setProperty("email", QStringLiteral("alice@example.com"));
    ASSERT_TRUE(back());
    EXPECT_TRUE(Gone(first)) << "the popped page's model stays";
    EXPECT_FALSE(f.slot()->shown());

    ASSERT_TRUE(go(f.route));
    QObject* second = f.model();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->property("email").toString(), QString()) << "the next push starts afresh";
    ASSERT_TRUE(back());
    EXPECT_TRUE(SpinUntil([&] { return f.model() == nullptr; }, 5s));
  }
}

// The settings pages make their model when they are created and take it
// along when they go; the next page starts afresh, while what was saved
// stays where it is kept.
TEST(PageLifeSettings, TheSettingsPagesOwnTheirModelWhileTheyExist) {
  testsupport::TempDir dir{"views-page-life"};
  db::Database db{dir.Join("database.sqlite")};
  state::Container c;
  FakeActions actions{c};
  ViewServices services = LocalServices(c, actions);
  services.db = &db;
  QQmlApplicationEngine engine;
  ViewsRoot* root = Register(engine, services);
  engine.loadData(QByteArrayLiteral(
      "import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\n"
      "ThemedWindow { visible: true; width: 900; height: 700\n"
      "  Loader { id: loader; objectName: \"pageLoader\"; anchors.fill: parent } }\n"));
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  ASSERT_NE(window, nullptr);
  QObject* loader = FindNamed(TopItem(window), QStringLiteral("pageLoader"));
  ASSERT_NE(loader, nullptr);

  struct Page {
    const char* file;
    const char* property;
    // Changes what this showing holds (not what is kept).
    std::function<void(QObject*)> use;
    std::function<bool(QObject*)> used;
    // Whether used() is this showing's alone.
    bool ownState = true;
  };
  const Page pages[] = {
      {"AddedRulesView.qml", "rules",
       [](QObject* m) {
         auto* rules = static_cast<config::RulesModel*>(m);
         if (rules->rules().isEmpty())
           rules->put({{QStringLiteral("id"), QStringLiteral("-1")}, {QStringLiteral("type"), QStringLiteral("DOMAIN")},
                       {QStringLiteral("content"), QStringLiteral("example.com")},
                       {QStringLiteral("target"), QStringLiteral("DIRECT")}});
         if (SpinUntil([&] { return rules->rules().size() == 1; }, 5s))
           rules->toggle(rules->rules().front().toMap().value(QStringLiteral("id")).toString());
       },
       [](QObject* m) { return static_cast<config::RulesModel*>(m)->selected().size() == 1; }},
      {"ScriptsView.qml", "scripts",
       [](QObject* m) {
         auto* scripts = static_cast<config::ScriptsModel*>(m);
         if (scripts->scripts().isEmpty()) scripts->save(QStringLiteral("Drop ads"), scripts->templateText(), QString());
         if (SpinUntil([&] { return scripts->scripts().size() == 1; }, 5s))
           scripts->select(scripts->scripts().front().toMap().value(QStringLiteral("id")).toString());
       },
       [](QObject* m) { return !static_cast<config::ScriptsModel*>(m)->selectedId().isEmpty(); }},
      // Its page loads it at once, and all it holds is kept.
      {"LandingProxyView.qml", "landingProxies", NoUse,
       [](QObject* m) { return static_cast<config::LandingProxyModel*>(m)->loaded(); }, false},
  };
  auto show = [&](const Page& p) {
    loader->setProperty("source", QUrl(QStringLiteral("qrc:/qt-project.org/imports/Talvane/Views/") +
                                       QString::fromLatin1(p.file)));
    return ShownModel(*root, p.property);
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.file);
    EXPECT_EQ(ShownModel(*root, p.property), nullptr) << "a model without its page";
    QPointer<QObject> first = show(p);
    ASSERT_NE(first, nullptr) << "the page made no model";
    EXPECT_EQ(loader->property("item").value<QObject*>()->property("model").value<QObject*>(), first.data());
    p.use(first);
    ASSERT_TRUE(SpinUntil([&] { return p.used(first); }, 5s));
    loader->setProperty("source", QUrl());
    ASSERT_TRUE(Gone(first)) << "the page went, its model stays";
    EXPECT_EQ(ShownModel(*root, p.property), nullptr);

    QPointer<QObject> second = show(p);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second.data(), first.data());
    if (p.ownState) {
      EXPECT_FALSE(p.used(second)) << "the next page starts afresh";
    }
    p.use(second);
    EXPECT_TRUE(SpinUntil([&] { return p.used(second); }, 5s));
    loader->setProperty("source", QUrl());
    ASSERT_TRUE(Gone(second));
  }
}

// The dashboard's cards make their own model: two cards have two, a card
// that goes takes its model along, and the model has the services of the
// engine that made it.
TEST(PageLifeCards, EachCardMakesItsOwnModelAndTakesItAlong) {
  state::Container c;
  FakeActions actions{c};
  QQmlApplicationEngine engine;
  Register(engine, LocalServices(c, actions));
  engine.loadData(QByteArrayLiteral(
      "import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\n"
      "ThemedWindow { visible: true; width: 900; height: 700\n"
      "  Loader { objectName: \"first\"; width: 400; height: 200 }\n"
      "  Loader { objectName: \"second\"; y: 300; width: 400; height: 200 } }\n"));
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  ASSERT_NE(window, nullptr);
  QObject* first = FindNamed(TopItem(window), QStringLiteral("first"));
  QObject* second = FindNamed(TopItem(window), QStringLiteral("second"));
  ASSERT_TRUE(first && second);
  struct Card {
    const char* file;
    // Whether the model reads the container of the engine's services; none
    // for a card whose model needs none.
    std::function<bool(QObject*)> reads;
  };
  SetCampusNetworkEnabled(c, true);
  const Card cards[] = {
      {"CampusNetworkWidget.qml", [](QObject* m) { return m->property("on").toBool(); }},
      {"ScrollingNoticeBar.qml", nullptr},
      {"CarouselBanner.qml", nullptr},
  };
  auto model = [](QObject* loader) -> QObject* {
    auto* item = loader->property("item").value<QObject*>();
    return item ? item->property("model").value<QObject*>() : nullptr;
  };
  for (const Card& k : cards) {
    SCOPED_TRACE(k.file);
    const QUrl url(QStringLiteral("qrc:/qt-project.org/imports/Talvane/Views/") + QString::fromLatin1(k.file));
    first->setProperty("source", url);
    second->setProperty("source", url);
    QPointer<QObject> a = model(first);
    QPointer<QObject> b = model(second);
    ASSERT_NE(a, nullptr) << "the card made no model";
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.data(), b.data()) << "two cards share one model";
    if (k.reads) {
      EXPECT_TRUE(k.reads(a)) << "the model has other services than its engine's";
    }
    first->setProperty("source", QUrl());
    EXPECT_TRUE(Gone(a)) << "the card went, its model stays";
    EXPECT_FALSE(b.isNull()) << "the other card's model went along";
    second->setProperty("source", QUrl());
    EXPECT_TRUE(Gone(b));
  }
}

}  // namespace
}  // namespace talvane::views
