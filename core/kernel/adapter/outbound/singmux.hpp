// The options of the multiplexing wrapper (the smux mapping of an entry).
// The stream multiplexer itself is not part of the kernel yet: an enabled
// smux mapping is refused with a clear error.
#pragma once

#include "core/kernel/adapter/outbound/base.hpp"

namespace ostrel::outbound {

struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
};
OSTREL_RECORD(BrutalOption);

struct SingMuxOption {
  bool Enabled = false;
  std::string Protocol;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
};
OSTREL_RECORD(SingMuxOption);

// "unknown protocol: <name>" for a protocol other than smux, yamux and
// h2mux; otherwise the multiplexer's absence.
errors::Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr outbound);

}  // namespace ostrel::outbound
