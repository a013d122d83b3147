#include "core/kernel/constant/metadata.hpp"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/utils/json_text.hpp"

namespace ostrel::constant {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

namespace {
constexpr std::array<std::string_view, 3> kNetWork = {"tcp", "udp", "all"};
constexpr std::array<std::string_view, 20> kType = {
    "HTTP", "HTTPS", "Socks4",  "Socks5", "ShadowSocks", "Snell",  "Vmess",  "Vless",       "Redir", "TProxy",
    "Trojan", "Tunnel", "Tun", "Tuic", "Hysteria2", "AnyTLS", "Mieru", "Sudoku", "TrustTunnel", "Inner"};
constexpr std::array<std::string_view, 20> kTypeNames = {
    "HTTP",   "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "SNELL",  "VMESS",  "VLESS",       "REDIR", "TPROXY",
    "TROJAN", "TUNNEL", "TUN",    "TUIC",   "HYSTERIA2",   "ANYTLS", "MIERU",  "SUDOKU",      "TRUSTTUNNEL",
    "INNER"};
constexpr std::array<std::string_view, 4> kDNSMode = {"normal", "fake-ip", "redir-host", "hosts"};
}  // namespace

std::string NetWork::String() const { return std::string(EnumText(v, kNetWork, "invalid")); }
std::string Type::String() const { return std::string(EnumText(v, kType, "Unknown")); }
std::string DNSMode::String() const { return std::string(EnumText(v, kDNSMode, "unknown")); }

Error DNSMode::UnmarshalText(std::string_view text) {
  std::string l = ToLower(text);
  for (std::int32_t i = 0; i < 3; ++i) {
    if (l == kDNSMode[static_cast<std::size_t>(i)]) {
      v = i;
      return {};
    }
  }
  return Error::New("invalid mode");
}

errors::Result<Type> ParseType(std::string_view text) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    if (text == kTypeNames[i]) return {Type(static_cast<std::int32_t>(i)), {}};
  return Errorf("unknown type: %s", text);
}

IPAddr Unmap(const IPAddr& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string AddrText(const std::optional<IPAddr>& a) { return a ? net::IpText(*a) : std::string(); }

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP) return net::IpText(*DstIP);
  return "<nil>";
}

std::string Metadata::RemoteAddress() const { return net::JoinHostPort(String(), DstPort); }

std::string Metadata::SourceAddress() const {
  return net::JoinHostPort(SrcIP ? net::IpText(*SrcIP) : std::string("invalid IP"), SrcPort);
}

std::string Metadata::SourceDetail() const {
  if (Type == Type::INNER) return std::string(KernelName);
  std::string a = SourceAddress();
  if (!Process.empty() && Uid != 0) return Sprintf("%s(%s, uid=%d)", a, Process, Uid);
  if (Uid != 0) return Sprintf("%s(uid=%d)", a, Uid);
  if (!Process.empty()) return Sprintf("%s(%s)", a, Process);
  return a;
}

AddrPort Metadata::AddrPort() const {
  constant::AddrPort ap;
  if (DstIP) ap.Addr = Unmap(*DstIP);
  ap.Port = DstPort;
  return ap;
}

std::optional<net::Addr> Metadata::UDPAddr() const {
  if (NetWork != NetWork::UDP || !DstIP) return std::nullopt;
  return net::Addr::Udp(Unmap(*DstIP), DstPort);
}

Error Metadata::SetRemoteAddress(std::string_view rawAddress) {
  auto [hp, e] = net::SplitHostPort(rawAddress);
  if (e) return e;
  const std::string& host = hp.host;
  const std::string& portText = hp.port;
  std::uint16_t port = 0;
  auto r = std::from_chars(portText.data(), portText.data() + portText.size(), port, 10);
  if (r.ec != std::errc() || r.ptr != portText.data() + portText.size()) port = 0;
  boost::system::error_code ec;
  IPAddr ip = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    Host.clear();
    DstIP = Unmap(ip);
  } else {
    Host = host;
    DstIP.reset();
  }
  DstPort = port;
  return {};
}

Error Metadata::SetRemoteAddr(const net::Addr* addr) {
  if (!addr) return {};
  if (addr->Port() != 0) {
    if (addr->IsIp()) {
      DstPort = addr->Port();
      DstIP = Unmap(addr->IpAddr());
      return {};
    }
    if (addr->IsFqdn()) {
      DstPort = addr->Port();
      Host = addr->Host();
      return {};
    }
  }
  return SetRemoteAddress(addr->String());
}

void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

nlohmann::ordered_json Metadata::MarshalJSON() const {
  using J = nlohmann::ordered_json;
  auto list = [](const std::vector<std::string>& v) { return v.empty() ? J(nullptr) : J(v); };
  J j = J::object();
  j["network"] = NetWork.String();
  j["type"] = Type.String();
  j["sourceIP"] = AddrText(SrcIP);
  j["destinationIP"] = AddrText(DstIP);
  j["sourceGeoIP"] = list(SrcGeoIP);
  j["destinationGeoIP"] = list(DstGeoIP);
  j["sourceIPASN"] = SrcIPASN;
  j["destinationIPASN"] = DstIPASN;
  j["sourcePort"] = std::to_string(SrcPort);
  j["destinationPort"] = std::to_string(DstPort);
  j["inboundIP"] = AddrText(InIP);
  j["inboundPort"] = std::to_string(InPort);
  j["inboundName"] = InName;
  j["inboundUser"] = InUser;
  j["host"] = Host;
  j["dnsMode"] = DNSMode.String();
  j["uid"] = Uid;
  j["process"] = Process;
  j["processPath"] = ProcessPath;
  j["specialProxy"] = SpecialProxy;
  j["specialRules"] = SpecialRules;
  j["remoteDestination"] = RemoteDst;
  j["dscp"] = DSCP;
  j["sniffHost"] = SniffHost;
  return j;
}

namespace {

// AppendJSON for a record whose texts need no escaping (nearly all of them),
// in one pass into space reserved for it; false, out as it was, otherwise.
bool AppendPlainJSON(const Metadata& m, std::string& out) {
  namespace jt = utils::jsontext;
  const std::string_view texts[] = {m.SrcIPASN, m.DstIPASN,    m.InName,       m.InUser,    m.Host,     m.Process,
                                    m.ProcessPath, m.SpecialProxy, m.SpecialRules, m.RemoteDst, m.SniffHost};
  std::size_t room = 640;  // keys, punctuation, enum texts and numbers
  for (std::string_view t : texts) {
    if (!jt::IsPlain(t)) return false;
    room += t.size() + 2;
  }
  for (const auto* list : {&m.SrcGeoIP, &m.DstGeoIP}) {
    for (const std::string& t : *list) {
      if (!jt::IsPlain(t)) return false;
      room += t.size() + 3;
    }
  }
  const std::string src = AddrText(m.SrcIP), dst = AddrText(m.DstIP), in = AddrText(m.InIP);
  room += src.size() + dst.size() + in.size();

  const std::size_t at = out.size();
  out.resize(at + room);
  jt::Cursor c{out.data() + at};
  auto list = [&c](const std::vector<std::string>& v) {
    if (v.empty()) {
      c.Raw("null");
      return;
    }
    char sep = '[';
    for (const std::string& t : v) {
      *c.p++ = sep;
      c.String(t);
      sep = ',';
    }
    *c.p++ = ']';
  };
  auto port = [&c](std::uint16_t v) {
    *c.p++ = '"';
    c.Uint(v);
    *c.p++ = '"';
  };
  c.Raw("{\"network\":");
  c.String(EnumText(m.NetWork.v, kNetWork, "invalid"));
  c.Raw(",\"type\":");
  c.String(EnumText(m.Type.v, kType, "Unknown"));
  c.Raw(",\"sourceIP\":");
  c.String(src);
  c.Raw(",\"destinationIP\":");
  c.String(dst);
  c.Raw(",\"sourceGeoIP\":");
  list(m.SrcGeoIP);
  c.Raw(",\"destinationGeoIP\":");
  list(m.DstGeoIP);
  c.Raw(",\"sourceIPASN\":");
  c.String(m.SrcIPASN);
  c.Raw(",\"destinationIPASN\":");
  c.String(m.DstIPASN);
  c.Raw(",\"sourcePort\":");
  port(m.SrcPort);
  c.Raw(",\"destinationPort\":");
  port(m.DstPort);
  c.Raw(",\"inboundIP\":");
  c.String(in);
  c.Raw(",\"inboundPort\":");
  port(m.InPort);
  c.Raw(",\"inboundName\":");
  c.String(m.InName);
  c.Raw(",\"inboundUser\":");
  c.String(m.InUser);
  c.Raw(",\"host\":");
  c.String(m.Host);
  c.Raw(",\"dnsMode\":");
  c.String(EnumText(m.DNSMode.v, kDNSMode, "unknown"));
  c.Raw(",\"uid\":");
  c.Uint(m.Uid);
  c.Raw(",\"process\":");
  c.String(m.Process);
  c.Raw(",\"processPath\":");
  c.String(m.ProcessPath);
  c.Raw(",\"specialProxy\":");
  c.String(m.SpecialProxy);
  c.Raw(",\"specialRules\":");
  c.String(m.SpecialRules);
  c.Raw(",\"remoteDestination\":");
  c.String(m.RemoteDst);
  c.Raw(",\"dscp\":");
  c.Uint(m.DSCP);
  c.Raw(",\"sniffHost\":");
  c.String(m.SniffHost);
  *c.p++ = '}';
  out.resize(static_cast<std::size_t>(c.p - out.data()));
  return true;
}

}  // namespace

void Metadata::AppendJSON(std::string& out) const {
  namespace jt = utils::jsontext;
  if (AppendPlainJSON(*this, out)) return;
  // The keys are written as literals (with the comma before them): they
  // need no escaping, and a record goes out for every new connection.
  auto addr = [&out](const std::optional<IPAddr>& a) {
    if (a) jt::AppendString(out, net::IpText(*a));
    else out += "\"\"";
  };
  auto port = [&out](std::uint16_t v) {
    out += '"';
    jt::AppendUint(out, v);
    out += '"';
  };
  auto list = [&out](const std::vector<std::string>& v) {
    if (v.empty()) out += "null";
    else jt::AppendStrings(out, v);
  };
  out += "{\"network\":";
  jt::AppendString(out, EnumText(NetWork.v, kNetWork, "invalid"));
  out += ",\"type\":";
  jt::AppendString(out, EnumText(Type.v, kType, "Unknown"));
  out += ",\"sourceIP\":";
  addr(SrcIP);
  out += ",\"destinationIP\":";
  addr(DstIP);
  out += ",\"sourceGeoIP\":";
  list(SrcGeoIP);
  out += ",\"destinationGeoIP\":";
  list(DstGeoIP);
  out += ",\"sourceIPASN\":";
  jt::AppendString(out, SrcIPASN);
  out += ",\"destinationIPASN\":";
  jt::AppendString(out, DstIPASN);
  out += ",\"sourcePort\":";
  port(SrcPort);
  out += ",\"destinationPort\":";
  port(DstPort);
  out += ",\"inboundIP\":";
  addr(InIP);
  out += ",\"inboundPort\":";
  port(InPort);
  out += ",\"inboundName\":";
  jt::AppendString(out, InName);
  out += ",\"inboundUser\":";
  jt::AppendString(out, InUser);
  out += ",\"host\":";
  jt::AppendString(out, Host);
  out += ",\"dnsMode\":";
  jt::AppendString(out, EnumText(DNSMode.v, kDNSMode, "unknown"));
  out += ",\"uid\":";
  jt::AppendUint(out, Uid);
  out += ",\"process\":";
  jt::AppendString(out, Process);
  out += ",\"processPath\":";
  jt::AppendString(out, ProcessPath);
  out += ",\"specialProxy\":";
  jt::AppendString(out, SpecialProxy);
  out += ",\"specialRules\":";
  jt::AppendString(out, SpecialRules);
  out += ",\"remoteDestination\":";
  jt::AppendString(out, RemoteDst);
  out += ",\"dscp\":";
  jt::AppendUint(out, DSCP);
  out += ",\"sniffHost\":";
  jt::AppendString(out, SniffHost);
  out += '}';
}

}  // namespace ostrel::constant
