/*
 * Sends commands over loopback HTTP to a helper process, once that process has proved it knows the
 * shared token. Each exchange opens one connection: a ping carries a random challenge, its reply
 * must match the expected digest and proof, and then the real request follows on the same
 * connection with the token. Probe remembers the first port that passes, Call reuses it and
 * forgets it after a failure. One deadline bounds each exchange from connect to last byte. Nothing
 * here locks the remembered port, so calls on one client must not overlap.
 */
#include "helper/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

namespace talvane::helper {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes from 0x80 up pass unchanged, so the input must already be UTF-8. The loop variable is
// unsigned because a signed one would make those bytes negative and send them down the control
// character branch.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// One blocking loopback connection whose every step ends by the deadline.
class Conn {
 public:
  Conn(uint16_t port, Clock::time_point deadline) : deadline_(deadline) {
    // Non-blocking, so that waiting happens in Wait alone, where the deadline applies.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      up_ = true;
    } else if (errno == EINPROGRESS && Wait(POLLOUT)) {
      // Writable only means the connect has ended. SO_ERROR tells how: 0 when connected,
      // ECONNREFUSED when nothing listens on the port.
      int err = 0;
      socklen_t len = sizeof err;
      up_ = ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool up() const { return up_; }

  bool Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // May take only part of the data, hence the offset. MSG_NOSIGNAL turns a closed peer into an
      // error return instead of a SIGPIPE, which would by default end the process.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!Wait(POLLOUT)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Reads one response. Check ok before the rest: status and headers may be filled in although the
  // body never arrived. Bytes past the body stay in buf_ for the next Read.
  HelperReply Read() {
    HelperReply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (buf_.size() > 16384 || !Fill()) return r;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t eol = head.find("\r\n");
    std::string status_line = head.substr(0, eol);
    // "HTTP/1.1 200" is 12 characters long, with the code at offset 9.
    if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0) return r;
    r.status = std::atoi(status_line.c_str() + 9);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      pos = next == std::string::npos ? head.size() : next + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Header names are case-insensitive in HTTP, so they are stored in lower case and must be
      // looked up that way. A repeated header keeps its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
      r.headers[name] = line.substr(v);
    }
    auto cl = r.headers.find("content-length");
    // Without a length the body counts as empty; chunked bodies are not decoded. A length above 1
    // MiB fails the reply.
    size_t len = cl == r.headers.end() ? 0 : std::strtoul(cl->second.c_str(), nullptr, 10);
    if (len > (1u << 20)) return r;
    while (buf_.size() < len) {
      if (!Fill()) return r;
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    r.ok = true;
    return r;
  }

 private:
  bool Wait(short events) {
    for (;;) {
      // Worked out anew on each pass, so interrupted polls do not stretch the deadline. Less than
      // a whole millisecond left counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      // Hang-up and error count as ready, so that the next socket call reports what happened.
      return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }
  // Adds at least one byte or fails. A close by the peer is a failure too, so a truncated body is
  // not accepted.
  bool Fill() {
    char tmp[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!Wait(POLLIN)) return false;
        continue;
      }
      return false;
    }
  }

  int fd_ = -1;
  bool up_ = false;
  Clock::time_point deadline_;
  std::string buf_;
};

constexpr const char* kUserAgent = "Mozilla/5.0 (talvane-helper-client) Kestrune";

// The headers argument must be empty or end in a line break. A POST without a body still states a
// length of 0.
std::string RequestText(const std::string& method, const std::string& target, const std::string& headers,
                        const std::string& body, bool keep_alive) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + kUserAgent + "\r\n" +
                  headers;
  if (method == "POST" || !body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!body.empty()) r += "Content-Type: application/json\r\n";
  r += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  return r + "\r\n" + body;
}

}  // namespace

std::string EncodeStartParams(const StartParams& p) {
  // An absent value becomes null, which stays distinct from an empty string.
  auto opt = [](const std::optional<std::string>& v) { return v ? JsonString(*v) : std::string("null"); };
  return "{\"path\":" + JsonString(p.path) + ",\"arg\":" + JsonString(p.arg) + ",\"home_dir\":" + opt(p.home_dir) +
         ",\"ipc_auth\":" + opt(p.ipc_auth) + "}";
}

HelperClient::HelperClient(std::string token, std::string expected_digest, std::vector<uint16_t> ports)
    : token_(std::move(token)), digest_(std::move(expected_digest)), ports_(std::move(ports)) {}

// An empty method asks for the proof alone and returns the ping reply. Otherwise any complete
// reply is returned, whatever its status.
std::optional<HelperReply> HelperClient::Verified(uint16_t port, const std::string& method,
                                                  const std::string& target, const std::string& body,
                                                  std::chrono::milliseconds bound) {
  if (token_.empty()) return std::nullopt;
  Conn c(port, Clock::now() + bound);
  if (!c.up()) return std::nullopt;
  std::string challenge = RandomHex(32);
  if (challenge.empty()) return std::nullopt;
  bool then_more = !method.empty();
  std::string header = kChallengeHeader;
  header.append(": ").append(challenge).append("\r\n");
  // Kept alive when a request follows, since a new connection to the port could reach a different
  // process than the one that gave the proof.
  if (!c.Send(RequestText("GET", "/ping", header, "", then_more))) {
    return std::nullopt;
  }
  HelperReply ping = c.Read();
  if (!ping.ok || ping.status != 200 || ping.body != digest_) return std::nullopt;
  std::string lower = kProofHeader;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto proof = ping.headers.find(lower);
  // The proof covers challenge and port, so one made for another exchange or another port does not
  // match.
  if (proof == ping.headers.end() || !TokenEquals(proof->second, ProofFor(token_, challenge, port))) {
    return std::nullopt;
  }
  if (!then_more) return ping;
  header = kTokenHeader;
  header.append(": ").append(token_).append("\r\n");
  if (!c.Send(RequestText(method, target, header, body, false))) {
    return std::nullopt;
  }
  HelperReply r = c.Read();
  if (!r.ok) return std::nullopt;
  return r;
}

// The bound applies to each port: three silent ports at 500 ms take 1.5 s.
std::optional<uint16_t> HelperClient::Probe(std::chrono::milliseconds bound_each) {
  for (uint16_t port : ports_) {
    if (Verified(port, "", "", "", bound_each)) {
      port_ = port;
      return port;
    }
  }
  return std::nullopt;
}

std::optional<HelperReply> HelperClient::Call(const std::string& method, const std::string& target,
                                              const std::string& body, std::chrono::milliseconds bound) {
  // Probing has its own bound, so a first call may take longer than the one given.
  if (!port_ && !Probe()) return std::nullopt;
  // Not retried: an empty result does not show that the request was not carried out.
  auto r = Verified(*port_, method, target, body, bound);
  if (!r) port_.reset();  // the next call looks for the helper again
  return r;
}

bool HelperClient::StartCore(const StartParams& p) {
  auto r = Call("POST", "/start", EncodeStartParams(p), std::chrono::seconds(2));
  // Success is 200 with an empty body; a 200 with any text counts as failure.
  return r && r->status == 200 && r->body.empty();
}

bool HelperClient::StopCore() {
  auto r = Call("POST", "/stop", "", std::chrono::seconds(2));
  return r && r->status == 200 && r->body.empty();
}

// The outcome is discarded, so the caller does not learn whether a helper was reached.
void HelperClient::Shutdown() { (void)Call("POST", "/shutdown", "", std::chrono::seconds(1)); }

}  // namespace talvane::helper
