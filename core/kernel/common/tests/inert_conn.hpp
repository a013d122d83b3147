// The parts of a fake stream that a test does not watch: no addresses, and
// closing and deadlines that do nothing. A fake derives from it and writes
// its Read and Write.
#pragma once

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::testing {

class InertConn : public net::Conn {
 public:
  void Close() override {}
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

}  // namespace ostrel::testing
