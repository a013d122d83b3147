/*
 * Decides whether a TCP connection or UDP flow should be sniffed for a host name, lets protocol
 * readers look at its first bytes and writes an accepted name into the metadata. On TCP,
 * shouldOverride, a port match and the failure count in skipList_ come before sniffDomain, which
 * only peeks, so the bytes stay in the connection. On UDP, the sender is wrapped by a reader that
 * needs several packets, or handed back after a look at one packet. On both paths a name must pass
 * CanReplace before replaceDomain changes the metadata.
 */
#include "core/kernel/component/sniffer/dispatcher.hpp"

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/sniffer/is_ip.hpp"
#include "core/kernel/component/sniffer/quic.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::sniffer {

namespace {

// Limit for one peek that waits for data. A reader can cost it twice in sniffDomain: for the first
// byte, then for the length the reader asks for.
constexpr auto kPeekWait = std::chrono::seconds(1);

using detail::IsIP;

bool CoversTCP(const constant::sniffer::Sniffer& s) {
  auto n = s.SupportNetwork();
  return n == constant::NetWork::TCP || n == constant::NetWork::ALLNet;
}
bool CoversUDP(const constant::sniffer::Sniffer& s) {
  auto n = s.SupportNetwork();
  return n == constant::NetWork::UDP || n == constant::NetWork::ALLNet;
}

// A failure of the connection itself (a passed deadline, a reset, a close),
// as opposed to the client ending the stream.
bool IsNetOpError(const Error& e) {
  return e && !e.Is(errors::EOF_()) && !e.Is(errors::UnexpectedEOF()) && !e.Is(errors::BufferFull());
}

// Syntax of a DNS name: letters, digits, "-" and "_" in labels of 1 to 63
// bytes that neither start nor end with "-", at most 253 bytes (254 with a
// final dot), not all digits.
bool IsDomainName(std::string_view s) {
  if (s.empty() || s == ".") return false;
  if (s.size() > 254 || (s.size() == 254 && s.back() != '.')) return false;
  if (s.back() == '.') s.remove_suffix(1);
  bool nonNumeric = false;
  std::size_t labelLen = 0;
  // Starting as if after a dot makes a leading dot or dash fail by the same tests that catch them
  // inside the name.
  char last = '.';
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      ++labelLen;
    } else if (c >= '0' && c <= '9') {
      ++labelLen;
    } else if (c == '-') {
      if (last == '.') return false;
      nonNumeric = true;
      ++labelLen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (labelLen > 63 || labelLen == 0) return false;
      labelLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The last label has no dot behind it, so its tests are repeated here: "a.." arrives as "a." and
  // fails with labelLen 0.
  if (last == '-' || labelLen > 63 || labelLen == 0) return false;
  return nonNumeric;
}

bool CanReplace(std::string_view host, const std::vector<constant::DomainMatcherPtr>& skip) {
  if (!IsDomainName(host)) return false;
  for (const auto& s : skip)
    if (s && s->MatchDomain(host)) return false;
  return true;
}

}  // namespace

NewSnifferResult NewSniffer(Type type, const SnifferConfig& settings) {
  // Configured ports replace the default instead of adding to it: TLS with only 8443 set no longer
  // covers 443.
  auto portsOr = [&](std::uint16_t def) {
    if (settings.Ports.Len() > 0) return settings.Ports;
    return PortRanges({utils::NewRange<std::uint16_t>(def, def)});
  };
  switch (type) {
    case Type::TLS:
      return {std::make_shared<TLSSniffer>(portsOr(443)), {}};
    case Type::HTTP:
      return {std::make_shared<HTTPSniffer>(portsOr(80)), {}};
    case Type::QUIC:
      return {std::make_shared<QuicSniffer>(portsOr(443)), {}};
  }
  return {nullptr, ErrUnsupported()};
}

Dispatcher::Dispatcher()
    : skipList_(std::make_unique<lru::LruCache<std::string, std::uint8_t>>(lru::WithSize(kSkipListSize),
                                                                            lru::WithAge(kSkipListAge))) {}

// Delegating first creates skipList_, which the other methods use without a null check.
Dispatcher::Dispatcher(const Config& config, std::vector<std::pair<SnifferPtr, SnifferConfig>> sniffers)
    : Dispatcher() {
  enable_ = config.Enable;
  sniffers_ = std::move(sniffers);
  forceDomain_ = config.ForceDomain;
  skipSrcAddress_ = config.SkipSrcAddress;
  skipDstAddress_ = config.SkipDstAddress;
  skipDomain_ = config.SkipDomain;
  forceDnsMapping_ = config.ForceDnsMapping;
  parsePureIp_ = config.ParsePureIp;
}

NewDispatcherResult NewDispatcher(const Config& config) {
  std::vector<std::pair<SnifferPtr, SnifferConfig>> sniffers;
  // The map is walked in the order of its type keys, and that order is the one in which
  // sniffDomain and UDPSniff try the readers.
  for (const auto& [type, sc] : config.Sniffers) {
    NewSnifferResult made = NewSniffer(type, sc);
    if (made.err()) {
      log::Errorln("Sniffer name[%s] is error", Type(type).String());
      return {std::make_shared<Dispatcher>(), made.err()};
    }
    sniffers.emplace_back(std::move(made.value()), sc);
  }
  return {std::make_shared<Dispatcher>(config, std::move(sniffers)), {}};
}

std::string Dispatcher::Key(const constant::Metadata& m) {
  if (!m.DstIP) return "invalid AddrPort";
  constant::IPAddr a = constant::Unmap(*m.DstIP);
  if (a.is_v6()) return Sprintf("[%s]:%d", a.to_string(), m.DstPort);
  return Sprintf("%s:%d", a.to_string(), m.DstPort);
}

bool Dispatcher::matchForce(const constant::Metadata& m) const {
  for (const auto& f : forceDomain_)
    if (f && f->MatchDomain(m.Host)) return true;
  return false;
}

// The skip lists are tested first, so a skipped address wins even over a forced domain. After that
// one reason is enough: an empty host with parsePureIp_, mapping mode with forceDnsMapping_, or a
// host in forceDomain_.
bool Dispatcher::shouldOverride(const constant::Metadata& m) const {
  if (m.DstIP) {
    for (const auto& s : skipDstAddress_)
      if (s && s->MatchIp(*m.DstIP)) return false;
  }
  if (m.SrcIP) {
    for (const auto& s : skipSrcAddress_)
      if (s && s->MatchIp(*m.SrcIP)) return false;
  }
  if (m.Host.empty() && parsePureIp_) return true;
  if (m.DNSMode == constant::DNSMode::Mapping && forceDnsMapping_) return true;
  return matchForce(m);
}

bool Dispatcher::domainCanReplace(std::string_view host) const { return CanReplace(host, skipDomain_); }

// Does not check the name, so callers must do that first. SniffHost and DNSMode are set in either
// case, Host and DstIP only with overrideDest.
void Dispatcher::replaceDomain(constant::Metadata& m, const std::string& host, bool overrideDest) {
  m.SniffHost = host;
  if (overrideDest) {
    log::Debugln("[Sniffer] Sniff %s [%s]-->[%s] success, replace domain [%s]-->[%s]", m.NetWork.String(),
                 m.SourceDetail(), m.RemoteAddress(), m.Host, host);
    m.Host = host;
    // The address belonged to the old host; without it the destination is given by the new Host
    // alone.
    m.DstIP.reset();
  }
  m.DNSMode = constant::DNSMode::Normal;
}

void Dispatcher::ReplaceDomain(constant::Metadata& m, const std::string& host, bool overrideDest) const {
  if (domainCanReplace(host)) {
    replaceDomain(m, host, overrideDest);
  } else {
    log::Debugln("[Sniffer] Skip sni[%s]", host);
  }
}

void Dispatcher::cacheSniffFailed(const constant::Metadata& m) {
  // The count climbs to 6 and stays there: 5 still passes the test and becomes 6, while 6 is kept.
  // That is the first value above kMaxFailures, and stopping there keeps the byte from wrapping to
  // 0.
  skipList_->Compute(Key(m), [](std::uint8_t cur, bool found) -> std::pair<std::uint8_t, bool> {
    if (!found) return {1, false};
    if (cur <= kMaxFailures) return {static_cast<std::uint8_t>(cur + 1), false};
    return {cur, false};
  });
}

std::uint8_t Dispatcher::FailureCount(const constant::Metadata& m) {
  auto [v, ok] = skipList_->Get(Key(m));
  return ok ? v : 0;
}

Task<bool> Dispatcher::TCPSniff(net::BufferedConnPtr conn, constant::MetadataPtr m) {
  if (!shouldOverride(*m)) co_return false;

  bool found = false;
  bool overrideDest = false;
  // The first reader that takes the port settles overrideDest. If none does, the connection is
  // left alone without any wait.
  for (const auto& [s, sc] : sniffers_) {
    if (CoversTCP(*s) && s->SupportPort(m->DstPort)) {
      found = true;
      overrideDest = sc.OverrideDest;
      break;
    }
  }
  if (!found) co_return false;

  // A forced host ignores the failure count, so it is sniffed however often its destination has
  // failed.
  const bool forced = matchForce(*m);
  const std::string key = Key(*m);
  if (!forced) {
    auto [count, ok] = skipList_->Get(key);
    if (ok && count > kMaxFailures) {
      log::Debugln("[Sniffer] Skip sniffing[%s] due to multiple failures", key);
      co_return false;
    }
  }

  SniffResult res = co_await sniffDomain(conn, m);
  if (res.err()) {
    if (!forced) cacheSniffFailed(*m);
    log::Debugln("[Sniffer] All sniffing sniff failed with from [%s:%d] to [%s:%d]", constant::AddrText(m->SrcIP),
                 m->SrcPort, m->String(), m->DstPort);
    co_return false;
  }
  if (domainCanReplace(res.value())) {
    // A usable name clears the count, so failures have to build up again from zero. A name refused
    // by domainCanReplace leaves it as it was.
    skipList_->Delete(key);
    replaceDomain(*m, res.value(), overrideDest);
    co_return true;
  }
  log::Debugln("[Sniffer] Skip sni[%s]", res.value());
  co_return false;
}

Task<SniffResult> Dispatcher::sniffDomain(net::BufferedConnPtr conn, constant::MetadataPtr m) {
  for (const auto& [s, sc] : sniffers_) {
    if (!CoversTCP(*s) || !s->SupportPort(m->DstPort)) continue;

    (void)conn->SetReadDeadline(Clock::now() + kPeekWait);
    // One byte is enough to learn that data has arrived. The deadline is cleared right after, as
    // it would otherwise still apply to later reads of this connection.
    net::PeekResult one = co_await conn->Peek(1);
    (void)conn->SetReadDeadline(TimePoint{});
    if (one.err()) {
      if (IsNetOpError(one.err())) {
        cacheSniffFailed(*m);
        log::Errorln("[Sniffer] [%s] [%s] may not have any sent data, Consider adding skip",
                     constant::AddrText(m->DstIP), s->Protocol());
        conn->Close();
      }
      // With no first byte the other readers would have nothing to look at either, so the loop is
      // left.
      co_return SniffResult{{}, one.err()};
    }

    // Asks only for what is already buffered, which is why no deadline is set.
    net::PeekResult all = co_await conn->Peek(conn->Buffered());
    if (all.err()) {
      log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", constant::AddrText(m->DstIP),
                   s->Protocol(), all.err());
      continue;
    }
    SniffResult res = s->SniffData(all.value());
    std::size_t need = 0;
    // A reader that has seen too little reports the length it needs and gets one more try with
    // that much. If that fails too, the next reader has its turn.
    if (res.err() && IsNeedAtLeastData(res.err(), need)) {
      (void)conn->SetReadDeadline(Clock::now() + kPeekWait);
      net::PeekResult more = co_await conn->Peek(need);
      (void)conn->SetReadDeadline(TimePoint{});
      if (more.err()) {
        log::Debugln("[Sniffer] [%s] [%s] the data length not enough, error: %v", constant::AddrText(m->DstIP),
                     s->Protocol(), more.err());
        continue;
      }
      res = s->SniffData(more.value());
    }
    // An IP literal is no host name, so it is treated like a failed read and the next reader is
    // tried.
    if (!res.err() && !IsIP(res.value())) co_return res;
  }
  co_return SniffResult{{}, Error::New("all sniffer failed")};
}

// Gives back the sender to use from here on: the one passed in, or a wrapper that owns it.
constant::PacketSenderPtr Dispatcher::UDPSniff(constant::PacketAdapterPtr packet, constant::PacketSenderPtr sender) {
  constant::MetadataPtr m = packet->Metadata();
  if (!m || !shouldOverride(*m)) return sender;
  for (const auto& [s, sc] : sniffers_) {
    if (!CoversUDP(*s) || !s->SupportPort(m->DstPort)) continue;
    const bool overrideDest = sc.OverrideDest;
    // A flow may outlive the dispatcher: the function keeps its own copy of
    // the skip list.
    ReplaceDomainFunc replace = [skip = skipDomain_, overrideDest](constant::Metadata& md, const std::string& host) {
      if (CanReplace(host, skip)) {
        replaceDomain(md, host, overrideDest);
      } else {
        log::Debugln("[Sniffer] Skip sni[%s]", host);
      }
    };
    if (auto* multi = dynamic_cast<constant::sniffer::MultiPacketSniffer*>(s.get()))
      return multi->WrapperSender(std::move(sender), std::move(replace));
    // A reader of this kind must find the name in this one packet; if it fails, the next reader
    // gets the same bytes.
    SniffResult res = s->SniffData(packet->Data());
    if (!res.err()) {
      replace(*m, res.value());
      return sender;
    }
  }
  return sender;
}

}  // namespace ostrel::sniffer
