// An in-memory connected pair of stream connections: what one end writes the
// other reads, with no buffer in between, and with working deadlines. The
// ends may be driven from different executors and threads.
#pragma once

#include <memory>
#include <utility>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/deadline/pipe_deadline.hpp"

namespace ostrel::deadline {

namespace detail {
struct PipePair;
}

// One end. Writes are synchronous: a write returns once readers have taken all
// of it, possibly over several reads. One writer at a time per end, any
// number of readers.
class PipeEnd final : public net::Conn, public net::ReadWaiter {
 public:
  PipeEnd(std::shared_ptr<detail::PipePair> pair, int side);
  // An end that nobody can reach any more counts as closed for its peer.
  ~PipeEnd() override;

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  void Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  // Stores the options for WaitReadBuffer; no copy is needed afterwards.
  bool InitializeReadWaiter(const net::ReadWaitOptions& opts) override;
  // One read into a managed buffer made from the options (payload: the MTU,
  // else 32768 bytes).
  Task<net::BufferReadResult> WaitReadBuffer() override;

 private:
  struct Taken;
  // Waits for the peer's next block and takes from it what `take` accepts.
  template <class Take>
  Task<Error> ReadBlock(Take& take);
  Task<IoResult> write(std::span<const std::byte> b);
  bool AnyClosed() const noexcept;

  std::shared_ptr<detail::PipePair> pair_;
  int side_;
  PipeDeadline readDeadline_, writeDeadline_;
  net::ReadWaitOptions readWaitOptions_;
};

// A connected pair of ends.
std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Pipe();

bool IsPipe(const net::NetObject* o) noexcept;

}  // namespace ostrel::deadline
