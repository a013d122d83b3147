#include "core/kernel/transport/gost/relay.hpp"

#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/transport/mux/mux.hpp"

namespace ostrel::transport::gost {

namespace {

Task<Error> WriteFull(net::Conn& w, std::span<const std::uint8_t> b) {
  std::size_t done = 0;
  while (done < b.size()) {
    IoResult r = co_await w.Write(std::as_bytes(b.subspan(done)));
    if (r.err()) co_return r.err();
    if (r.value() == 0) co_return errors::ShortWrite();
    done += r.value();
  }
  co_return Error{};
}


void Put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

errors::Result<Bytes> EncodeFeature(std::uint8_t type, const Bytes& payload) {
  if (payload.size() > 65535) return {{}, Error::New("gost relay feature payload too large")};
  Bytes f{type};
  Put16(f, payload.size());
  f.insert(f.end(), payload.begin(), payload.end());
  return {std::move(f), {}};
}

}  // namespace

std::string RelayStatusText(std::uint8_t status) {
  static const char* const names[] = {"success",          "bad request",         "unauthorized",
                                      "forbidden",        "timeout",             "service unavailable",
                                      "host unreachable", "network unreachable", "internal server error"};
  return status < std::size(names) ? names[status] : "unknown";
}

errors::Result<Bytes> EncodeRelayAddr(std::string_view target) {
  auto [hp, err] = net::SplitHostPort(target);
  if (err) return {{}, Errorf("invalid relay target address %q: %w", std::string(target), err)};
  std::uint16_t port = 0;
  if (!net::ParsePort(hp.port, port)) return {{}, Error::New(Sprintf("invalid relay target port in %q", std::string(target)))};
  Bytes b;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(hp.host, ec);
  if (!ec && ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  if (!ec && ip.is_v4()) {
    b.push_back(0x01);
    auto a = ip.to_v4().to_bytes();
    b.insert(b.end(), a.begin(), a.end());
  } else if (!ec) {
    b.push_back(0x04);
    auto a = ip.to_v6().to_bytes();
    b.insert(b.end(), a.begin(), a.end());
  } else {
    if (hp.host.size() > 255) return {{}, Error::New("relay target host too long")};
    b.push_back(0x03);
    b.push_back(static_cast<std::uint8_t>(hp.host.size()));
    b.insert(b.end(), hp.host.begin(), hp.host.end());
  }
  Put16(b, port);
  return {std::move(b), {}};
}

errors::Result<EncodedRequest> EncodeRelayRequest(const RelayRequest& r) {
  EncodedRequest out;
  if (!r.username.empty() || !r.password.empty()) {
    if (r.username.size() > 255 || r.password.size() > 255)
      return {{}, Error::New("gost relay username or password too long")};
    Bytes p{static_cast<std::uint8_t>(r.username.size())};
    p.insert(p.end(), r.username.begin(), r.username.end());
    p.push_back(static_cast<std::uint8_t>(r.password.size()));
    p.insert(p.end(), r.password.begin(), r.password.end());
    auto [f, err] = EncodeFeature(kFeatureUserAuth, p);
    if (err) return {{}, err};
    out.features.push_back(std::move(f));
  }
  if (!r.target.empty()) {
    auto [a, err] = EncodeRelayAddr(r.target);
    if (err) return {{}, err};
    auto [f, ferr] = EncodeFeature(kFeatureAddr, a);
    if (ferr) return {{}, ferr};
    out.features.push_back(std::move(f));
  }
  auto [n, nerr] = EncodeFeature(kFeatureNetwork, Bytes{0, static_cast<std::uint8_t>(r.udp ? 1 : 0)});
  if (nerr) return {{}, nerr};
  out.features.push_back(std::move(n));
  std::size_t total = 0;
  for (const auto& f : out.features) total += f.size();
  if (total > 65535) return {{}, Error::New("gost relay feature list too large")};
  out.header = {kVersion, static_cast<std::uint8_t>(kCmdConnect | (r.udp ? kFlagUDP : 0))};
  Put16(out.header, total);
  return {std::move(out), {}};
}

Task<Error> WriteRelayRequest(net::Conn& w, const RelayRequest& r) {
  auto [enc, err] = EncodeRelayRequest(r);
  if (err) co_return err;
  if (Error e = co_await WriteFull(w, enc.header)) co_return e;
  for (const auto& f : enc.features)
    if (Error e = co_await WriteFull(w, f)) co_return e;
  co_return Error{};
}

Task<Error> ReadRelayConnectResponse(net::Conn& r) {
  std::uint8_t h[4];
  if (Error e = co_await net::ReadExact(r, h)) co_return e;
  if (h[0] != kVersion) co_return Error::New(Sprintf("gost relay bad version: %d", int(h[0])));
  if (h[1] != 0) co_return Error::New(Sprintf("gost relay connect failed with status 0x%02x (%s)", int(h[1]), RelayStatusText(h[1])));
  std::size_t n = (std::size_t(h[2]) << 8) | h[3];
  if (n) {
    Bytes skip(n);
    if (Error e = co_await net::ReadExact(r, skip)) co_return e;
  }
  co_return Error{};
}

Task<net::PacketReadResult> RelayPacketConn::ReadFrom(std::span<std::byte> p) {
  std::uint8_t h[2];
  if (Error e = co_await net::ReadExact(*stream_, h)) co_return net::PacketReadResult{0, {}, e};
  std::size_t n = (std::size_t(h[0]) << 8) | h[1];
  if (p.size() >= n) {
    Error e = co_await net::ReadExact(*stream_, {reinterpret_cast<std::uint8_t*>(p.data()), n});
    co_return net::PacketReadResult{e ? 0 : n, target_, e};
  }
  Bytes tmp(n);
  Error e = co_await net::ReadExact(*stream_, tmp);
  if (e) co_return net::PacketReadResult{0, target_, e};
  std::memcpy(p.data(), tmp.data(), p.size());
  co_return net::PacketReadResult{p.size(), target_, {}};
}

Task<IoResult> RelayPacketConn::WriteTo(std::span<const std::byte> p, const net::Addr& to) {
  if (p.size() > 65535) co_return IoResult{0, Error::New(Sprintf("gost relay udp packet too large: %d", p.size()))};
  if (to.IsValid() && target_.IsValid() && to.String() != target_.String())
    co_return IoResult{0, Error::New(Sprintf("gost relay udp association is bound to %s, got %s", target_.String(),
                                             to.String()))};
  auto guard = co_await wmu_.Scoped();
  std::uint8_t h[2] = {static_cast<std::uint8_t>(p.size() >> 8), static_cast<std::uint8_t>(p.size())};
  if (Error e = co_await WriteFull(*stream_, h)) co_return IoResult{0, e};
  if (Error e = co_await WriteFull(*stream_, {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}))
    co_return IoResult{0, e};
  co_return IoResult{p.size(), {}};
}

namespace {

class MuxConn final : public net::ConnWrapper<MuxConn> {
 public:
  MuxConn(net::ConnPtr stream, mux::SessionPtr session) : ConnWrapper(std::move(stream)), session_(std::move(session)) {}
  void Close() override {
    conn_->Close();
    session_->Close();
  }

 private:
  mux::SessionPtr session_;
};

}  // namespace

errors::Result<net::ConnPtr> NewMuxConn(net::ConnPtr c) {
  mux::Options o;
  o.protocol = mux::Protocol::SmuxV1;
  o.client = true;
  o.maxFrame = 32768;
  mux::SessionPtr session = mux::NewSession(std::move(c), o);
  auto [stream, err] = session->Open();
  if (err) {
    session->Close();
    return {nullptr, err};
  }
  return {std::make_shared<MuxConn>(stream, session), {}};
}

}  // namespace ostrel::transport::gost
