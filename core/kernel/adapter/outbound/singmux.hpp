// The multiplexing wrapper (the smux mapping of an entry): streams of the
// wrapped outbound's server carried over a few connections that it opens.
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
// h2mux.
errors::Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr outbound);

}  // namespace ostrel::outbound
