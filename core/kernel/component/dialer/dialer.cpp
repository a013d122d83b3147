/*
 * Turns a host and port into a connection, or an address into a bound datagram socket, under one
 * record of options. A dial resolves the host, picks a strategy over the addresses and ends in
 * dialContext, which puts keep-alive, interface and mark on its own copy of a system dialer. Races
 * run as spawned tasks that hand results over through a shared Mailbox; once decided, the race
 * closes the box, and a late connection is closed by whichever side still holds it. The settings
 * are dereferenced untested, so the entry points fill them in first.
 */
#include "core/kernel/component/dialer/dialer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <mutex>
#include <optional>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/net/suspend.hpp"
#include "core/kernel/component/dialer/tfo.hpp"
#include "core/kernel/component/keepalive/keepalive.hpp"
#include "core/kernel/constant/metadata.hpp"

namespace ostrel::dialer {

namespace {

using namespace std::chrono_literals;

// The period of the ticks in dualStackDialContext. It does not delay the start of either family;
// it bounds how long a finished connection of the less preferred family is held back.
constexpr Duration kFallbackDelay = 300ms;


// Several errors as one: the texts line by line; Is sees the first.
Error JoinErrors(const std::vector<Error>& errs) {
  // An empty list still gives an error, so a caller with no connection to return does not hand
  // back an empty error as well.
  if (errs.empty()) return ErrNoIPAddress();
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.Text();
  }
  return Error::Wrap(std::move(text), errs.front());
}

// A thread-safe hand-over point between racing tasks and the task that
// takes their results. Once closed, Put refuses and the putter keeps (and
// must dispose of) its value.
template <class T>
class Mailbox {
 public:
  // Moves from v only when it returns true; on false v is untouched, which is what lets a racer
  // still close its connection.
  bool Put(T& v) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    if (waiter_) {
      auto w = std::move(waiter_);
      // A moved-from std::function has an unspecified state, so it is cleared by hand; otherwise
      // the next Put could take it for a waiting taker.
      waiter_ = nullptr;
      // The waiter is called without the lock, since the resumed code may come back to this
      // mailbox and mu_ is not recursive.
      lk.unlock();
      w(std::optional<T>(std::move(v)));
      return true;
    }
    items_.push_back(std::move(v));
    return true;
  }

  // Gives queued values first, even after Close would have been noticed, and nothing once the box
  // is closed and empty. There is one waiter_ slot, so the box serves one taker at a time; a
  // second waiting Take would overwrite the first one's callback.
  Task<std::optional<T>> Take() {
    {
      std::lock_guard lk(mu_);
      if (!items_.empty()) {
        std::optional<T> v(std::move(items_.front()));
        items_.pop_front();
        co_return v;
      }
      if (closed_) co_return std::nullopt;
    }
    // The lock is free between the check above and the suspension, so a Put or Close may slip in
    // there. Reg therefore checks again under the lock before it stores the callback; without that
    // the wake-up would be lost.
    Reg reg{this};
    co_return co_await net::detail::Suspend<std::optional<T>>(reg);
  }

  // The values never taken.
  std::deque<T> Close() {
    // The caller owns what is returned and must dispose of it. The flag, the queue and the waiter
    // change under one lock, so a value is either in the returned queue or refused by Put.
    std::function<void(std::optional<T>)> w;
    std::deque<T> rest;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      rest.swap(items_);
      w = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (w) w(std::nullopt);
    return rest;
  }

 private:
  // Receives the resume callback of a suspended Take and either calls it at once or leaves it for
  // a later Put or Close.
  struct Reg {
    Mailbox* self;
    void operator()(std::function<void(std::optional<T>)> resume) const {
      std::unique_lock lk(self->mu_);
      if (!self->items_.empty()) {
        std::optional<T> v(std::move(self->items_.front()));
        self->items_.pop_front();
        lk.unlock();
        resume(std::move(v));
        return;
      }
      if (self->closed_) {
        lk.unlock();
        resume(std::nullopt);
        return;
      }
      self->waiter_ = std::move(resume);
    }
  };

  std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::function<void(std::optional<T>)> waiter_;
};

// One message through a race's box: a racer's result, or a tick of the fallback timer. A tick
// leaves result empty, so tick has to be tested before the result is read.
struct DialAttempt {
  DialResult result;
  bool isPrimary = false;
  bool tick = false;
};
using RaceBox = Mailbox<DialAttempt>;

// The steps below take what the dial owns by reference: each is awaited by
// the one above it, whose frame holds the values; a task that may outlive
// its starter (a racer) owns copies.

// Dials one address with the per-address settings. A plain call that hands
// back the dial's own task: no frame of its own.
Task<DialResult> dialContext(const Executor& ex, const ContextPtr& ctx, const std::string& network, IPAddr ip,
                             const std::string& port, const Options& opt) {
  // The rest of the dial, the choice of interface included, goes by the address and port returned
  // here and not by ip and port.
  auto [destination, destPort] = resolver::LookupIP4P(ip, port, opt.settings->IP4PEnable);
  std::string host = net::IpText(destination);
  // An IPv6 host needs brackets to keep its colons apart from the port's: ::1 with port 443
  // becomes [::1]:443.
  std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + destPort;

  auto sys = std::dynamic_pointer_cast<SystemDialer>(opt.netDialer);
  // A custom dialer that is not a SystemDialer gets the address alone: keep-alive, Multipath TCP,
  // interface, mark and Fast Open below do not reach it.
  if (opt.netDialer && !sys) return opt.netDialer->DialContext(ctx, network, address);
  // A copy, because racers of one dial share opt.netDialer and each changes its dialer for its own
  // destination.
  SystemDialer d = sys ? *sys : SystemDialer();
  keepalive::SetNetDialer(d, *opt.settings);
  d.MultipathTCP = opt.mpTcp;

  // The first name found wins: the dial's option, then the settings, then the finder's choice for
  // this destination. If all are empty the socket is not bound to an interface.
  std::string ifaceName = opt.interfaceName;
  if (ifaceName.empty()) ifaceName = opt.settings->Interface;
  if (ifaceName.empty()) {
    if (auto finder = GlobalInterfaceFinder.Load()) ifaceName = finder->FindInterfaceName(destination);
  }
  if (!ifaceName.empty()) {
    Error err;
    if (opt.fallbackBind) err = fallbackBindIfaceToDialer(ifaceName, d, network, destination);
    else err = bindIfaceToDialer(ifaceName, d, network, destination);
    if (err) return rt::Ready(DialResult{nullptr, err});
  }
  // Zero means unset, so an option of 0 falls back to the settings' mark and does not switch it
  // off.
  std::int32_t mark = opt.routingMark != 0 ? opt.routingMark : opt.settings->RoutingMark;
  if (mark != 0) bindMarkToDialer(mark, d);

  // Fast Open is a TCP matter; a datagram dial never takes it.
  if (opt.tfo && !TfoUnavailable() && network.rfind("tcp", 0) == 0)
    return rt::Ready(DialResult{dialTFO(ex, network, address, std::move(d)), {}});
  // d is a local and the returned task outlives this call. That works because
  // SystemDialer::DialContext passes a copy of itself into its coroutine.
  return d.DialContext(ctx, network, address);
}

// Tries the addresses in the resolver's order and stops at the first connection. The errors keep
// that order too, so the joined error matches as the first address's failure.
Task<DialResult> serialDialContext(const Executor& ex, const ContextPtr& ctx, const std::string& network,
                                   const std::vector<IPAddr>& ips, const std::string& port, const Options& opt) {
  if (ips.empty()) co_return DialResult{nullptr, ErrNoIPAddress()};
  std::vector<Error> errs;  // empty until a dial fails: no allocation on success
  for (const auto& ip : ips) {
    DialResult r = co_await dialContext(ex, ctx, network, ip, port, opt);
    if (!r.err()) co_return r;
    errs.push_back(r.err());
  }
  co_return DialResult{nullptr, JoinErrors(errs)};
}

Task<void> addressRacer(std::shared_ptr<RaceBox> box, Executor ex, ContextPtr ctx, std::string network, IPAddr ip,
                        std::string port, Options opt) {
  DialAttempt r;
  r.result = co_await dialContext(ex, ctx, network, ip, port, opt);
  // A refused Put means the race is over and r still holds the connection; nobody else knows of
  // it, so it must be closed here.
  if (!box->Put(r) && r.result.value()) r.result.value()->Close();
}

// Starts one racer per address and waits for as many results; the first success ends the wait. The
// losers are not cancelled: they finish by themselves and their late connections are disposed of
// through the box.
Task<DialResult> parallelDialContext(const Executor& ex, const ContextPtr& ctx, const std::string& network,
                                     const std::vector<IPAddr>& ips, const std::string& port, const Options& opt) {
  if (ips.empty()) co_return DialResult{nullptr, ErrNoIPAddress()};
  if (ips.size() == 1) co_return co_await dialContext(ex, ctx, network, ips.front(), port, opt);
  auto box = std::make_shared<RaceBox>();
  for (const auto& ip : ips) rt::Spawn(ex, addressRacer(box, ex, ctx, network, ip, port, opt), "dialer race");
  std::vector<Error> errs;
  DialResult out;
  for (std::size_t left = ips.size(); left > 0; --left) {
    std::optional<DialAttempt> r = co_await box->Take();
    if (!r) break;
    if (!r->result.err()) {
      out = std::move(r->result);
      break;
    }
    errs.push_back(r->result.err());
  }
  // Results may have queued up behind the winner. Closing the box before going through them makes
  // later Puts fail, so no connection falls between the two.
  for (auto& late : box->Close())
    if (late.result.value()) late.result.value()->Close();
  // These errors stand in order of arrival, not of address, so the joined error matches as the
  // failure that came in first.
  if (!out.value()) out.err() = JoinErrors(errs);
  co_return out;
}

using FamilyDial = Task<DialResult> (*)(const Executor&, const ContextPtr&, const std::string&,
                                        const std::vector<IPAddr>&, const std::string&, const Options&);

// Runs a whole strategy over one family's addresses and reports a single result, so the dual-stack
// race counts families and not addresses.
Task<void> familyRacer(std::shared_ptr<RaceBox> box, FamilyDial dial, Executor ex, ContextPtr ctx,
                       std::string network, std::vector<IPAddr> ips, std::string port, Options opt, bool primary) {
  DialAttempt r;
  r.result = co_await dial(ex, ctx, network, ips, port, opt);
  r.isPrimary = primary;
  if (!box->Put(r) && r.result.value()) r.result.value()->Close();
}

// Ticks from the start of the race until the race no longer takes them.
Task<void> fallbackTicker(std::shared_ptr<RaceBox> box) {
  Timer timer(co_await asio::this_coro::executor);
  TimePoint next = Clock::now();
  for (;;) {
    // Counted from the last planned time and not from the wake-up, so delays do not add up: the
    // ticks are due at 300, 600 and 900 ms from the start.
    next += kFallbackDelay;
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    DialAttempt tick;
    tick.tick = true;
    // A refused tick is the ticker's one way to end. It may thus outlast the race by up to a
    // period, with its shared pointer keeping the box alive.
    if (!box->Put(tick)) co_return;
  }
}

// Both families start at once. A primary success is returned immediately, any other is held as
// fallback until a tick or until both families are done. With prefer 4 and IPv6 up after 50 ms,
// IPv4 up after 120 ms wins; if IPv4 takes 400 ms, the tick at 300 ms returns the IPv6 connection.
Task<DialResult> dualStackDialContext(const Executor& ex, const ContextPtr& ctx, FamilyDial dial,
                                      const std::string& network, const std::vector<IPAddr>& ips,
                                      const std::string& port, const Options& opt) {
  std::vector<IPAddr> v4, v6;
  for (const auto& ip : ips) (constant::Unmap(ip).is_v4() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) co_return DialResult{nullptr, ErrNoIPAddress()};
  // With a single family there is nothing to prefer, so neither ticker nor box is needed and its
  // errors come back without the "connect failed" prefix.
  if (v6.empty()) co_return co_await dial(ex, ctx, network, v4, port, opt);
  if (v4.empty()) co_return co_await dial(ex, ctx, network, v6, port, opt);

  auto box = std::make_shared<RaceBox>();
  rt::Spawn(ex, fallbackTicker(box), "dialer fallback ticker");
  // With prefer 0 both racers are primary and the first success wins; with 4 or 6 only that family
  // is.
  rt::Spawn(ex, familyRacer(box, dial, ex, ctx, network, v4, port, opt, opt.prefer != 6), "dialer race v4");
  rt::Spawn(ex, familyRacer(box, dial, ex, ctx, network, v6, port, opt, opt.prefer != 4), "dialer race v6");

  std::optional<DialResult> fallback;
  std::vector<Error> errs;
  DialResult out;
  bool haveOut = false;
  // Counts family results still to come; ticks do not lower it.
  int left = 2;
  while (!haveOut) {
    if (left == 0) {
      // Both families are in without a primary success: a held fallback is used right away,
      // without waiting for the next tick.
      if (fallback) {
        out = std::move(*fallback);
        fallback.reset();
      } else {
        out = DialResult{nullptr, JoinErrors(errs)};
      }
      break;
    }
    std::optional<DialAttempt> r = co_await box->Take();
    if (!r) break;
    if (r->tick) {
      // A tick with nothing held is dropped. A fallback that arrives at 350 ms then waits for the
      // tick at 600 ms, unless the primary family finishes earlier.
      if (fallback) {
        out = std::move(*fallback);
        fallback.reset();
        haveOut = true;
      }
      continue;
    }
    --left;
    if (!r->result.err()) {
      if (r->isPrimary) {
        out = std::move(r->result);
        haveOut = true;
      } else {
        fallback = std::move(r->result);
      }
      continue;
    }
    Error wrapped = Errorf("connect failed: %w", r->result.err());
    // The primary family's error goes first whatever the arrival order, because JoinErrors wraps
    // the first one.
    if (r->isPrimary) errs.insert(errs.begin(), wrapped);
    else errs.push_back(wrapped);
  }
  for (auto& late : box->Close())
    if (late.result.value()) late.result.value()->Close();
  // Reached with a value when the primary won after the fallback had connected. Where the fallback
  // was itself returned it has been reset above, so this cannot close the connection in out.
  if (fallback && fallback->value()) fallback->value()->Close();
  co_return out;
}

// Several addresses: the race of the families, of all at once, or one
// after another, as the settings say.
Task<DialResult> dialAddresses(const Executor& ex, const ContextPtr& ctx, const std::string& network, bool dual,
                               const std::vector<IPAddr>& ips, const std::string& port, const Options& opt) {
  const bool concurrent = opt.settings->TCPConcurrent;
  if (dual) {
    // Without a preference all addresses of both families go into one race. With one, the family
    // race is kept and each family races its own addresses inside it.
    if (concurrent && opt.prefer == 0) co_return co_await parallelDialContext(ex, ctx, network, ips, port, opt);
    FamilyDial family = concurrent ? &parallelDialContext : &serialDialContext;
    co_return co_await dualStackDialContext(ex, ctx, family, network, ips, port, opt);
  }
  if (concurrent) co_return co_await parallelDialContext(ex, ctx, network, ips, port, opt);
  co_return co_await serialDialContext(ex, ctx, network, ips, port, opt);
}

using Lookup = Task<resolver::LookupResult> (*)(ContextPtr, std::string, resolver::ResolverPtr);

// The dial with its option record made: the resolve of the host, then the
// strategy over its addresses.
Task<DialResult> dialWithOption(ContextPtr ctx, std::string network, std::string address, Options opt) {
  // The option overrides the family in the caller's network: "udp" with 6 becomes "udp6", and
  // "tcp6" with 4 becomes "tcp4". This must come before the lookup is chosen, which goes by the
  // name.
  if (opt.network == 4 || opt.network == 6)
    network = std::string(network.find("tcp") != std::string::npos ? "tcp" : "udp") + std::to_string(opt.network);
  auto [hp, splitErr] = net::SplitHostPort(address);
  if (splitErr) co_return DialResult{nullptr, splitErr};
  Lookup lookup = &resolver::LookupIPWithResolver;
  if (network == "tcp4" || network == "udp4") lookup = &resolver::LookupIPv4WithResolver;
  else if (network == "tcp6" || network == "udp6") lookup = &resolver::LookupIPv6WithResolver;
  // Chosen outside the co_await: g++ 12 destroys the temporaries of a
  // conditional inside one twice.
  resolver::ResolverPtr r = opt.resolver ? opt.resolver : resolver::ProxyHostResolver.Load();
  // A literal address is answered here, without a lookup's frames.
  const int family = lookup == &resolver::LookupIPv4WithResolver   ? 4
                     : lookup == &resolver::LookupIPv6WithResolver ? 6
                                                                   : 0;
  // When a result is present it is final, even if it holds an error; only an absent one leads to
  // the lookup.
  std::optional<resolver::LookupResult> literal = resolver::LookupLiteral(hp.host, family, r);
  resolver::LookupResult lr;
  if (literal) lr = std::move(*literal);
  else lr = co_await lookup(ctx, hp.host, std::move(r));
  if (lr.err()) co_return DialResult{nullptr, Errorf("dns resolve failed: %w", lr.err())};
  std::vector<IPAddr>& ips = lr.value();
  // Done before any strategy sees the list, so the family split and the dialers work on the same
  // form of each address.
  for (auto& ip : ips) ip = constant::Unmap(ip);
  Executor ex = co_await asio::this_coro::executor;
  const bool dual = network == "tcp" || network == "udp";
  if (!dual && network != "tcp4" && network != "tcp6" && network != "udp4" && network != "udp6")
    co_return DialResult{nullptr, ErrInvalidNetworkStack()};
  // One address, the usual case: every strategy comes down to dialing it
  // (one family, one address, its error as it is).
  if (ips.size() == 1) co_return co_await dialContext(ex, ctx, network, ips.front(), hp.port, opt);
  co_return co_await dialAddresses(ex, ctx, network, dual, ips, hp.port, opt);
}

}  // namespace

const Error& ErrNoIPAddress() {
  // Built on the first call, so the error can also be used while other static objects are being
  // initialised.
  static const Error e = Error::New("no ip address");
  return e;
}
const Error& ErrInvalidNetworkStack() {
  static const Error e = Error::New("invalided network stack");
  return e;
}


Option WithInterface(std::string name) {
  // The closure copies its value into the record and keeps its own, since one option may be
  // applied to several records.
  return [name = std::move(name)](Options& o) { o.interfaceName = name; };
}
Option WithFallbackBind(bool flag) {
  return [flag](Options& o) { o.fallbackBind = flag; };
}
Option WithAddrReuse(bool flag) {
  return [flag](Options& o) { o.addrReuse = flag; };
}
Option WithRoutingMark(std::int32_t mark) {
  return [mark](Options& o) { o.routingMark = mark; };
}
Option WithResolver(resolver::ResolverPtr r) {
  return [r = std::move(r)](Options& o) { o.resolver = r; };
}
Option WithPreferIPv4() {
  return [](Options& o) { o.prefer = 4; };
}
Option WithPreferIPv6() {
  return [](Options& o) { o.prefer = 6; };
}
Option WithOnlySingleStack(bool isIPv4) {
  // Takes effect in dialWithOption, which rewrites the network name; ListenPacket does not read
  // this field.
  return [isIPv4](Options& o) { o.network = isIPv4 ? 4 : 6; };
}
Option WithTFO(bool flag) {
  return [flag](Options& o) { o.tfo = flag; };
}
Option WithMPTCP(bool flag) {
  return [flag](Options& o) { o.mpTcp = flag; };
}
Option WithNetDialer(NetDialerPtr d) {
  return [d = std::move(d)](Options& o) { o.netDialer = d; };
}
Option WithOption(Options record) {
  // Replaces the whole record, settings included, so whatever earlier options set is lost. It
  // belongs at the front of a list.
  return [record = std::move(record)](Options& o) { o = record; };
}
Option WithOptions(std::vector<Option> options) {
  return [options = std::move(options)](Options& o) {
    for (const auto& fn : options)
      if (fn) fn(o);
  };
}

Options applyOptions(const std::vector<Option>& options) {
  Options o;
  for (const auto& fn : options)
    if (fn) fn(o);
  // Filled in after the options have run, so a snapshot brought by an option stays in force.
  if (!o.settings) o.settings = constant::CurrentSettings();
  return o;
}

Task<DialResult> DialContext(ContextPtr ctx, std::string network, std::string address, std::vector<Option> options) {
  // This is a plain function and not a coroutine: the options are applied, and the settings
  // snapshot taken, at the call and not when the task first runs.
  return dialWithOption(std::move(ctx), std::move(network), std::move(address), applyOptions(options));
}

Task<DialResult> DialWithOption(ContextPtr ctx, std::string network, std::string address, Options opt) {
  if (!opt.settings) opt.settings = constant::CurrentSettings();
  return dialWithOption(std::move(ctx), std::move(network), std::move(address), std::move(opt));
}

Task<ListenPacketResult> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                      constant::AddrPort rAddrPort, std::vector<Option> options) {
  Options opt = applyOptions(options);
  if (Error e = ctx->Err()) co_return ListenPacketResult{nullptr, e};
  ListenConfig lc;
  if (opt.addrReuse) addrReuseToListenConfig(lc);
  std::optional<IPAddr> dest;
  if (rAddrPort.Addr) dest = constant::Unmap(*rAddrPort.Addr);
  std::string ifaceName = opt.interfaceName;
  if (ifaceName.empty()) ifaceName = opt.settings->Interface;
  // Without a destination the finder has nothing to go by, so only a name from the option or the
  // settings can bind the socket.
  if (ifaceName.empty() && dest) {
    if (auto finder = GlobalInterfaceFinder.Load()) ifaceName = finder->FindInterfaceName(*dest);
  }
  // Loopback traffic never leaves through an interface.
  if (dest && dest->is_loopback()) ifaceName.clear();
  if (!ifaceName.empty()) {
    errors::Result<std::string> bound;
    if (opt.fallbackBind) bound = fallbackBindIfaceToListenConfig(ifaceName, lc, network, address, rAddrPort);
    else bound = bindIfaceToListenConfig(ifaceName, lc, network, address, rAddrPort);
    if (bound.err()) co_return ListenPacketResult{nullptr, bound.err()};
    // The binding may have changed the address to listen on, so its answer replaces the caller's.
    address = bound.value();
  }
  std::int32_t mark = opt.routingMark != 0 ? opt.routingMark : opt.settings->RoutingMark;
  if (mark != 0) bindMarkToListenConfig(mark, lc);
  Executor ex = co_await asio::this_coro::executor;
  auto [pc, err] = lc.ListenPacket(ex, network, address);
  if (err) co_return ListenPacketResult{nullptr, err};
  co_return ListenPacketResult{pc, {}};
}

Task<DialResult> Dialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  // Passes a copy of Opt, so several dials can run from one Dialer without sharing a record.
  return DialWithOption(std::move(ctx), std::move(network), std::move(address), Opt);
}

Task<ListenPacketResult> Dialer::ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                              constant::AddrPort rAddrPort) {
  std::vector<Option> options{WithOption(Opt)};
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), std::move(rAddrPort),
                              std::move(options));
}

// applyOptions fixes the settings snapshot here, so such a dialer keeps it for all its dials. A
// Dialer built from a record without settings takes the snapshot in force at each call instead.
Dialer NewDialer(std::vector<Option> options) { return Dialer(applyOptions(options)); }

}  // namespace ostrel::dialer
