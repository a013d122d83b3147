// UDP over a handshaken Sudoku stream: back-to-back datagram frames of
// address length, payload length, address and payload.
#pragma once

#include <string>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"

namespace ostrel::transport::sudoku {

// Sends one frame in up to three writes, so callers that share w have to keep other writers out
// until it returns.
Task<Error> WriteDatagram(net::Conn& w, const std::string& address, std::span<const std::byte> payload);

struct Datagram {
  std::string address;
  std::vector<std::byte> payload;
};
// Takes exactly one frame and sizes the payload to fit. Unlike ReadFrom, it hands the address back
// as text without requiring an IP literal.
Task<errors::Result<Datagram>> ReadDatagram(net::Conn& r);

class UoTPacketConn final : public net::PacketConn {
 public:
  explicit UoTPacketConn(net::ConnPtr conn) : conn_(std::move(conn)) {}
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;
  void Close() override { conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  const net::ConnPtr& Stream() const { return conn_; }

 private:
  net::ConnPtr conn_;
  // Held for a whole WriteDatagram, so the pieces of concurrent WriteTo frames cannot mix. Reads
  // take no lock.
  queue::AsyncMutex write_mu_;
};

}  // namespace ostrel::transport::sudoku
