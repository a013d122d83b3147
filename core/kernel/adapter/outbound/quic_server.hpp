// What the QUIC outbounds share to reach their server: one QUIC dial with
// the outbound's dial options and packet dialer, and the sockets opened
// through the outbound's own dialer.
#pragma once

#include <memory>
#include <string>

#include "core/kernel/adapter/outbound/dialer.hpp"
#include "core/kernel/component/quicdial/quicdial.hpp"

namespace ostrel::outbound {

struct QuicServerDial {
  std::string address;
  DialOptions opts;
  quicdial::PacketDialerPtr pd;
  transport::quic::TlsClientConfig tls;
  transport::quic::Config cfg;
  // The outbound's route-loop trail, remembered with each socket.
  loopback::TrailPtr trail;
};

// A fresh QUIC connection to the server, under the background context.
Task<errors::Result<transport::quic::QuicConnPtr>> DialQuicServer(std::shared_ptr<const QuicServerDial> a);

// One UDP socket towards rap through d.
Task<errors::Result<net::PacketConnPtr>> OpenServerSocket(constant::DialerPtr d, constant::AddrPort rap);

}  // namespace ostrel::outbound
