// Snappy's framing format over a stream: every write becomes one or more
// chunks (compressed, or stored when that is no smaller) sent at once, so
// compression never holds bytes back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/net/conn_wrapper.hpp"

namespace ostrel::transport::kcp {

// The framing reader's parser, apart from I/O: it takes stream bytes and
// yields uncompressed data or an error.
class SnappyFrameReader {
 public:
  // Appends in and decodes every whole chunk into out. An error is final.
  Error Feed(std::span<const std::byte> in, std::string& out);

 private:
  std::string pending_;
  bool sawIdentifier_ = false;
};

// Chunks for data (at most 64 KiB of it per chunk), with the stream
// identifier first when first is set.
void SnappyFrame(std::span<const std::byte> data, bool first, std::string& out);

class CompStream final : public net::ConnWrapper<CompStream> {
 public:
  using ConnWrapper::ConnWrapper;
  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;

 private:
  SnappyFrameReader reader_;
  std::string out_;
  std::size_t outPos_ = 0;
  Error readErr_;
  std::vector<std::byte> in_ = std::vector<std::byte>(64 * 1024);
  bool wroteIdentifier_ = false;
  std::string frame_;
};

}  // namespace ostrel::transport::kcp
