#include "core/kernel/transport/wireguard/bind.hpp"

#include <cstring>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::wireguard {

PacketBind::PacketBind(Opener open, ErrorHandler onError, bool connectMode, Reserved defaultReserved, bool reservedOn)
    : open_(std::move(open)),
      onError_(std::move(onError)),
      connectMode_(connectMode),
      default_(defaultReserved),
      reservedOn_(reservedOn) {}

bool PacketBind::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

Error PacketBind::Close() {
  net::PacketConnPtr s;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    s = std::move(sock_);
  }
  if (s) (void)s->Close();
  return {};
}

void PacketBind::SetConnectAddr(net::Addr a) {
  net::PacketConnPtr old;
  {
    std::lock_guard lk(mu_);
    if (connectAddr_ && *connectAddr_ == a) return;
    connectAddr_ = std::move(a);
    old = std::move(sock_);
  }
  if (old) (void)old->Close();
}

void PacketBind::SetReserved(const net::Addr& endpoint, Reserved r) {
  std::lock_guard lk(mu_);
  auto next = std::make_shared<std::map<std::string, Reserved>>(*table_);
  (*next)[endpoint.String()] = r;
  table_ = std::move(next);
}

void PacketBind::ClearReserved() {
  std::lock_guard lk(mu_);
  table_ = std::make_shared<std::map<std::string, Reserved>>();
}

void PacketBind::SetReservedOn(bool on) {
  std::lock_guard lk(mu_);
  reservedOn_ = on;
}

void PacketBind::Drop(const net::PacketConnPtr& s) {
  {
    std::lock_guard lk(mu_);
    if (sock_ == s) sock_.reset();
  }
  (void)s->Close();
}

Task<errors::Result<net::PacketConnPtr>> PacketBind::Socket() {
  using R = errors::Result<net::PacketConnPtr>;
  std::optional<net::Addr> to;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return R(errors::NetClosed());
    if (sock_) co_return R(sock_, {});
    to = connectAddr_;
  }
  if (connectMode_ && !to) co_return R(Error::New("wireguard: no server address"));
  auto r = co_await open_(to);
  if (r.err()) co_return R(Errorf("connect to server: %w", r.err()));
  net::PacketConnPtr s = r.value();
  {
    std::lock_guard lk(mu_);
    // A socket opened at the same time by the other direction wins.
    if (!closed_ && !sock_) sock_ = s;
    if (sock_ != s) {
      net::PacketConnPtr other = closed_ ? nullptr : sock_;
      (void)s->Close();
      if (!other) co_return R(errors::NetClosed());
      co_return R(other, {});
    }
  }
  co_return R(s, {});
}

Task<errors::Result<Datagram>> PacketBind::Receive() {
  using R = errors::Result<Datagram>;
  for (;;) {
    auto sr = co_await Socket();
    if (sr.err()) {
      if (!Closed()) onError_(sr.err());
      co_return R(sr.err());
    }
    net::PacketConnPtr s = sr.value();
    buf::Buffer b = buf::NewSize(65536);
    auto r = co_await s->ReadFrom(b.FreeBytes());
    if (r.err) {
      Drop(s);
      Error e = Errorf("read packet: %w", r.err);
      if (Closed()) co_return R(r.err);
      onError_(e);
      co_return R(e);
    }
    b.Extend(r.n);
    bool on;
    {
      std::lock_guard lk(mu_);
      on = reservedOn_;
      // A connected socket hears only its server.
      if (connectMode_ && connectAddr_ && r.addr.IsIp() &&
          (r.addr.IpAddr() != connectAddr_->IpAddr() || r.addr.Port() != connectAddr_->Port()))
        continue;
    }
    if (on && r.n > 3) std::memset(b.Bytes().data() + 1, 0, 3);
    co_return R(Datagram{std::move(b), r.addr}, {});
  }
}

Task<Error> PacketBind::Send(buf::Buffer d, net::Addr to) {
  auto sr = co_await Socket();
  if (sr.err()) co_return sr.err();
  bool on;
  std::shared_ptr<const std::map<std::string, Reserved>> table;
  {
    std::lock_guard lk(mu_);
    on = reservedOn_;
    table = table_;
  }
  if (on && d.Len() > 3) {
    auto it = table->find(to.String());
    const Reserved& r = it != table->end() ? it->second : default_;
    std::memcpy(d.Bytes().data() + 1, r.data(), 3);
  }
  auto w = co_await sr.value()->WriteTo(d.Bytes(), to);
  co_return w.err();
}

}  // namespace ostrel::wireguard
