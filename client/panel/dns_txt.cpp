/*
 * Asks two resolvers the same TXT question and hands the caller the first answer its reader
 * accepts. RaceDnsTxt starts two RunLookup coroutines and waits on one future; each runs TxtLookup
 * and may settle that future through the shared Race. A failed request, an unreadable reply and a
 * throwing reader all arrive there as an empty value.
 */
#include "client/panel/dns_txt.hpp"

#include <QtCore/QFuture>
#include <QtCore/QPromise>
#include <qcoro/qcorofuture.h>

#include <memory>

#include "client/panel/ppanel.hpp"

namespace talvane::panel {

using std::chrono::milliseconds;

std::optional<std::string> JoinedTxtRecords(const Json& reply) {
  try {
    auto status = reply.find("Status");
    if (status == reply.end() || !status->is_number_integer() || status->get<int64_t>() != 0) return std::nullopt;
    const Json& answer = At(reply, "Answer");
    if (!answer.is_array() || answer.empty()) return std::nullopt;
    std::string joined;
    for (const auto& record : answer) {
      const Json& type = At(record, "type");
      // An answer can also carry other types, such as the CNAME (5) that led to the record; these
      // are passed over.
      if (!type.is_number_integer() || type.get<int64_t>() != 16) continue;
      // Long texts arrive as several quoted pieces: "abc" "def" becomes abcdef.
      for (char c : record.at("data").get<std::string>()) {
        if (c != '"' && c != ' ') joined += c;
      }
    }
    if (joined.empty()) return std::nullopt;
    return joined;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

std::string TrimmedOrigin(std::string o) {
  while (!o.empty() && o.back() == '/') o.pop_back();
  return o;
}

// One resolver: every status is an answer, only a 200 is read.
QCoro::Task<std::optional<Json>> TxtLookup(HttpClient& http, std::string url, milliseconds limit, TxtReader read) {
  HttpRequest r;
  r.url = std::move(url);
  r.connectTimeout = r.sendTimeout = r.receiveTimeout = limit;
  r.acceptAnyStatus = true;
  r.SetHeader("accept", "application/dns-json");
  try {
    HttpOutcome out = co_await http.Send(r);
    if (!out.ok() || out.response().status != 200) co_return std::nullopt;
    // With exceptions turned off, broken JSON parses to a discarded value, which fails the object
    // test.
    Json reply = Json::parse(out.response().body, nullptr, false);
    if (!reply.is_object()) co_return std::nullopt;
    co_return read(reply);
  } catch (...) {
    co_return std::nullopt;
  }
}

struct Race {
  QPromise<std::optional<Json>> promise;
  int finished = 0;
  bool decided = false;
};

QCoro::Task<void> RunLookup(std::shared_ptr<Race> race, HttpClient* http, std::string url, milliseconds limit,
                            TxtReader read) {
  auto lookup = TxtLookup(*http, std::move(url), limit, std::move(read));
  std::optional<Json> v = co_await std::move(lookup);
  const int before = race->finished++;
  // The first lookup to end empty sees before = 0 and leaves the decision to the other; if that is
  // empty too, it sees 1 and settles the race with none. The counters have no lock, so both
  // lookups must resume on one thread.
  if (race->decided || (!v && before == 0)) co_return;
  race->decided = true;
  race->promise.addResult(std::move(v));
  race->promise.finish();
}

}  // namespace

QCoro::Task<std::optional<Json>> RaceDnsTxt(HttpClient& http, const DiscoverySettings& s, std::string name,
                                            TxtReader read) {
  if (name.rfind("http://", 0) == 0) name.erase(0, 7);
  else if (name.rfind("https://", 0) == 0) name.erase(0, 8);
  auto race = std::make_shared<Race>();
  race->promise.start();
  QFuture<std::optional<Json>> done = race->promise.future();
  const std::string q = UrlEncode(name) + "&type=TXT";
  // Neither task is awaited. Each keeps the race alive through its shared pointer, but http is a
  // bare pointer and must outlive the slower lookup.
  RunLookup(race, &http, TrimmedOrigin(s.aliDns) + "/resolve?name=" + q, s.domesticDoh, read);
  RunLookup(race, &http, TrimmedOrigin(s.cloudflare) + "/dns-query?name=" + q, s.cloudflareDoh, read);
  co_return co_await done;
}

}  // namespace talvane::panel
