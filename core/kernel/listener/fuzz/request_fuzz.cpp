// libFuzzer entry for the request parsers of the proxy ports: HTTP heads,
// chunk sizes and proxy credentials, the SOCKS4 and SOCKS5 server handshakes
// and SOCKS5 datagrams. The first byte picks the parser.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/kernel/listener/http/message.hpp"
#include "core/kernel/transport/socks4/socks4.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/socks5/socks5.hpp"

namespace listener_request_fuzz {

using namespace ostrel;

// The input as a client's byte stream, in reads of at most 7 bytes so the
// parsers meet short reads.
fuzz::BytesConn InputConn(std::string_view in) {
  // The bytes are copied into a string first, so the connection does not depend on the storage
  // behind the view.
  return fuzz::BytesConn(std::string(in), 7, net::Addr::Tcp(boost::asio::ip::make_address_v4("127.0.0.1"), 7890));
}

// Accepts only u with password p, short enough for mutated input to hit, so that handshakes can
// get past the credential check.
class OneUser final : public transport::auth::Authenticator {
 public:
  std::vector<std::string> Users() const override { return {"u"}; }
  bool Verify(std::string_view u, std::string_view p) const override { return u == "u" && p == "p"; }
};

// Runs one handshake picked by which: 0 and 1 are the SOCKS5 server without and with users, 2 the
// SOCKS4 server, anything else the SOCKS5 client. The users and the connection live in the
// coroutine frame, so they last across each co_await.
Task<void> Handshakes(std::string_view in, int which) {
  OneUser users;
  fuzz::BytesConn c = InputConn(in);
  if (which == 0) {
    transport::socks5::ServerResult r = co_await transport::socks5::ServerHandshake(c, nullptr);
    (void)r.target.String();
  } else if (which == 1) {
    transport::socks5::ServerResult r = co_await transport::socks5::ServerHandshake(c, &users);
    (void)r.target.String();
  } else if (which == 2) {
    transport::socks4::ServerResult r = co_await transport::socks4::ServerHandshake(c, &users);
    (void)transport::socks5::ParseAddr(r.target);
  } else {
    // Here the input plays the server's answers to a CONNECT for example.com:443 sent by the user
    // u.
    transport::socks5::User u{"u", "p"};
    transport::socks5::Addr t = transport::socks5::ParseAddr("example.com:443");
    transport::socks5::ClientResult r = co_await transport::socks5::ClientHandshake(c, t, transport::socks5::CmdConnect, &u);
    (void)r.value().String();
  }
}

// Input without a blank line is tried as a head all the same, so cut-off heads reach the parsers
// too. The same head goes to the request and the response parser, whatever the first one returned.
void Http(std::string_view in) {
  using namespace listener::http;
  std::size_t end = FindHeadEnd(in);
  std::string_view head = end == std::string_view::npos ? in : in.substr(0, end);
  auto [req, rerr] = ParseRequestHead(head);
  if (!rerr) {
    // The edits need a request that parsed; the head written afterwards is built from what they
    // left.
    removeHopByHopHeaders(req.Header);
    removeExtraHTTPHostPort(req);
    (void)isUpgradeRequest(req);
    (void)WriteRequestHead(req, req.Body);
    (void)decodeBasicProxyAuthorization(parseBasicProxyAuthorization(req));
  }
  auto [resp, perr] = ParseResponseHead(head, "GET");
  if (!perr) (void)WriteResponseHead(resp);
  (void)ParseChunkSize(in.substr(0, in.find('\n')));
}

// A packet that decodes is encoded again from its parts. The raw bytes also go straight to the
// address functions, which thus meet input that DecodeUDPPacket refuses.
void Datagram(std::string_view in) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  transport::socks5::DecodedPacket d = transport::socks5::DecodeUDPPacket(bytes);
  if (!d.err) {
    (void)transport::socks5::AddrString(d.addr);
    (void)transport::socks5::EncodeUDPPacket(d.addr, d.payload);
  }
  (void)transport::socks5::AddrString(transport::socks5::SplitAddr(bytes));
  (void)transport::socks5::AddrString(bytes);
  (void)transport::socks5::ParseAddr(in);
}

}  // namespace listener_request_fuzz

// An empty input has no selector byte and is skipped. The rest after that byte is the parser's
// input: 8 gives 8 % 6 = 2, so Handshakes runs with which 0, and 11 gives 5, so which is 3.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace listener_request_fuzz;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: Http(in); break;
    case 1: Datagram(in); break;
    default: {
      // Each input gets its own context, so no pending work carries over to the next. The call to
      // run blocks until the work is done, which keeps the input valid for the whole coroutine.
      boost::asio::io_context ioc;
      boost::asio::co_spawn(ioc, Handshakes(in, data[0] % 6 - 2), boost::asio::detached);
      ioc.run();
      break;
    }
  }
  return 0;
}
