// Named listeners of the `listeners` section: the common option fields and
// state, the user list with its store, and the typed listeners of the HTTP,
// SOCKS, mixed, redirect, transparent-proxy and tunnel kinds.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/common/utils/ranges.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/listener/config/auth_server.hpp"
#include "core/kernel/listener/inbound/addition.hpp"
#include "core/kernel/listener/inbound/auth_listener.hpp"

namespace ostrel::listener {
namespace socks {
class UDPListener;
}
namespace redir {
class Listener;
}
namespace tproxy {
class Listener;
class UDPListener;
}
namespace tunnel {
class Listener;
class PacketConn;
}
}  // namespace ostrel::listener

namespace ostrel::listener::inbound {

// The fields every named listener has. Two records are equal when their
// JSON texts are equal.
struct BaseOption : public constant::InboundConfig {
  std::string NameStr;
  std::string Listen;
  std::string Port;
  std::string SpecialRules;
  std::string SpecialProxy;

  std::string Name() const override { return NameStr; }
  bool Equal(const constant::InboundConfig& other) const override;
  // The record's JSON text.
  virtual std::string optionToString() const;
  Additions AdditionList() const;
};
OSTREL_RECORD(BaseOption);

struct AuthUser {
  std::string Username;
  std::string Password;
};
OSTREL_RECORD(AuthUser);
// Absent (nullopt), empty or a list of users.
using AuthUsers = std::optional<std::vector<AuthUser>>;
// Absent: the process-wide store; empty: no check; else a store of exactly
// these users.
auth::AuthStorePtr GetAuthStore(const AuthUsers& users);

// The shared keys of the HTTP, SOCKS and mixed listeners.
struct HTTPOption : BaseOption {
  AuthUsers Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<settings::RealityConfig> RealityConfig;
  std::string optionToString() const override;
};
OSTREL_RECORD(HTTPOption);

struct SocksOption : HTTPOption {
  bool UDP = true;
  std::string optionToString() const override;
};
OSTREL_RECORD(SocksOption);

struct MixedOption : SocksOption {
  std::string optionToString() const override;
};
OSTREL_RECORD(MixedOption);

struct RedirOption : BaseOption {
  std::string optionToString() const override;
};
OSTREL_RECORD(RedirOption);

struct TProxyOption : BaseOption {
  bool UDP = true;
  std::string optionToString() const override;
};
OSTREL_RECORD(TProxyOption);

struct TunnelOption : BaseOption {
  std::vector<std::string> Network;
  std::string Target;
  std::string optionToString() const override;
};
OSTREL_RECORD(TunnelOption);

// The state every typed listener starts from.
class Base {
 public:
  const std::string& Name() const { return name_; }
  // One "ip:port" per configured port, joined with ","; port 0 without ports.
  std::string RawAddress() const;
  std::vector<std::string> RawAddresses() const;
  // WithInName, WithSpecialRules, WithSpecialProxy.
  Additions AdditionList() const { return option_->AdditionList(); }
  const boost::asio::ip::address& ListenIP() const { return listenIp_; }
  const utils::IntRanges<std::uint16_t>& Ports() const { return ports_; }
  // The same listener on port 0 of its host, for a probe.
  Base WithoutPorts() const {
    Base b = *this;
    b.ports_ = {};
    return b;
  }

 private:
  friend errors::Result<Base> NewBase(std::shared_ptr<BaseOption> option);
  std::shared_ptr<BaseOption> option_;
  std::string name_;
  boost::asio::ip::address listenIp_;
  utils::IntRanges<std::uint16_t> ports_;
};

// Fills an empty `listen` with "0.0.0.0" (in the record too), then checks
// the IP and parses the port ranges.
errors::Result<Base> NewBase(std::shared_ptr<BaseOption> option);

// The typed listeners: constructors check and build, Listen opens.
class HTTP;
class Socks;
class Mixed;
class Redir;
class TProxy;
class Tunnel;

errors::Result<std::shared_ptr<HTTP>> NewHTTP(std::shared_ptr<HTTPOption> option);
errors::Result<std::shared_ptr<Socks>> NewSocks(std::shared_ptr<SocksOption> option);
errors::Result<std::shared_ptr<Mixed>> NewMixed(std::shared_ptr<MixedOption> option);
errors::Result<std::shared_ptr<Redir>> NewRedir(std::shared_ptr<RedirOption> option);
errors::Result<std::shared_ptr<TProxy>> NewTProxy(std::shared_ptr<TProxyOption> option);
errors::Result<std::shared_ptr<Tunnel>> NewTunnel(std::shared_ptr<TunnelOption> option);

// What every typed listener answers from its base and its record.
template <class Option>
class TypedListener : public constant::InboundListener {
 public:
  TypedListener(Base base, std::shared_ptr<Option> option) : base_(std::move(base)), option_(std::move(option)) {}
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return option_; }

 protected:
  Base base_;
  std::shared_ptr<Option> option_;
};

// A typed listener whose probe is a copy of itself on port 0, opened with
// the log of this thread muted and closed again.
template <class Self, class Option>
class ProbedListener : public TypedListener<Option> {
 public:
  using TypedListener<Option>::TypedListener;
  Error Probe(constant::TunnelPtr tunnel) const override {
    return ProbeCopy(Self(this->base_.WithoutPorts(), this->option_), std::move(tunnel));
  }
};

// Listens with l and closes it again, logging nothing.
Error ProbeCopy(constant::InboundListener&& l, constant::TunnelPtr tunnel);

// One class for the three proxy kinds, which differ in their protocol and
// in whether a UDP relay comes with them.
class ProxyListener : public TypedListener<HTTPOption> {
 public:
  enum class Kind { HTTP, Socks, Mixed };
  ProxyListener(Kind kind, bool udp, Base base, std::shared_ptr<HTTPOption> option);
  ~ProxyListener() override;

  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  std::vector<std::string> ListenNetworks() const override;
  Error Probe(constant::TunnelPtr tunnel) const override;

 private:
  Kind kind_;
  bool udp_;
  std::vector<AuthListenerPtr> l_;
  std::vector<std::shared_ptr<socks::UDPListener>> lUDP_;
};

class HTTP final : public ProxyListener {
 public:
  using ProxyListener::ProxyListener;
};
class Socks final : public ProxyListener {
 public:
  using ProxyListener::ProxyListener;
};
class Mixed final : public ProxyListener {
 public:
  using ProxyListener::ProxyListener;
};

class Redir final : public ProbedListener<Redir, RedirOption> {
 public:
  using ProbedListener::ProbedListener;
  ~Redir() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  std::vector<std::string> ListenNetworks() const override;

 private:
  std::vector<std::shared_ptr<redir::Listener>> l_;
};

class TProxy final : public ProbedListener<TProxy, TProxyOption> {
 public:
  using ProbedListener::ProbedListener;
  ~TProxy() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  std::vector<std::string> ListenNetworks() const override;

 private:
  std::vector<std::shared_ptr<tproxy::Listener>> lTCP_;
  std::vector<std::shared_ptr<tproxy::UDPListener>> lUDP_;
};

class Tunnel final : public ProbedListener<Tunnel, TunnelOption> {
 public:
  using ProbedListener::ProbedListener;
  ~Tunnel() override;
  std::string Address() const override;
  Error Listen(constant::TunnelPtr tunnel) override;
  void Close() override;
  std::vector<std::string> ListenNetworks() const override;

 private:
  std::vector<std::shared_ptr<tunnel::Listener>> ttl_;
  std::vector<std::shared_ptr<tunnel::PacketConn>> tul_;
};

}  // namespace ostrel::listener::inbound
