/*
 * Learns the DNS servers of an interface by DHCP and passes queries on to them. A query first goes
 * through resolve, which asks invalidate whether a discovery is due and, if so, spawns refresh
 * beside the query. That task broadcasts a DISCOVER, reads the offer, builds clients from it,
 * stores them with any error under lock_ and then sets the event that done_ held. Queries that
 * find neither clients nor an error wait for that event and look again; the others go on with what
 * is stored.
 */
#include "core/kernel/dns/client/dhcp.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/queue/chan.hpp"
#include "core/kernel/component/iface/iface.hpp"
#include "core/kernel/dns/resolver/batch.hpp"
#include "core/kernel/dns/util/wait.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::dns {

namespace {

constexpr std::uint8_t kMagic[4] = {99, 130, 83, 99};
constexpr std::size_t kFixed = 236;  // the BOOTP fields before the cookie

// The descriptor is made by hand because the options have to be in place before bind. Until the
// asio socket takes it over, each failure path closes it, after the message is built, since close
// may change errno.
errors::Result<std::shared_ptr<net::UdpConn>> listenDHCPClient(const Executor& ex, const std::string& ifaceName) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, Errorf("listen udp 0.0.0.0:68: %s", std::string(std::strerror(errno)))};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // A broadcast destination doesn't tell the kernel which interface to use, so the socket itself
  // is tied to one.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifaceName.c_str(), static_cast<socklen_t>(ifaceName.size())) != 0) {
    Error e = Errorf("bind to interface %s: %s", ifaceName, std::string(std::strerror(errno)));
    ::close(fd);
    return {nullptr, e};
  }
  // The address stays zero, meaning any: offers are broadcast to port 68, perhaps to a host that
  // has no address yet.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(68);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Error e = Errorf("listen udp 0.0.0.0:68: %s", std::string(std::strerror(errno)));
    ::close(fd);
    return {nullptr, e};
  }
  asio::ip::udp::socket s(ex, asio::ip::udp::v4(), fd);
  return {std::make_shared<net::UdpConn>(std::move(s)), {}};
}

// Sends at most one list and closes out however it ends, so the waiting side wakes in each case. A
// matching offer without servers also ends the loop, with nothing sent, which the caller reports
// as a missing DNS option.
Task<void> receiveOffer(std::shared_ptr<net::UdpConn> conn, std::shared_ptr<queue::Chan<std::vector<IPAddr>>> out,
                        std::uint32_t xid) {
  std::vector<std::byte> buf(576);
  for (;;) {
    net::PacketReadResult r = co_await conn->ReadFrom(buf);
    if (r.err) break;
    std::vector<IPAddr> dns;
    // Port 68 also hears the answers to other exchanges; these are skipped and the reading goes on
    // until the socket fails or is closed.
    if (!ParseDHCPOffer(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), r.n), xid, dns)) continue;
    if (!dns.empty()) out->TrySend(dns);
    break;
  }
  out->Close();
}

}  // namespace

std::vector<std::uint8_t> BuildDHCPDiscover(std::uint32_t xid, std::span<const std::uint8_t> hwaddr) {
  std::vector<std::uint8_t> p(kFixed, 0);
  p[0] = 1;  // BOOTREQUEST
  p[1] = 1;  // Ethernet
  // The hardware address field has 16 bytes, and the copy below uses this capped length, so a
  // longer address can't spill into the next field.
  p[2] = static_cast<std::uint8_t>(std::min<std::size_t>(hwaddr.size(), 16));
  // Network byte order: xid 0x01020304 puts 1, 2, 3, 4 at offsets 4 to 7, where ParseDHCPOffer
  // reads them back.
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(xid >> (24 - 8 * i));
  p[10] = 0x80;  // broadcast: the answer must reach a host without an address
  std::memcpy(p.data() + 28, hwaddr.data(), p[2]);
  p.insert(p.end(), std::begin(kMagic), std::end(kMagic));
  const std::uint8_t options[] = {53, 1, 1,             // DHCPDISCOVER
                                  55, 4, 1, 3, 6, 15,   // mask, router, name servers, domain
                                  255};
  p.insert(p.end(), std::begin(options), std::end(options));
  // 236 fixed bytes, 4 of cookie and 10 of options make 250, so 50 zeros follow the end option.
  if (p.size() < 300) p.resize(300, 0);  // the BOOTP minimum
  return p;
}

// The output is filled only on true; after false it is empty, even if servers were already read.
bool ParseDHCPOffer(std::span<const std::uint8_t> p, std::uint32_t xid, std::vector<IPAddr>& dns) {
  dns.clear();
  if (p.size() < kFixed + 4 || p[0] != 2) return false;
  std::uint32_t got = std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7];
  if (got != xid || std::memcmp(p.data() + kFixed, kMagic, 4) != 0) return false;
  int type = -1;
  std::vector<IPAddr> servers;
  // Options are code, length, value. Padding (0) has no length byte, so it must be skipped before
  // one is read; a length running past the datagram rejects the whole packet.
  for (std::size_t i = kFixed + 4; i < p.size();) {
    std::uint8_t code = p[i];
    if (code == 0) {
      ++i;
      continue;
    }
    if (code == 255 || i + 1 >= p.size()) break;
    std::size_t len = p[i + 1];
    if (i + 2 + len > p.size()) return false;
    const std::uint8_t* v = p.data() + i + 2;
    if (code == 53 && len == 1) type = v[0];
    if (code == 6) {
      // Bytes short of a full address are ignored: a length of 10 gives two addresses.
      for (std::size_t k = 0; k + 4 <= len; k += 4)
        servers.push_back(asio::ip::address_v4(asio::ip::address_v4::bytes_type{v[k], v[k + 1], v[k + 2], v[k + 3]}));
    }
    i += 2 + len;
  }
  // The message type may come after the server list, so it is judged only once all options are
  // read.
  if (type != 2) return false;
  dns = std::move(servers);
  return true;
}

Task<errors::Result<std::vector<IPAddr>>> ResolveDNSFromDHCP(ContextPtr ctx, std::string ifaceName) {
  using Out = errors::Result<std::vector<IPAddr>>;
  Executor ex = co_await asio::this_coro::executor;
  auto [conn, lerr] = listenDHCPClient(ex, ifaceName);
  if (lerr) co_return Out{{}, lerr};
  auto [ifc, ierr] = iface::ResolveInterface(ifaceName);
  if (ierr) {
    conn->Close();
    co_return Out{{}, ierr};
  }
  std::uint32_t xid = static_cast<std::uint32_t>(std::random_device{}());
  std::vector<std::uint8_t> discover = BuildDHCPDiscover(xid, ifc->HardwareAddr);
  // One slot is enough for the single list, and lets TrySend leave it there before anyone waits.
  auto [ch, rx] = queue::NewChan<std::vector<IPAddr>>(1);
  rt::Spawn(ex, receiveOffer(conn, ch, xid), "dns.dhcp.offer");
  IoResult w = co_await conn->WriteTo(std::as_bytes(std::span(discover)),
                                      net::Addr::Udp(asio::ip::make_address("255.255.255.255"), 67));
  if (w.err()) {
    conn->Close();
    co_return Out{{}, w.err()};
  }
  std::optional<std::vector<IPAddr>> got = co_await ReceiveOrDone(ctx, rx);
  // Closing also ends a receiver that is still reading when the wait ran out.
  conn->Close();
  if (got) co_return Out{std::move(*got), {}};
  // No list: either the wait ended first or the receiving ended without one.
  if (ctx->Err()) co_return Out{{}, Error::New("DHCP not responding")};
  co_return Out{{}, Error::New("DNS option not found")};
}

std::string DHCPClient::Address() {
  std::lock_guard lk(lock_);
  // Before the first refresh the interface names the server in logs.
  if (clients_.empty()) return "dhcp://" + ifaceName_;
  std::string out;
  for (std::size_t i = 0; i < clients_.size(); ++i) out += (i ? "," : "") + clients_[i]->Address();
  return out;
}

void DHCPClient::ResetConnection() {
  std::vector<ClientPtr> list;
  {
    std::lock_guard lk(lock_);
    // Copied so that the clients are reset without lock_ held.
    list = clients_;
  }
  for (auto& c : list) c->ResetConnection();
}

// Tells whether the caller must start a refresh. The interface is looked at no more than once in
// 20 seconds, the servers are asked for hourly or when the address changed: 25 seconds after a
// refresh an unchanged prefix gives false, a new one true.
bool DHCPClient::invalidate(Error& err) {
  TimePoint now = Clock::now();
  if (now < ifaceInvalidate_) return false;
  // Set before the lookup, so a failing interface isn't looked up at every query either.
  ifaceInvalidate_ = now + std::chrono::seconds(20);
  auto [ifc, ierr] = iface::ResolveInterface(ifaceName_);
  if (ierr) {
    err = ierr;
    return false;
  }
  auto [prefix, perr] = ifc->PickIPv4Addr(std::nullopt);
  if (perr) {
    err = perr;
    return false;
  }
  if (now < dnsInvalidate_ && prefix == ifaceAddr_) return false;
  dnsInvalidate_ = now + std::chrono::hours(1);
  ifaceAddr_ = prefix;
  // A non-null done_ means a refresh is still running, and two must not overlap.
  return done_ == nullptr;
}

Task<void> DHCPClient::refresh(std::shared_ptr<DHCPClient> self, std::shared_ptr<net::detail::AsyncEvent> done) {
  // Not tied to the query that started it: others may wait for the same result after that query
  // gave up.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto [ips, err] = co_await ResolveDNSFromDHCP(ctx, self->ifaceName_);
  cancel();
  std::vector<ClientPtr> clients;
  if (!err) {
    std::vector<NameServer> servers;
    for (const auto& ip : ips) {
      NameServer ns;
      IPAddr a = constant::Unmap(ip);
      ns.Addr = a.is_v6() ? "[" + a.to_string() + "]:53" : a.to_string() + ":53";
      ns.ProxyName = self->ifaceName_;
      servers.push_back(std::move(ns));
    }
    clients = Transform(servers, nullptr);
  }
  {
    // The three change together, so a woken query sees done_ cleared along with the result and
    // doesn't wait again.
    std::lock_guard lk(self->lock_);
    self->done_ = nullptr;
    self->clients_ = std::move(clients);
    self->err_ = err;
  }
  done->Set();
}

namespace {
// Turns the event into a channel, so that resolve can wait for it and for the end of its context
// at once.
Task<void> waitDone(std::shared_ptr<net::detail::AsyncEvent> done, std::shared_ptr<queue::Chan<bool>> out) {
  co_await done->Wait();
  bool v = true;
  out->TrySend(v);
}
}  // namespace

Task<DHCPClient::Current> DHCPClient::resolve(ContextPtr ctx) {
  {
    std::lock_guard lk(lock_);
    Error e;
    bool need = invalidate(e);
    if (e) err_ = e;
    if (need) {
      done_ = std::make_shared<net::detail::AsyncEvent>();
      rt::Spawn(rt::NewStrand(), refresh(shared_from_this(), done_), "dns.dhcp.refresh");
    }
  }
  for (;;) {
    Current cur;
    std::shared_ptr<net::detail::AsyncEvent> done;
    {
      std::lock_guard lk(lock_);
      cur.clients = clients_;
      cur.err = err_;
      done = done_;
    }
    // Stored clients are used at once even while a refresh runs; only a query with nothing to go
    // on waits.
    if (!cur.clients.empty() || cur.err || !done) co_return cur;
    auto [ch, rx] = queue::NewChan<bool>(1);
    rt::Spawn(rt::NewStrand(), waitDone(done, ch), "dns.dhcp.wait");
    std::optional<bool> woke = co_await ReceiveOrDone(ctx, rx);
    if (!woke) co_return Current{{}, ctx->Err()};
  }
}

Task<MsgResult> DHCPClient::ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) {
  Current cur = co_await resolve(ctx);
  if (cur.err) co_return MsgResult{{}, cur.err};
  if (cur.clients.empty()) co_return MsgResult{{}, Error::New("DNS option not found")};
  BatchResult r = co_await BatchExchange(ctx, cur.clients, std::move(m));
  co_return MsgResult{std::move(r.msg), r.err};
}

}  // namespace ostrel::dns
