/*
 * Runs the fake panel script and tinyproxy as separate processes for tests, and builds the client
 * objects that talk to them. Tests steer the panel through HTTP requests under /_control, each
 * waited for, so a change has been answered before the client's next request. World owns the
 * client side, from preferences up to ApiService, and can rebuild it over the same home directory,
 * as an application restart would.
 */
#include "client/panel/tests/fake_panel.hpp"
#include "client/core/tests/await.hpp"

#include <fstream>

#include <qcoro/qcorotask.h>

#include "testsupport/ports.hpp"

namespace talvane::panel::testing {

namespace {
std::string Python() {
  // Fixed system paths are tried first; FindProgram is asked only when neither is executable.
  for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"})
    if (::access(p, X_OK) == 0) return p;
  return testsupport::FindProgram("python3");
}

// One client, built on first use, serves all control requests. It has no proxy finder, so they do
// not follow the proxy a test sets up.
QtHttpClient& ControlClient() {
  static QtHttpClient c;
  return c;
}
}  // namespace

FakePanel::FakePanel(int port) {
  // A port of zero or less means pick a free one.
  port_ = port > 0 ? port : testsupport::FreePort();
  ok_ = daemon_.Start({Python(), FAKE_PANEL_SCRIPT, "--port", std::to_string(port_)}, port_);
}

std::string FakePanel::Post(const std::string& path, const std::string& body) {
  HttpRequest r;
  r.method = path == "/_control/log" ? "GET" : "POST";
  r.url = Origin() + path;
  r.body = body;
  r.SetHeader("Content-Type", "text/plain");
  HttpOutcome out = core::test::Await(ControlClient().Send(r));
  // A failed request gives an empty string, not an error, so a control call that did not work
  // shows only in what the test checks later.
  return out.ok() ? out.response().body : std::string();
}

// The query is sent as given, so callers must encode it themselves; names passed to the setters
// below are encoded for them.
void FakePanel::Set(const std::string& query) { Post("/_control/set?" + query); }
void FakePanel::SetDocument(const std::string& payload) { Post("/_control/doc", payload); }
void FakePanel::SetTxt(const std::string& name, const std::string& payload) {
  Post("/_control/txt?name=" + UrlEncode(name), payload);
}
void FakePanel::SetJson(const std::string& name, const Json& value) {
  Post("/_control/json?name=" + UrlEncode(name), value.dump());
}
void FakePanel::SetOrderStatus(const std::string& orderNo, int status) {
  Post("/_control/order?no=" + UrlEncode(orderNo) + "&status=" + std::to_string(status));
}
void FakePanel::TicketControl(int64_t id, const std::string& query) {
  Post("/_control/ticket?id=" + std::to_string(id) + "&" + query);
}
// Parsing without exceptions turns an empty or broken reply into a discarded value instead of a
// throw.
Json FakePanel::Log() { return Json::parse(Post("/_control/log"), nullptr, false); }
void FakePanel::ClearLog() { Post("/_control/clear-log"); }

Tinyproxy::Tinyproxy(testsupport::TempDir& dir) {
  port_ = testsupport::FreePort();
  const std::string conf = dir.Write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                                           "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
                                                           "LogLevel Error\nMaxClients 50\n");
  const std::string bin = testsupport::FindProgram("tinyproxy");
  // Without the program ok_ stays false and tests can skip. The -d flag keeps tinyproxy in the
  // foreground, so daemon_ holds the process that serves.
  ok_ = !bin.empty() && daemon_.Start({bin, "-d", "-c", conf}, port_);
}

Json Document(const std::vector<std::string>& hosts, bool ppanel) {
  Json d = Json::object();
  d["host_source"] = "https://example.com";
  d["Customer"] = "https://t.me/example";
  d["crisp"] = "crisp-id";
  d["InviteLink"] = "https://example.com/#/register?code=";
  d["UpdateUrl"] = "https://example.com/update.json";
  d["hosts"] = hosts;
  d["Carousel"] = Json::array({Json{{"Carouselimages", "https://example.com/a.png"}, {"Carouseladdress", "https://example.com"}}});
  d["proxies"] = Json::array({Json{{"name", "relay"}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", 1}}});
  // The spaces and mixed case make readers trim and fold the type before choosing a dialect.
  d["type"] = ppanel ? " PPanel " : "v2board";
  return d;
}

DiscoverySettings HttpSource(const FakePanel& fake) {
  DiscoverySettings s;
  s.sources = {fake.Origin() + "/config.json"};
  // All three resolvers point at the fake, so name lookups during discovery go to it and not to
  // public services.
  s.aliDns = s.dohPub = s.cloudflare = fake.Origin();
  s.probe = std::chrono::milliseconds(3000);
  s.domesticDoh = s.cloudflareDoh = std::chrono::milliseconds(3000);
  return s;
}

size_t CountRequests(const Json& log, const std::string& path) {
  size_t n = 0;
  for (const auto& e : log) n += e["path"] == path;
  return n;
}

Json LastRequest(const Json& log, const std::string& path) {
  // Walks from the newest entry back; a null value means no request had this path.
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if ((*it)["path"] == path) return *it;
  return {};
}

void SignedInFlow::SetUp() {
  ASSERT_TRUE(fake.ok()) << fake.error();
  // The document must be in place before the availability check reads it, and sign-in needs the
  // host that check finds. A failed assertion here keeps the test body from running.
  fake.SetDocument(Document({fake.Origin()}, ppanel()).dump());
  ASSERT_TRUE(core::test::Await(w.config->CheckAvailability()));
  auto r = core::test::Await(w.api->Login("user@example.com", "secret123"));
  ASSERT_TRUE(r.ok()) << r.error();
}

World::World(DiscoverySettings s, EmbeddedProxy* p) : settings(std::move(s)), proxy(p) { Restart(); }

World::~World() { Close(); }

void World::Close() {
  // Reverse order of construction: api refers to config, config to plainHttp and secure, and
  // secure to prefs and cipher, so users go before what they use.
  api.reset();
  config.reset();
  panelHttp.reset();
  plainHttp.reset();
  secure.reset();
  cipher.reset();
  prefs.reset();
}

void World::Restart() {
  // The old objects must let go of the files before new ones open them; home and vault stay, so
  // stored values survive.
  Close();
  prefs = std::make_unique<Preferences>(home.Join("shared_preferences.json"));
  cipher = std::make_unique<PrefsCipher>(home.Join("prefs.key"));
  secure = std::make_unique<SecurePreferences>(*prefs, *cipher, vault);
  ProxyFinder finder;
  // Both clients keep this raw pointer, so the proxy must outlive the World.
  if (proxy) finder = [p = proxy](const std::string& url) { return p->FindProxy(url); };
  plainHttp = std::make_unique<QtHttpClient>(finder);
  panelHttp = std::make_unique<QtHttpClient>(finder);
  config = std::make_unique<ConfigService>(*plainHttp, *secure, settings);
  api = std::make_unique<ApiService>(*panelHttp, *config, *secure, proxy);
  // Short waits keep failure tests quick: three retries add 150 ms in all, or 60 ms for the
  // subscription address.
  api->retryDelays = {std::chrono::milliseconds(50), std::chrono::milliseconds(50), std::chrono::milliseconds(50)};
  api->subscribeUrlRetryDelays = {std::chrono::milliseconds(20), std::chrono::milliseconds(20),
                                  std::chrono::milliseconds(20)};
  api->connectTimeout = api->sendTimeout = api->receiveTimeout = std::chrono::milliseconds(5000);
}

}  // namespace talvane::panel::testing
