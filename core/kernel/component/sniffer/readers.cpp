// The HTTP and TLS readers.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/addr.hpp"
#include "core/kernel/component/sniffer/is_ip.hpp"
#include "core/kernel/component/sniffer/sniffers.hpp"

namespace ostrel::sniffer {

// Each expansion defines an accessor around a function-local static, so the error is built once,
// on the first call, even with several threads. It is never deleted, which keeps the returned
// reference valid while other statics are destroyed at exit.
#define OSTREL_SNIFF_ERROR(fn, text)                           \
  const Error& fn() {                                          \
    static const Error* e = new Error(Error::New(text));       \
    return *e;                                                 \
  }
OSTREL_SNIFF_ERROR(ErrNoClue, "not enough information for making a decision")
OSTREL_SNIFF_ERROR(ErrNotHTTPMethod, "not an HTTP method")
OSTREL_SNIFF_ERROR(ErrHostIsIP, "host is ip")
OSTREL_SNIFF_ERROR(ErrNotTLSHeader, "not TLS header")
OSTREL_SNIFF_ERROR(ErrNotClientHello, "not client hello")
OSTREL_SNIFF_ERROR(ErrNotQUIC, "not QUIC")
OSTREL_SNIFF_ERROR(ErrNotQUICInitial, "not QUIC initial packet")
OSTREL_SNIFF_ERROR(ErrUnsupported, "unsupported sniffer")
OSTREL_SNIFF_ERROR(ErrTodo, "TODO")
#undef OSTREL_SNIFF_ERROR

namespace {
// Shared by NeedAtLeastData, which writes it, and IsNeedAtLeastData, which searches for it; the
// number must follow directly.
constexpr std::string_view kNeedMarker = ", need at least length: ";

std::string_view AsText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Reads two bytes, high byte first: 02 00 gives 512. There is no bounds check, so callers must
// make sure that at + 1 is inside the span.
std::uint16_t Be16(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(b[at]) << 8) | std::to_integer<unsigned>(b[at + 1]));
}

using detail::IsIP;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes from 0x80 on can be as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

// The length travels only in the text, while the wrapped ErrNoClue keeps Is(ErrNoClue()) true for
// callers that ignore the number.
Error NeedAtLeastData(std::size_t length) {
  return Error::Wrap(Sprintf("%v%s%d", ErrNoClue(), kNeedMarker, length), ErrNoClue());
}

bool IsNeedAtLeastData(const Error& e, std::size_t& length) {
  // A bare ErrNoClue matches Is as well but carries no length, so it is ruled out here.
  if (!e || !e.Is(ErrNoClue()) || e == ErrNoClue()) return false;
  std::string_view text = e.Text();
  std::size_t at = text.rfind(kNeedMarker);
  if (at == std::string_view::npos) return false;
  std::string_view num = text.substr(at + kNeedMarker.size());
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // The digits must run to the end of the text; `length` is left untouched on every false return.
  if (ec != std::errc() || p != num.data() + num.size()) return false;
  length = v;
  return true;
}

SniffResult BaseSniffer::SniffData(std::span<const std::byte>) { return {{}, ErrTodo()}; }

std::string HTTPSniffer::Protocol() const {
  switch (version_) {
    case Version::HTTP1:
      return "http1";
    case Version::HTTP2:
      return "http2";
  }
  return "unknown";
}

SniffResult SniffHTTP(std::span<const std::byte> data) {
  static constexpr std::array<std::string_view, 9> kMethods = {"get",     "post",    "head",  "put",  "delete",
                                                                "options", "connect", "patch", "trace"};
  const std::string_view text = AsText(data);
  bool isMethod = false;
  for (std::string_view m : kMethods) {
    // Too few bytes to compare with this method ends the search undecided. Text that starts with
    // no method is therefore refused only from 7 bytes on, the length of "options"; "POS" gives
    // ErrNoClue at "post".
    if (text.size() < m.size()) return {{}, ErrNoClue()};
    if (Lower(text.substr(0, m.size())) == m) {
      isMethod = true;
      break;
    }
  }
  if (!isMethod) return {{}, ErrNotHTTPMethod()};

  // Starting after the first newline keeps the request line from being read as a header.
  std::size_t pos = text.find('\n');
  while (pos != std::string_view::npos) {
    std::size_t start = pos + 1;
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    pos = end;
    // Empty at a bare newline, and also when the data ends right after a newline.
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (Lower(line.substr(0, colon)) != "host") continue;
    std::string value = Lower(TrimSpace(line.substr(colon + 1)));
    auto [hp, e] = net::SplitHostPort(value);
    if (e) {
      // A Host value without a port is normal and is handled below; any other split error is
      // passed on.
      if (e.Text().find("missing port in address") == std::string::npos) return {{}, e};
      std::string_view bare = value;
      // Brackets come off only for the address test, so "[::1]" is recognised as the IP "::1".
      if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
      if (IsIP(bare)) return {{}, ErrHostIsIP()};
      return {value, {}};
    }
    if (IsIP(hp.host)) return {{}, ErrHostIsIP()};
    return {hp.host, {}};
  }
  return {{}, ErrNoClue()};
}

SniffResult SniffTLS(std::span<const std::byte> data) {
  if (data.size() < 5) return {{}, ErrNoClue()};
  // 22 is the handshake record type and 3 the major version byte shared by the TLS versions.
  if (std::to_integer<unsigned>(data[0]) != 22 || std::to_integer<unsigned>(data[1]) != 3)
    return {{}, ErrNotTLSHeader()};
  // The length field leaves out the 5 header bytes: 02 00 means 512, so 517 bytes are needed in
  // total.
  const std::size_t recordLen = Be16(data, 3);
  if (data.size() < recordLen + 5) return {{}, NeedAtLeastData(recordLen + 5)};
  return ReadClientHello(data.subspan(5, recordLen));
}

// Walks the message by cutting each field off the front of a span. Every length is compared with
// what is left before the cut, because subspan past the end is undefined.
SniffResult ReadClientHello(std::span<const std::byte> h) {
  if (h.size() < 42) return {{}, ErrNoClue()};
  // Offset 38 follows the 4-byte handshake header, 2 version bytes and 32 random bytes.
  const std::size_t sessionLen = std::to_integer<std::size_t>(h[38]);
  if (sessionLen > 32 || h.size() < 39 + sessionLen) return {{}, ErrNoClue()};
  std::span<const std::byte> d = h.subspan(39 + sessionLen);

  if (d.size() < 2) return {{}, ErrNoClue()};
  const std::size_t cipherLen = Be16(d, 0);
  // Cipher suites take two bytes each, so an odd length is malformed.
  if (cipherLen % 2 == 1 || d.size() < 2 + cipherLen) return {{}, ErrNotClientHello()};
  d = d.subspan(2 + cipherLen);

  if (d.empty()) return {{}, ErrNoClue()};
  const std::size_t compLen = std::to_integer<std::size_t>(d[0]);
  if (d.size() < 1 + compLen) return {{}, ErrNoClue()};
  d = d.subspan(1 + compLen);

  if (d.size() < 2) return {{}, ErrNotClientHello()};
  const std::size_t extLen = Be16(d, 0);
  d = d.subspan(2);
  // The extensions must fill the rest of the message exactly; a shorter or longer block is
  // refused.
  if (extLen != d.size()) return {{}, ErrNotClientHello()};

  while (!d.empty()) {
    if (d.size() < 4) return {{}, ErrNotClientHello()};
    const std::uint16_t type = Be16(d, 0);
    const std::size_t len = Be16(d, 2);
    d = d.subspan(4);
    if (d.size() < len) return {{}, ErrNotClientHello()};
    // Extension type 0 is server_name; others are stepped over by their length.
    if (type == 0) {
      std::span<const std::byte> body = d.first(len);
      // The list starts with its own 2-byte length, which must cover the rest of the extension.
      if (body.size() < 2 || Be16(body, 0) != body.size() - 2) return {{}, ErrNotClientHello()};
      body = body.subspan(2);
      while (!body.empty()) {
        if (body.size() < 3) return {{}, ErrNotClientHello()};
        const unsigned nameType = std::to_integer<unsigned>(body[0]);
        const std::size_t nameLen = Be16(body, 1);
        body = body.subspan(3);
        if (body.size() < nameLen) return {{}, ErrNotClientHello()};
        if (nameType == 0) {
          std::string name(AsText(body.first(nameLen)));
          // A server name is sent without the trailing dot, so one that has it is refused.
          if (!name.empty() && name.back() == '.') return {{}, ErrNotClientHello()};
          // The first entry of type 0 wins, and it is returned as a copy that does not depend on
          // the input bytes.
          return {std::move(name), {}};
        }
        body = body.subspan(nameLen);
      }
    }
    d = d.subspan(len);
  }
  return {{}, ErrNotTLSHeader()};
}

}  // namespace ostrel::sniffer
