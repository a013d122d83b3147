/*
 * Builds upstream DNS clients from configured servers and sends queries through them. Transform
 * picks a client by the server's Net and then wraps it as its parameters ask, so a query passes
 * the type filter first, then the subnet step, then the client that does the exchange. The plain
 * client dials for each query and leaves the exchange to a spawned task that reports through a
 * channel. The system client keeps a mutex-guarded map of the machine's servers, builds their
 * clients through Transform, and falls back to its default servers when none is active.
 */
#include "core/kernel/dns/client/client.hpp"
#include "core/kernel/dns/client/doq.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/dns/client/dhcp.hpp"
#include "core/kernel/dns/client/encrypted.hpp"
#include "core/kernel/dns/client/exchange.hpp"
#include "core/kernel/dns/resolver/batch.hpp"
#include "core/kernel/dns/util/util.hpp"
#include "core/kernel/dns/util/wait.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/tunnel/dns_dialer.hpp"

namespace ostrel::dns {

namespace {

// Given to each exchange separately, so a TCP retry gets its own five seconds on top of what the
// UDP attempt used.
constexpr auto kExchangeTimeout = std::chrono::seconds(5);

// A colon in the host marks an IPv6 literal, which needs brackets: "::1" and "53" give "[::1]:53".
// The host must come without brackets, or it gets a second pair.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Takes its arguments by value because it can outlive the caller, which returns as soon as its
// context ends.
Task<void> PlainExchangeTask(std::shared_ptr<tunnel::DNSDialer> dialer, ContextPtr ctx, constant::ConnPtr conn,
                             dnsmsg::Msg m, bool udp, std::string host, std::string port,
                             std::shared_ptr<queue::Chan<MsgResult>> out) {
  MsgResult res = co_await ExchangeConn(conn, m, !udp, kExchangeTimeout);
  // A truncated reply that came over TCP is passed on as it is; there is no further transport to
  // try.
  if (!res.err() && res.value().truncated && udp) {
    log::Debugln("[DNS] Truncated reply from %s:%s for %s over UDP, retrying over TCP", host, port,
                 m.question.empty() ? std::string() : m.question.front().String());
    std::string network = "tcp", target = JoinHostPort(host, port);
    constant::DialResult tcp = co_await dialer->DialContext(ctx, network, target);
    if (tcp.err()) {
      // A failed TCP dial turns the whole query into an error, even though a truncated reply had
      // arrived.
      res.err() = tcp.err();
    } else {
      res = co_await ExchangeConn(tcp.value(), m, true, kExchangeTimeout);
      tcp.value()->Close();
    }
  }
  // This is the task's single send and the channel has room for one result, so the task can finish
  // after the caller has stopped listening.
  out->Send(std::move(res));
}

// Needs the exact text "true"; a missing key, "True" or "1" counts as off.
bool IsTrue(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it != params.end() && it->second == "true";
}

}  // namespace

// Net is compared as text, so an empty Net and "udp" differ here although Transform builds a UDP
// client for both.
bool NameServerEqual(const NameServer& a, const NameServer& b) {
  return a.Net == b.Net && a.Addr == b.Addr && a.ProxyName == b.ProxyName && a.PreferH3 == b.PreferH3 &&
         a.ProxyAdapter == b.ProxyAdapter && a.Params == b.Params;
}

// --- plain -------------------------------------------------------------------

PlainClient::PlainClient(std::string host, std::string port, std::shared_ptr<tunnel::DNSDialer> dialer,
                         std::string schema)
    : host_(std::move(host)), port_(std::move(port)), dialer_(std::move(dialer)), schema_(std::move(schema)) {
  addr_ = Sprintf("%s://%s", schema_, JoinHostPort(host_, port_));
}

Task<MsgResult> PlainClient::ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) {
  const bool udp = schema_ == "udp";
  std::string network = udp ? "udp" : "tcp", target = JoinHostPort(host_, port_);
  // The dial runs in the caller's coroutine, so a dial error returns before any task or channel
  // exists.
  constant::DialResult d = co_await dialer_->DialContext(ctx, network, target);
  if (d.err()) co_return MsgResult{{}, d.err()};
  auto [ch, rx] = queue::NewChan<MsgResult>(1);
  Executor ex = co_await asio::this_coro::executor;
  rt::Spawn(ex, PlainExchangeTask(dialer_, ctx, d.value(), std::move(m), udp, host_, port_, ch), "dns exchange");
  std::optional<MsgResult> got = co_await ReceiveOrDone(ctx, rx);
  // Closing also ends a task still waiting for its reply.
  d.value()->Close();
  // No result usually means the context ended first, so its error is reported; the fixed text
  // covers a wait that ended while the context has no error.
  if (!got) {
    Error e = ctx->Err();
    if (!e) e = Error::New("dns exchange ended without a result");
    co_return MsgResult{{}, e};
  }
  co_return std::move(*got);
}

ClientPtr NewClient(const std::string& addr, resolver::ResolverPtr r, const std::string& net,
                    const std::map<std::string, std::string>&, constant::ProxyAdapterPtr proxyAdapter,
                    const std::string& proxyName) {
  auto [hp, splitErr] = net::SplitHostPort(addr);
  std::string host = std::move(hp.host), port = std::move(hp.port);
  if (splitErr) {
    host.clear();
    port.clear();
  }
  auto dialer = tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), proxyName);
  // A prefix test: "tcp" and "tcp4" give "tcp", and everything else, an empty net included, gives
  // "udp".
  std::string schema = net.rfind("tcp", 0) == 0 ? "tcp" : "udp";
  return std::make_shared<PlainClient>(std::move(host), std::move(port), std::move(dialer), std::move(schema));
}

// --- fixed answers -------------------------------------------------------------

Task<MsgResult> RCodeClient::ExchangeContext(ContextPtr, dnsmsg::Msg m) {
  // The query itself becomes the reply, so its question and other fields go back unchanged.
  m.response = true;
  m.rcode = rcode_;
  co_return MsgResult{std::move(m), {}};
}

errors::Result<ClientPtr> NewRCodeClient(const std::string& name) {
  static const std::map<std::string, std::uint16_t> codes = {
      {"success", 0}, {"format_error", 1}, {"server_failure", 2}, {"name_error", 3}, {"not_implemented", 4},
      {"refused", 5}};
  auto it = codes.find(name);
  if (it == codes.end()) return Errorf("unsupported RCode type: %s", name);
  return {std::make_shared<RCodeClient>(it->second, "rcode://" + name), {}};
}

// Gives null for a fixed-answer client inside a wrapper, as when its server has a valid "ecs"
// parameter. The pointer does not own the client and is valid only while c or another owner keeps
// it alive.
RCodeClient* AsBareRCode(const ClientPtr& c) { return dynamic_cast<RCodeClient*>(c.get()); }

// --- client subnet -----------------------------------------------------------

bool SetEdns0Subnet(dnsmsg::Msg& m, std::uint8_t bits, const boost::asio::ip::address& addr, bool override_) {
  dnsmsg::RR* opt = m.Opt();
  dnsmsg::OPT* data = opt ? opt->As<dnsmsg::OPT>() : nullptr;
  if (opt && !data) {
    // An OPT record kept as raw bytes: rebuild it with options.
    opt->data = dnsmsg::OPT{};
    data = opt->As<dnsmsg::OPT>();
  }
  // When an existing subnet is overridden, its scope prefix is carried over; if it cannot be
  // decoded, the scope stays 0.
  std::uint8_t scope = 0;
  if (data) {
    if (const dnsmsg::EdnsOption* existing = data->Find(dnsmsg::EdnsClientSubnet)) {
      if (!override_) return false;
      auto [old, err] = dnsmsg::ClientSubnet::Decode(*existing);
      if (!err) scope = old.scopePrefix;
    }
  } else {
    dnsmsg::RR rr;
    // An OPT record belongs to the root name, and it reuses class for the UDP payload size and TTL
    // for the extended code and flags, so all of these start at zero.
    rr.name = ".";
    rr.type = dnsmsg::TypeOPT;
    rr.cls = 0;
    rr.ttl = 0;
    rr.data = dnsmsg::OPT{};
    m.additional.push_back(std::move(rr));
    // Taken after the push, since the record was moved into the vector and a pointer to the local
    // one would be useless.
    data = m.additional.back().As<dnsmsg::OPT>();
  }
  const std::uint8_t maxBits = addr.is_v4() ? 32 : 128;
  // The old scope may come from the other address family: 56 from an IPv6 subnet does not fit an
  // IPv4 address and becomes 0.
  if (scope > maxBits) scope = 0;
  dnsmsg::ClientSubnet cs{bits, scope, addr};
  auto [option, err] = cs.Encode();
  if (err) return false;
  data->Set(std::move(option));
  return true;
}

Task<MsgResult> ClientWithEdns0Subnet::ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) {
  dnsmsg::Msg copy = m;
  // The result is ignored: if the query keeps its own subnet or the option cannot be encoded, the
  // query is still sent.
  SetEdns0Subnet(copy, bits_, addr_, override_);
  co_return co_await inner_->ExchangeContext(std::move(ctx), std::move(copy));
}

ClientPtr WarpClientWithEdns0Subnet(ClientPtr c, const std::map<std::string, std::string>& params) {
  auto it = params.find("ecs");
  if (it == params.end()) return c;
  const std::string& value = it->second;
  boost::system::error_code ec;
  boost::asio::ip::address addr;
  // Stays -1 until both address and length are accepted, which is how the check below spots
  // invalid input.
  int bits = -1;
  if (auto slash = value.find('/'); slash != std::string::npos) {
    addr = boost::asio::ip::make_address(value.substr(0, slash), ec);
    std::string_view len = std::string_view(value).substr(slash + 1);
    int n = -1;
    auto [p, err] = std::from_chars(len.data(), len.data() + len.size(), n);
    if (!ec && err == std::errc() && p == len.data() + len.size() && !len.empty() && n >= 0 &&
        n <= (addr.is_v4() ? 32 : 128))
      bits = n;
  } else {
    std::string text = value.substr(0, value.find('%'));
    addr = boost::asio::ip::make_address(text, ec);
    if (!ec) {
      if (addr.is_v6()) addr = boost::asio::ip::address_v6(addr.to_v6().to_bytes());  // zone dropped
      bits = addr.is_v4() ? 32 : 128;
    }
  }
  if (bits < 0) {
    log::Warnln("DNS [%s] config with invalid ecs: %s", c->Address(), value);
    return c;
  }
  // On a system client, Address() may already read the server list here, while the configuration
  // is being turned into clients.
  log::Debugln("DNS [%s] config with ecs: %s/%d", c->Address(), addr.to_string(), bits);
  return std::make_shared<ClientWithEdns0Subnet>(std::move(c), static_cast<std::uint8_t>(bits), addr,
                                                 IsTrue(params, "ecs-override"));
}

// --- disabled types ----------------------------------------------------------

Task<MsgResult> ClientWithDisableTypes::ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) {
  // One disabled type among the questions is enough to answer the whole query empty, without
  // asking the inner client.
  for (const auto& q : m.question) {
    if (types_.count(q.qtype)) co_return MsgResult{HandleMsgWithEmptyAnswer(m), {}};
  }
  MsgResult res = co_await inner_->ExchangeContext(std::move(ctx), std::move(m));
  if (res.err()) co_return res;
  // Replies are filtered too, as an allowed query can bring disabled records along, such as AAAA
  // addresses in the additional section of an MX reply.
  auto drop = [this](const dnsmsg::RR& rr) { return types_.count(rr.type) != 0; };
  std::erase_if(res.value().answer, drop);
  std::erase_if(res.value().authority, drop);
  std::erase_if(res.value().additional, drop);
  co_return res;
}

ClientPtr WarpClientWithDisableTypes(ClientPtr c, const std::map<std::string, std::string>& params) {
  std::set<std::uint16_t> types;
  if (IsTrue(params, "disable-ipv4")) types.insert(dnsmsg::TypeA);
  if (IsTrue(params, "disable-ipv6")) types.insert(dnsmsg::TypeAAAA);
  static constexpr std::string_view prefix = "disable-qtype-";
  for (const auto& [key, value] : params) {
    if (key.rfind(prefix, 0) != 0 || value != "true") continue;
    std::string_view num = std::string_view(key).substr(prefix.size());
    unsigned n = 0;
    auto [p, err] = std::from_chars(num.data(), num.data() + num.size(), n);
    // The range check must precede the cast, which would otherwise turn 70000 into type 4464.
    // Malformed numbers and unknown types are skipped silently.
    if (num.empty() || err != std::errc() || p != num.data() + num.size() || n > 0xFFFF) continue;
    if (!dnsmsg::IsKnownType(static_cast<std::uint16_t>(n))) continue;
    types.insert(static_cast<std::uint16_t>(n));
  }
  if (types.empty()) return c;
  return std::make_shared<ClientWithDisableTypes>(std::move(c), std::move(types));
}

// --- system ------------------------------------------------------------------

errors::Result<std::vector<std::string>> ParseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key) || key != "nameserver" || !(words >> value)) continue;
    boost::system::error_code ec;
    // The zone is cut just for the validity check; the stored value keeps it, so "fe80::1%eth0"
    // stays whole.
    std::string bare = value.substr(0, value.find('%'));
    auto ip = boost::asio::ip::make_address(bare, ec);
    if (ec) continue;
    // Site-local IPv6 servers are deprecated placeholders.
    if (ip.is_v6() && ip.to_v6().to_bytes()[0] == 0xfe && ip.to_v6().to_bytes()[1] == 0xc0) continue;
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
  }
  return {std::move(out), {}};
}

errors::Result<std::vector<std::string>> DnsReadConfig() {
  std::ifstream f("/etc/resolv.conf");
  if (!f) return Error::New("open /etc/resolv.conf: no such file or directory");
  std::stringstream ss;
  // Streaming an empty file sets the fail bit on ss, but its text is still empty, so the outcome
  // is an empty list and no error.
  ss << f.rdbuf();
  return ParseResolvConf(ss.str());
}

SystemClient::SystemClient(std::vector<ClientPtr> defaultNS, ReadConfigFunc read)
    : defaultNS_(std::move(defaultNS)), read_(read ? std::move(read) : ReadConfigFunc(DnsReadConfig)) {}

void SystemClient::ExpireForTest() {
  std::lock_guard lk(mu_);
  // The zero time means "not refreshed yet" and forces a read on the next call; known servers and
  // their counters stay.
  lastFlush_ = {};
}

errors::Result<std::vector<ClientPtr>> SystemClient::getDnsClients() {
  // Held through the read and the building of clients, so the read function must not call back
  // into this client.
  std::lock_guard lk(mu_);
  Error readErr;
  if (lastFlush_ == Clock::time_point{} || Clock::now() - lastFlush_ > std::chrono::seconds(300)) {
    auto [servers, err] = read_();
    readErr = err;
    if (!readErr) {
      std::string list = "[";
      for (std::size_t i = 0; i < servers.size(); ++i) list += (i ? " " : "") + servers[i];
      log::Debugln("[DNS] system dns update to %s", list + "]");
      for (const auto& s : servers) {
        // A server already in the map keeps its client, even if it was missing for a few
        // refreshes.
        if (resolver::IsSystemDnsBlacklisted({s}) || clients_.count(s)) continue;
        NameServer ns;
        ns.Net = "udp";
        ns.Addr = s.find(':') != std::string::npos ? "[" + s + "]:53" : s + ":53";
        // Net is "udp" and there are no parameters, so this call creates no nested system client
        // and does not come back to the lock held here.
        auto built = Transform({ns}, nullptr);
        if (!built.empty()) clients_[s] = Entry{0, built.front()};
      }
      bool anyPresent = false;
      // disableTimes counts refreshes in a row that lacked the server; 0 means active. The first
      // miss sets 1, the thirteenth sets 13, and the fourteenth finds 13 > 12 and erases the
      // entry. A return before that resets it to 0.
      for (auto it = clients_.begin(); it != clients_.end();) {
        if (std::find(servers.begin(), servers.end(), it->first) != servers.end()) {
          it->second.disableTimes = 0;
          anyPresent = true;
          ++it;
        } else if (it->second.disableTimes > 12) {
          it = clients_.erase(it);
        } else {
          ++it->second.disableTimes;
          ++it;
        }
      }
      // Without a listed server in the map the time stays put, so the next call may read again at
      // once, and missing servers then age per call instead of per 300 seconds.
      if (anyPresent) lastFlush_ = Clock::now();
    }
  }
  std::vector<ClientPtr> out;
  // Follows the map's order, which is by address text and not by the order in the configuration.
  for (const auto& [addr, e] : clients_)
    if (e.disableTimes == 0) out.push_back(e.client);
  // A read error surfaces only when no server is active; otherwise the servers from earlier
  // refreshes go on being used.
  if (out.empty()) return {std::move(out), readErr};
  return {std::move(out), {}};
}

std::string SystemClient::Address() {
  auto [list, err] = getDnsClients();
  std::string prefix;
  if (list.empty() && !defaultNS_.empty()) {
    list = defaultNS_;
    prefix = "[defaultNS]";
  }
  std::string addrs;
  for (std::size_t i = 0; i < list.size(); ++i) addrs += (i ? "," : "") + list[i]->Address();
  return Sprintf("system%s(%s)", prefix, addrs);
}

Task<MsgResult> SystemClient::ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) {
  auto [list, err] = getDnsClients();
  if (list.empty() && !defaultNS_.empty()) {
    list = defaultNS_;
    // The read error no longer matters once default servers stand in, and leaving it set would end
    // the query below.
    err = {};
  }
  if (err) co_return MsgResult{{}, err};
  BatchResult r = co_await BatchExchange(ctx, list, m);
  co_return MsgResult{std::move(r.msg), r.err};
}

// --- factory -------------------------------------------------------------------

std::vector<ClientPtr> Transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r) {
  // Runs on every call, including those from a system client's refresh, so it has to tolerate
  // being repeated.
  EnableDoHOverHTTP3();
  std::vector<ClientPtr> out;
  for (const auto& s : servers) {
    ClientPtr c;
    if (s.Net == "tls") {
      c = NewDoTClient(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "https") {
      c = NewDoHClient(s.Addr, r, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "tailscale") {
      c = std::make_shared<TailscaleDNSClient>(s.Addr);
    } else if (s.Net == "dhcp") {
      c = std::make_shared<DHCPClient>(s.Addr);
    } else if (s.Net == "quic") {
      c = NewDoQClient(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "system") {
      c = std::make_shared<SystemClient>();
    } else if (s.Net == "rcode") {
      auto [rc, e] = NewRCodeClient(s.Addr);
      if (e) {
        log::Errorln("[DNS] %s", e.Text());
        // A skipped server makes the result shorter than the input, so positions in the two lists
        // need not match.
        continue;
      }
      c = rc;
    } else {
      c = NewClient(s.Addr, r, s.Net, s.Params, s.ProxyAdapter, s.ProxyName);
    }
    // The type filter goes outermost, so a disabled query is answered before any subnet is added
    // to it.
    c = WarpClientWithEdns0Subnet(std::move(c), s.Params);
    c = WarpClientWithDisableTypes(std::move(c), s.Params);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace ostrel::dns
