// HTTP/1.1 message bodies as streams: a connection with the bytes read from
// it but not consumed yet, and a reader of one body by its framing (length,
// chunked or until close) over it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/http/h1.hpp"

namespace ostrel::transport::http {

struct BufferedConn {
  explicit BufferedConn(net::ConnPtr c) : conn(std::move(c)) {}
  net::ConnPtr conn;
  std::string buf;
  // Appends what the next read gives; EOF when the peer has ended.
  Task<Error> More();
};
using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// One body. Reads end with EOF at the body's end; onDone runs once then,
// when the body ended by its framing (the connection may serve another
// message). Close before the end closes the connection.
class BodyConn final : public net::Conn {
 public:
  BodyConn(BufferedConnPtr link, BodyFraming f, bool untilClose, std::function<void()> onDone = {});

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte>) override { co_return IoResult{0, errors::ClosedPipe()}; }
  void Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint) override { return {}; }
  Executor GetExecutor() const override;
  // The body has been read to its end.
  bool Done() const { return done_; }

 private:
  IoResult fail(Error e);
  void finishIfDone();
  Task<Error> line(std::size_t max, std::string* out);
  Task<Error> nextChunk();

  BufferedConnPtr link_;
  BodyFraming framing_;
  bool untilClose_;
  std::uint64_t left_;
  bool done_ = false;
  Error err_;
  std::function<void()> onDone_;
};

}  // namespace ostrel::transport::http
