/*
 * Hides the sizes of the first writes on a connection by wrapping them in padded records. The
 * first kPaddedRecords records in each direction carry a 4-byte header, the data and random
 * padding; after that bytes pass through unchanged. Reading and writing count their records
 * separately, and both ends must wrap the connection at the same point and agree on the count, or
 * headers would be taken for data.
 */
#include "core/kernel/transport/mux/padding.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/kernel/common/net/conn_wrapper.hpp"

namespace ostrel::transport::mux {

namespace {

// The largest length the header's two bytes can hold.
constexpr std::size_t kMaxRecordData = 0xFFFF;

class PaddingConn final : public net::ConnWrapper<PaddingConn> {
 public:
  using ConnWrapper::ConnWrapper;

  // Works off the current record in order, data then padding, before looking for the next header.
  // A header of 00 05 03 00 means 5 data bytes and then 768 to skip.
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (p.empty()) co_return IoResult{0, {}};
    for (;;) {
      if (dataLeft_ > 0) {
        IoResult r = co_await conn_->Read(p.first(std::min(p.size(), dataLeft_)));
        dataLeft_ -= r.value();
        co_return r;
      }
      // Padding is skipped on the call after the data, so a reader gets its data without waiting
      // for the padding to arrive.
      if (padLeft_ > 0) {
        std::array<std::byte, 1024> skip;
        IoResult r = co_await conn_->Read(std::span(skip).first(std::min(skip.size(), padLeft_)));
        padLeft_ -= r.value();
        if (r.err()) co_return IoResult{0, r.err()};
        continue;
      }
      // Reached only with the last record used up, since the checks above come first.
      if (readRecords_ >= kPaddedRecords) co_return co_await conn_->Read(p);
      std::array<std::byte, 4> head;
      std::size_t got = 0;
      while (got < head.size()) {
        IoResult r = co_await conn_->Read(std::span(head).subspan(got));
        got += r.value();
        // EOF before the first header byte is a normal end; after one to three bytes it is a
        // cut-off header.
        if (r.err() && got < head.size())
          co_return IoResult{0, got && r.err().Is(errors::EOF_()) ? errors::UnexpectedEOF() : r.err()};
      }
      ++readRecords_;
      dataLeft_ = std::to_integer<std::size_t>(head[0]) << 8 | std::to_integer<std::size_t>(head[1]);
      padLeft_ = std::to_integer<std::size_t>(head[2]) << 8 | std::to_integer<std::size_t>(head[3]);
    }
  }

  Task<IoResult> Write(std::span<const std::byte> p) override {
    std::size_t done = 0;
    while (done < p.size() && writeRecords_ < kPaddedRecords) {
      // A 70000-byte write becomes records of 65535 and 4465 bytes. If the padded records run out
      // midway, the rest goes out plain below.
      std::span<const std::byte> data = p.subspan(done, std::min(kMaxRecordData, p.size() - done));
      std::size_t pad = RandomPadding();
      std::vector<std::byte> rec(4 + data.size() + pad);
      rec[0] = std::byte(data.size() >> 8);
      rec[1] = std::byte(data.size() & 0xFF);
      rec[2] = std::byte(pad >> 8);
      rec[3] = std::byte(pad & 0xFF);
      std::memcpy(rec.data() + 4, data.data(), data.size());
      RAND_bytes(reinterpret_cast<unsigned char*>(rec.data() + 4 + data.size()), static_cast<int>(pad));
      ++writeRecords_;
      IoResult w = co_await conn_->Write(rec);
      // done counts the caller's bytes in completed records, leaving out headers and padding.
      if (w.err()) co_return IoResult{done, w.err()};
      done += data.size();
    }
    if (done == p.size()) co_return IoResult{done, {}};
    IoResult w = co_await conn_->Write(p.subspan(done));
    co_return IoResult{done + w.value(), w.err()};
  }

 private:
  int readRecords_ = 0, writeRecords_ = 0;
  std::size_t dataLeft_ = 0, padLeft_ = 0;
};

}  // namespace

// The result runs from kMinPadding to kMinPadding + kPaddingSpread - 1 and must fit the two bytes
// Write gives it.
std::size_t RandomPadding() {
  std::uint16_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return kMinPadding + r % kPaddingSpread;
}

net::ConnPtr NewPaddingConn(net::ConnPtr conn) { return std::make_shared<PaddingConn>(std::move(conn)); }

}  // namespace ostrel::transport::mux
