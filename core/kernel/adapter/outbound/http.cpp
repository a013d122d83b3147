/*
 * Tunnels TCP through an HTTP proxy by sending CONNECT and handing back the connection once the
 * proxy answers 200. NewHttp validates the headers and parses the TLS settings up front.
 * StreamConnContext then picks one of two TLS paths, or none, and runs Connect on the result.
 * Connect builds the request, reads the response head through a buffered reader and keeps that
 * reader in the tunnel, because it may already hold the first bytes from the destination.
 */
#include "core/kernel/adapter/outbound/http.hpp"

#include <charconv>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/structure/structure.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(HttpOption, f) {
  f.Base<BasicOption>("BasicOption", "proxy:,squash");
  f.Field("Name", &HttpOption::Name, "proxy:name");
  f.Field("Server", &HttpOption::Server, "proxy:server");
  f.Field("Port", &HttpOption::Port, "proxy:port");
  f.Field("UserName", &HttpOption::UserName, "proxy:username,omitempty");
  f.Field("Password", &HttpOption::Password, "proxy:password,omitempty");
  f.Field("TLS", &HttpOption::TLS, "proxy:tls,omitempty");
  f.Field("SNI", &HttpOption::SNI, "proxy:sni,omitempty");
  f.Field("SkipCertVerify", &HttpOption::SkipCertVerify, "proxy:skip-cert-verify,omitempty");
  f.Field("Fingerprint", &HttpOption::Fingerprint, "proxy:fingerprint,omitempty");
  f.Field("Certificate", &HttpOption::Certificate, "proxy:certificate,omitempty");
  f.Field("PrivateKey", &HttpOption::PrivateKey, "proxy:private-key,omitempty");
  f.Field("ClientFingerprint", &HttpOption::ClientFingerprint, "proxy:client-fingerprint,omitempty");
  f.Field("ECHOpts", &HttpOption::ECHOpts, "proxy:ech-opts,omitempty");
  f.Field("RealityOpts", &HttpOption::RealityOpts, "proxy:reality-opts,omitempty");
  f.Field("Headers", &HttpOption::Headers, "proxy:headers,omitempty");
}

namespace {

// Also catches a NUL byte. A line break in a name or value would end the header line early and
// start another one.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos; }

struct StatusLine {
  int code = 0;
  std::string status;  // "502 Bad Gateway" as received
};

// Expects one line without its '\n' and drops a trailing '\r'. "HTTP/1.1 502 Bad Gateway" gives
// code 502 and the status "502 Bad Gateway"; the version must begin with "HTTP/1.".
errors::Result<StatusLine> ParseStatusLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto malformed = [&] { return errors::Result<StatusLine>(Errorf("malformed HTTP response %q", line)); };
  StatusLine out;
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.substr(0, 7) != "HTTP/1.") return malformed();
  std::string_view rest = line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view code = rest.substr(0, rest.find(' '));
  if (code.size() != 3) return Errorf("malformed HTTP status code %q", code);
  auto r = std::from_chars(code.data(), code.data() + code.size(), out.code);
  // Three characters are not yet three digits: "2x0" stops the parser early, while "-12" and "099"
  // parse but fall below 100.
  if (r.ec != std::errc() || r.ptr != code.data() + code.size() || out.code < 100)
    return Errorf("malformed HTTP status code %q", code);
  out.status.assign(rest);
  return {std::move(out), {}};
}

}  // namespace

// Looks for the empty line in what is already buffered, and otherwise asks for one more byte and
// searches again. Peek leaves the bytes in the reader, so only the head itself is consumed.
Task<Error> ReadResponseHead(net::BufReader& r, std::string& head) {
  for (;;) {
    if (r.Buffered() > 0) {
      net::PeekResult all = co_await r.Peek(r.Buffered());
      std::string_view v(reinterpret_cast<const char*>(all.value().data()), all.value().size());
      std::size_t crlf = v.find("\r\n\r\n");
      std::size_t lf = v.find("\n\n");
      std::size_t end = 0;
      // The earlier terminator wins. For "HTTP/1.1 200 OK" followed by CRLF CRLF, the match is at
      // 15 and the head is 19 bytes long; a bare "\n\n" adds 2 instead of 4.
      if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) end = crlf + 4;
      else if (lf != std::string_view::npos) end = lf + 2;
      if (end) {
        // v only views the peeked bytes, so copy them before Discard.
        head.assign(v.substr(0, end));
        co_await r.Discard(end);
        co_return Error{};
      }
    }
    // One byte more than is buffered makes Peek wait for new data. Once that exceeds the buffer's
    // size the head cannot fit, so the loop ends here.
    std::size_t want = r.Buffered() + 1;
    if (want > r.Size()) co_return Error::New("http: response header too long");
    net::PeekResult p = co_await r.Peek(want);
    // An error matters only if the wanted byte did not arrive. A stream that ends inside the head
    // is reported as an unexpected end, not as a normal one.
    if (p.err() && p.value().size() < want) co_return p.err().Is(errors::EOF_()) ? errors::UnexpectedEOF() : p.err();
  }
}

Http::Http(BaseOption base, const HttpOption& option, tls::ConfigPtr tlsConfig, BrowserTLS browser)
    : StreamOutbound(std::move(base), option),
      user_(option.UserName),
      pass_(option.Password),
      tlsConfig_(std::move(tlsConfig)),
      headers_(option.Headers),
      browser_(std::move(browser)) {
  // Tests the members, as the parameters were moved from above. StreamConnContext dereferences
  // certKeys_ under this same condition, so the two must be changed together.
  if (tlsConfig_ && browser_.Wanted()) certKeys_ = CertKeysOf(option);
}

errors::Result<std::string> Http::BuildRequest(const constant::Metadata& metadata) const {
  std::string dest = metadata.RemoteAddress();
  // The destination is the only part checked per request; configured headers were checked in
  // NewHttp.
  if (HasLineBreak(dest)) return Errorf("invalid destination %q", dest);
  std::map<std::string, std::string> h;
  h["Host"] = dest;
  h["User-Agent"] = std::string(kHttpUserAgent);
  h["Proxy-Connection"] = "Keep-Alive";
  // Configured headers replace a default of the same spelling. Credentials are added after them,
  // so they win over a configured Proxy-Authorization; user "u" with password "p" gives "Basic
  // dTpw". If either one is empty, none are sent.
  for (const auto& [k, v] : headers_) h[k] = v;
  if (!user_.empty() && !pass_.empty()) h["Proxy-Authorization"] = "Basic " + convert::Base64Encode(user_ + ":" + pass_);
  std::string out = "CONNECT " + dest + " HTTP/1.1\r\n";
  for (const auto& [k, v] : h) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return {std::move(out), {}};
}

// Sets tunnel only on success and leaves closing c to the caller.
Task<Error> Http::Connect(net::ConnPtr c, const constant::Metadata& metadata, net::ConnPtr& tunnel) {
  auto [req, rerr] = BuildRequest(metadata);
  if (rerr) co_return rerr;
  IoResult w = co_await c->Write(std::as_bytes(std::span(req)));
  if (w.err()) co_return w.err();

  auto reader = std::make_shared<net::BufReader>(c, net::BufReader::kDefaultSize);
  std::string head;
  if (Error e = co_await ReadResponseHead(*reader, head)) co_return e;

  auto [st, serr] = ParseStatusLine(std::string_view(head).substr(0, head.find('\n')));
  if (serr) co_return serr;
  // Other 2xx codes do not count as success and end in the last error below.
  if (st.code == 200) {
    // Reads of the tunnel go through reader first, so bytes that arrived together with the
    // response head are not lost.
    tunnel = net::WarpConnWithBioReader(c, reader);
    co_return Error{};
  }
  if (st.code == 407) co_return Error::New("HTTP need auth");
  if (st.code == 405) co_return Error::New("CONNECT method not allowed by proxy");
  if (st.code >= 500) co_return Error::New(st.status);
  co_return Errorf("can not connect remote err code: %d", st.code);
}

Task<Http::StreamResult> Http::StreamConnContext(ContextPtr ctx, net::ConnPtr c, const constant::Metadata& metadata) {
  StreamResult t;
  // Browser options have an effect only with TLS on; without it, WrapTLS gets a null config.
  if (tlsConfig_ && browser_.Wanted()) {
    transport::vmess::TLSConfig tc = CarrierTLS(tlsConfig_->ServerName, *certKeys_);
    // CONNECT is HTTP/1.1: a browser hello would offer h2 first.
    tc.NextProtos = {"http/1.1"};
    browser_.Apply(tc);
    t = co_await WrapCarrierTLS(ctx, std::move(c), std::move(tc));
  } else {
    t = co_await WrapTLS(ctx, std::move(c), tlsConfig_);
  }
  if (t.err()) co_return t;
  c = std::move(t.value());
  auto done = ContextGuard(ctx, c);
  net::ConnPtr tunnel;
  Error err = co_await Connect(c, metadata, tunnel);
  // done may see and change err through the pointer, so err is tested only afterwards.
  done(&err);
  if (err) co_return StreamResult{nullptr, err};
  co_return StreamResult{tunnel, {}};
}

errors::Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  // Refuses empty names and line breaks once here, which lets BuildRequest copy the headers
  // unchecked.
  for (const auto& [k, v] : option.Headers)
    if (k.empty() || HasLineBreak(k) || HasLineBreak(v))
      return {nullptr, Errorf("invalid header %q", k)};
  tls::ConfigPtr tlsConfig;
  if (option.TLS) {
    // The name chosen here, SNI or else the server, also serves the browser path, which reads it
    // back from the config.
    auto [cfg, err] = tls::NewClientConfig(option.SNI.empty() ? option.Server : option.SNI, option.SkipCertVerify,
                                           option.Fingerprint, option.Certificate, option.PrivateKey);
    if (err) return {nullptr, err};
    tlsConfig = std::move(cfg);
  }
  // Runs with TLS off as well, so malformed ECH or REALITY options are an error either way.
  auto [browser, berr] = ParseBrowserTLS(option.ClientFingerprint, option.ECHOpts, option.RealityOpts);
  if (berr) return {nullptr, berr};
  BaseOption b = option.Base(option.Name, JoinServerPort(option.Server, option.Port), AdapterType::Http);
  return {std::make_shared<Http>(std::move(b), option, std::move(tlsConfig), std::move(browser)), {}};
}

}  // namespace ostrel::outbound
