// Fuzz entry point of the Trojan UDP frame reader: a frame never yields more
// than one frame's payload, and a frame read back re-encodes to the bytes it
// was read from.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/trojan/trojan.hpp"

namespace {

using namespace ostrel;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "trojan packet fuzz: %s\n", what);
    std::abort();
  }
}

// The input as a stream, handed out in pieces of at most 7 bytes so reads
// across short chunks are exercised.
class bytesConn final : public net::Conn {
 public:
  explicit bytesConn(std::string s) : s_(std::move(s)) {}
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (off_ >= s_.size()) co_return IoResult{0, errors::EOF_()};
    std::size_t n = std::min({p.size(), s_.size() - off_, std::size_t{7}});
    std::memcpy(p.data(), s_.data() + off_, n);
    off_ += n;
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(std::span<const std::byte> p) override { co_return IoResult{p.size(), {}}; }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  std::size_t Offset() const { return off_; }
  const std::string& Bytes() const { return s_; }

 private:
  std::string s_;
  std::size_t off_ = 0;
};

Task<int> Run(std::string input) {
  bytesConn c(std::move(input));
  std::vector<std::byte> buf(trojan::MaxPacketSize);
  for (int frames = 0; frames < 64; ++frames) {
    std::size_t start = c.Offset();
    trojan::ReadPacketResult r = co_await trojan::ReadPacket(c, buf);
    if (r.err) co_return 0;
    Check(r.n <= trojan::MaxPacketSize && r.dropped == 0, "more than one frame's payload");
    socks5::Addr a = socks5::ParseAddrToSocksAddr(r.from);
    auto payload = std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), r.n);
    auto [frame, err] = trojan::EncodePacket(a, payload);
    Check(!err, "a frame read back does not encode");
    std::string consumed = c.Bytes().substr(start, c.Offset() - start);
    Check(frame.size() == consumed.size(), "re-encoded frame has another size");
    // The separator is not checked on reading; everything else must match.
    std::size_t sep = a.size() + 2;
    for (std::size_t i = 0; i < frame.size(); ++i)
      if (i != sep && i != sep + 1) Check(frame[i] == static_cast<std::uint8_t>(consumed[i]), "re-encoded frame differs");
  }
  co_return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
