#include "core/kernel/listener/reality/reality.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <charconv>
#include <exception>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/handshake_listener.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::listener::reality {

namespace {

// Unpadded URL-safe Base64; the error names the first bad input byte.
errors::Result<transport::tls13::Bytes> DecodeRawUrlBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  transport::tls13::Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int v = val(s[i]);
    if (v < 0) return {{}, Error::New("illegal base64 data at input byte " + std::to_string(i))};
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (s.size() % 4 == 1) return {{}, Error::New("illegal base64 data at input byte " + std::to_string(s.size() - 1))};
  return {out, {}};
}

Error HexError(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return Error::New(Sprintf("encoding/hex: invalid byte: U+%04X '%c'", static_cast<unsigned>(static_cast<unsigned char>(c)), c));
  if (s.size() % 2) return Error::New("encoding/hex: odd length hex string");
  return {};
}

// An authenticated connection: the TLS connection, with a half-close that
// ends it whole.
class RealityConnWrapper final : public net::ConnWrapper<RealityConnWrapper>, public net::HalfCloser {
 public:
  using ConnWrapper::ConnWrapper;
  Error CloseWrite() override {
    Close();
    return {};
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

Task<net::AcceptResult> HandleOne(ContextPtr, net::ConnPtr raw, std::shared_ptr<const transport::tls13::RealityServerConfig> settings,
                             DialFunc dial, std::string dest, std::string proxy) {
  transport::tls13::RealityDial decoy = [dial, dest, proxy]() { return dial(dest, proxy); };
  auto r = co_await transport::tls13::RealityServe(raw, settings, decoy);
  if (!r.conn) {
    log::Debugln("reality: %s", r.err.Text());
    co_return net::AcceptResult{nullptr, r.err ? r.err : Error::New("reality: handshake failed")};
  }
  co_return net::AcceptResult{std::make_shared<RealityConnWrapper>(r.conn), {}};
}

Task<errors::Result<net::ConnPtr>> DirectDial(std::string address, std::string) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return errors::Result<net::ConnPtr>{nullptr, Error::New("missing port in address")};
  boost::system::error_code ec;
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) co_return errors::Result<net::ConnPtr>{nullptr, Error::New("reality: dest must be an IP address here")};
  // A port past 65535 would wrap to another one.
  const std::string portText = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || end != portText.data() + portText.size() || port > 65535)
    co_return errors::Result<net::ConnPtr>{nullptr, Error::New("reality: invalid port in dest")};
  auto d = co_await net::DialTcp(boost::asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port)));
  co_return errors::Result<net::ConnPtr>{d.value(), d.err()};
}

}  // namespace

errors::Result<std::shared_ptr<Builder>> Build(const Config& config, DialFunc dial) {
  auto b = std::shared_ptr<Builder>(new Builder);
  b->config_ = config;
  auto s = std::make_shared<transport::tls13::RealityServerConfig>();
  for (const auto& n : config.ServerNames) s->serverNames.insert(n);
  auto [key, kerr] = DecodeRawUrlBase64(config.PrivateKey);
  if (kerr) return {nullptr, Errorf("decode private key: %w", kerr)};
  if (key.size() != 32) return {nullptr, Error::New("invalid private key")};
  std::copy(key.begin(), key.end(), s->privateKey.begin());
  s->maxTimeDifference = std::chrono::nanoseconds(config.MaxTimeDifference * 1000);
  for (std::size_t i = 0; i < config.ShortID.size(); ++i) {
    const std::string& id = config.ShortID[i];
    if (id.size() / 2 > 8) return {nullptr, Errorf("invalid short_id[%d]: %s", i, id)};
    if (Error e = HexError(id)) return {nullptr, Errorf("decode short_id[%d] '%s': %w", i, id, e)};
    std::array<std::uint8_t, 8> v{};
    for (std::size_t j = 0; j + 1 < id.size(); j += 2) v[j / 2] = static_cast<std::uint8_t>(std::stoi(id.substr(j, 2), nullptr, 16));
    s->shortIds.insert(v);
  }
  auto limit = [](const RealityLimitFallback& l) {
    return transport::tls13::RealityLimit{l.AfterBytes, l.BytesPerSec, l.BurstBytesPerSec};
  };
  s->fallbackUpload = limit(config.LimitFallbackUpload);
  s->fallbackDownload = limit(config.LimitFallbackDownload);
  b->settings_ = s;
  b->dial_ = dial ? std::move(dial) : DialFunc(DirectDial);
  return {b, {}};
}

net::ListenerPtr Builder::NewListener(net::ListenerPtr listener) const {
  std::shared_ptr<const transport::tls13::RealityServerConfig> settings = settings_;
  DialFunc dial = dial_;
  std::string dest = config_.Dest, proxy = config_.Proxy;
  net::HandleFunc handle = [settings, dial, dest, proxy](ContextPtr ctx, net::ConnPtr c) {
    return HandleOne(std::move(ctx), std::move(c), settings, dial, dest, proxy);
  };
  net::PanicLogFunc panicLog = [](std::exception_ptr e) {
    std::string what = "unknown";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    log::Errorln("reality server panic: %s\n%s", what, "");
  };
  return net::NewHandleContextListener(Context::Background(), std::move(listener), handle, panicLog);
}

}  // namespace ostrel::listener::reality
