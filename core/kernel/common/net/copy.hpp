// The stream copier: moves everything from one connection to another.
#pragma once

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::net {

inline constexpr int kPossiblyReplaceableChunks = 10;

// Copies src to dst until src ends. Bytes that wrappers of src already hold
// go first; then the copier looks through wrappers whose reader (writer) is
// replaceable, splices between two plain sockets, else lets src make its own
// buffers once data has arrived, else reads 32768-byte pool buffers. A source
// that may become replaceable is copied a chunk at a time and asked again.
// The end of src is success: err is nil then. n counts the bytes written.
Task<IoResult> Copy(ConnPtr dst, ConnPtr src);

}  // namespace ostrel::net
