// The stream-cipher layer of ShadowsocksR: the write IV is made when the
// layer is, so the protocol above can use it before any data flows.
#pragma once

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/sscipher/cipher.hpp"
#include "core/kernel/transport/ssr/util.hpp"

namespace ostrel::transport::ssr {

struct CipherConn {
  net::ConnPtr conn;
  Bytes writeIV;
};
// c under a stream method (IV, then the enciphered stream, each direction);
// "dummy" returns c unchanged with an empty IV.
CipherConn NewCipherConn(net::ConnPtr c, const shadowsocks::MethodPtr& method);

}  // namespace ostrel::transport::ssr
