// A fuzz input as a stream, handed out in pieces of at most chunk bytes (7
// unless told) so that reads across short chunks are exercised; what is
// written to it is kept.
#pragma once

#include <cstring>
#include <string>

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::fuzz {

class BytesConn final : public net::Conn {
 public:
  explicit BytesConn(std::string s, std::size_t chunk = 7, net::Addr local = {})
      : s_(std::move(s)), chunk_(chunk), local_(std::move(local)) {}
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (off_ >= s_.size()) co_return IoResult{0, errors::EOF_()};
    std::size_t n = std::min({p.size(), s_.size() - off_, chunk_});
    std::memcpy(p.data(), s_.data() + off_, n);
    off_ += n;
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(std::span<const std::byte> p) override {
    written.append(reinterpret_cast<const char*>(p.data()), p.size());
    co_return IoResult{p.size(), {}};
  }
  void Close() override {}
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  std::size_t Offset() const { return off_; }
  const std::string& Bytes() const { return s_; }
  std::string written;

 private:
  std::string s_;
  std::size_t chunk_;
  net::Addr local_;
  std::size_t off_ = 0;
};

}  // namespace ostrel::fuzz
