// The controller against a peer that answers each request with the reply
// the test sets: the bytes of every request it sends, and what it makes of
// each form of reply, wrong forms and failures included.
#include <gtest/gtest.h>

#include <QtNetwork/QLocalSocket>

#include <cstdint>
#include <string>
#include <vector>

#include "client/core/core_controller.hpp"
#include "client/core/core_service.hpp"
#include "client/core/ipc_transport.hpp"
#include "client/common/async.hpp"
#include "client/core/proxies_action.hpp"
#include "client/core/tests/await.hpp"
#include "client/core/tests/core_fixture.hpp"
#include "client/core/tests/scripted_core.hpp"
#include "pipe/actions.hpp"
#include "pipe/frame.hpp"
#include "testsupport/tempdir.hpp"

namespace talvane::core::test {
namespace {

using namespace std::chrono_literals;

class ControllerWire : public ::testing::Test {
 protected:
  ControllerWire() : service_(CoreServiceOptions{"/nonexistent", dir_.Path(), dir_.Join("p.sock"), nullptr}) {}
  void SetUp() override {
    ASSERT_TRUE(service_.Init());
    // A start makes the secret requests carry; its program does not exist.
    EXPECT_FALSE(Await(service_.Start()));
    core_ = std::make_unique<ScriptedCore>(dir_.Join("p.sock"));
    ASSERT_TRUE(SpinUntil([&] { return service_.IsConnected(); }, 5s));
  }
  const std::string& Last() const { return core_->Requests().back(); }

  testsupport::TempDir dir_{"controller-wire"};
  CoreService service_;
  CoreController controller_{service_};
  std::unique_ptr<ScriptedCore> core_;
};

TEST_F(ControllerWire, FlagsAndRecords) {
  core_->Answer(true);
  EXPECT_TRUE(Await(controller_.Init("/h", 10)));
  EXPECT_EQ(Last(), core_->Want("initVorta", R"("{\"home-dir\":\"/h\",\"version\":10,\"ipc-auth\":\")" +
                                                 service_.Auth().SessionAuth() + R"(\"}")"));
  EXPECT_EQ(controller_.Inits(), 1u);
  core_->Answer("true");
  EXPECT_FALSE(Await(controller_.IsInit())) << "a text is not the flag";
  EXPECT_EQ(Last(), core_->Want("getIsInit", "null"));
  core_->Answer(true, -1);
  EXPECT_FALSE(Await(controller_.StopListener())) << "a failure is not the flag";
  EXPECT_EQ(Last(), core_->Want("stopListener", "null"));

  core_->Answer(Json{{"proxies", {{"a", {{"type", "Selector"}}}}}, {"all", {"G", 1}}});
  ProxiesData proxies = Await(controller_.GetProxies());
  EXPECT_EQ(Last(), core_->Want("getProxies", "null"));
  EXPECT_EQ(proxies.proxies, (Json{{"a", {{"type", "Selector"}}}}));
  EXPECT_EQ(proxies.all, std::vector<std::string>{"G"});

  core_->Answer(R"({"down":5,"up":7})");
  EXPECT_EQ(Await(controller_.GetTraffic(true)), (TrafficValue{7, 5}));
  EXPECT_EQ(Last(), core_->Want("getTraffic", "true"));
  core_->Answer("");
  EXPECT_EQ(Await(controller_.GetTotalTraffic(false)), (TrafficValue{}));
  EXPECT_EQ(Last(), core_->Want("getTotalTraffic", "false"));

  core_->Answer(R"({"url":"http://t/","name":"a","value":42})");
  Delay d = Await(controller_.GetDelay("http://t/", "a"));
  EXPECT_EQ(Last(), core_->Want("asyncTestDelay",
                                R"("{\"proxy-name\":\"a\",\"timeout\":12000,\"test-url\":\"http://t/\"}")"));
  EXPECT_EQ(d.name, "a");
  EXPECT_EQ(d.url, "http://t/");
  EXPECT_EQ(d.value, 42);
  core_->Answer("");
  d = Await(controller_.GetDelay("http://t/", "b"));
  EXPECT_EQ(d.name, "b");
  EXPECT_EQ(d.url, "http://t/");
  EXPECT_EQ(d.value, -1);

  core_->Answer(R"([{"name":"sub"}])");
  EXPECT_EQ(Await(controller_.GetExternalProviders()), Json::parse(R"([{"name":"sub"}])"));
  EXPECT_EQ(Last(), core_->Want("getExternalProviders", "null"));
  core_->Answer("");
  EXPECT_EQ(Await(controller_.GetExternalProvider("sub")), std::nullopt);
  EXPECT_EQ(Last(), core_->Want("getExternalProvider", R"("sub")"));
}

// The listing of a large profile is tens of megabytes: the window's thread
// hands its data on as the text it came in, and the controller reads it on
// a worker, the form the core sends and a listing sent as a text alike.
TEST_F(ControllerWire, ListingsReachTheControllerAsTheirText) {
  const Json listing = Json::parse(R"({"proxies":{
      "a":{"name":"a","type":"Shadowsocks","history":[{"delay":5}],"udp":true},
      "G":{"name":"G","type":"Selector","now":"a","all":["a"],"extra":{"u":{"alive":true}}}},
    "all":["G"]})");
  const Json kept = Json::parse(R"({
      "a":{"name":"a","type":"Shadowsocks"},
      "G":{"name":"G","type":"Selector","now":"a","all":["a"]}})");
  core_->Answer(listing);
  const std::optional<CoreReply> raw = Await(service_.Call(ActionMethod::kGetProxies, Json()));
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->ok);
  ASSERT_TRUE(raw->data.is_string()) << raw->data.dump();
  EXPECT_EQ(Json::parse(raw->data.get<std::string>()), listing);

  for (const Json& form : {listing, Json(listing.dump())}) {
    SCOPED_TRACE(form.dump());
    core_->Answer(form);
    const ProxiesData got = Await(controller_.GetProxies());
    EXPECT_EQ(got.proxies.dump(), kept.dump());
    EXPECT_EQ(got.all, std::vector<std::string>{"G"});
  }
  // A failure is no listing, a text that is not one fails the call (and a
  // call after it asks anew), and the other methods' data is read as before.
  core_->Answer("not initialized", -1);
  EXPECT_EQ(Await(controller_.GetProxies()).proxies, Json::object());
  core_->Answer(R"({"proxies":{"a":)");
  EXPECT_THROW(Await(controller_.GetProxies()), Json::parse_error);
  core_->Answer(listing);
  EXPECT_EQ(Await(controller_.GetProxies()).proxies.dump(), kept.dump());
  core_->Answer(listing);
  const std::optional<CoreReply> other = Await(service_.Call(ActionMethod::kGetConfig, Json("/p")));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->data, listing);
}

TEST_F(ControllerWire, ProfilesAsTheCoreReadsThem) {
  core_->Answer(Json{{"mixed-port", 7890}, {"rule", {"MATCH,DIRECT"}}});
  auto profile = Await(controller_.GetConfig("/h/profiles/1.yaml"));
  EXPECT_EQ(Last(), core_->Want("getConfig", R"("/h/profiles/1.yaml")"));
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, (Json{{"mixed-port", 7890}, {"rules", {"MATCH,DIRECT"}}}));

  core_->Answer("open /h/profiles/1.yaml: no such file", -1);
  EXPECT_EQ(Await(controller_.GetConfig("/h/profiles/1.yaml", {"proxies", "rules"})), std::nullopt);
  EXPECT_EQ(Last(), core_->Want("getConfig",
                                R"("{\"path\":\"/h/profiles/1.yaml\",\"omit\":[\"proxies\",\"rules\"]}")"));
  core_->Answer("not an object");
  EXPECT_EQ(Await(controller_.GetConfig("/h/profiles/1.yaml")), std::nullopt);
}

// The methods that answer the empty text or the error's: the caller gets
// the outcome, and the fallback of the facade when the reply is of another
// form or failed.
TEST_F(ControllerWire, OutcomesOfTheTextMethods) {
  core_->Answer("proxy not exist");
  Outcome o = Await(controller_.ChangeProxy("G", "a"));
  EXPECT_EQ(Last(), core_->Want("changeProxy", R"("{\"group-name\":\"G\",\"proxy-name\":\"a\"}")"));
  EXPECT_FALSE(o.ok());
  EXPECT_EQ(o.error(), "proxy not exist");

  core_->Answer("not initialized");
  o = Await(controller_.SetupConfig(SetupParams{{{"b", "y"}, {"a", "x"}}, "http://t/"}));
  EXPECT_EQ(Last(), core_->Want("setupConfig",
                                R"("{\"selected-map\":{\"a\":\"x\",\"b\":\"y\"},\"test-url\":\"http://t/\"}")"));
  EXPECT_EQ(o.error(), pipe::kNotInitialized);

  core_->Answer("");
  EXPECT_TRUE(Await(controller_.UpdateConfig(Json{{"allow-lan", true}})).ok());
  EXPECT_EQ(Last(), core_->Want("updateConfig", R"("{\"allow-lan\":true}")"));
  {
    const size_t sent = core_->Requests().size();
    const Outcome refused = Await(controller_.UpdateConfig(Json{{"ipv6", "yes"}}));
    EXPECT_EQ(refused.error(), "cannot decode string into field ipv6 of type bool");
    EXPECT_EQ(core_->Requests().size(), sent) << "a refused update is not sent";
    EXPECT_TRUE(Await(controller_.UpdateConfig(Json{{"no-such-setting", 1}, {"mode", "global"}})).ok());
    EXPECT_EQ(Last(), core_->Want("updateConfig", R"("{\"mode\":\"global\"}")"));
  }
  EXPECT_TRUE(Await(controller_.DeleteFile("/h/profiles/providers/3")).ok());
  EXPECT_EQ(Last(), core_->Want("deleteFile", R"("/h/profiles/providers/3")"));
  EXPECT_TRUE(Await(controller_.UpdateGeoData("MMDB", "geoip.ostreldb")).ok());
  EXPECT_EQ(Last(), core_->Want("updateGeoData", R"("{\"geo-type\":\"MMDB\",\"geo-name\":\"geoip.ostreldb\"}")"));

  core_->Answer("bad profile");
  EXPECT_EQ(Await(controller_.ValidateConfig("/h/c.yaml")).error(), "bad profile");
  EXPECT_EQ(Last(), core_->Want("validateConfig", R"("/h/c.yaml")"));
  auto checked = Await(controller_.CheckConfig("/h/c.yaml"));
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->error(), "bad profile");

  // The checked forms tell a reply that did not come as one from a done
  // one; the others fall back to done.
  core_->Answer(true);
  EXPECT_EQ(Await(controller_.CheckConfig("/h/c.yaml")), std::nullopt);
  EXPECT_TRUE(Await(controller_.ValidateConfig("/h/c.yaml")).ok());
  core_->Answer("unauthorized", -1);
  EXPECT_EQ(Await(controller_.CheckedUpdateGeoData("MMDB", "")), std::nullopt);
  EXPECT_TRUE(Await(controller_.UpdateGeoData("MMDB", "")).ok());
}

TEST_F(ControllerWire, ListenerStartsAndTheirFailures) {
  core_->Answer(true);
  EXPECT_TRUE(Await(controller_.StartListener()).ok());
  EXPECT_EQ(Last(), core_->Want("startListener", "null"));
  core_->Answer("mixed-port 7890: bind: address already in use", -1);
  EXPECT_EQ(Await(controller_.StartListener()).error(), "mixed-port 7890: bind: address already in use");
  core_->Answer(false);
  EXPECT_EQ(Await(controller_.StartListener()).error(), "the core could not start its listeners");
}

// The requests sent without waiting for their replies.
TEST_F(ControllerWire, FiredRequests) {
  core_->Answer(true);
  struct Case {
    void (CoreController::*fire)();
    std::string method;
  } cases[] = {{&CoreController::ResetTraffic, "resetTraffic"},
               {&CoreController::CloseConnections, "closeConnections"},
               {&CoreController::ResetConnections, "resetConnections"},
               {&CoreController::StartLog, "startLog"},
               {&CoreController::StopLog, "stopLog"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const size_t before = core_->Requests().size();
    (controller_.*c.fire)();
    ASSERT_TRUE(SpinUntil([&] { return core_->Requests().size() > before; }, 5s));
    EXPECT_EQ(Last(), core_->Want(c.method, "null"));
  }
  ASSERT_TRUE(SpinUntil([&] { return service_.WaitingCalls() == 0; }, 5s));
  Await(controller_.Crash());
  EXPECT_EQ(Last(), core_->Want("crash", "null"));
}

// Listings asked while one is on its way share it when nothing has changed
// the core's state since it was asked; a node choice, a delay result, a
// settings update or a setup in between makes the next call ask anew.
TEST_F(ControllerWire, ListingsOfOneStateAreFoldedIntoOneRequest) {
  const Json listing{{"proxies", {{"a", {{"type", "Shadowsocks"}}}}}, {"all", {"G"}}};
  struct Case {
    const char* between;
    std::function<QCoro::Task<void>(CoreController&)> change;
    size_t requests;  // getProxies requests for the three listings
  } cases[] = {
      {"nothing", nullptr, 1},
      {"a node choice",
       [](CoreController& c) -> QCoro::Task<void> { co_await c.ChangeProxy("G", "a"); },
       2},
      {"a delay result",
       [](CoreController& c) -> QCoro::Task<void> { co_await c.GetDelay("http://t/", "a"); },
       2},
      {"a settings update",
       [](CoreController& c) -> QCoro::Task<void> {
         // Named: g++ 12 destroys a braced temporary in a co_await twice.
         const Json patch = {{"mode", "global"}};
         co_await c.UpdateConfig(patch);
       },
       2},
      {"a setup",
       [](CoreController& c) -> QCoro::Task<void> {
         const SetupParams params;
         co_await c.SetupConfig(params);
       },
       2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.between);
    core_->Answer(Json(""));
    core_->AnswerTo("getProxies", listing);
    const size_t before = core_->Count("getProxies");
    core_->Hold("getProxies");
    std::vector<ProxiesData> got(3);
    auto list = [](CoreController& c, ProxiesData& into) -> QCoro::Task<void> { into = co_await c.GetProxies(); };
    auto first = list(controller_, got[0]);
    auto second = list(controller_, got[1]);
    if (k.change) Await(k.change(controller_));
    auto third = list(controller_, got[2]);
    ASSERT_TRUE(SpinUntil([&] { return core_->Count("getProxies") - before == k.requests; }, 5s));
    core_->Release();
    Await(std::move(first));
    Await(std::move(second));
    Await(std::move(third));
    EXPECT_EQ(core_->Count("getProxies") - before, k.requests);
    for (const auto& g : got) {
      EXPECT_EQ(g.proxies, listing["proxies"]);
      EXPECT_EQ(g.all, std::vector<std::string>{"G"});
    }
  }
}


// A listing too long for the pipe is asked once per configuration: the
// groups come back empty at once with its size, and are not asked for again
// (the core would build the same listing) until another setup. Any other
// failure is asked again, as for a configuration the core still loads.
TEST_F(ControllerWire, AListingTooLongForThePipeIsNotAskedAgainForTheSameConfiguration) {
  const uint64_t size = uint64_t{300} << 20;
  core_->Answer(Json(""));
  core_->AnswerTo("getProxies", Json(pipe::OversizedReplyText(size)), -1);
  ProxiesAction proxies(controller_);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Await(proxies.UpdateGroups("http://t/", {}, {}, ProxiesSortType::kNone)).empty());
    EXPECT_EQ(controller_.ListingTooLarge(), size);
    EXPECT_EQ(core_->Count("getProxies"), 1u);
  }
  const SetupParams params;
  Await(controller_.SetupConfig(params));
  EXPECT_EQ(controller_.ListingTooLarge(), 0u);
  core_->AnswerTo("getProxies", Json("not loaded yet"), -1);
  EXPECT_TRUE(Await(proxies.UpdateGroups("http://t/", {}, {}, ProxiesSortType::kNone)).empty());
  EXPECT_EQ(core_->Count("getProxies"), 1u + static_cast<size_t>(talvane::kRetryAttempts));
  EXPECT_EQ(controller_.ListingTooLarge(), 0u);
}

}  // namespace
}  // namespace talvane::core::test
