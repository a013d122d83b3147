// Upstream DNS clients: the common interface, the factory that turns the
// configured servers into clients, the plain UDP/TCP client, the
// fixed-answer client, the system client and the two parameter wrappers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/config/dns_config.hpp"
#include "core/kernel/dns/msg/msg.hpp"

namespace ostrel::tunnel {
class DNSDialer;
}

namespace ostrel::dns {

using resolver::MsgResult;
using config::NameServer;

// NameServer.Equal: the same server reached the same way.
bool NameServerEqual(const NameServer& a, const NameServer& b);

class Client {
 public:
  virtual ~Client() = default;
  // For logs; the system client may refresh its server list here.
  virtual std::string Address() = 0;
  virtual Task<MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) = 0;
  virtual void ResetConnection() = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// The plain client over UDP or TCP, one fresh connection per query.
class PlainClient final : public Client {
 public:
  PlainClient(std::string host, std::string port, std::shared_ptr<tunnel::DNSDialer> dialer, std::string schema);
  std::string Address() override { return addr_; }
  Task<MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override;
  void ResetConnection() override {}

  const std::string& Schema() const { return schema_; }

 private:
  std::string host_, port_;
  std::shared_ptr<tunnel::DNSDialer> dialer_;
  std::string schema_;
  std::string addr_;
};

// Answers every query at once with a fixed response code.
class RCodeClient final : public Client {
 public:
  RCodeClient(std::uint16_t rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() override { return addr_; }
  Task<MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override;
  void ResetConnection() override {}
  std::uint16_t RCode() const { return rcode_; }

 private:
  std::uint16_t rcode_;
  std::string addr_;
};

class ClientWithEdns0Subnet final : public Client {
 public:
  ClientWithEdns0Subnet(ClientPtr inner, std::uint8_t bits, boost::asio::ip::address addr, bool override_)
      : inner_(std::move(inner)), bits_(bits), addr_(addr), override_(override_) {}
  std::string Address() override { return inner_->Address(); }
  Task<MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override;
  void ResetConnection() override { inner_->ResetConnection(); }

 private:
  ClientPtr inner_;
  std::uint8_t bits_;
  boost::asio::ip::address addr_;
  bool override_;
};

class ClientWithDisableTypes final : public Client {
 public:
  ClientWithDisableTypes(ClientPtr inner, std::set<std::uint16_t> types)
      : inner_(std::move(inner)), types_(std::move(types)) {}
  std::string Address() override { return inner_->Address(); }
  Task<MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override;
  void ResetConnection() override { inner_->ResetConnection(); }
  const std::set<std::uint16_t>& Types() const { return types_; }

 private:
  ClientPtr inner_;
  std::set<std::uint16_t> types_;
};

// The machine's own DNS servers (from /etc/resolv.conf), re-read at most
// every 300 seconds after a successful refresh.
class SystemClient final : public Client {
 public:
  using ReadConfigFunc = std::function<errors::Result<std::vector<std::string>>()>;
  explicit SystemClient(std::vector<ClientPtr> defaultNS = {}, ReadConfigFunc read = {});
  std::string Address() override;
  Task<MsgResult> ExchangeContext(ContextPtr ctx, dnsmsg::Msg m) override;
  void ResetConnection() override {}

  // The current servers; used with the read error when there are none.
  errors::Result<std::vector<ClientPtr>> getDnsClients();
  // Forgets the time of the last refresh (tests).
  void ExpireForTest();

 private:
  struct Entry {
    std::uint32_t disableTimes = 0;
    ClientPtr client;
  };
  std::mutex mu_;
  std::map<std::string, Entry> clients_;
  Clock::time_point lastFlush_{};
  std::vector<ClientPtr> defaultNS_;
  ReadConfigFunc read_;
};

// The nameserver addresses of /etc/resolv.conf, in order, without repeats.
errors::Result<std::vector<std::string>> DnsReadConfig();
errors::Result<std::vector<std::string>> ParseResolvConf(std::string_view text);

// newClient: the plain client for addr ("host:port").
ClientPtr NewClient(const std::string& addr, resolver::ResolverPtr r, const std::string& net,
                    const std::map<std::string, std::string>& params, constant::ProxyAdapterPtr proxyAdapter,
                    const std::string& proxyName);
// The code of a fixed-answer name ("success", "server_failure" ...).
errors::Result<ClientPtr> NewRCodeClient(const std::string& name);
ClientPtr WarpClientWithEdns0Subnet(ClientPtr c, const std::map<std::string, std::string>& params);
ClientPtr WarpClientWithDisableTypes(ClientPtr c, const std::map<std::string, std::string>& params);
// Puts the client subnet into the message's OPT record; false when the
// message has one already and override is off.
bool SetEdns0Subnet(dnsmsg::Msg& m, std::uint8_t bits, const boost::asio::ip::address& addr, bool override_);

// transform: one client per server, in order; servers that give no client
// are left out.
std::vector<ClientPtr> Transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r);

// A bare fixed-answer client (not wrapped).
RCodeClient* AsBareRCode(const ClientPtr& c);

}  // namespace ostrel::dns
