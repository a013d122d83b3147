/*
 * Enciphers a connection in both directions with separate key streams. The write IV exists from
 * construction and travels in front of the first data, while the read stream is created only when
 * the peer's IV has arrived. Both streams advance with the bytes they handle, so data must pass
 * through in wire order.
 */
#include "core/kernel/transport/ssr/stream.hpp"

#include <cstring>

#include "core/kernel/common/net/conn_wrapper.hpp"

namespace ostrel::transport::ssr {
namespace {

class CipherConnImpl final : public net::ConnWrapper<CipherConnImpl> {
 public:
  CipherConnImpl(net::ConnPtr c, shadowsocks::MethodPtr m, Bytes iv)
      : ConnWrapper(std::move(c)), m_(std::move(m)), iv_(std::move(iv)) {
    enc_ = m_->SessionStream(iv_, false);
  }

  Task<IoResult> Write(std::span<const std::byte> p) override {
    Bytes out;
    // The IV and the first ciphertext leave in one lower write. An empty first write still sends
    // the IV; later empty writes send nothing.
    if (!ivSent_) out = iv_;
    std::size_t at = out.size();
    out.resize(at + p.size());
    enc_->XOR(out.data() + at, reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    if (out.empty()) co_return IoResult{0, {}};
    IoResult w = co_await conn_->Write(std::as_bytes(std::span(out)));
    if (w.err()) co_return IoResult{0, w.err()};
    ivSent_ = true;
    co_return IoResult{p.size(), {}};
  }

  Task<IoResult> Read(std::span<std::byte> p) override {
    while (!dec_) {
      Bytes iv(m_->SaltSize());
      std::size_t got = 0;
      while (got < iv.size()) {
        IoResult r = co_await conn_->Read(std::as_writable_bytes(std::span(iv)).subspan(got));
        got += r.value();
        // Ending inside the IV is reported as an unexpected EOF; with no byte received, the lower
        // error passes through unchanged.
        if (r.err() && got < iv.size()) co_return IoResult{0, got ? errors::UnexpectedEOF() : r.err()};
      }
      dec_ = m_->SessionStream(iv, true);
    }
    IoResult r = co_await conn_->Read(p);
    auto* d = reinterpret_cast<std::uint8_t*>(p.data());
    dec_->XOR(d, d, r.value());
    co_return r;
  }

 private:
  shadowsocks::MethodPtr m_;
  Bytes iv_;
  bool ivSent_ = false;
  shadowsocks::KeyStreamPtr enc_, dec_;
};

}  // namespace

CipherConn NewCipherConn(net::ConnPtr c, const shadowsocks::MethodPtr& method) {
  if (method->Kind() == shadowsocks::Family::None) return {std::move(c), {}};
  Bytes iv(method->SaltSize());
  SecureRandom(iv);
  // The layer and the caller need the same IV, so one gets a copy.
  Bytes copy = iv;
  return {std::make_shared<CipherConnImpl>(std::move(c), method, std::move(copy)), std::move(iv)};
}

}  // namespace ostrel::transport::ssr
