// What both ends of a Hysteria2 realm share: STUN binding requests to learn a
// socket's public address, the punch datagram, and the rendezvous service's
// HTTP API (bearer credential, JSON bodies, HTTP/2 when the service's TLS
// takes it).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/common/convert/url.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/transport/xhttp/transport.hpp"

namespace ostrel::realm {

using StunTxID = std::array<std::uint8_t, 12>;

// A binding request (RFC 5389) with transaction id tx.
std::array<std::uint8_t, 20> StunRequest(const StunTxID& tx);
// True for a STUN binding response (success or error) of any transaction.
bool IsStunResponse(std::span<const std::uint8_t> packet);
// The transaction id and mapped address of a binding success response; the
// XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS. None for anything else.
std::optional<std::pair<StunTxID, net::Addr>> StunMapped(std::span<const std::uint8_t> packet);
// "host", "host:port" or "[v6]:port"; the STUN port when none is given.
std::pair<std::string, std::uint16_t> SplitStunServer(const std::string& server);
// The address of a STUN server for the socket bound at local: a literal IP,
// or the name looked up with r for the socket's family (IPv4 only for an
// IPv4 socket, IPv6 only for one bound to an IPv6 address).
Task<errors::Result<net::Addr>> StunServerAddr(ContextPtr ctx, const std::string& server, net::Addr local,
                                               resolver::ResolverPtr r);

// The punch datagram: the attempt's 16-byte nonce under salamander keyed by
// the client's obfuscation key (its hex text), so only that client reads it.
// Empty for a nonce that is not hex.
std::vector<std::uint8_t> PunchPacket(std::string_view nonceHex, std::string_view obfsHex);
// Whether packet is the punch datagram of this nonce and key.
bool IsPunch(std::span<const std::uint8_t> packet, std::string_view nonceHex, std::string_view obfsHex);
// n random bytes as lowercase hex.
std::string RandomHex(std::size_t n);
// "ip:port" or "[v6]:port" as a UDP address; none for host names or junk.
std::optional<net::Addr> ParsePeerAddress(const std::string& text);

// The TLS settings of the service's HTTPS connections.
struct HttpSettings {
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
};

// Opens the TCP connection to the service ("host:port").
using DialFunc = std::function<Task<errors::Result<net::ConnPtr>>(ContextPtr ctx, std::string address)>;

class Service {
 public:
  struct Reply {
    int status = 0;
    std::string body;
  };
  // serverURL: the service's base URL (trailing slashes dropped).
  Service(std::string serverURL, const HttpSettings& settings, DialFunc dial);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool Valid() const { return http_ != nullptr; }
  const std::string& URL() const { return serverURL_; }
  // One request at URL + path with the bearer token; the body still to be
  // read. "invalid server url" for a URL that does not parse.
  Task<errors::Result<transport::xhttp::RoundTripResponse>> Send(ContextPtr ctx, std::string method, std::string path,
                                                      std::string bearer, std::string body);
  // The same, read whole (at most 64 KiB); status -1 and the error's text
  // when no answer came.
  Task<Reply> Call(ContextPtr ctx, std::string method, std::string path, std::string bearer, std::string body);

 private:
  std::string serverURL_;
  convert::URL url_;
  transport::xhttp::RoundTripperPtr http_;
};

}  // namespace ostrel::realm
