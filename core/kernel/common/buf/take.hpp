// Reading out of a buffer of received bytes that a stream keeps until its
// reader asks for them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

namespace ostrel::buf {

// Copies into p what it holds of the unread bytes in[pos..] and moves pos;
// once all is read the buffer is emptied. The bytes copied.
template <class Buffer>
std::size_t TakeBuffered(Buffer& in, std::size_t& pos, std::span<std::byte> p) {
  std::size_t n = std::min(p.size(), in.size() - pos);
  std::memcpy(p.data(), in.data() + pos, n);
  pos += n;
  if (pos == in.size()) {
    in.clear();
    pos = 0;
  }
  return n;
}

}  // namespace ostrel::buf
