/*
 * Describes a flow in text and JSON and sets its destination from a text or an address object.
 * Destination addresses are unmapped to plain IPv4 where they are stored or handed out as address
 * objects, so a mapped and a plain form of one address compare alike. The JSON exists twice:
 * AsJSON builds a tree, while AppendJSON writes the same record directly through WriteRecord. A
 * field added, renamed or moved in one must change in the other, and the direct writer also needs
 * its size estimate to cover the new text.
 */
#include "core/kernel/constant/metadata.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/utils/json_text.hpp"

namespace ostrel::constant {

// Folds ASCII letters only and ignores the locale; bytes of UTF-8 sequences pass through
// untouched.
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
// The names ParseType accepts, in the same order as the display texts in kType and as the enum.
// "SOCKS5" is at position 3, which prints as "Socks5".
constexpr std::array<std::string_view, 20> kTypeNames = {
    "HTTP",   "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "SNELL",  "VMESS",  "VLESS",       "REDIR", "TPROXY",
    "TROJAN", "TUNNEL", "TUN",    "TUIC",   "HYSTERIA2",   "ANYTLS", "MIERU",  "SUDOKU",      "TRUSTTUNNEL",
    "INNER"};
constexpr std::array<std::string_view, 4> kDNSMode = {"normal", "fake-ip", "redir-host", "hosts"};
}  // namespace

std::string NetWork::String() const { return std::string(EnumText(v, kNetWork, "invalid")); }
std::string Type::String() const { return std::string(EnumText(v, kType, "Unknown")); }
std::string DNSMode::String() const { return std::string(EnumText(v, kDNSMode, "unknown")); }

Error DNSMode::SetFromText(std::string_view text) {
  std::string l = ToLower(text);
  // Stops before the fourth entry: "hosts" can be printed but not read, and like other refused
  // texts it leaves v unchanged.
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

// The host name wins over the address when both are set, and RemoteAddress follows the same
// choice.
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
  // Flows of the INNER kind are shown under the kernel's own name, without an address.
  if (Type == Type::INNER) return std::string(KernelName);
  std::string a = SourceAddress();
  if (!Process.empty() && Uid != 0) return Sprintf("%s(%s, uid=%d)", a, Process, Uid);
  if (Uid != 0) return Sprintf("%s(uid=%d)", a, Uid);
  if (!Process.empty()) return Sprintf("%s(%s)", a, Process);
  return a;
}

AddrPort Metadata::AddrPort() const {
  // The qualifier is needed because inside this class the bare name means the member function.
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
  // Leaves before any field is touched, so the old destination survives a text that cannot be
  // split.
  if (e) return e;
  const std::string& host = hp.host;
  const std::string& portText = hp.port;
  std::uint16_t port = 0;
  auto r = std::from_chars(portText.data(), portText.data() + portText.size(), port, 10);
  // The whole text must be a number that fits 16 bits. "70000" is out of range, and "80x" stops
  // early with 80 already stored, so the port is put back to 0 in both cases.
  if (r.ec != std::errc() || r.ptr != portText.data() + portText.size()) port = 0;
  boost::system::error_code ec;
  IPAddr ip = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    // Host and DstIP replace each other here: an address literal clears the name, and a name
    // clears the address, so no part of an earlier destination remains.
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
  // Only an address with a port takes the direct path; others go through their text form. The
  // direct path sets DstIP or Host and leaves the other field as it was, unlike SetRemoteAddress.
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

// Host, the inbound fields and the raw addresses stay where they are.
void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

nlohmann::ordered_json Metadata::AsJSON() const {
  using J = nlohmann::ordered_json;
  // An empty list becomes null, as in WriteRecord.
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
  // Ports are written as strings, while uid and dscp are numbers.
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

// The record's fields in the client's order, through a writer with Raw (text
// as it is), String (a JSON string) and Uint.
template <class W>
void WriteRecord(W& w, const Metadata& m, std::string_view src, std::string_view dst, std::string_view in) {
  auto port = [&w](std::uint16_t v) {
    w.Raw("\"");
    w.Uint(v);
    w.Raw("\"");
  };
  auto list = [&w](const std::vector<std::string>& v) {
    if (v.empty()) {
      w.Raw("null");
      return;
    }
    // The first separator opens the array and later ones are commas, so {"CN", "US"} gives
    // ["CN","US"]. An empty list would never open it, hence the null branch above.
    std::string_view sep = "[";
    for (const std::string& t : v) {
      w.Raw(sep);
      w.String(t);
      sep = ",";
    }
    w.Raw("]");
  };
  w.Raw("{\"network\":");
  // Reads the table directly to avoid building a string. The fallback words must match those in
  // the String() methods, or the two JSON forms differ for unknown values.
  w.String(EnumText(m.NetWork.v, kNetWork, "invalid"));
  w.Raw(",\"type\":");
  w.String(EnumText(m.Type.v, kType, "Unknown"));
  w.Raw(",\"sourceIP\":");
  w.String(src);
  w.Raw(",\"destinationIP\":");
  w.String(dst);
  w.Raw(",\"sourceGeoIP\":");
  list(m.SrcGeoIP);
  w.Raw(",\"destinationGeoIP\":");
  list(m.DstGeoIP);
  w.Raw(",\"sourceIPASN\":");
  w.String(m.SrcIPASN);
  w.Raw(",\"destinationIPASN\":");
  w.String(m.DstIPASN);
  w.Raw(",\"sourcePort\":");
  port(m.SrcPort);
  w.Raw(",\"destinationPort\":");
  port(m.DstPort);
  w.Raw(",\"inboundIP\":");
  w.String(in);
  w.Raw(",\"inboundPort\":");
  port(m.InPort);
  w.Raw(",\"inboundName\":");
  w.String(m.InName);
  w.Raw(",\"inboundUser\":");
  w.String(m.InUser);
  w.Raw(",\"host\":");
  w.String(m.Host);
  w.Raw(",\"dnsMode\":");
  w.String(EnumText(m.DNSMode.v, kDNSMode, "unknown"));
  w.Raw(",\"uid\":");
  w.Uint(m.Uid);
  w.Raw(",\"process\":");
  w.String(m.Process);
  w.Raw(",\"processPath\":");
  w.String(m.ProcessPath);
  w.Raw(",\"specialProxy\":");
  w.String(m.SpecialProxy);
  w.Raw(",\"specialRules\":");
  w.String(m.SpecialRules);
  w.Raw(",\"remoteDestination\":");
  w.String(m.RemoteDst);
  w.Raw(",\"dscp\":");
  w.Uint(m.DSCP);
  w.Raw(",\"sniffHost\":");
  w.String(m.SniffHost);
  w.Raw("}");
}

// Appends to a string, escaping where a text needs it.
struct Appender {
  // Grows the string as it writes, so this path needs no size worked out beforehand.
  std::string& out;
  void Raw(std::string_view s) { out.append(s); }
  void String(std::string_view s) { utils::jsontext::AppendString(out, s); }
  void Uint(std::uint64_t v) { utils::jsontext::AppendUint(out, v); }
};

// True when none of the record's free texts needs escaping (nearly always);
// room then gets their share of the record's size.
bool AllPlain(const Metadata& m, std::size_t& room) {
  namespace jt = utils::jsontext;
  for (std::string_view t : {std::string_view(m.SrcIPASN), std::string_view(m.DstIPASN), std::string_view(m.InName),
                             std::string_view(m.InUser), std::string_view(m.Host), std::string_view(m.Process),
                             std::string_view(m.ProcessPath), std::string_view(m.SpecialProxy),
                             std::string_view(m.SpecialRules), std::string_view(m.RemoteDst),
                             std::string_view(m.SniffHost)}) {
    // Most are empty: no call for those.
    if (!t.empty() && !jt::IsPlain(t)) return false;
    // The two extra bytes are the quotes.
    room += t.size() + 2;
  }
  for (const auto* list : {&m.SrcGeoIP, &m.DstGeoIP}) {
    for (const std::string& t : *list) {
      if (!jt::IsPlain(t)) return false;
      // Two quotes plus the bracket or comma before the entry; the closing bracket comes out of
      // the caller's fixed share.
      room += t.size() + 3;
    }
  }
  return true;
}

// An address as AddrText writes it, in a buffer of its own: the record
// needs no string per address.
class AddrChars {
 public:
  explicit AddrChars(const std::optional<IPAddr>& a) {
    if (!a) return;
    if (!a->is_v4()) {
      const std::string text = a->to_string();
      // Cuts a longer text to the buffer's size instead of writing past it.
      n_ = std::min(text.size(), sizeof buf_);
      std::memcpy(buf_, text.data(), n_);
      return;
    }
    // Writes each byte without leading zeros. For 105 the digits are 105 / 100 = 1, 105 / 10 % 10
    // = 0 and 105 % 10 = 5; for 7 only the last line runs.
    for (unsigned v : a->to_v4().to_bytes()) {
      if (n_ > 0) buf_[n_++] = '.';
      if (v >= 100) buf_[n_++] = static_cast<char>('0' + v / 100);
      if (v >= 10) buf_[n_++] = static_cast<char>('0' + v / 10 % 10);
      buf_[n_++] = static_cast<char>('0' + v % 10);
    }
  }
  // Points into this object, so the view must not outlive it.
  std::string_view View() const { return {buf_, n_}; }

 private:
  // The longest IPv6 text with a zone name.
  char buf_[64];
  // Stays 0 for an unset address, which gives an empty text as AddrText does.
  std::size_t n_ = 0;
};

}  // namespace

void Metadata::AppendJSON(std::string& out) const {
  // Named locals keep the buffers alive while the views below are in use.
  const AddrChars srcText(SrcIP), dstText(DstIP), inText(InIP);
  const std::string_view src = srcText.View(), dst = dstText.View(), in = inText.View();
  // Keys, punctuation, enum texts and numbers, then the texts.
  std::size_t room = 640 + src.size() + dst.size() + in.size();
  if (!AllPlain(*this, room)) {
    // Nothing has been written to out yet, so this slower path starts cleanly. The estimate in
    // room may be incomplete here and is not used.
    Appender w{out};
    WriteRecord(w, *this, src, dst, in);
    return;
  }
  // Plain texts: one pass into space made for the whole record.
  const std::size_t at = out.size();
  // The room must be at least the record's length, since the cursor writes into this space and
  // does not grow the string.
  out.resize(at + room);
  // Taken after the resize, which may move the string's storage. Starting at the old length keeps
  // the text already in out.
  utils::jsontext::Cursor w{out.data() + at};
  WriteRecord(w, *this, src, dst, in);
  // Cuts off the unused part of the estimate; the difference is the full length, earlier text
  // included.
  out.resize(static_cast<std::size_t>(w.p - out.data()));
}

}  // namespace ostrel::constant
