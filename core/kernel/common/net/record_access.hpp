// What a record-layer connection (TLS) lets a flow above it see, so that the
// flow can step below it: the connection beneath, the negotiated version,
// and the bytes it holds that no reader has taken yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::net {

class RecordAccess {
 public:
  virtual ~RecordAccess() = default;
  // The connection the records travel on.
  virtual ConnPtr RawConn() const = 0;
  virtual bool HandshakeComplete() const = 0;
  // The negotiated protocol version (0x0304 for TLS 1.3); 0 before the
  // handshake.
  virtual std::uint16_t Version() const = 0;
  // Plaintext already decrypted that no read has delivered; taken out.
  virtual std::vector<std::byte> TakeDecrypted() = 0;
  // Bytes received from RawConn that are not yet decrypted; taken out.
  virtual std::vector<std::byte> TakeUndecrypted() = 0;
};

}  // namespace ostrel::net
