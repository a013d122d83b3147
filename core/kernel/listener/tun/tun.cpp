/*
 * Brings up a TUN device from configuration and feeds its packets to a network stack. Creation
 * turns the options into device settings, DNS hijack addresses and a traffic handler, optionally
 * starts an interface monitor, opens the device and then starts the stack with one reader thread
 * per device queue. Each reader offers a packet to the system stack first, when there is one, and
 * passes the rest in batches to the user-space stack, whose output is written back to the device.
 * The finder gives outgoing connections an interface other than the device, through a process-wide
 * slot that holds one finder at a time. Closing undoes all this in a fixed order, because the
 * readers stop only once a read fails.
 */
#include "core/kernel/listener/tun/tun.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/iface/iface.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/listener/tun/system.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::tun {
namespace {

using boost::asio::ip::address;

std::string PrefixList(const std::vector<constant::Prefix>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i].String();
  return s + "]";
}

// The address after a prefix's own: 198.18.0.1/30 gives 198.18.0.2.
address NextAddr(const address& a) {
  if (a.is_v4()) return boost::asio::ip::address_v4(a.to_v4().to_uint() + 1);
  auto b = a.to_v6().to_bytes();
  // Adds one to the last byte and carries left only while a byte wraps to zero: fd00::ffff turns
  // its last two bytes to 0 and raises the one before, giving fd00::1:0.
  for (int i = 15; i >= 0 && ++b[static_cast<std::size_t>(i)] == 0; --i) {
  }
  return boost::asio::ip::address_v6(b);
}

std::string StackName(constant::TUNStack s) {
  if (s == constant::TUNStack::TunSystem) return "System";
  if (s == constant::TUNStack::TunMixed) return "Mixed";
  // Every value other than the two above is shown as gVisor.
  return "gVisor";
}

// Only these six spellings count as true; an unset variable, an empty one or a word such as "yes"
// is false.
bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s = v;
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Device creation, with the retry of a creation that fails slowly.
errors::Result<std::unique_ptr<ostrel::tun::Device>> tunNew(const ostrel::tun::DeviceOptions& o) {
  Error last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto start = Clock::now();
    auto [d, err] = ostrel::tun::Device::Open(o);
    if (!err) return {std::move(d), {}};
    // Only an attempt that took a second or longer is tried again, three attempts at most. A quick
    // failure is returned at once, since it is not the slow kind the retry is for.
    if (Clock::now() - start < std::chrono::seconds(1)) return err;
    log::Warnln("Start Tun interface timeout: %s [retrying %d/%d]", err.Text(), attempt, 3);
    last = err;
  }
  return last;
}

}  // namespace

// The interface found for the address wins; the monitor's default interface is used only when that
// lookup fails or finds nothing. The result can be empty or the TUN device itself, so
// FindInterfaceName checks it.
std::string CDialerInterfaceFinder::DefaultInterfaceName(const boost::asio::ip::address& ip) {
  if (auto [i, err] = iface::ResolveInterfaceByAddr(ip); !err && i) return i->Name;
  if (monitor_) return monitor_->DefaultInterface().second;
  return {};
}

std::string CDialerInterfaceFinder::FindInterfaceName(const boost::asio::ip::address& destination) {
  const address candidates[] = {destination, boost::asio::ip::address_v4(), boost::asio::ip::address_v6()};
  for (const auto& c : candidates) {
    std::string name = DefaultInterfaceName(c);
    if (name == tunName_) {
      log::Warnln("[TUN] Auto detect interface for %s get same name with tun", destination.to_string());
    } else if (name.empty() || name == "<nil>") {
      log::Warnln("[TUN] Auto detect interface for %s get empty name.", destination.to_string());
    } else {
      log::Debugln("[TUN] Auto detect interface for %s --> %s", destination.to_string(), name);
      return name;
    }
  }
  log::Warnln("[TUN] Auto detect interface for %s failed, return '<invalid>' to avoid lookback", destination.to_string());
  // A name no interface should have makes the caller's bind fail, whereas an empty one could let
  // the connection leave through the TUN device and come straight back in.
  return "<invalid>";
}

// Options that need parsing are parsed before the monitor or the device is started, so a malformed
// value fails with nothing to undo. The options are taken by value: the changes made here show up
// in Config() but not in the caller's copy, which PortManager compares on the next reload.
errors::Result<std::unique_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel, inbound::Additions additions,
                                                        config::Tun options) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TUN"), inbound::WithSpecialRules("")};
  if (options.GSOMaxSize == 0) options.GSOMaxSize = 65536;
  options.AutoRedirect = false;

  std::string tunName = options.Device;
  if (options.FileDescriptor == 0 && tunName.empty()) {
    tunName = CalculateInterfaceName(TunBaseName);
    options.Device = tunName;
  }
  // A handed descriptor names its device itself (TUNGETIFF): the name is
  // read once the device is open.

  ostrel::tun::DeviceOptions dev;
  dev.name = tunName;
  dev.inet4Address = options.Inet4Address;
  dev.inet6Address = options.Inet6Address;
  // The defaults from here on go only into the device settings. The stored options keep their
  // zeros, so code that needs the effective MTU must ask the device, as StartStack does.
  dev.mtu = options.MTU ? options.MTU : 9000;
  dev.gso = options.GSO;
  dev.autoRoute = options.AutoRoute;
  dev.tableIndex = options.IPRoute2TableIndex ? static_cast<int>(options.IPRoute2TableIndex) : 2022;
  dev.ruleIndex = options.IPRoute2RuleIndex ? static_cast<int>(options.IPRoute2RuleIndex) : 9000;
  dev.autoRedirectFallbackRuleIndex = options.AutoRedirectIPRoute2FallbackRuleIndex
                                          ? static_cast<int>(options.AutoRedirectIPRoute2FallbackRuleIndex)
                                          : 32768;
  dev.autoRedirectInputMark = options.AutoRedirectInputMark ? options.AutoRedirectInputMark : 0x2023;
  dev.autoRedirectOutputMark = options.AutoRedirectOutputMark ? options.AutoRedirectOutputMark : 0x2024;
  for (const auto& a : options.LoopbackAddress)
    (a.is_v4() ? dev.inet4LoopbackAddress : dev.inet6LoopbackAddress).push_back(a);
  dev.strictRoute = options.StrictRoute;
  auto split = [](const std::vector<constant::Prefix>& all, const std::vector<constant::Prefix>& v4,
                  const std::vector<constant::Prefix>& v6, std::vector<constant::Prefix>& out4,
                  std::vector<constant::Prefix>& out6) {
    for (const auto& p : all) (p.Addr().is_v4() ? out4 : out6).push_back(p);
    out4.insert(out4.end(), v4.begin(), v4.end());
    out6.insert(out6.end(), v6.begin(), v6.end());
  };
  split(options.RouteAddress, options.Inet4RouteAddress, options.Inet6RouteAddress, dev.inet4RouteAddress,
        dev.inet6RouteAddress);
  split(options.RouteExcludeAddress, options.Inet4RouteExcludeAddress, options.Inet6RouteExcludeAddress,
        dev.inet4RouteExcludeAddress, dev.inet6RouteExcludeAddress);
  dev.includeInterface = options.IncludeInterface;
  dev.excludeInterface = options.ExcludeInterface;
  auto ranges = [](const auto& values, const std::vector<std::string>& texts, bool port, const char* what,
                   std::vector<ostrel::tun::Range>& out) -> Error {
    std::vector<ostrel::tun::Range> r;
    // A single value becomes a range that starts and ends at it: 1000 gives 1000 to 1000.
    for (auto v : values) r.push_back({static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v)});
    auto [all, err] = parseRange(std::move(r), texts, port);
    if (err) return Error::Wrap(std::string(what) + ": " + err.Text(), err);
    // The device setting is replaced only on success; on an error it stays as it was and the error
    // names the option.
    out = std::move(all);
    return {};
  };
  if (Error e = ranges(options.IncludeUID, options.IncludeUIDRange, false, "parse include_uid_range", dev.includeUID))
    return e;
  if (Error e = ranges(options.ExcludeUID, options.ExcludeUIDRange, false, "parse exclude_uid_range", dev.excludeUID))
    return e;
  if (Error e = ranges(options.ExcludeSrcPort, options.ExcludeSrcPortRange, true, "parse exclude_src_port_range",
                       dev.excludeSrcPort))
    return e;
  if (Error e = ranges(options.ExcludeDstPort, options.ExcludeDstPortRange, true, "parse exclude_dst_port_range",
                       dev.excludeDstPort))
    return e;
  // A malformed hardware address still stops the start, although the list has no further use.
  for (const auto& m : options.IncludeMACAddress)
    if (Error e = ParseHardwareAddr(m)) return Error::Wrap("parse include_mac_address: " + e.Text(), e);
  for (const auto& m : options.ExcludeMACAddress)
    if (Error e = ParseHardwareAddr(m)) return Error::Wrap("parse exclude_mac_address: " + e.Text(), e);
  // Policy rules match no hardware addresses (only a redirecting firewall
  // would), and the Android filters name users and packages this system
  // does not have: these lists are checked and then left aside.
  auto ignored = [](bool set, const char* key, const char* why) {
    if (set) log::Warnln("[TUN] %s is ignored: %s", key, why);
  };
  ignored(!options.IncludeMACAddress.empty(), "include-mac-address", "hardware addresses are matched only with auto-redirect");
  ignored(!options.ExcludeMACAddress.empty(), "exclude-mac-address", "hardware addresses are matched only with auto-redirect");
  ignored(!options.IncludeAndroidUser.empty(), "include-android-user", "Android only");
  ignored(!options.IncludePackage.empty(), "include-package", "Android only");
  ignored(!options.ExcludePackage.empty(), "exclude-package", "Android only");
  dev.fileDescriptor = static_cast<int>(options.FileDescriptor);
  // The system stack rewrites both directions of each flow: two queues let
  // them be read in parallel. The user-space stack works under one lock,
  // so a second reader only waits for it.
  dev.queues = options.Stack == constant::TUNStack::TunGvisor ? 1 : 2;

  std::vector<AddrPort> hijack;
  for (std::string text : options.DNSHijack) {
    if (auto p = text.find("://"); p != std::string::npos) text = text.substr(p + 3);
    if (auto p = text.find("any"); p != std::string::npos) text.replace(p, 3, "0.0.0.0");
    // The last colon separates the port, so "[::1]:53" splits after the bracket and the brackets
    // are then stripped from the host.
    auto colon = text.rfind(':');
    boost::system::error_code ec;
    std::string host = colon == std::string::npos ? text : text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    address a = boost::asio::ip::make_address(host, ec);
    int port = -1;
    if (colon != std::string::npos && !ec) {
      std::string ps = text.substr(colon + 1);
      char* end = nullptr;
      long v = std::strtol(ps.c_str(), &end, 10);
      // The port stays -1 unless the whole text after the colon is a number from 0 to 65535, so
      // "53x" and "70000" are refused below.
      if (!ps.empty() && end && *end == 0 && v >= 0 && v <= 65535) port = static_cast<int>(v);
    }
    if (colon == std::string::npos || ec || port < 0)
      return Errorf("parse dns-hijack url error: %w", Errorf("invalid address and port: %s", text));
    hijack.push_back({a, static_cast<std::uint16_t>(port)});
  }
  std::vector<std::string> dnsServerIp;
  for (const auto* list : {&options.Inet4Address, &options.Inet6Address})
    for (const auto& p : *list) {
      address a = NextAddr(p.Addr());
      hijack.push_back({a, 53});
      dnsServerIp.push_back(a.to_string());
    }

  inbound::ListenerConfig bc;
  bc.Tunnel = tunnel;
  bc.Type = constant::Type::TUN;
  bc.Additions = additions;
  bc.AllowLocalTargets = true;  // the applications behind the device are this host's own
  auto [bridge, berr] = inbound::ListenerHandler::New(bc);
  if (berr) return berr;
  auto handler = std::make_shared<ListenerHandler>(bridge, tunnel, additions, std::move(hijack), options.Inet4Address,
                                                   options.Inet6Address, options.DisableICMPForwarding);

  handler->SetBypassMark(dev.autoRedirectOutputMark);
  handler->SetUdpFlows(options.EndpointIndependentNat,
                       options.UDPTimeout > 0 ? Duration(std::chrono::seconds(options.UDPTimeout)) : Duration(std::chrono::seconds(300)));
  // The constructor is private, so make_unique cannot be used. From here on a failure calls Close,
  // which skips the members not yet set.
  std::unique_ptr<Listener> l(new Listener());
  l->options_ = options;
  l->handler_ = handler;
  l->tunName_ = tunName;

  if (options.AutoRoute || options.AutoDetectInterface) {
    auto mon = std::make_shared<ostrel::tun::DefaultInterfaceMonitor>(0);
    (void)EnvTrue("DISABLE_OVERRIDE_ANDROID_VPN");  // no Android VPN here to override
    // Registered before Start, so no change reported after the start is missed. Cached interfaces
    // and open resolver connections may belong to the old default interface, so both are dropped.
    mon->RegisterCallback([](int, const std::string& name) {
      if (!name.empty()) log::Warnln("[TUN] default interface changed by monitor, => %s", name);
      else log::Errorln("[TUN] default interface lost by monitor");
      iface::FlushCache();
      resolver::ResetConnection();
    });
    if (Error e = mon->Start()) {
      l->Close();
      return Error::Wrap("start DefaultInterfaceMonitor: " + e.Text(), e);
    }
    // Stored only after a successful start, so Close never closes a monitor that failed to start.
    l->defaultInterfaceMonitor_ = mon;
    if (options.AutoDetectInterface) {
      auto finder = std::make_shared<CDialerInterfaceFinder>(tunName, mon);
      l->finder_ = finder;
      // The swap succeeds only while the slot is empty, so a second listener with auto-detection
      // is refused and the first one's finder stays in place.
      if (!dialer::GlobalInterfaceFinder.CompareAndSwap(nullptr, finder)) {
        l->finder_ = nullptr;
        l->Close();
        return Error::New("not allowed two tun listener using auto-detect-interface");
      }
    }
  }

  auto [d, derr] = tunNew(dev);
  if (derr) {
    l->Close();
    return Error::Wrap("configure tun interface: " + derr.Text(), derr);
  }
  l->tunIf_ = std::move(d);
  l->tunName_ = l->tunIf_->Name();
  // Kept so that Close can take the same addresses off the blacklist again.
  l->dnsServerIp_ = dnsServerIp;
  resolver::AddSystemDnsBlacklist(dnsServerIp);

  std::string kind = options.Stack.String();
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
  if (Error e = l->StartStack(kind)) {
    l->Close();
    return e;
  }
  if (!options.AutoDetectInterface) resolver::ResetConnection();

  std::string shown = l->tunName_;
  if (options.FileDescriptor > 0) shown = Sprintf("%s(fd=%d)", l->tunName_, options.FileDescriptor);
  l->addrStr_ = Sprintf("%s(%s,%s), mtu: %d, auto route: %v, auto redir: %v, ip stack: %s", shown,
                        PrefixList(options.Inet4Address), PrefixList(options.Inet6Address), dev.mtu,
                        options.AutoRoute, options.AutoRedirect, StackName(options.Stack));
  return {std::move(l), {}};
}

// Expects a lower-case kind, as New passes it. The output path, the handler's stack and the divert
// function are all set up before the first reader starts, so the first packet finds them ready.
Error Listener::StartStack(const std::string& kind) {
  if (kind != "gvisor" && kind != "system" && kind != "mixed") return Error::New("unknown stack: " + kind);
  transport::netstack::Options o;
  o.mtu = tunIf_->Options().mtu;
  // A flow's buffers grow to outlast the stack's threads being held off
  // the processor (milliseconds on a busy host, several MiB at the
  // device's speed), only for flows the buffers hold back.
  o.recvBufferMax = o.sendBufferMax = 16 << 20;
  // The output functions and reader threads keep this plain pointer, so the device object must
  // outlive them. Close closes the device but leaves the object in place until the readers are
  // joined.
  ostrel::tun::Device* dev = tunIf_.get();
  std::shared_ptr<transport::netstack::Stack> stack;
  if (dev->Offloading()) {
    // The device splits the stack's large segments and sums them.
    transport::netstack::OffloadOutput out = [dev](buf::Buffer p, std::uint16_t mss) {
      // A zero mss means the packet is written as it is; otherwise the device is told the segment
      // size to split at.
      if (!mss) return (void)dev->Write(p.Bytes());
      const ostrel::tun::Offload info = ostrel::tun::TcpOffload(p.Bytes(), mss);
      (void)dev->Write(p.Bytes(), &info);
    };
    if (options_.SendMsgX) {
      // Batched sending: the stack's packets leave from a writer thread,
      // small segments joined into large ones.
      writer_ = std::make_shared<ostrel::tun::BatchWriter>(*dev);
      // Replaces the direct output above. The function holds its own share of the writer, so the
      // writer lives as long as the stack can call it.
      out = [w = writer_](buf::Buffer p, std::uint16_t mss) { w->Write(std::move(p), mss); };
    }
    stack = transport::netstack::Stack::NewOffload(o, handler_, std::move(out));
    if (!writer_) {
      // Data goes from the stack's send buffers into the device in one
      // gathered write.
      stack->SetPartsOutput([dev](std::span<const std::span<const std::byte>> parts, std::uint16_t mss) {
        // The offload details need the size of the whole packet, not of its first part: parts of
        // 40, 1000 and 460 bytes give 1500. There must be at least one part.
        std::size_t total = 0;
        for (const auto& p : parts) total += p.size();
        const ostrel::tun::Offload info = ostrel::tun::TcpOffload(parts[0], total, mss);
        (void)dev->WriteParts(parts, &info);
      });
    }
  } else {
    stack = transport::netstack::Stack::New(o, handler_, [dev](buf::Buffer p) { (void)dev->Write(p.Bytes()); });
  }
  // Without a writer thread of its own, the streams' data leaves from the
  // stack's output thread (the other stacks carry no streams in it).
  if (!writer_ && kind == "gvisor") stack->StartOutputThread();
  handler_->SetStack(stack);
  std::function<bool(buf::Buffer&, const ostrel::tun::Offload&)> divert;
  if (kind != "gvisor") {
    // The host's own TCP carries the streams; the user-space stack keeps
    // UDP and ICMP.
    auto [sys, err] = SystemStack::New(*tunIf_, options_, handler_);
    if (err) return err;
    system_ = std::move(sys);
    SystemStack* s = system_.get();
    // Returns true when the system stack has taken the packet. With the "gvisor" kind the function
    // stays empty and the readers skip it.
    divert = [s](buf::Buffer& p, const ostrel::tun::Offload& info) { return s->Divert(p, info); };
  }
  const std::size_t mtu = o.mtu;
  for (int q = 0; q < dev->Queues(); ++q)
    readers_.emplace_back([dev, stack, mtu, divert, q] {
      const bool large = dev->Offloading();
      // What one wake-up finds waiting goes to the stack in one call.
      constexpr std::size_t kBatch = 8;
      std::vector<buf::Buffer> got;
      // Runs parallel to got: entry i says whether packet i still needs its checksum verified or
      // filled in. A plain array is used because vector<bool> cannot be viewed as a span.
      bool unchecked[kBatch];
      for (;;) {
        bool end = false;
        // Counts reads, not kept packets, so a run of diverted packets also ends the batch after
        // eight and the array above cannot overflow.
        for (std::size_t reads = 0; reads < kBatch; ++reads) {
          // Large segments fill a whole block (of the pool's largest class,
          // which holds any IP packet); plain packets leave room in front
          // for answers written into the same buffer.
          buf::Buffer b = buf::NewSize(large ? dev->MaxPacket() : mtu + transport::netstack::kHeadroom);
          // Start and end are both moved to the headroom, so the packet lands behind it and a full
          // MTU still fits.
          if (!large) b.Resize(transport::netstack::kHeadroom, transport::netstack::kHeadroom);
          ostrel::tun::Offload info;
          // The last argument is true only while nothing has been collected, so a reader holding
          // packets hands them on instead of waiting for more.
          auto [n, err] = dev->Read(b.FreeBytes(), &info, q, got.empty());
          // An error ends the thread, but only after the packets already collected have gone to
          // the stack below.
          if (err) end = true;
          if (err || n == 0) break;
          b.Extend(n);
          if (divert && divert(b, info)) continue;
          unchecked[got.size()] = info.NeedsChecksum();
          got.push_back(std::move(b));
        }
        if (!got.empty()) stack->Input(got, std::span<const bool>(unchecked, got.size()));
        got.clear();
        if (end) return;
      }
    });
  // The readers hold their own shares of the stack, so moving this one does not affect them.
  tunStack_ = std::move(stack);
  return {};
}

void Listener::OnReload() {
  // Puts the finder back if the slot has been emptied since the start; a finder set by someone
  // else is left alone.
  if (finder_ && !dialer::GlobalInterfaceFinder.Load()) (void)dialer::GlobalInterfaceFinder.CompareAndSwap(nullptr, finder_);
}

// Later calls do nothing, which the destructor relies on after an explicit Close. It must not run
// on a reader thread, since it joins them, and two threads must not call it at once, as the flag
// is not synchronised.
void Listener::Close() {
  if (closed_) return;
  closed_ = true;
  if (!dnsServerIp_.empty()) resolver::RemoveSystemDnsBlacklist(dnsServerIp_);
  // Empties the slot only if it still holds this listener's finder.
  if (finder_) (void)dialer::GlobalInterfaceFinder.CompareAndSwap(finder_, nullptr);
  if (tunStack_) tunStack_->Close();
  if (system_) system_->Close();
  if (handler_) handler_->CloseUdp();
  // Must come before the joins: a reader leaves its loop only when a read fails, so joining first
  // could wait forever.
  if (tunIf_) tunIf_->Close();
  for (auto& r : readers_)
    if (r.joinable()) r.join();
  // Closed after the readers have ended, so none of them can still make the stack send through it.
  if (writer_) writer_->Close();
  if (defaultInterfaceMonitor_) defaultInterfaceMonitor_->Close();
}

Listener::~Listener() { Close(); }

}  // namespace ostrel::listener::tun
