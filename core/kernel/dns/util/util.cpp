/*
 * Stores DNS answers under a key made from their question and offers helpers that read or adjust
 * messages. Storing copies the message, drops its OPT records, derives a lifetime from the TTLs
 * and saves an absolute expiry based on a replaceable wall clock. Reading hands back a copy with
 * that expiry and leaves the judgement on age to the caller. Both cache kinds sit behind one
 * wrapper, whose lock also covers the change stamp. The log helpers reduce a message to its
 * addresses or, for HTTPS questions, to a summary of the service parameters.
 */
#include "core/kernel/dns/util/util.hpp"

#include <algorithm>
#include <limits>
#include <atomic>
#include <mutex>
#include <optional>

#include "core/kernel/common/arc/arc.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/lru/lrucache.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::dns {

namespace {

// Guards clockFn, and is held while clockFn runs, so a clock function must not call WallNow or
// SetWallClock itself.
std::mutex clockMu;
WallClockFunc clockFn;
// Set while a test clock is installed: the common case reads no lock.
std::atomic<bool> clockReplaced{false};

using Value = std::shared_ptr<const dnsmsg::Msg>;

// One lock over the inner cache and the stamp, so that a stamp read under
// it always describes the entries as they are.
template <class Inner>
class StampedCache final : public Cache {
 public:
  template <class... Opts>
  explicit StampedCache(Opts&&... opts) : c_(std::forward<Opts>(opts)...) {}
  void Clear() override {
    std::lock_guard lk(mu_);
    c_.Clear();
    Changed();
  }
  // Goes through GetStamped, so a plain read moves the stamp by the same rules as a stamped one.
  std::tuple<Value, WallTime, bool> GetWithExpire(const std::string& key) override {
    Read r = GetStamped(key);
    return {std::move(r.msg), r.expiry, r.found};
  }
  // Starting at stamp 1, a hit on a gives 2, a second hit on a stays at 2, a hit on b gives 3 and
  // a further hit on a gives 4. A miss moves the stamp too and forgets the last hit.
  Read GetStamped(const std::string& key) override {
    std::lock_guard lk(mu_);
    auto [v, exp, ok] = c_.GetWithExpire(key);
    // Only a hit right after a hit on the same key leaves both kinds as
    // they were (the entry is already the most recent one of its list).
    if (!ok || !lastHit_ || *lastHit_ != key) {
      Changed();
      // Must follow Changed, which clears lastHit_.
      if (ok) lastHit_ = key;
    }
    // Relaxed is enough here because the stamp is written only under mu_, which this thread holds.
    return Read{std::move(v), WallTime(exp), ok, stamp_.load(std::memory_order_relaxed)};
  }
  void SetWithExpire(const std::string& key, Value msg, WallTime expiry) override {
    std::lock_guard lk(mu_);
    c_.SetWithExpire(key, std::move(msg), expiry);
    Changed();
  }

 private:
  // Call with mu_ held. The release pairs with the acquire in Stamp(), which reads without the
  // lock.
  void Changed() {
    lastHit_.reset();
    stamp_.fetch_add(1, std::memory_order_release);
  }

  std::mutex mu_;
  // Key of the hit that was the latest operation; empty after a miss, a store or a clear.
  std::optional<std::string> lastHit_;
  Inner c_;
};

}  // namespace

WallTime WallNow() {
  if (clockReplaced.load(std::memory_order_acquire)) {
    std::lock_guard lk(clockMu);
    // The function may have been removed between the flag check and the lock, so it is tested
    // again.
    if (clockFn) return clockFn();
  }
  return std::chrono::system_clock::now();
}

// Since the clock function runs under the same lock, the old one is no longer running once this
// returns.
void SetWallClock(WallClockFunc fn) {
  std::lock_guard lk(clockMu);
  clockFn = std::move(fn);
  clockReplaced.store(static_cast<bool>(clockFn), std::memory_order_release);
}

std::uint64_t Cache::NewId() {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1) + 1;
}

CachePtr NewCache(const std::string& algorithm, std::int64_t size) {
  // Negative sizes get the default as well.
  if (size <= 0) size = 4096;
  if (algorithm == "arc") return std::make_shared<StampedCache<arc::ARC<std::string, Value>>>(arc::WithSize(size));
  return std::make_shared<StampedCache<lru::LruCache<std::string, Value>>>(lru::WithSize(size), lru::WithStale(true));
}

std::string QuestionKey(const dnsmsg::Question& q) { return q.String(); }

// Removes one dot at most: "a.." becomes "a." and the root name "." becomes empty.
std::string TrimDot(const std::string& name) {
  if (!name.empty() && name.back() == '.') return name.substr(0, name.size() - 1);
  return name;
}

void PutMsgToCache(Cache& c, const dnsmsg::Question& q, const dnsmsg::Msg& msg) {
  // ACME DNS-01 challenges change while a certificate is issued.
  if (q.qtype == dnsmsg::TypeTXT && q.name.rfind("_acme-challenge.", 0) == 0) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", q.name);
    return;
  }
  auto copy = std::make_shared<dnsmsg::Msg>(msg);
  // Must come before the TTL scan: the TTL field of an OPT record holds EDNS data, not a lifetime.
  std::erase_if(copy->additional, [](const dnsmsg::RR& rr) { return rr.type == dnsmsg::TypeOPT; });
  std::uint32_t lifetime;
  if (copy->rcode == dnsmsg::RcodeServerFailure) {
    // Fixed, whatever TTLs the records have, so a failing upstream is asked again soon.
    lifetime = 5;
  } else {
    lifetime = std::numeric_limits<std::uint32_t>::max();
    // Tells a message without records from one whose TTLs all equal the starting maximum.
    bool any = false;
    for (const auto* s : {&copy->answer, &copy->authority, &copy->additional}) {
      for (const auto& rr : *s) {
        lifetime = std::min(lifetime, rr.ttl);
        any = true;
      }
    }
    if (!any) lifetime = 0;
  }
  // Reached by a message without records, and also when a single record has TTL 0.
  if (lifetime == 0) return;
  c.SetWithExpire(QuestionKey(q), std::move(copy), WallNow() + std::chrono::seconds(lifetime));
}

std::tuple<dnsmsg::Msg, WallTime, bool> GetMsgFromCache(Cache& c, const dnsmsg::Question& q) {
  auto [v, exp, ok] = c.GetWithExpire(QuestionKey(q));
  if (!ok || !v) return {dnsmsg::Msg{}, WallTime{}, false};
  // Copies the message because the stored one is shared and const, while callers go on to rewrite
  // TTLs.
  return {*v, exp, true};
}

std::uint32_t MinimalTTL(std::span<const dnsmsg::RR> records) {
  if (records.empty()) return 0;
  std::uint32_t min = records.front().ttl;
  for (const auto& rr : records) min = std::min(min, rr.ttl);
  return min;
}

void UpdateTTL(std::span<dnsmsg::RR> records, std::uint32_t ttl) {
  if (records.empty()) return;
  // Unsigned wraparound is intended. Raising TTLs 10 and 20 to 50 makes delta wrap, and the
  // subtraction below then gives 50 and 60; both exceed the old values, so the records stay
  // unchanged.
  const std::uint32_t delta = dns::MinimalTTL(std::span<const dnsmsg::RR>(records)) - ttl;
  for (auto& rr : records) {
    const std::uint32_t t = rr.ttl - delta;
    if (t == 0) rr.ttl = 1;
    else if (t <= rr.ttl) rr.ttl = t;
  }
}

void SetMsgTTL(dnsmsg::Msg& m, std::uint32_t ttl) { m.SetTTL(ttl); }

// Each section is measured by its own minimum: with ttl 40, an answer minimum of 60 drops by 20
// and an authority minimum of 900 by 860.
void UpdateMsgTTL(dnsmsg::Msg& m, std::uint32_t ttl) {
  UpdateTTL(m.answer, ttl);
  UpdateTTL(m.authority, ttl);
  UpdateTTL(m.additional, ttl);
}

bool IsIPRequest(const dnsmsg::Question& q) {
  return q.qclass == dnsmsg::ClassINET &&
         (q.qtype == dnsmsg::TypeA || q.qtype == dnsmsg::TypeAAAA || q.qtype == dnsmsg::TypeCNAME);
}

std::vector<boost::asio::ip::address> MsgToIP(const dnsmsg::Msg& m) {
  std::vector<boost::asio::ip::address> out;
  for (const auto& rr : m.answer) {
    if (const auto* a = rr.As<dnsmsg::A>()) {
      out.emplace_back(a->addr);
    } else if (const auto* aaaa = rr.As<dnsmsg::AAAA>()) {
      if (aaaa->addr.is_v4_mapped())
        out.emplace_back(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, aaaa->addr));
      else
        out.emplace_back(aaaa->addr);
    }
  }
  return out;
}

std::string EchPublicName(std::span<const std::uint8_t> d) {
  // Big-endian and without a bounds check, so each use needs one before it.
  auto u16 = [&](std::size_t at) { return static_cast<std::size_t>((d[at] << 8) | d[at + 1]); };
  if (d.size() < 2) return {};
  std::size_t end = 2 + u16(0);
  if (end > d.size()) return {};
  std::size_t p = 2;
  while (p + 4 <= end) {
    const std::size_t version = u16(p);
    const std::size_t len = u16(p + 2);
    const std::size_t body = p + 4;
    if (body + len > end) return {};
    p = body + len;
    // Other versions are skipped by their length. The first entry with this version decides the
    // result: if it is malformed, later ones are not tried.
    if (version != 0xfe0d) continue;
    // config_id, kem_id, public_key, cipher_suites, maximum_name_length, public_name
    std::size_t q = body + 3;
    if (q + 2 > p) return {};
    q += 2 + u16(q);
    if (q + 2 > p) return {};
    q += 2 + u16(q);
    // Covers two single bytes, the maximum name length and the length of the name.
    if (q + 2 > p) return {};
    q += 1;
    const std::size_t n = d[q++];
    if (n == 0 || q + n > p) return {};
    return std::string(reinterpret_cast<const char*>(d.data() + q), n);
  }
  return {};
}

std::string MsgToHTTPSRRInfo(const dnsmsg::Msg& m) {
  std::vector<std::string> alpn;
  std::string publicName;
  bool v4 = false, v6 = false;
  for (const auto& rr : m.answer) {
    // Checked besides the data type, so that a record of another type holding SVCB data is not
    // counted.
    if (rr.type != dnsmsg::TypeHTTPS) continue;
    const auto* svcb = rr.As<dnsmsg::SVCB>();
    if (!svcb) continue;
    for (const auto& p : svcb->params) {
      switch (p.key) {
        case dnsmsg::SvcAlpn:
          // The first record with a non-empty list wins; lists are not merged.
          if (alpn.empty()) {
            if (auto ids = p.AsAlpn()) alpn = *ids;
          }
          break;
        case dnsmsg::SvcEch:
          if (publicName.empty() && !p.value.empty()) publicName = EchPublicName(p.value);
          break;
        case dnsmsg::SvcIpv4Hint:
          if (auto h = p.AsIpv4Hint(); h && !h->empty()) v4 = true;
          break;
        case dnsmsg::SvcIpv6Hint:
          if (auto h = p.AsIpv6Hint(); h && !h->empty()) v6 = true;
          break;
        default:
          break;
      }
    }
  }
  // The order is fixed here and does not depend on the order of parameters in the records.
  std::vector<std::string> parts;
  if (!alpn.empty()) {
    std::string s = "alpn:";
    for (std::size_t i = 0; i < alpn.size(); ++i) s += (i ? "," : "") + alpn[i];
    parts.push_back(std::move(s));
  }
  if (!publicName.empty()) parts.push_back("pn:" + publicName);
  if (v4) parts.emplace_back("ipv4hint");
  if (v6) parts.emplace_back("ipv6hint");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i];
  return out;
}

std::string MsgToLogString(const dnsmsg::Msg& m) {
  const std::string t = m.question.empty() ? std::string() : dnsmsg::TypeToString(m.question.front().qtype);
  if (!m.question.empty() && m.question.front().qtype == dnsmsg::TypeHTTPS)
    return Sprintf("[%s] %s", MsgToHTTPSRRInfo(m), t);
  std::string list = "[";
  auto ips = MsgToIP(m);
  for (std::size_t i = 0; i < ips.size(); ++i) list += (i ? " " : "") + ips[i].to_string();
  list += "]";
  return Sprintf("%s %s", list, t);
}

dnsmsg::Msg HandleMsgWithEmptyAnswer(const dnsmsg::Msg& request) {
  dnsmsg::Msg m;
  // The reply takes its id and question from the request, but none of its records.
  m.SetRcode(request, dnsmsg::RcodeSuccess);
  m.authoritative = true;
  m.recursionAvailable = true;
  return m;
}

}  // namespace ostrel::dns
