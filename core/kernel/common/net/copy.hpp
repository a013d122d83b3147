// The stream copier: moves everything from one connection to another.
#pragma once

#include <functional>

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::net {

inline constexpr int kPossiblyReplaceableChunks = 10;

// Told of the bytes each step of a copy moved, for the counting wrappers the
// copier went below.
using CopyProgress = std::function<void(std::size_t)>;

// A source whose own framing decides how it is copied out: everything it
// reads goes to dst. The end of the source is success.
class WriterTo {
 public:
  virtual ~WriterTo() = default;
  // False when this connection copies like any other (the copier reads it).
  virtual bool OffersWriteTo() const { return true; }
  virtual Task<IoResult> WriteTo(Conn& dst, const CopyProgress& progress) = 0;
};

// A destination that takes a source in steps of its own; n counts what was
// read. The end of the source is success.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  virtual Task<IoResult> ReadFrom(Conn& src, const CopyProgress& progress) = 0;
};

// Copies src to dst until src ends. Bytes that wrappers of src already hold
// go first; then the copier looks through wrappers whose reader (writer) is
// replaceable, splices between two plain sockets, lets a WriterTo source or
// a ReaderFrom destination copy itself, else lets src make its own
// buffers once data has arrived, else reads 32768-byte pool buffers. A source
// that may become replaceable is copied a chunk at a time and asked again.
// The end of src is success: err is nil then. n counts the bytes written.
Task<IoResult> Copy(ConnPtr dst, ConnPtr src);

}  // namespace ostrel::net
