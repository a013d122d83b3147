#include "core/kernel/component/loopback/detector.hpp"

#include <cstdlib>
#include <string_view>

#include "core/kernel/common/callback/callback.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/component/iface/iface.hpp"

namespace ostrel::loopback {

namespace {

using IPAddr = boost::asio::ip::address;

IPAddr Plain(const IPAddr& a) {
  IPAddr u = constant::Unmap(a);
  if (u.is_v6()) {
    auto v6 = u.to_v6();
    v6.scope_id(0);
    return v6;
  }
  return u;
}

std::string Key(const IPAddr& a, std::uint16_t port) { return Plain(a).to_string() + "|" + std::to_string(port); }

bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace

const Error& ErrRejectLoopback() {
  static const Error e = Error::New("reject loopback connection");
  return e;
}

bool DetectorDisabled() {
  static const bool disabled = EnvBool("DISABLE_LOOPBACK_DETECTOR");
  return disabled;
}

Detector::Detector()
    : connMap_(std::make_shared<xsync::Map<std::string, bool>>()),
      packetConnMap_(std::make_shared<xsync::Map<std::uint16_t, bool>>()) {}

DetectorPtr NewDetector() { return std::make_shared<Detector>(); }

net::ConnPtr Detector::NewConn(net::ConnPtr conn) {
  net::Addr local = conn->LocalAddr();
  if (!local.IsIp()) return conn;
  std::string key = Key(local.IpAddr(), local.Port());
  connMap_->Store(key, true);
  return callback::NewCloseCallbackConn(std::move(conn), [m = connMap_, key] { m->Delete(key); });
}

net::PacketConnPtr Detector::NewPacketConn(net::PacketConnPtr conn) {
  net::Addr local = conn->LocalAddr();
  if (!local.IsIp()) return conn;
  std::uint16_t port = local.Port();
  packetConnMap_->Store(port, true);
  return callback::NewCloseCallbackPacketConn(std::move(conn), [m = packetConnMap_, port] { m->Delete(port); });
}

Error Detector::CheckConn(const constant::Metadata& metadata) const {
  if (!metadata.SrcIP) return {};
  if (connMap_->Load(Key(*metadata.SrcIP, metadata.SrcPort)).second)
    return Errorf("%w to: %s", ErrRejectLoopback(), metadata.RemoteAddress());
  return {};
}

Error Detector::CheckPacketConn(const constant::Metadata& metadata) const {
  if (!metadata.SrcIP) return {};
  IPAddr src = Plain(*metadata.SrcIP);
  auto [local, err] = iface::IsLocalIp(src);
  if (err) return err;
  if ((local || src.is_loopback()) && packetConnMap_->Load(metadata.SrcPort).second)
    return Errorf("%w to: %s", ErrRejectLoopback(), metadata.RemoteAddress());
  return {};
}

net::ConnPtr NewConn(Detector* d, net::ConnPtr conn) {
  return d ? d->NewConn(std::move(conn)) : conn;
}
net::PacketConnPtr NewPacketConn(Detector* d, net::PacketConnPtr conn) {
  return d ? d->NewPacketConn(std::move(conn)) : conn;
}
Error CheckConn(const Detector* d, const constant::Metadata& metadata) { return d ? d->CheckConn(metadata) : Error(); }
Error CheckPacketConn(const Detector* d, const constant::Metadata& metadata) {
  return d ? d->CheckPacketConn(metadata) : Error();
}

}  // namespace ostrel::loopback
