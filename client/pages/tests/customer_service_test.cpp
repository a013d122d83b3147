// The customer-service chat pages: what they write for the chat and keep
// between runs, their scripts (run in a JavaScript engine over stand-in
// storage), their load, error and retry courses against a fake web view,
// and the real web engine against stand-in chat pages on 127.0.0.1.
#include <gtest/gtest.h>

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtQml/QJSEngine>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtQuick/QQuickItem>

#include "client/common/app_path.hpp"
#include "client/common/picker.hpp"
#include "client/common/qt_text.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/pages/chatwoot_customer_service_page.hpp"
#include "client/pages/customer_service_chat.hpp"
#include "client/pages/customer_service_page.hpp"
#include "client/pages/customer_service_webview.hpp"
#include "client/pages/salesmartly_customer_service_page.hpp"
#include "client/viewkit/session_model.hpp"
#include "client/views/tests/fakes.hpp"
#include "client/views/tests/screen.hpp"
#include "client/views/views.hpp"
#include "client/core/tests/await.hpp"

namespace talvane::views {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Decodes as UTF-8 with an explicit length, so text beyond ASCII and embedded zero bytes survive.
// Comparisons with a QVariant or a map key need a real QString, which is why the literals in these
// tests carry this suffix.
QString operator""_q(const char* text, size_t n) { return QString::fromUtf8(text, static_cast<qsizetype>(n)); }

// Preferences with the encrypted store in a temporary home, where the web
// profiles keep their data too; a fake clock.
struct ChatWorld {
  // ChatHomeDir() hands back a reference to a setting that outlives a single world, so each world
  // points it at its own folder again. The body runs after the members are built, so home already
  // exists when its path is taken.
  ChatWorld() {
    ChatHomeDir() = home.Path();
    ChatwootWebViewEnv::ResetForTests();
  }
  // The member order matters. The preferences and the cipher take paths inside home, and secure
  // refers to both of them, so home has to be built first. Destruction runs the other way round,
  // which keeps the folder until its users are gone.
  testsupport::TempDir home{"chat-pages"};
  Preferences prefs{home.Join("prefs.json")};
  panel::PrefsCipher cipher{home.Join("prefs.key")};
  panel::SecurePreferences secure{prefs, cipher};
  state::Container c;
  FakeActions actions{c};
  FakeTimers timers;
  // The services hold pointers into this world, so the world must outlive each page or widget
  // built from them. The tests ensure that by declaring the world first.
  ViewServices Services() {
    ViewServices s = LocalServices(c, actions, &timers);
    s.prefs = &prefs;
    s.secure = &secure;
    return s;
  }
};

// Stands in for the QML view: records the scripts it is asked to run and
// answers each with what `answer` gives (a value, or an error text).
struct FakeView {
  // The connections belong to the host, yet their lambdas capture this object. Don't copy or move
  // a FakeView, and don't let the host run scripts after the view is gone.
  explicit FakeView(ChatWebHost& h) : host(h) {
    // Host and view live on one thread, so the signal is delivered directly and the answer goes
    // back while the host is still emitting. That is why tests can check the state on the line
    // after loadFinished() without waiting. An error text gives ok = false with "error", anything
    // else ok = true with "value".
    QObject::connect(&host, &ChatWebHost::runScript, &host, [this](int id, const QString& code) {
      scripts.push_back(code.toStdString());
      const ScriptResult r = answer(code.toStdString());
      host.scriptFinished(id, r.error ? QVariantMap{{"ok"_q, false}, {"error"_q, QString::fromStdString(*r.error)}}
                                      : QVariantMap{{"ok"_q, true}, {"value"_q, r.value}});
    });
    QObject::connect(&host, &ChatWebHost::reloadRequested, &host, [this] { ++reloads; });
  }
  // Tells the host that its view exists. The tests call it after Show() or Start() and before they
  // report any load event.
  void Create() { host.viewCreated(); }
  // The page calls a host handler; gives its result.
  QVariant Call(const QString& name, const QVariantList& args = {}) {
    // The spy has to be in place before the call, since a handler may answer at once and the
    // signal would be missed. A handler that answers later gets up to 5 s. With no answer the
    // check fails and an invalid QVariant comes back.
    QSignalSpy results(&host.Bridge(), &ChatBridge::handlerResult);
    host.Bridge().callHandler(++nextCall, name, args);
    EXPECT_TRUE(results.count() > 0 || results.wait(5000)) << name.toStdString();
    return results.isEmpty() ? QVariant() : results.last().at(1);
  }
  // Searches the scripts recorded since the view was made or since a test last cleared the list.
  // To prove that a later event did not run something, clear scripts first.
  bool Ran(const std::string& part) const {
    return std::any_of(scripts.begin(), scripts.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }

  ChatWebHost& host;
  // By default a script succeeds and gives an invalid QVariant, as a page script without a return
  // value would. Tests replace this function when the value or an error decides the course.
  std::function<ScriptResult(const std::string&)> answer = [](const std::string&) { return ScriptResult{}; };
  std::vector<std::string> scripts;
  int reloads = 0;
  int nextCall = 0;
};

// The plan name contains quotes on purpose, so whatever turns the plan into JSON or script text
// has to escape them. u and d are added up as used traffic, and a total of 0 stands for no quota.
panel::SubscribeInfo ChatSub(int64_t u, int64_t d, int64_t total) {
  panel::SubscribeInfo s;
  s.plan.id = 7;
  s.plan.name = "Pro \"Plus\"";
  s.u = u;
  s.d = d;
  s.transferEnable = total;
  return s;
}

TEST(ChatKeys, EachPageKeysItsStateByItsUserPart) {
  // The bytes of "ab?" give "YWI/" in plain Base64. The URL form turns the slash into an
  // underscore, so a key never contains one from the encoding.
  EXPECT_EQ(B64Url("ab?"), "YWI_");
  EXPECT_EQ(B64Url("a"), "YQ==");  // padded
  EXPECT_EQ(CrispChatStateKey("site", ""), "crisp_chat_state_" + B64Url("site|"));
  // The conversation key joins server, inbox token and user part with bars before encoding. Two
  // inboxes on one server, or two users of one inbox, therefore keep separate conversations.
  EXPECT_EQ(ChatwootConversationKey("https://h", "t/1", "anonymous"),
            "chatwoot_conversation_" + B64Url("https://h|t/1|anonymous"));
  // Salesmartly: no user record is "anonymous", an empty e-mail stays empty.
  EXPECT_EQ(BuildCustomerServiceCacheKey("https://s/chat", std::nullopt),
            "customer_service_cache_" + B64Url("salesmartly|https://s/chat|anonymous"));
  EXPECT_EQ(BuildCustomerServiceCacheKey("https://s/chat", std::string()),
            "customer_service_cache_" + B64Url("salesmartly|https://s/chat|"));
  // Chat records hold session data, so each key must be one that SecurePreferences counts as
  // sensitive. Whoever changes a key prefix has to keep IsSensitiveKey() in step, or this loop
  // fails.
  for (const auto& key : {CrispChatStateKey("a", "b"), ChatwootConversationKey("a", "b", "c"),
                          BuildCustomerServiceCacheKey("a", std::nullopt)})
    EXPECT_TRUE(panel::SecurePreferences::IsSensitiveKey(key)) << key;
}

TEST(ChatFormats, TrafficExpiryAndFileTypes) {
  // A GB here is 1,073,741,824 bytes, so 1,610,612,736 / 1,073,741,824 = 1.50. Negative amounts
  // keep the same format because the remaining traffic drops below zero once more is used than the
  // quota allows.
  EXPECT_EQ(FormatCustomerServiceTraffic(1'610'612'736), "1.50 GB");
  EXPECT_EQ(FormatCustomerServiceTraffic(0), "0.00 GB");
  EXPECT_EQ(FormatCustomerServiceTraffic(-1'073'741'824), "-1.00 GB");

  EXPECT_EQ(FormatCustomerServiceExpiredAt(std::nullopt), S(T().noExpired()));
  // The formatter takes seconds as well as milliseconds and must tell them apart by size: this
  // moment is about 1.74 billion in seconds and 1.74 trillion in milliseconds. Both have to give
  // the same day.
  const int64_t seconds = QDateTime(QDate(2025, 3, 7), QTime(12, 0)).toSecsSinceEpoch();
  EXPECT_EQ(FormatCustomerServiceExpiredAt(seconds), "2025-03-07");
  EXPECT_EQ(FormatCustomerServiceExpiredAt(seconds * 1000), "2025-03-07");

  struct Case {
    const char* name;
    const char* mime;
  };
  for (const auto& c : {Case{"PHOTO.PNG", "image/png"}, Case{"a.b.JPEG", "image/jpeg"}, Case{"x.jpg", "image/jpeg"},
                        Case{"x.webp", "image/webp"}, Case{"x.gif", "image/gif"}, Case{"x.bmp", "image/bmp"},
                        Case{"doc.Pdf", "application/pdf"}, Case{"notes.txt", "application/octet-stream"},
                        Case{"README", "application/octet-stream"}}) {
    // The type follows the text after the last dot, whatever its case, so "a.b.JPEG" is a JPEG. An
    // extension that is not listed, or a name without a dot, falls back to the general binary type
    // instead of failing.
    EXPECT_EQ(CustomerServiceMimeType(c.name), c.mime) << c.name;
  }
}

TEST(ChatFiles, TheHandOverCarriesTheFileAndRefusesHugeOnes) {
  testsupport::TempDir dir{"chat-files"};
  const std::string path = dir.Join("PHOTO.PNG");
  {
    // The inner block closes the file, and so flushes it, before it is read back. The length 6 is
    // given explicitly and counts the byte 0x89, the three letters, CR and LF.
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("\x89PNG\r\n", 6));
  }
  // The record is what the page's script receives, so the bytes travel as Base64 text beside name,
  // type and size. Decoding must return the same six bytes, including 0x89, which is not valid
  // UTF-8 on its own and would be damaged if the content were handled as text.
  const QVariantMap r = HandOverRecord(path);
  EXPECT_TRUE(r["success"_q].toBool());
  EXPECT_EQ(r["fileName"_q].toString(), QStringLiteral("PHOTO.PNG"));
  EXPECT_EQ(r["mimeType"_q].toString(), QStringLiteral("image/png"));
  EXPECT_EQ(r["fileSize"_q].toLongLong(), 6);
  EXPECT_EQ(QByteArray::fromBase64(r["fileData"_q].toString().toLatin1()), QByteArray("\x89PNG\r\n", 6));

  const std::string big = dir.Join("big.pdf");
  {
    // Resizing makes a file of the wanted length without writing any content from the test. One
    // byte over the limit is the smallest size that has to be refused.
    QFile f(QString::fromStdString(big));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(kMaxHandOverBytes + 1));
  }
  // Called directly, the hand-over throws. SelectChatFile() further down meets the same file and
  // turns the failure into a record with an "error" text, since the page expects an answer rather
  // than an exception.
  EXPECT_THROW(HandOverRecord(big), std::runtime_error);

  // A picker that answers with whatever the test has put into answer, where no value means the
  // user cancelled. It also notes the extensions it was asked for. The chat goes through
  // OpenFileOf(); the other two overrides complete the interface.
  struct Dialogs : FileDialogs {
    std::optional<std::string> answer;
    std::vector<std::string> extensions;
    QCoro::Task<std::optional<std::string>> OpenFile(std::string) override { co_return answer; }
    QCoro::Task<std::optional<std::string>> OpenFileOf(std::string, std::vector<std::string> ext) override {
      extensions = ext;
      co_return answer;
    }
    QCoro::Task<std::optional<std::string>> SaveFile(std::string, std::string) override { co_return std::nullopt; }
  } dialogs;
  // Cancelling gives a record with success = false and nothing else. Comparing the whole map
  // matters: the absence of "error" is what sets a cancelled choice apart from a refused or
  // unreadable file, which carry a message.
  EXPECT_EQ(core::test::Await(SelectChatFile(&dialogs, "x: ")), (QVariantMap{{"success"_q, false}}));
  EXPECT_EQ(dialogs.extensions, (std::vector<std::string>{"jpg", "jpeg", "png", "gif", "webp", "bmp", "pdf"}));
  dialogs.answer = big;
  const QVariantMap refused = core::test::Await(SelectChatFile(&dialogs, "x: "));
  EXPECT_FALSE(refused["success"_q].toBool());
  EXPECT_FALSE(refused["error"_q].toString().isEmpty());
  // The path was chosen but cannot be read. This too must end in an error record, not in an
  // exception leaving the coroutine.
  dialogs.answer = dir.Join("missing.png");
  EXPECT_FALSE(core::test::Await(SelectChatFile(&dialogs, "x: "))["error"_q].toString().isEmpty());
  dialogs.answer = path;
  EXPECT_TRUE(core::test::Await(SelectChatFile(&dialogs, "x: "))["success"_q].toBool());
}

TEST(ChatPermissions, OnlyTheChatsOwnOriginGetsNotifications) {
  ChatWebHost host("", CustomerServiceWebViewSettings(), "");
  // The first address sets the origin that later requests are measured against. Its path and query
  // play no part in the comparison.
  host.SetFirstUrl("https://chat.example.com/widget?x=1");
  // The view passes the kind of permission as a plain number. Of the three tried here only
  // notifications may be granted, and the other two are refused even to the chat's own origin.
  constexpr int kMic = 0, kGeo = 3, kNotify = 6;
  EXPECT_TRUE(host.permissionAllowed(QUrl("https://chat.example.com"_q), kNotify));
  // An origin is scheme, host and port. Host names ignore case, and 443 is the default port of
  // https, so this address equals the first one. The refusals below each change one part: the
  // scheme, the host, then the port.
  EXPECT_TRUE(host.permissionAllowed(QUrl("https://CHAT.example.com:443/"_q), kNotify));
  EXPECT_FALSE(host.permissionAllowed(QUrl("https://chat.example.com"_q), kMic));
  EXPECT_FALSE(host.permissionAllowed(QUrl("https://chat.example.com"_q), kGeo));
  EXPECT_FALSE(host.permissionAllowed(QUrl("http://chat.example.com"_q), kNotify));
  EXPECT_FALSE(host.permissionAllowed(QUrl("https://evil.example.com"_q), kNotify));
  EXPECT_FALSE(host.permissionAllowed(QUrl("https://chat.example.com:8443"_q), kNotify));
}

TEST(ChatConsole, EachPageHasItsPrefix) {
  // A prefix may contain {level}, which is replaced by the name of the level, here 1 for
  // "warning". The second host's prefix has no placeholder, so its lines look the same at each
  // level. The escaped bytes are one UTF-8 character.
  ChatWebHost crisp("\xF0\x9F\x8C\x90 WebView Console [{level}]: ", CrispWebViewSettings(), "");
  EXPECT_EQ(crisp.ConsoleLine(1, "hi"), "\xF0\x9F\x8C\x90 WebView Console [warning]: hi");
  ChatWebHost chatwoot("Chatwoot: ", CustomerServiceWebViewSettings(), "");
  EXPECT_EQ(chatwoot.ConsoleLine(0, "hi"), "Chatwoot: hi");
}

TEST(CrispData, ThePlanDataInItsOrder) {
  // Without a subscription the plan fields are left out altogether rather than sent empty.
  const Json bare = CrispChatData(std::nullopt, "2.1.0");
  EXPECT_EQ(bare.dump(), R"({"platform":"Windows","app_version":"2.1.0"})");

  // No quota but traffic used: 0.00% and a negative remainder; no expiry.
  panel::SubscribeInfo sub = ChatSub(1'073'741'824, 536'870'912, 0);
  // With u = 1 GB and d = 0.5 GB the used traffic is 1.50 GB, and 0 minus that leaves -1.50 GB.
  // The percentage cannot be worked out with a quota of 0, so a fixed 0.00% stands in for the
  // division.
  sub.resetDay = 5;
  const Json d = CrispChatData(sub, "2.1.0");
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The order is part of what is checked. "platform" coming before "app_version" shows that Json
  // keeps the order of insertion; a type that sorts its keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "app_version", "plan_name", "plan_id", "expired_at",
                                            "transfer_enable", "used_traffic", "remaining_traffic",
                                            "usage_percentage", "reset_day"}));
  // Numbers go out as text, so the plan with id 7 becomes "7" and the reset day 5 becomes "5".
  EXPECT_EQ(d["plan_id"], "7");
  EXPECT_EQ(d["expired_at"], S(T().noExpired()));
  EXPECT_EQ(d["used_traffic"], "1.50 GB");
  EXPECT_EQ(d["remaining_traffic"], "-1.50 GB");
  EXPECT_EQ(d["usage_percentage"], "0.00%");
  EXPECT_EQ(d["reset_day"], "5");
  // One byte used of three is 33.33%, rounded to two places. The next line shows that a
  // subscription without a reset day leaves the field out instead of sending a zero.
  EXPECT_EQ(CrispChatData(ChatSub(1, 0, 3), "v")["usage_percentage"], "33.33%");
  EXPECT_FALSE(CrispChatData(ChatSub(1, 0, 3), "v").contains("reset_day"));
}

TEST(ChatwootData, LanguageAddressAttributesAndUserScript) {
  struct Lang {
    std::optional<std::string> client;
    const char* chat;
  };
  // Both separators are accepted, and a region that is not needed is cut, so "ru_RU" gives "ru".
  // Among the Chinese variants only zh_TW keeps its own value here, and zh_HK goes to zh_CN. An
  // unsupported language and no language at all both end at "en".
  for (const auto& c : {Lang{"zh_TW", "zh_TW"}, Lang{"zh-CN", "zh_CN"}, Lang{"zh", "zh_CN"}, Lang{"zh_HK", "zh_CN"},
                        Lang{"ko", "ko"}, Lang{"ru_RU", "ru"}, Lang{"fr", "en"}, Lang{std::nullopt, "en"}})
    EXPECT_EQ(ChatwootLocale(c.client), c.chat) << c.client.value_or("(none)");

  // The query is encoded as a form: the slash becomes %2F and the space a plus sign. An empty
  // token leaves the bare name without an equals sign, and an empty conversation is dropped just
  // like a missing one, as the next two checks show.
  EXPECT_EQ(ChatwootWidgetUrl("https://chat.example.com", "ab/c d", "zh_TW", std::nullopt),
            "https://chat.example.com/widget?website_token=ab%2Fc+d&locale=zh_TW");
  EXPECT_EQ(ChatwootWidgetUrl("https://h", "", "en", std::string("tok~1.")),
            "https://h/widget?website_token&locale=en&cw_conversation=tok~1.");
  EXPECT_EQ(ChatwootWidgetUrl("https://h", "t", "en", std::string()), "https://h/widget?website_token=t&locale=en");

  panel::CurrentCurrencySymbol();
  // The present time is handed to ChatwootCustomAttributes() as a parameter, so the expiry below
  // is exactly one day before it. The expiry is stored in seconds, hence the division by 1000.
  const int64_t now = QDateTime::currentMSecsSinceEpoch();
  // The balance is in hundredths, so 1234 is shown as 12.34. The address contains both kinds of
  // quotes, which would end a script string early if they were not escaped.
  panel::UserInfo user{"o'neil\"x@example.com", 1234, 0};
  panel::SubscribeInfo sub = ChatSub(1'073'741'824, 0, 2'147'483'648);
  sub.expiredAt = (now - 86'400'000) / 1000;  // yesterday
  const Json a = ChatwootCustomAttributes(user, sub, "\xC2\xA5", now);
  // The currency sign and the digits are two literals on purpose. In one literal the hexadecimal
  // escape would go on into "12" and name a different value. The used traffic of 1.00 GB is u plus
  // d, and the passed expiry shows a text instead of a date.
  EXPECT_EQ(a.dump(), "{\"platform\":\"Windows\",\"balance\":\"\xC2\xA5" "12.34\",\"plan_name\":\"Pro \\\"Plus\\\"\","
                      "\"expired_at\":\"" + S(T().expired()) + "!\",\"transfer_enable\":\"2.00 GB\","
                      "\"used_traffic\":\"1.00 GB\"}");
  // With neither user nor subscription the object is empty, without even the platform. The next
  // line shows that a balance of 0 is left out as well.
  EXPECT_EQ(ChatwootCustomAttributes(std::nullopt, std::nullopt, "$", now), Json::object());
  EXPECT_FALSE(ChatwootCustomAttributes(panel::UserInfo{"a@b", 0, 0}, std::nullopt, "$", now).contains("balance"));

  // The user script's messages reach the page unchanged, quotes and all.
  const std::string script = ChatwootUserScript(user, "en", a);
  QJSEngine js;
  js.evaluate(QStringLiteral("var posted = []; var window = { location: { origin: 'https://h' },"
                             " postMessage: function (m, o) { posted.push([m, o]); } };"));
  const QJSValue ran = js.evaluate(QString::fromStdString(script));
  ASSERT_FALSE(ran.isError()) << ran.toString().toStdString();
  const QVariantList posted = js.globalObject().property("posted"_q).toVariant().toList();
  ASSERT_EQ(posted.size(), 3);
  const QString first = posted[0].toList()[0].toString();
  ASSERT_TRUE(first.startsWith("chatwoot-widget:"_q));
  // The prefix "chatwoot-widget:" is 16 characters long, and the rest is the JSON message.
  const QVariantMap setUser = QJsonDocument::fromJson(first.mid(16).toUtf8()).toVariant().toMap();
  EXPECT_EQ(setUser["event"_q], "set-user"_q);
  EXPECT_EQ(setUser["identifier"_q].toString().toStdString(), user.email);
  // The display name is the part of the e-mail before the @ sign. The message is addressed to the
  // page's own origin rather than to any receiver.
  EXPECT_EQ(setUser["user"_q].toMap()["name"_q].toString().toStdString(), "o'neil\"x");
  EXPECT_EQ(posted[0].toList()[1], "https://h"_q);
  EXPECT_TRUE(posted[1].toList()[0].toString().contains("\"set-locale\""_q));
  EXPECT_TRUE(posted[2].toList()[0].toString().contains("\"set-custom-attributes\""_q));
  // Without a user record: only the language.
  EXPECT_EQ(ChatwootUserScript(std::nullopt, "ko", Json::object()),
            R"(window.postMessage("chatwoot-widget:{\"event\":\"set-locale\",\"locale\":\"ko\"}", window.location.origin);)");
}

// A JavaScript engine with stand-in storage and the few page globals the
// scripts touch.
struct PageJs {
  // Make a new PageJs for each page that is to be separate. Storage, recorded calls and timers
  // belong to the engine, and scripts run in the same one see each other's traces, which the
  // repeated-run check for Crisp relies on.
  QJSEngine js;
  PageJs() {
    // A plain QJSEngine has no console object, so a script that logs would stop with an error
    // without this extension.
    js.installExtensions(QJSEngine::ConsoleExtension);
    // The storage copies the real one where it counts: values become text, a missing key gives
    // null, and key(i) follows the order of insertion. Since window is the global object, a
    // script's window properties are visible as globals. Timers and listeners are only recorded,
    // not run, so a test sees delays without waiting.
    js.evaluate(QStringLiteral(R"JS(
      function Storage() { this.m = {}; this.order = []; }
      Storage.prototype.setItem = function (k, v) { if (!(k in this.m)) this.order.push(k); this.m[k] = String(v); };
      Storage.prototype.getItem = function (k) { return k in this.m ? this.m[k] : null; };
      Storage.prototype.key = function (i) { return this.order[i] === undefined ? null : this.order[i]; };
      Object.defineProperty(Storage.prototype, "length", { get: function () { return this.order.length; } });
      var window = this;
      var localStorage = new Storage(), sessionStorage = new Storage();
      var handlerCalls = [];
      var talvaneHost = { callHandler: function (n) { handlerCalls.push([n].concat(Array.prototype.slice.call(arguments, 1))); return Promise.resolve(null); } };
      var timers = [];
      function setTimeout(f, ms) { timers.push([f, ms]); return timers.length; }
      function setInterval(f, ms) { timers.push([f, ms, "interval"]); return timers.length; }
      var listeners = [];
      var document = { visibilityState: "visible", head: { children: [], appendChild: function (c) { this.children.push(c); } },
        addEventListener: function (n, f, c) { listeners.push([n, c]); },
        createElement: function (t) { return { tagName: t.toUpperCase() }; } };
      function addEventListener(n, f) { listeners.push(["window:" + n]); }
      var HTMLInputElement = function () {}; HTMLInputElement.prototype.click = function () {};
    )JS"));
  }
  // The bodies contain return statements, which are legal only inside a function. The line break
  // before the closing brace keeps a line comment at the end of a body from swallowing it.
  QJSValue RunBody(const std::string& body) {
    return js.evaluate(QString::fromStdString("(function () {\n" + body + "\n})()"));
  }
  // Evaluates in the global scope, so it sees what a script left on window but not the variables
  // inside its function.
  QVariant Get(const char* expr) { return js.evaluate(QString::fromLatin1(expr)).toVariant(); }
};

TEST(ChatScripts, StorageIsCollectedAndRestoredByTheServiceMarker) {
  PageJs page;
  // Three cases in one go: "Crisp-Session" matches the marker despite its capital, "other" has no
  // marker and must stay out, and the empty value must be kept, as an entry with empty text
  // differs from a missing one.
  page.js.evaluate(QStringLiteral("localStorage.setItem('Crisp-Session', 'a'); localStorage.setItem('other', 'b');"
                                  "sessionStorage.setItem('x_crisp_y', ''); window.CRISP_TOKEN_ID = 'tok';"));
  const QJSValue collected = page.RunBody(CollectChatStateBody("crisp", true));
  ASSERT_FALSE(collected.isError()) << collected.toString().toStdString();
  const QVariantMap record = collected.toVariant().toMap();
  EXPECT_EQ(record["localStorage"_q].toMap(), (QVariantMap{{"Crisp-Session"_q, "a"_q}}));
  EXPECT_EQ(record["sessionStorage"_q].toMap(), (QVariantMap{{"x_crisp_y"_q, ""_q}}));
  EXPECT_EQ(record["crispTokenId"_q], "tok"_q);
  EXPECT_GT(record["updatedAt"_q].toDouble(), 0);
  // The same page still has a token, but the second argument is false here, so the record must not
  // mention it.
  EXPECT_FALSE(page.RunBody(CollectChatStateBody("sales", false)).toVariant().toMap().contains("crispTokenId"_q));

  // Salesmartly's load-time script puts back only entries with its marker
  // and text values, then reports the page loaded and persists.
  PageJs fresh;
  // One entry for each rule. "SALES_id" matches whatever its case, "crisp" lacks the marker, and
  // "sales_n" has it but holds a number instead of text. Only the first is restored to local
  // storage.
  Json stored = Json::parse(R"({"localStorage":{"SALES_id":"1","crisp":"no","sales_n":5},"sessionStorage":{"s-sales":"2"}})");
  const QJSValue ran = fresh.RunBody(SalesmartlyLoadScript(stored));
  ASSERT_FALSE(ran.isError()) << ran.toString().toStdString();
  EXPECT_EQ(fresh.Get("localStorage.order").toStringList(), QStringList{"SALES_id"_q});
  EXPECT_EQ(fresh.Get("sessionStorage.getItem('s-sales')").toString(), "2"_q);
  EXPECT_TRUE(fresh.Get("window._salesmartlyFileInterceptorInstalled").toBool());
  const QVariantList calls = fresh.Get("handlerCalls").toList();
  // onLoad comes first and the persist second, both within the same run. The persisted record is
  // collected from the page after the restore, so it already holds the entry just put back;
  // persisting before the restore would overwrite the stored state with an empty one.
  ASSERT_EQ(calls.size(), 2);
  EXPECT_EQ(calls[0].toList()[0], "onLoad"_q);
  EXPECT_EQ(calls[1].toList()[0], "persistChatState"_q);
  EXPECT_EQ(calls[1].toList()[1].toMap()["localStorage"_q].toMap(), (QVariantMap{{"SALES_id"_q, "1"_q}}));
  // Persistence every 10 s and the file interception after 1.5 s.
  EXPECT_EQ(fresh.Get("timers.map(function (t) { return t[1]; })").toList(), (QVariantList{10000, 1500}));
}

TEST(ChatScripts, CrispGetsTheUserUnchangedAndItsStateBeforeTheClientScript) {
  PageJs page;
  // Each special part could break a script in its own way: the quotes end a string, the closing
  // tag ends a script element in HTML, and the last three bytes are U+2028, a line separator that
  // older JavaScript does not allow inside a string literal.
  const std::string email = "a\"b'</script>\xE2\x80\xA8@example.com";
  Json state = Json::parse(R"({"localStorage":{"crisp-client/session":"s1"},"crispTokenId":"T-1"})");
  const std::string script = CrispLoadScript("web\"id", email, email, CrispChatData(ChatSub(0, 0, 1), "1.0"), state,
                                             "https://client.example/l.js");
  const QJSValue ran = page.RunBody(script);
  ASSERT_FALSE(ran.isError()) << ran.toString().toStdString();
  // Before the client script loads: the token, the storage and the website.
  EXPECT_EQ(page.Get("window.CRISP_TOKEN_ID").toString(), "T-1"_q);
  EXPECT_EQ(page.Get("localStorage.getItem('crisp-client/session')").toString(), "s1"_q);
  EXPECT_EQ(page.Get("window.CRISP_WEBSITE_ID").toString(), "web\"id"_q);
  EXPECT_EQ(page.Get("document.head.children[0].src").toString(), "https://client.example/l.js"_q);
  EXPECT_TRUE(page.Get("window.CRISP_RUNTIME_CONFIG.lock_maximized").toBool());
  // The client script loaded: the commands, then onLoad and a persist.
  page.js.evaluate(QStringLiteral("document.head.children[0].onload()"));
  // Each command is an array of "set", a name and a list of arguments, which explains the repeated
  // indexing below. With an e-mail and a name there are three: the address, the nickname and the
  // plan data as pairs.
  const QVariantList commands = page.Get("window.$crisp.filter(function (c) { return c[0] === 'set'; })").toList();
  ASSERT_EQ(commands.size(), 3);
  EXPECT_EQ(commands[0].toList()[1], "user:email"_q);
  EXPECT_EQ(commands[0].toList()[2].toList()[0].toString().toStdString(), email);
  EXPECT_EQ(commands[1].toList()[2].toList()[0].toString().toStdString(), email);
  const QVariantList pairs = commands[2].toList()[2].toList()[0].toList();
  ASSERT_GE(pairs.size(), 2);
  EXPECT_EQ(pairs[0].toList(), (QVariantList{"platform"_q, "Windows"_q}));
  EXPECT_EQ(pairs[1].toList(), (QVariantList{"app_version"_q, "1.0"_q}));
  // This flag marks the document as set up. The second run of the script below finds it and leaves
  // without adding another script element.
  EXPECT_TRUE(page.Get("window.crispInitialized").toBool());
  const QVariantList calls = page.Get("handlerCalls").toList();
  ASSERT_EQ(calls.size(), 2);
  EXPECT_EQ(calls[0].toList()[0], "onLoad"_q);
  EXPECT_EQ(calls[1].toList()[0], "persistChatState"_q);
  // Run again on the same document: Crisp is set up, nothing is added.
  ASSERT_FALSE(page.RunBody(script).isError());
  EXPECT_EQ(page.Get("document.head.children.length").toInt(), 1);
  // No e-mail and no name: no user commands.
  PageJs guest;
  // A guest still sends one command, the plan data, because the platform and the version are known
  // without a user.
  ASSERT_FALSE(guest.RunBody(CrispLoadScript("w", "", "", CrispChatData(std::nullopt, "1"), std::nullopt, "x")).isError());
  guest.js.evaluate(QStringLiteral("document.head.children[0].onload()"));
  EXPECT_EQ(guest.Get("window.$crisp.filter(function (c) { return c[0] === 'set'; }).length").toInt(), 1);
}

TEST(ChatScripts, EveryScriptParses) {
  QJSEngine js;
  // The running tests cover only some of these scripts. Building a function from a body parses it
  // without executing it, so scripts that need a real page can be checked for syntax too.
  const std::string bodies[] = {UploadRequestPatchScript("_crispXhrPatched"),
                                ChatwootBridgeScript("window.x = \"y\";"),
                                ChatwootHarvestScript(),
                                CollectChatStateBody("sales", false),
                                FileInterceptionScript(true),
                                WrapFunctionBody("return 1;")};
  for (const auto& body : bodies) {
    // The body is passed as an argument instead of being pasted into source text, so it needs no
    // escaping here. A syntax error comes back as an error value, which is printed together with
    // the body.
    const QJSValue f = js.evaluate(QStringLiteral("(function (body) { return new Function(body); })")).call(
        {QString::fromStdString(body)});
    EXPECT_FALSE(f.isError()) << f.toString().toStdString() << "\n" << body;
  }
}

// Four load errors on the Crisp widget: retries after 2, 4 and 6 s, the
// button counting 2/3 and 3/3, then a final view without one.
TEST(CrispWidget, LoadErrorsRetryThreeTimesThenStop) {
  ChatWorld w;
  // The second value is the nickname and the third the e-mail. An empty e-mail with the nickname
  // "User" is what a visitor who has not signed in gets.
  ChatWidget::Inputs in{"site", "User", "", CrispChatData(std::nullopt, "1"), "https://embed.example/"};
  ChatWidget widget(w.Services(), in);
  FakeView view(widget.Host());
  widget.Show();
  EXPECT_EQ(widget.State(), ChatLoadingState::kLoading);
  view.Create();
  // The third argument is the engine's error code and the second the error's domain as a number.
  // Domain 2 gives the name "ConnectionErrorDomain" in the text below.
  auto error = [&] { widget.Host().loadFailed("https://embed.example/"_q, 2, -105, "Name not resolved"_q); };
  error();
  EXPECT_EQ(widget.State(), ChatLoadingState::kError);
  EXPECT_EQ(S(widget.errorText()), "加载错误 (ConnectionErrorDomain): Name not resolved");
  EXPECT_FALSE(widget.Host().webViewShown());
  EXPECT_TRUE(widget.canRetry());
  EXPECT_EQ(S(widget.retryText()), "Retry (2/3)");
  // Stopping one millisecond short proves that the wait is the full 2 s and that the error stays
  // visible until then.
  w.timers.Advance(1999ms);
  EXPECT_EQ(widget.State(), ChatLoadingState::kError);
  w.timers.Advance(1ms);
  EXPECT_EQ(widget.State(), ChatLoadingState::kLoading);
  EXPECT_TRUE(widget.Host().webViewShown());
  error();
  EXPECT_EQ(S(widget.retryText()), "Retry (3/3)");
  w.timers.Advance(4s);
  EXPECT_EQ(widget.State(), ChatLoadingState::kLoading);
  error();
  // After the third error the button is already gone, but one automatic retry is still waiting and
  // starts 6 s later. Only the fourth error leaves no timer pending, so button and timer end one
  // step apart.
  EXPECT_FALSE(widget.canRetry());
  w.timers.Advance(6s);
  EXPECT_EQ(widget.State(), ChatLoadingState::kLoading);
  error();
  EXPECT_FALSE(widget.canRetry());
  EXPECT_EQ(w.timers.Pending(), 0u);
  w.timers.Advance(60s);
  EXPECT_EQ(widget.State(), ChatLoadingState::kError);
  // The retry button is gone, and pressing it anyway does nothing.
  widget.retry();
  EXPECT_EQ(widget.State(), ChatLoadingState::kError);
}

TEST(CrispWidget, TheRetryButtonStartsTheCountAgain) {
  ChatWorld w;
  ChatWidget widget(w.Services(), {"site", "User", "", Json::object(), "https://embed.example/"});
  FakeView view(widget.Host());
  widget.Show();
  view.Create();
  // Two errors in one load count twice, so the text moves straight to 3/3. Just one timer may
  // remain, or the widget would start loading twice.
  widget.Host().loadFailed("u"_q, 2, -1, "x"_q);
  widget.Host().loadFailed("u"_q, 2, -1, "x"_q);  // a second error cancels the first timer
  EXPECT_EQ(S(widget.retryText()), "Retry (3/3)");
  EXPECT_EQ(w.timers.Pending(), 1u);
  // Pressing the button sets the count to 0, so the next error shows 2/3 again and the full series
  // of automatic retries is available once more.
  widget.retry();
  EXPECT_EQ(widget.State(), ChatLoadingState::kLoading);
  EXPECT_EQ(widget.Attempts(), 0);
  widget.Host().loadFailed("u"_q, 2, -1, "x"_q);
  EXPECT_EQ(S(widget.retryText()), "Retry (2/3)");
}

TEST(CrispWidget, LoadsInjectOnceHandlersWorkAndClosingKeepsTheState) {
  ChatWorld w;
  ChatWidget widget(w.Services(), {"site", "a@b.c", "a@b.c", CrispChatData(std::nullopt, "1"), "https://embed/"});
  FakeView view(widget.Host());
  int loads = 0;
  widget.onLoad = [&] { ++loads; };
  bool initialised = false;
  // The scripts are told apart by fragments of their text. The load-time script contains the
  // collecting function as well, so a collection counts as one only if "setupCrisp" is absent;
  // otherwise the injection would get a stored record as its result.
  view.answer = [&](const std::string& code) -> ScriptResult {
    if (code.find("return window.crispInitialized || false;") != std::string::npos) return {initialised, {}};
    if (code.find("collectChatState()") != std::string::npos && code.find("setupCrisp") == std::string::npos)
      return {QVariantMap{{"localStorage"_q, QVariantMap{{"crisp-a"_q, "1"_q}}}, {"crispTokenId"_q, "T"_q}}, {}};
    return {true, {}};
  };
  widget.Show();
  view.Create();
  // A finished load first asks the page whether Crisp is set up. The answer is false here, so the
  // load-time script is injected and the widget waits for the page's own onLoad call before it
  // counts as loaded.
  widget.Host().loadFinished("https://embed/"_q);
  EXPECT_TRUE(view.Ran("function setupCrisp"));
  EXPECT_EQ(widget.State(), ChatLoadingState::kLoading);  // until the page says onLoad
  EXPECT_EQ(view.Call("onLoad"_q), QVariant());
  EXPECT_EQ(widget.State(), ChatLoadingState::kLoaded);
  EXPECT_EQ(loads, 1);
  // A second load finish on the same document only marks it loaded.
  initialised = true;
  // Cleared so that the next check sees only what the second load finish ran. The flag is now
  // true, so no injection follows, yet the onLoad callback still runs again.
  view.scripts.clear();
  widget.Host().loadFinished("https://embed/"_q);
  EXPECT_FALSE(view.Ran("function setupCrisp"));
  EXPECT_EQ(loads, 2);

  // The handler answers with JSON as text, not with a map, so the page has to parse it and so does
  // this test.
  const QVariantMap info = QJsonDocument::fromJson(view.Call("UploadInfo"_q).toString().toUtf8()).toVariant().toMap();
  EXPECT_EQ(info["webid"_q], "site"_q);
  EXPECT_EQ(info["email"_q], "a@b.c"_q);
  EXPECT_EQ(info["session_data"_q].toMap()["platform"_q], "Windows"_q);

  // The page's record is stored as it came. A value that is not an object is ignored, so a bad
  // call cannot wipe the state kept before it.
  view.Call("persistChatState"_q, {QVariantMap{{"localStorage"_q, QVariantMap{{"crisp-x"_q, "y"_q}}}}});
  EXPECT_EQ(ReadChatRecord(&w.secure, widget.StateKey())->dump(), R"({"localStorage":{"crisp-x":"y"}})");
  view.Call("persistChatState"_q, {QStringLiteral("not an object")});
  EXPECT_EQ(ReadChatRecord(&w.secure, widget.StateKey())->dump(), R"({"localStorage":{"crisp-x":"y"}})");
  EXPECT_EQ(view.Call("selectFile"_q).toMap()["success"_q], false);  // no file dialog here

  bool closed = false;
  // Closing collects the state one last time and reports back only when that is done. FakeView
  // answers at once, so the callback has already run on the next line; with a real page it comes
  // later.
  widget.Close([&] { closed = true; });
  EXPECT_TRUE(closed);
  EXPECT_EQ((*ReadChatRecord(&w.secure, widget.StateKey()))["crispTokenId"], "T");
  // The handlers are taken away on closing, so calls that a page still makes afterwards find
  // nobody to answer.
  EXPECT_FALSE(widget.Host().Bridge().HasHandler("onLoad"));
  // The stored state goes into the next page's script.
  ChatWidget again(w.Services(), {"site", "a@b.c", "a@b.c", Json::object(), "https://embed/"});
  FakeView second(again.Host());
  // Answering false makes the widget believe the document is new, which is what leads it to inject
  // the script with the stored state.
  second.answer = [](const std::string&) { return ScriptResult{false, {}}; };
  again.Show();
  second.Create();
  again.Host().loadFinished("https://embed/"_q);
  EXPECT_TRUE(second.Ran("\"crispTokenId\":\"T\""));
}

TEST(CrispWidget, AFailingLoadTimeScriptIsAnError) {
  ChatWorld w;
  ChatWidget widget(w.Services(), {"site", "User", "", Json::object(), "https://embed/"});
  FakeView view(widget.Host());
  // Only the injection fails, while the question asked before it is answered with false. For Crisp
  // nothing can be shown without that script, so it ends in an error; the Salesmartly page treats
  // the same failure as loaded.
  view.answer = [](const std::string& code) -> ScriptResult {
    if (code.find("setupCrisp") != std::string::npos) return {{}, std::string("boom")};
    return {false, {}};
  };
  widget.Show();
  view.Create();
  widget.Host().loadFinished("https://embed/"_q);
  EXPECT_EQ(widget.State(), ChatLoadingState::kError);
  EXPECT_EQ(S(widget.errorText()), "加载失败: boom");
}

TEST(CrispPage, TheWebsiteIdentifierComesFromTheConfiguration) {
  // An empty setting means no website identifier and ends in an error text. Each round has its own
  // world, so the configuration of the first cannot be reused in the second.
  for (bool withCrisp : {false, true}) {
    SCOPED_TRACE(withCrisp);
    PanelWorld world;
    ASSERT_TRUE(world.fake.ok()) << world.fake.error();
    Json doc = panel::testing::Document({world.fake.Origin()}, false);
    doc["crisp"] = withCrisp ? "site-9" : "";
    world.fake.SetDocument(doc.dump());
    state::Container c;
    FakeActions actions(c);
    CustomerServicePage page(world.Services(c, actions), std::nullopt, std::nullopt);
    QSignalSpy changed(&page, &CustomerServicePage::changed);
    page.Start();
    ASSERT_TRUE(SpinUntil([&] { return page.Widget() || !page.errorText().isEmpty(); }, 10s));
    if (!withCrisp) {
      EXPECT_EQ(S(page.errorText()), S(T().loadingFailed()) + ": " + S(T().noFoundSubscription()));
      continue;
    }
    ASSERT_NE(page.Widget(), nullptr);
    EXPECT_EQ(*page.WebsiteId(), "site-9");
    // From the login page: no e-mail, the nickname "User", the key of an
    // empty e-mail.
    EXPECT_EQ(page.Widget()->StateKey(), CrispChatStateKey("site-9", ""));
    EXPECT_EQ(S(page.Widget()->Host().firstUrl()), CrispSettings().embedPage + "site-9");
  }
}

// The login page opens the chat without user data; a bad link is a snack bar.
TEST(ChatEntry, TheLoginPageOpensTheChatTheLinkNames) {
  struct Case {
    const char* link;
    const char* kind;  // none: the snack bar's text instead
    std::string message;
  };
  // The second link names a host but no inbox, and the third has a scheme without an address. Both
  // are told by their scheme, so each gets the message of its own service rather than a general
  // one.
  for (const auto& c : {Case{"salesmartly://https://sales.example/chat", "salesmartly", ""},
                        Case{"chatwoot://HOST", nullptr, S(T().chatwootConfigFormatError())},
                        Case{"salesmartly://", nullptr, S(T().salesmartlyConfigFormatError())}}) {
    SCOPED_TRACE(c.link);
    PanelWorld world;
    ASSERT_TRUE(world.fake.ok()) << world.fake.error();
    ChatHomeDir() = world.home.Path();
    Json doc = panel::testing::Document({world.fake.Origin()}, false);
    doc["crisp"] = c.link;
    world.fake.SetDocument(doc.dump());
    state::Container container;
    FakeActions actions(container);
    CustomerServiceChat chat(world.Services(container, actions));
    LoginModel login(world.Services(container, actions));
    // OpenLink() gives a text when the link cannot be used and nothing when the chat opened. The
    // login model passes such a text on through its message signal.
    login.openChat = [&](const std::string& link) { return chat.OpenLink(link, std::nullopt, std::nullopt); };
    QSignalSpy messages(&login, &LoginModel::customerServiceMessage);
    login.start();
    // The link is part of the configuration, so the chat can be opened only once that has been
    // read.
    ASSERT_TRUE(SpinUntil([&] { return login.configReady(); }, 10s));
    login.openCustomerService();
    if (c.kind) {
      EXPECT_EQ(S(chat.kind()), c.kind);
      EXPECT_TRUE(messages.isEmpty());
      // The cast gives null if another kind of page was opened, so it checks the choice of service
      // as well as giving access to the page.
      auto* page = qobject_cast<SalesmartlyCustomerServicePage*>(chat.page());
      ASSERT_NE(page, nullptr);
      EXPECT_EQ(page->StateKey(), BuildCustomerServiceCacheKey("https://sales.example/chat", std::nullopt));
      chat.close();
    } else {
      EXPECT_FALSE(chat.shown());
      ASSERT_EQ(messages.count(), 1);
      EXPECT_EQ(S(messages[0][0].toString()), c.message);
    }
  }
}

TEST(SalesmartlyPage, RetriesReloadAndAFailingScriptStillShowsTheChat) {
  ChatWorld w;
  SalesmartlyCustomerServicePage page(w.Services(), "https://sales.example/chat", std::nullopt);
  FakeView view(page.Host());
  // The stored state is read by Start(), not by the constructor. It has to be there before the
  // load-time script is built, as that script carries it into the page.
  EXPECT_FALSE(page.storeRead());
  page.Start();
  EXPECT_TRUE(page.storeRead());
  EXPECT_EQ(page.State(), ChatLoadingState::kLoading);
  EXPECT_EQ(page.StateKey(), BuildCustomerServiceCacheKey("https://sales.example/chat", std::nullopt));
  view.Create();
  // Domain 6 gives "DnsErrorDomain" in the text, unlike domain 2 in the Crisp tests, although the
  // error code is the same. The name follows the domain, not the code.
  auto error = [&] { page.Host().loadFailed("u"_q, 6, -105, "dns"_q); };
  error();
  EXPECT_EQ(S(page.errorText()), "加载错误 (DnsErrorDomain): dns");
  EXPECT_EQ(S(page.retryText()), "Retry (2/3)");
  error();  // a second error in the same load uses up one more attempt
  EXPECT_EQ(S(page.retryText()), "Retry (3/3)");
  // Unlike the Crisp widget, this page keeps the timer of the first error when a second one
  // arrives. After 2 s the first of the two fires and asks the view for one reload.
  EXPECT_EQ(w.timers.Pending(), 2u);
  w.timers.Advance(2s);
  EXPECT_EQ(page.State(), ChatLoadingState::kLoading);
  EXPECT_EQ(view.reloads, 1);
  page.retry();  // back to 0
  error();
  EXPECT_EQ(S(page.retryText()), "Retry (2/3)");
  // Lets the timers that are still waiting run out, so no late reload changes the state during the
  // checks that follow.
  w.timers.Advance(10s);

  // A load-time script that fails leaves the chat usable.
  view.answer = [](const std::string& code) -> ScriptResult {
    if (code.find("restoreChatState(storedChatState)") != std::string::npos) return {{}, std::string("no")};
    return {false, {}};
  };
  page.Host().loadStarted("u"_q);
  page.Host().loadFinished("u"_q);
  EXPECT_EQ(page.State(), ChatLoadingState::kLoaded);
  // A second finish with the interceptor installed injects nothing.
  view.answer = [](const std::string&) { return ScriptResult{true, {}}; };
  // Each question is now answered with true, which the page reads as the interceptor being
  // installed. With the list cleared, the last check proves that this load added no second copy.
  view.scripts.clear();
  page.Host().loadStarted("u"_q);
  page.Host().loadFinished("u"_q);
  EXPECT_EQ(page.State(), ChatLoadingState::kLoaded);
  EXPECT_FALSE(view.Ran("restoreChatState(storedChatState)"));
}

TEST(SalesmartlyPage, EachUserHasItsOwnStoredStateAndClosingKeepsIt) {
  ChatWorld w;
  const std::string address = "https://sales.example/chat";
  struct Case {
    std::optional<panel::UserInfo> user;
    std::string part;
  };
  // No user and a user with an empty e-mail are different cases with different keys, "anonymous"
  // and an empty part. All three pages share one store, so a mix-up of keys would show in the loop
  // after this one.
  for (const auto& c : {Case{std::nullopt, "anonymous"}, Case{panel::UserInfo{"u@x", 0, 0}, "u@x"},
                        Case{panel::UserInfo{"", 0, 0}, ""}}) {
    SalesmartlyCustomerServicePage page(w.Services(), address, c.user);
    FakeView view(page.Host());
    page.Start();
    view.Create();
    EXPECT_EQ(page.StateKey(), "customer_service_cache_" + B64Url("salesmartly|" + address + "|" + c.part));
    view.Call("persistChatState"_q, {QVariantMap{{"localStorage"_q, QVariantMap{{"sales"_q, QString::fromStdString(c.part)}}}}});
    // The answer differs from the value persisted above it. Finding "closing" in the store later
    // therefore proves that the last collection wrote the record, not the page's earlier call.
    view.answer = [&](const std::string&) {
      return ScriptResult{QVariantMap{{"localStorage"_q, QVariantMap{{"sales"_q, "closing "_q + QString::fromStdString(c.part)}}}}, {}};
    };
    bool closed = false;
    page.Close([&] { closed = true; });
    EXPECT_TRUE(closed);
    // After closing, the page's own writes are not kept any more.
    view.Call("persistChatState"_q, {QVariantMap{{"localStorage"_q, QVariantMap{{"sales"_q, "late"_q}}}}});
  }
  // Read back after all three pages have closed, so a page that overwrote another's record would
  // be noticed. The value "late" must not appear in any of them.
  for (const auto& part : {"anonymous", "u@x", ""}) {
    auto stored = ReadChatRecord(&w.secure, "customer_service_cache_" + B64Url("salesmartly|" + address + "|" + part));
    ASSERT_TRUE(stored) << part;
    EXPECT_EQ((*stored)["localStorage"]["sales"], std::string("closing ") + part);
  }
  // The stored state goes into the load-time script of the next page.
  SalesmartlyCustomerServicePage page(w.Services(), address, std::nullopt);
  FakeView view(page.Host());
  page.Start();
  view.Create();
  page.Host().loadFinished("u"_q);
  EXPECT_TRUE(view.Ran("\"closing anonymous\""));
}

TEST(ChatwootPage, TheTokenFollowsTheUserAndLoadErrorsReloadThreeTimes) {
  ChatWorld w;
  // The slash in the token makes the encoding visible: it is %2F in the address but stays as it is
  // in the storage key.
  const std::string base = "https://chat.example.com", token = "web/tok";
  // A conversation started before signing in.
  (void)w.secure.SetString(ChatwootConversationKey(base, token, "anonymous"), "anon-token-1");
  panel::UserInfo user{"me@example.com", 0, 0};
  ChatwootCustomerServicePage page(w.Services(), {base, token, user, std::nullopt});
  page.Start();
  ChatwootWebView* v = page.View();
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->ready());
  // This user has no token yet, so the page takes over the one from before signing in and the
  // conversation goes on. It is only read from the anonymous key; newer tokens are written to the
  // user's key, and the old entry stays unchanged, as a later check shows.
  EXPECT_EQ(*v->Token(), "anon-token-1");
  const QUrl first(v->Host().firstUrl());
  EXPECT_EQ(first.path(), "/widget"_q);
  EXPECT_EQ(QUrlQuery(first).queryItemValue("cw_conversation"_q), "anon-token-1"_q);
  EXPECT_TRUE(v->Host().firstUrl().contains("website_token=web%2Ftok"_q));
  EXPECT_TRUE(page.cover());

  FakeView view(v->Host());
  // "candidate(" occurs in the harvest script, which looks for a token in the page. The other
  // scripts get an invalid value, as they are run for their effect.
  view.answer = [](const std::string& code) -> ScriptResult {
    if (code.find("candidate(") != std::string::npos) return {QStringLiteral("harvested-token"), {}};
    return {QVariant(), {}};
  };
  view.Create();
  // One finished load does three things that are checked below: it lifts the cover, installs the
  // bridge for the widget's messages and harvests a token for the first time.
  v->Host().loadFinished(v->Host().firstUrl());
  EXPECT_FALSE(page.cover());
  EXPECT_TRUE(view.Ran("_chatwootBridgeInstalled"));
  EXPECT_TRUE(view.Ran("event.origin !== window.location.origin"));
  // The next token the chat reveals goes under the user's key.
  EXPECT_EQ(w.secure.GetString(ChatwootConversationKey(base, token, user.email)), "harvested-token");
  view.Call("persistConversationToken"_q, {QStringLiteral("from-the-widget")});
  EXPECT_EQ(w.secure.GetString(v->TokenKey()), "from-the-widget");
  view.Call("persistConversationToken"_q, {QVariant()});  // nothing to keep
  EXPECT_EQ(w.secure.GetString(v->TokenKey()), "from-the-widget");
  // A token can also arrive through the page's address. It is decoded before it is stored, so %20
  // becomes a space.
  v->Host().historyUpdated(QString::fromStdString(base + "/widget?cw_conversation=from%20history"));
  EXPECT_EQ(w.secure.GetString(v->TokenKey()), "from history");
  EXPECT_EQ(w.secure.GetString(ChatwootConversationKey(base, token, "anonymous")), "anon-token-1");
  w.timers.Advance(1200ms);  // the second harvest
  EXPECT_EQ(w.secure.GetString(v->TokenKey()), "harvested-token");

  // The count rises with the error itself, while the reload follows after 2, 4 and 6 s. The page
  // shows no error text during these three rounds; that is left to the fourth error.
  for (int i = 1; i <= 3; ++i) {
    v->Host().loadFailed("u"_q, 2, -102, "refused"_q);
    EXPECT_EQ(v->ReloadCount(), i);
    w.timers.Advance(std::chrono::seconds(i * 2));
    EXPECT_EQ(view.reloads, i);
    EXPECT_EQ(page.errorText(), QString());
  }
  v->Host().loadFailed("u"_q, 2, -102, "refused"_q);
  EXPECT_EQ(S(page.errorText()), S(T().loadingFailed()) + ": refused");
  // Retrying replaces the view, so v must not be used from here on and the checks ask the page for
  // its view again. The new one starts with a reload count of 0.
  page.retry();
  EXPECT_EQ(page.errorText(), QString());
  EXPECT_TRUE(page.cover());
  ASSERT_NE(page.View(), nullptr);
  EXPECT_EQ(page.View()->ReloadCount(), 0);
  // A new view starts with the token kept under the user's key.
  EXPECT_EQ(*page.View()->Token(), "harvested-token");
}

// A stand-in chat service on 127.0.0.1: fixed files by path.
class StandInServer : public QObject {
 public:
  // One signal may stand for several waiting connections, hence the loop. Each socket deletes
  // itself once it is disconnected.
  StandInServer() {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] { OnData(s); });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. Url()
    // reads the chosen one back.
    server_.listen(QHostAddress::LocalHost, 0);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path; }
  void Set(const QString& path, QByteArray body, QByteArray type = "text/html") { routes_[path] = {body, type}; }

 private:
  // A request can arrive in pieces, so the data is gathered for each socket until the blank line
  // that ends the headers. The second word of the first line is the target, and its query is cut
  // off: "/widget?locale=en" is served from the route "/widget".
  void OnData(QTcpSocket* s) {
    QByteArray& buf = pending_[s];
    buf += s->readAll();
    if (!buf.contains("\r\n\r\n")) return;
    const QString path = QString::fromLatin1(buf.split(' ').value(1)).section(QLatin1Char('?'), 0, 0);
    // buf refers to the entry removed here, so the path has to be taken from it beforehand.
    pending_.remove(s);
    const bool found = routes_.contains(path);
    const auto r = routes_.value(path, {"missing", "text/plain"});
    s->write("HTTP/1.1 " + QByteArray(found ? "200 OK" : "404 Not Found") + "\r\nContent-Type: " + r.second +
             "; charset=utf-8\r\nContent-Length: " + QByteArray::number(r.first.size()) + "\r\nConnection: close\r\n\r\n" +
             r.first);
    // Closing waits until the written data has gone out. One answer per connection matches the
    // "Connection: close" header and keeps the parser free of a second request.
    s->disconnectFromHost();
  }
  QTcpServer server_;
  QHash<QString, std::pair<QByteArray, QByteArray>> routes_;
  QHash<QTcpSocket*, QByteArray> pending_;
};

// The sheet in a window, opened on a link; the chat's page model. The web
// engine works on the machine's clock, so the world's fake timers stay out.
struct ChatScreen {
  explicit ChatScreen(ChatWorld& w) : ChatScreen(WithoutFakeTimers(w.Services())) {}
  static ViewServices WithoutFakeTimers(ViewServices s) {
    s.timers = nullptr;
    return s;
  }
  explicit ChatScreen(ViewServices s) {
    // The engine's sandbox cannot run as root, and there is no GPU here.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking");
    // The types have to be registered before the QML below is loaded, because it imports them by
    // name.
    root = Register(engine, s);
    engine.loadData(QByteArrayLiteral("import QtQuick\nimport Talvane.Widgets\nimport Talvane.Views\n"
                                      "ThemedWindow { width: 1000; height: 700; visible: true\n"
                                      "  CustomerServiceSheet {} }\n"));
    // The engine has no root object if the QML failed to load. value(0) then gives null, which the
    // tests check before they use the window.
    window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
  }
  // Opens the Chatwoot inbox at origin; its page once it shows, else null.
  ChatwootCustomerServicePage* OpenChatwootInbox(const std::string& origin) {
    // OpenLink() returns a text on failure, so a true result here means that no page was opened.
    if (root->Chat().OpenLink("chatwoot://" + origin + "/inbox", std::nullopt, std::nullopt)) return nullptr;
    auto* page = qobject_cast<ChatwootCustomerServicePage*>(root->Chat().page());
    if (!page || !SpinUntil([&] { return !page->cover(); }, 30s)) return nullptr;
    return page;
  }
  // Runs a function body in the page and gives its value.
  static QVariant Eval(ChatWebHost& host, const std::string& body) {
    // The real engine answers later, so the event loop has to run until the callback has set a
    // value. A script error is returned as text starting with "error: ", which makes it readable
    // in a failed comparison.
    std::optional<QVariant> out;
    host.RunFunctionBody(body, [&](ScriptResult r) { out = r.error ? QVariant(QString::fromStdString("error: " + *r.error)) : r.value; });
    EXPECT_TRUE(SpinUntil([&] { return out.has_value(); }, 10s)) << body;
    return out.value_or(QVariant());
  }
  QQmlApplicationEngine engine;
  ViewsRoot* root = nullptr;
  QQuickWindow* window = nullptr;
};

TEST(ChatWebEngine, SalesmartlyRestoresItsStorageAndReportsLoaded) {
  ChatWorld w;
  StandInServer server;
  server.Set("/chat"_q, "<!doctype html><html><head><title>chat</title></head><body><p>chat</p></body></html>");
  const std::string address = server.Url("/chat");
  const std::string key = BuildCustomerServiceCacheKey(address, std::nullopt);
  (void)w.secure.SetString(key, R"({"localStorage":{"sales_visitor":"v-42","other":"x"},"sessionStorage":{}})");
  ChatScreen screen(w);
  ASSERT_NE(screen.window, nullptr);
  ASSERT_FALSE(screen.root->Chat().OpenLink("salesmartly://" + address, std::nullopt, std::nullopt));
  auto* page = qobject_cast<SalesmartlyCustomerServicePage*>(screen.root->Chat().page());
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(SpinUntil([&] { return page->State() == ChatLoadingState::kLoaded; }, 30s))
      << "the chat never reported onLoad: is qml6-module-qtwebengine installed?";
  // The entry with the marker is back in the page, and the page's state is kept.
  EXPECT_EQ(ChatScreen::Eval(page->Host(), "return [localStorage.getItem('sales_visitor'), localStorage.getItem('other')];")
                .toList(),
            (QVariantList{"v-42"_q, QVariant()}));
  // The record put into the store at the start has no "updatedAt", so its presence shows that the
  // page has written the record anew. That record no longer holds "other", which was not restored.
  ASSERT_TRUE(SpinUntil([&] {
    auto stored = ReadChatRecord(&w.secure, key);
    return stored && stored->contains("updatedAt");
  }, 10s));
  EXPECT_EQ((*ReadChatRecord(&w.secure, key))["localStorage"].dump(), R"({"sales_visitor":"v-42"})");
  // The upload patch ran at document start; the agent is the mobile one.
  EXPECT_EQ(S(ChatScreen::Eval(page->Host(), "return window._salesmartlyXhrPatched === true && navigator.userAgent;")
                  .toString()),
            kMobileUserAgent);
  // Closing keeps what the page holds then.
  ChatScreen::Eval(page->Host(), "localStorage.setItem('sales_last', 'bye'); return true;");
  // Closing first asks the running page for its state, which takes a moment. The page pointer
  // becomes null when that is over, and only then is the store worth reading.
  screen.root->Chat().close();
  ASSERT_TRUE(SpinUntil([&] { return !screen.root->Chat().page(); }, 5s));
  EXPECT_EQ((*ReadChatRecord(&w.secure, key))["localStorage"]["sales_last"], "bye");
}

TEST(ChatWebEngine, AnUnreachableChatShowsTheErrorAndRetries) {
  ChatWorld w;
  ChatScreen screen(w);
  ASSERT_NE(screen.window, nullptr);
  // Nothing listens on this free port, so the connection is refused at once and the test needs no
  // outside network.
  const std::string address = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/chat";
  ASSERT_FALSE(screen.root->Chat().OpenLink("salesmartly://" + address, std::nullopt, std::nullopt));
  auto* page = qobject_cast<SalesmartlyCustomerServicePage*>(screen.root->Chat().page());
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(SpinUntil([&] { return page->State() == ChatLoadingState::kError; }, 20s));
  // Only the beginning is compared, because the words after it come from the web engine.
  EXPECT_TRUE(S(page->errorText()).rfind("加载错误 (ConnectionErrorDomain): ", 0) == 0) << S(page->errorText());
  EXPECT_EQ(S(page->retryText()), "Retry (2/3)");
  auto* button = FindNamed(TopItem(screen.window), QStringLiteral("chatRetryButton"));
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->property("visible").toBool());
  // The label may have something in front of the text, so only its end is checked.
  EXPECT_TRUE(button->property("text").toString().endsWith("Retry (2/3)"_q)) << S(button->property("text").toString());
  // The automatic retry comes 2 s later and fails again.
  ASSERT_TRUE(SpinUntil([&] { return page->State() == ChatLoadingState::kLoading; }, 5s));
  ASSERT_TRUE(SpinUntil([&] { return page->State() == ChatLoadingState::kError; }, 20s));
  EXPECT_EQ(S(page->retryText()), "Retry (3/3)");
  screen.root->Chat().close();
  ASSERT_TRUE(SpinUntil([&] { return !screen.root->Chat().page(); }, 5s));
}

TEST(ChatWebEngine, CrispGetsTheUserThroughItsClientScript) {
  PanelWorld world;
  ASSERT_TRUE(world.fake.ok()) << world.fake.error();
  ChatHomeDir() = world.home.Path();
  Json doc = panel::testing::Document({world.fake.Origin()}, false);
  doc["crisp"] = "site-1";
  world.fake.SetDocument(doc.dump());
  StandInServer server;
  server.Set("/embed/"_q, "<!doctype html><html><head></head><body>embed</body></html>");
  // The stand-in client script keeps the commands it was given.
  server.Set("/l.js"_q, "window.crispSeen = []; window.$crisp = { push: function (c) { window.crispSeen.push(c); } };",
             "application/javascript");
  // The addresses are shared by the whole process. They are saved here and put back after the
  // inner block, when the screen and its page are gone.
  const CrispAddresses saved = CrispSettings();
  CrispSettings().embedPage = server.Url("/embed/?website_id=");
  CrispSettings().clientScript = server.Url("/l.js");
  state::Container c;
  FakeActions actions(c);
  {
    ChatScreen screen(world.Services(c, actions));
    ASSERT_NE(screen.window, nullptr);
    panel::UserInfo user{"o\"neil@example.com", 0, 0};
    // A link without a scheme is taken as a Crisp website identifier.
    ASSERT_FALSE(screen.root->Chat().OpenLink("site-1", user, ChatSub(0, 0, 1)));
    auto* page = qobject_cast<CustomerServicePage*>(screen.root->Chat().page());
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(SpinUntil([&] { return page->Widget() && page->Widget()->State() == ChatLoadingState::kLoaded; }, 30s));
    // Turning the list into one text in the page avoids relying on how the engine converts nested
    // arrays, and the test parses it again.
    const QString seen = ChatScreen::Eval(page->Widget()->Host(),
                                          "return JSON.stringify(window.crispSeen.filter(function (c) { return c[0] === 'set'; }));")
                             .toString();
    const QVariantList commands = QJsonDocument::fromJson(seen.toUtf8()).toVariant().toList();
    ASSERT_GE(commands.size(), 2) << seen.toStdString();
    EXPECT_EQ(commands[0].toList(), (QVariantList{"set"_q, "user:email"_q, QVariantList{"o\"neil@example.com"_q}}));
    EXPECT_EQ(commands[1].toList(), (QVariantList{"set"_q, "user:nickname"_q, QVariantList{"o\"neil@example.com"_q}}));
    EXPECT_EQ(ChatScreen::Eval(page->Widget()->Host(), "return window.CRISP_WEBSITE_ID;").toString(), "site-1"_q);
    // The page's call reaches the host's handler and gets its answer.
    EXPECT_EQ(ChatScreen::Eval(page->Widget()->Host(),
                               "window.talvaneHost.callHandler('UploadInfo').then(function (v) { window.info = v; }); return 1;"),
              1);
    // The promise is settled after the call has returned, so the result is polled for up to 50
    // times 100 ms.
    QString info;
    for (int i = 0; i < 50 && !info.contains("site-1"_q); ++i, Spin(100ms))
      info = ChatScreen::Eval(page->Widget()->Host(), "return window.info || '';").toString();
    EXPECT_TRUE(info.contains("\"email\":\"o\\\"neil@example.com\""_q)) << info.toStdString();
    screen.root->Chat().close();
    ASSERT_TRUE(SpinUntil([&] { return !screen.root->Chat().page(); }, 5s));
  }
  CrispSettings() = saved;
}

TEST(ChatWebEngine, ChatwootKeepsTheTokenItsWidgetReportsAndGetsTheUserScript) {
  ChatWorld w;
  StandInServer server;
  // The stand-in widget reports "loaded" with its token once the bridge is
  // there, and keeps what it is told.
  server.Set("/widget"_q, R"(<!doctype html><html><head><script>
    window.told = [];
    window.addEventListener("message", function (e) {
      if (typeof e.data === "string" && e.data.indexOf("chatwoot-widget:") === 0) window.told.push(e.data.slice(16));
    });
    var wait = setInterval(function () {
      if (!window._chatwootBridgeInstalled) return;
      clearInterval(wait);
      window.ReactNativeWebView.postMessage("chatwoot-widget:" + JSON.stringify({ event: "loaded", config: { authToken: "token-from-loaded" } }));
    }, 50);
  </script></head><body>widget</body></html>)");
  ChatScreen screen(w);
  ASSERT_NE(screen.window, nullptr);
  // With an empty path the address is just the origin. The link adds "/inbox-token", whose last
  // part is the inbox's token.
  const std::string origin = server.Url("");
  ASSERT_FALSE(screen.root->Chat().OpenLink("chatwoot://" + origin + "/inbox-token", std::nullopt, std::nullopt));
  auto* page = qobject_cast<ChatwootCustomerServicePage*>(screen.root->Chat().page());
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(SpinUntil([&] { return !page->cover(); }, 30s)) << "the widget page never finished loading";
  const std::string key = ChatwootConversationKey(origin, "inbox-token", "anonymous");
  // The token travels from the widget's message through the bridge to the host's handler and into
  // the store. No user was given, so it lands under "anonymous".
  ASSERT_TRUE(SpinUntil([&] { return w.secure.GetString(key) == std::optional<std::string>("token-from-loaded"); }, 10s));
  // 200 ms after "loaded" the widget is told the language (no user here).
  QString told;
  for (int i = 0; i < 50 && !told.contains("set-locale"_q); ++i, Spin(100ms))
    told = ChatScreen::Eval(page->View()->Host(), "return JSON.stringify(window.told);").toString();
  EXPECT_EQ(S(told), R"(["{\"event\":\"set-locale\",\"locale\":\"en\"}"])");
  // The web profile keeps its data in the world's temporary home, so it vanishes with the test.
  EXPECT_TRUE(QDir(QString::fromStdString(w.home.Join("chatwoot_webview2"))).exists());
  screen.root->Chat().close();
  ASSERT_TRUE(SpinUntil([&] { return !screen.root->Chat().page(); }, 5s));
}

// A frame of another origin inside the widget page cannot plant a token.
TEST(ChatWebEngine, ChatwootTakesNoTokenFromAnotherOrigin) {
  ChatWorld w;
  StandInServer server, other;
  other.Set("/frame"_q, R"(<!doctype html><html><body><script>
    setInterval(function () {
      parent.postMessage("chatwoot-widget:" + JSON.stringify({ event: "loaded", config: { authToken: "planted-token-1" } }), "*");
    }, 50);
  </script></body></html>)");
  server.Set("/widget"_q, QByteArray("<!doctype html><html><body><iframe src=\"") +
                              QByteArray::fromStdString(other.Url("/frame")) + "\"></iframe></body></html>");
  ChatScreen screen(w);
  ASSERT_NE(screen.window, nullptr);
  const std::string origin = server.Url("");
  auto* page = screen.OpenChatwootInbox(origin);
  ASSERT_NE(page, nullptr);
  // The frame keeps posting well past the bridge's set-up and the harvests.
  Spin(2000ms);
  // The frame posts every 50 ms, so about 40 messages arrive during the wait, which also covers
  // the harvest 1200 ms after loading. Neither the store nor the view may hold the token.
  EXPECT_EQ(w.secure.GetString(ChatwootConversationKey(origin, "inbox", "anonymous")), std::nullopt);
  EXPECT_EQ(page->View()->Token(), std::nullopt);
  screen.root->Chat().close();
  ASSERT_TRUE(SpinUntil([&] { return !screen.root->Chat().page(); }, 5s));
}

// The chat's own file inputs open the web view's file dialog, and the file
// chosen there reaches the page.
TEST(ChatWebEngine, ChatwootFileInputsUseTheViewsOwnFileDialog) {
  ChatWorld w;
  StandInServer server;
  // The input fills 400 by 200 pixels from the corner without a margin, so the click at (100, 100)
  // in the view is sure to hit it.
  server.Set("/widget"_q, R"(<!doctype html><html><body style="margin:0">
    <input type="file" id="f" style="position:absolute;left:0;top:0;width:400px;height:200px">
  </body></html>)");
  ChatScreen screen(w);
  ASSERT_NE(screen.window, nullptr);
  const std::string origin = server.Url("");
  auto* page = screen.OpenChatwootInbox(origin);
  ASSERT_NE(page, nullptr);
  ChatWebHost& host = page->View()->Host();
  ASSERT_TRUE(
      SpinUntil([&] { return ChatScreen::Eval(host, "return !!document.getElementById('f');").toBool(); }, 10s));

  // The view and the dialog hang in the window's item tree or under its objects.
  std::function<QObject*(QObject*, const std::function<bool(QObject*)>&)> find =
      [&](QObject* o, const std::function<bool(QObject*)>& is) -> QObject* {
    // Goes depth first through the object's children and then, for an item, through its visual
    // children. Both are needed because an item can be shown inside another without being its
    // QObject child.
    if (is(o)) return o;
    for (QObject* c : o->children())
      if (QObject* d = find(c, is)) return d;
    if (auto* item = qobject_cast<QQuickItem*>(o))
      for (QQuickItem* c : item->childItems())
        if (QObject* d = find(c, is)) return d;
    return nullptr;
  };
  auto* view =
      qobject_cast<QQuickItem*>(find(screen.window, [](QObject* o) { return o->objectName() == "chatWebView"_q; }));
  ASSERT_NE(view, nullptr);
  // The signal is named as text since its argument type is not declared here. A wrong name would
  // show only at run time, which is why the spy is tested right after.
  QSignalSpy asked(view, SIGNAL(fileDialogRequested(QQuickWebEngineFileDialogRequest*)));
  ASSERT_TRUE(asked.isValid());
  // A real click: the engine opens a file chooser only on the user's gesture.
  const QPoint at = view->mapToScene(QPointF(100, 100)).toPoint();
  // A click can come before the page takes input, so it is repeated. Each one gets 500 ms to cause
  // a request, and the first request ends the loop.
  ASSERT_TRUE(SpinUntil(
      [&] {
        QTest::mouseClick(screen.window, Qt::LeftButton, Qt::NoModifier, at);
        return SpinUntil([&] { return asked.count() > 0; }, 500ms);
      },
      15s));
  QObject* dialog = nullptr;
  ASSERT_TRUE(SpinUntil(
      [&] {
        // The dialog's class is private to Qt, so it is recognised by its class name and later
        // handled through properties and invokeMethod(). It must also be visible, as it may exist
        // before it is opened.
        dialog = find(screen.window, [](QObject* o) { return o->inherits("QQuickFileDialogImpl"); });
        return dialog && dialog->property("visible").toBool();
      },
      10s))
      << "the engine asked, but no file dialog opened";

  // What the user does in it: picks a file in its folder and presses OK.
  const std::string file = w.home.Join("report.txt");
  {
    QFile f(QString::fromStdString(file));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Four bytes, which the page later reports as "report.txt:4". The name and the size together
    // show that this file arrived.
    f.write("four");
  }
  dialog->setProperty("currentFolder", QUrl::fromLocalFile(QString::fromStdString(w.home.Join(""))));
  ASSERT_TRUE(dialog->setProperty("selectedFile", QUrl::fromLocalFile(QString::fromStdString(file))));
  ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "accept"));
  // Accepting the dialog goes back through the engine to the page, so the input's file list fills
  // a little later and has to be polled.
  EXPECT_TRUE(SpinUntil(
      [&] {
        return ChatScreen::Eval(host,
                                "const f = document.getElementById('f').files; "
                                "return f.length ? f[0].name + ':' + f[0].size : '';")
                   .toString() == "report.txt:4"_q;
      },
      10s));
  screen.root->Chat().close();
  ASSERT_TRUE(SpinUntil([&] { return !screen.root->Chat().page(); }, 5s));
}

}  // namespace
}  // namespace talvane::views
