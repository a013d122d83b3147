// Rules, DNS queries and DNS-over-HTTPS, cache flushes and the dashboards'
// stored documents.
#include <charconv>
#include <iomanip>
#include <sstream>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/utils/timefmt.hpp"
#include "core/kernel/component/profile/cachefile/cachefile.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/dns/msg/msg.hpp"
#include "core/kernel/hub/route/common.hpp"
#include "core/kernel/rules/common/geo.hpp"
#include "core/kernel/tunnel/tunnel.hpp"

namespace ostrel::hub::route {
namespace {

// Serves the control interface's requests on rules, DNS and stored documents, turning kernel state
// into JSON and requests into calls on the tunnel, the resolver and the cache file. A handler that
// finds bad input sends an error reply and returns before it changes anything. RulesJSON numbers
// the rules by position, and disableRules takes those numbers back as keys. queryDNS uses
// TypeByName to build its question and Records, with RData, to render the answer, while dohHandler
// passes DNS messages on in wire form. The storage handlers give their cache file work to OnPool
// and await it before replying.
Json TimeJSON(std::chrono::system_clock::time_point t) { return utils::FormatRFC3339Nano(t, true); }

// The rule's record count for GEO rules, else -1.
std::int64_t RuleSize(const constant::RulePtr& r) {
  // The casts look at the object itself, so a rule still inside a RuleWrapper would come out as
  // -1; RulesJSON unwraps first.
  if (auto* g = dynamic_cast<const rules::common::GEOSITE*>(r.get())) return g->GetRecodeSize();
  if (auto* g = dynamic_cast<const rules::common::GEOIP*>(r.get())) return g->GetRecodeSize();
  return -1;
}

// Puts a text string in double quotes, with a backslash before quotes and backslashes and other
// unprintable bytes as three decimal digits: a tab (9) becomes \009. The loop variable is unsigned
// so that bytes from 0x80 up count as 128 to 255, not as negative numbers.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch > 0x7e) {
      // Five bytes hold the longest result: a backslash, three digits (at most 255) and the
      // terminating zero.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03u", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// The record data in zone-file presentation form.
std::string RData(const dnsmsg::RR& rr) {
  if (auto* a = rr.As<dnsmsg::A>()) return a->addr.to_string();
  if (auto* a = rr.As<dnsmsg::AAAA>()) return a->addr.to_string();
  if (auto* c = rr.As<dnsmsg::CNAME>()) return c->target;
  if (auto* n = rr.As<dnsmsg::NS>()) return n->host;
  if (auto* p = rr.As<dnsmsg::PTR>()) return p->ptr;
  if (auto* m = rr.As<dnsmsg::MX>()) return std::to_string(m->preference) + " " + m->exchange;
  if (auto* t = rr.As<dnsmsg::TXT>()) {
    std::string out;
    // Each string is quoted on its own, so the borders between them survive: the strings a b and c
    // give "a b" "c".
    for (std::size_t i = 0; i < t->txt.size(); ++i) out += (i ? " " : "") + Quoted(t->txt[i]);
    return out;
  }
  if (auto* s = rr.As<dnsmsg::SOA>())
    return s->ns + " " + s->mbox + " " + std::to_string(s->serial) + " " + std::to_string(s->refresh) + " " +
           std::to_string(s->retry) + " " + std::to_string(s->expire) + " " + std::to_string(s->minttl);
  if (auto* s = rr.As<dnsmsg::SRV>())
    return std::to_string(s->priority) + " " + std::to_string(s->weight) + " " + std::to_string(s->port) + " " +
           s->target;
  // Anything else in the generic form of RFC 3597.
  std::vector<std::uint8_t> raw;
  if (auto* r = rr.As<dnsmsg::RawRData>()) raw = r->data;
  std::ostringstream o;
  // The length must be written before std::hex, which stays in force on the stream: 16 bytes would
  // otherwise be announced as 10. The bytes 0a ff give \# 2 0aff, and empty data gives \# 0.
  o << "\\# " << raw.size();
  if (!raw.empty()) o << ' ';
  // setw holds for one output only, so it is repeated for each byte, whereas hex and the fill
  // would last. The cast makes the byte print as a number, not as a character.
  for (auto b : raw) o << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(b);
  return o.str();
}

Json Records(const std::vector<dnsmsg::RR>& rrs) {
  Json out = Json::array();
  for (const auto& rr : rrs)
    out.push_back(Json{{"name", rr.name}, {"type", rr.type}, {"TTL", rr.ttl}, {"data", RData(rr)}});
  return out;
}

// Type mnemonics as the codec writes them, upper case.
bool TypeByName(const std::string& name, std::uint16_t& out) {
  // Built on the first call and shared by later ones, by asking the codec about each type number
  // from 1 to 65535.
  static const std::map<std::string, std::uint16_t> table = [] {
    std::map<std::string, std::uint16_t> m;
    // The counter is wider than the type number on purpose: 16 bits would wrap from 65535 to 0 and
    // the loop would never end.
    for (std::uint32_t t = 1; t < 65536; ++t)
      if (dnsmsg::IsKnownType(static_cast<std::uint16_t>(t)))
        m.emplace(dnsmsg::TypeToString(static_cast<std::uint16_t>(t)), static_cast<std::uint16_t>(t));
    return m;
  }();
  auto it = table.find(name);
  // On an unknown name out keeps its old value, so callers must look at the result first.
  if (it == table.end()) return false;
  out = it->second;
  return true;
}

}  // namespace

Json RulesJSON() {
  Json list = Json::array();
  auto tables = tunnel::Default()->Rules();
  if (!tables) return list;
  // Counts the rules in table order from 0; disableRules uses the same position to index the
  // table.
  std::int64_t index = 0;
  for (const auto& r : tables->Rules) {
    Json j{{"index", index++}, {"type", r->RuleType().String()}, {"payload", r->Payload()}, {"proxy", r->Adapter()}};
    constant::RulePtr inner = r;
    // Only a wrapped rule carries counters and a disabled flag, so other rules are listed without
    // "extra".
    if (auto* w = dynamic_cast<const constant::RuleWrapper*>(r.get())) {
      j["extra"] = Json{{"disabled", w->IsDisabled()},
                        {"hitCount", w->HitCount()},
                        {"hitAt", TimeJSON(w->HitAt())},
                        {"missCount", w->MissCount()},
                        {"missAt", TimeJSON(w->MissAt())}};
      inner = w->Unwrap();
    }
    // Unwrap may leave inner null, and such a rule is listed with size -1.
    j["size"] = inner ? RuleSize(inner) : -1;
    list.push_back(std::move(j));
  }
  return list;
}

Task<void> getRules(Ctx& c) { {
    const Json reply = Json{{"rules", RulesJSON()}};
    co_await ReplyJSON(c, 200, reply);
  } }

// Takes an object from rule index to flag, such as {"0": true, "7": false}, which disables rule 0
// and enables rule 7. The whole body is checked before the first flag is set, so a 400 leaves the
// rules as they were.
Task<void> disableRules(Ctx& c) {
  Json body;
  if (!ReadJSONBody(c, body) || !body.is_object()) {
    co_await ReplyError(c, 400, kBodyInvalid);
    co_return;
  }
  std::vector<std::pair<long long, bool>> wanted;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& k = it.key();
    long long idx = 0;
    auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), idx);
    // The whole key must be a number: "3x" stops before its end and a number too large for long
    // long sets ec, so both give 400. "-1" does parse and is skipped further down.
    if (k.empty() || ec != std::errc() || p != k.data() + k.size() || !it.value().is_boolean()) {
      co_await ReplyError(c, 400, kBodyInvalid);
      co_return;
    }
    wanted.emplace_back(idx, it.value().get<bool>());
  }
  auto tables = tunnel::Default()->Rules();
  if (tables) {
    for (const auto& [idx, off] : wanted) {
      // An index outside the table is passed over without an error, and the reply is still 204.
      // The sign is tested first because a negative value cast to size_t would turn into a huge
      // one.
      if (idx < 0 || static_cast<std::size_t>(idx) >= tables->Rules.size()) continue;
      if (auto* w = dynamic_cast<constant::RuleWrapper*>(tables->Rules[idx].get())) w->SetDisabled(off);
    }
  }
  co_await ReplyNoContent(c);
}

Task<void> queryDNS(Ctx& c) {
  resolver::ResolverPtr r = resolver::ConfiguredResolver.Load();
  if (!r) {
    co_await ReplyError(c, 500, "DNS section is disabled");
    co_return;
  }
  // A missing type and an empty one both mean A.
  std::string typeName = c.req.HasQuery("type") ? c.req.Query("type") : "A";
  if (typeName.empty()) typeName = "A";
  std::uint16_t qtype = 0;
  if (!TypeByName(typeName, qtype)) {
    co_await ReplyError(c, 400, "invalid query type");
    co_return;
  }
  dnsmsg::Msg m;
  m.SetQuestion(dnsmsg::Fqdn(c.req.Query("name")), qtype);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolver::DnsQueryTimeout);
  auto [resp, err] = co_await r->ExchangeContext(ctx, m);
  cancel();
  // Only a failed exchange gives a 500. Once a response is there, its rcode travels in "Status"
  // and the HTTP status is 200.
  if (err) {
    co_await ReplyError(c, 500, err.Text());
    co_return;
  }
  Json q = Json::array();
  for (const auto& qq : resp.question) q.push_back(Json{{"Name", qq.name}, {"Qtype", qq.qtype}, {"Qclass", qq.qclass}});
  Json j{{"Status", resp.rcode}, {"Question", q}, {"TC", resp.truncated}, {"RD", resp.recursionDesired},
         {"RA", resp.recursionAvailable}, {"AD", resp.authenticatedData}, {"CD", resp.checkingDisabled}};
  // Empty sections are left out of the object rather than sent as empty arrays.
  if (!resp.answer.empty()) j["Answer"] = Records(resp.answer);
  if (!resp.authority.empty()) j["Authority"] = Records(resp.authority);
  if (!resp.additional.empty()) j["Additional"] = Records(resp.additional);
  co_await ReplyJSON(c, 200, j);
}

Task<void> dohHandler(Ctx& c) {
  if (!resolver::ConfiguredResolver.Load()) {
    co_await ReplyPlain(c, 500, "DNS section is disabled");
    co_return;
  }
  std::string query;
  if (c.req.Method() == "GET") {
    std::string text = c.req.Query("dns");
    // Maps the URL-safe alphabet to the standard one before decoding: a-b_ becomes a+b/. A + or /
    // in the input turns into !, which belongs to neither alphabet, so a+b/ is not taken for the
    // same text.
    for (char& ch : text) {
      if (ch == '-') ch = '+';
      else if (ch == '_') ch = '/';
      else if (ch == '+' || ch == '/') ch = '!';  // not of the URL alphabet
    }
    if (Error e = convert::Base64Decode(text, false, query)) {
      co_await ReplyPlain(c, 500, e.Text());
      co_return;
    }
  } else if (c.req.Method() == "POST") {
    if (c.req.Header("Content-Type") != "application/dns-message") {
      co_await ReplyPlain(c, 500, "invalid content-type");
      co_return;
    }
    if (c.req.bodyErr) {
      co_await ReplyPlain(c, 500, c.req.bodyErr.Text());
      co_return;
    }
    // 65535 bytes is the most a DNS message can have, since its length over TCP is a 16-bit field.
    query = c.req.body.substr(0, 65535);
  } else {
    co_await ReplyPlain(c, 405, "method not allowed");
    co_return;
  }
  std::vector<std::uint8_t> wire(query.begin(), query.end());
  // Parsed for two reasons: bytes that are no DNS message are turned away before the relay, and a
  // failure reply can be built from the question. The relay itself gets the original bytes.
  dnsmsg::Msg probe;
  if (Error e = probe.Unpack(wire)) {
    co_await ReplyPlain(c, 500, e.Text());
    co_return;
  }
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), resolver::DnsQueryTimeout);
  std::vector<std::uint8_t> answer;
  Error err = co_await resolver::RelayDnsPacket(ctx, wire, answer);
  cancel();
  if (err) {
    // The reply to the same question says the server failed.
    dnsmsg::Msg fail;
    // A failed relay is reported inside DNS, as a server failure under HTTP status 200, unlike the
    // plain-text errors above.
    fail.SetRcode(probe, dnsmsg::RcodeServerFailure);
    fail.compress = true;
    // Drops whatever the relay may have written before it failed, so that only the packed failure
    // reply is sent.
    answer.clear();
    (void)fail.Pack(answer);
  }
  c.w.Headers().Set("Content-Type", "application/dns-message");
  co_await c.w.Reply(200, std::string_view(reinterpret_cast<const char*>(answer.data()), answer.size()));
}

Task<void> flushFakeIPPool(Ctx& c) {
  if (Error e = resolver::FlushFakeIP()) {
    co_await ReplyError(c, 400, e.Text());
    co_return;
  }
  co_await ReplyNoContent(c);
}

Task<void> flushDnsCache(Ctx& c) {
  resolver::ClearCache();
  co_await ReplyNoContent(c);
}

Task<void> getStorage(Ctx& c) {
  std::string key = c.Param("key");
  auto work = Work<std::optional<cachefile::Bytes>>([key] { return cachefile::Cache().GetStorage(key); });
  auto v = co_await OnPool<std::optional<cachefile::Bytes>>(work);
  c.w.Headers().Set("Content-Type", "application/json");
  // A key with nothing stored is answered with the JSON value null, not with a 404, so the body is
  // still valid JSON.
  if (!v) {
    co_await c.w.Reply(200, "null");
    co_return;
  }
  // The view points into v, which must stay alive until the reply has been awaited.
  co_await c.w.Reply(200, std::string_view(reinterpret_cast<const char*>(v->data()), v->size()));
}

Task<void> setStorage(Ctx& c) {
  if (c.req.bodyErr) {
    co_await ReplyError(c, 400, c.req.bodyErr.Text());
    co_return;
  }
  // The size is tested before the JSON check, so an oversized body is never parsed. A body of
  // exactly kMaxStorageBytes still passes.
  if (c.req.bodyTooLarge || c.req.body.size() > cachefile::kMaxStorageBytes) {
    co_await ReplyError(c, 413, "payload exceeds 1MB limit");
    co_return;
  }
  // Checks the syntax without building a value. The bytes are stored as received, which lets
  // getStorage send them back unparsed with a JSON content type.
  if (!Json::accept(c.req.body)) {
    co_await ReplyError(c, 400, kBodyInvalid);
    co_return;
  }
  std::string key = c.Param("key");
  cachefile::Bytes bytes(c.req.body.begin(), c.req.body.end());
  auto work = Work<int>([key, bytes = std::move(bytes)] {
    cachefile::Cache().SetStorage(key, bytes);
    return 0;
  });
  co_await OnPool<int>(work);
  co_await ReplyNoContent(c);
}

Task<void> deleteStorage(Ctx& c) {
  std::string key = c.Param("key");
  auto work = Work<int>([key] {
    cachefile::Cache().DeleteStorage(key);
    return 0;
  });
  co_await OnPool<int>(work);
  co_await ReplyNoContent(c);
}

}  // namespace ostrel::hub::route
