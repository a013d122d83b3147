// Ending a multiplexed session (HTTP/2, the stream multiplexer): the first
// failure marks it dead and hands every open stream that error.
#pragma once

#include <mutex>
#include <optional>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::net {

// Under mu, once: dead is set, err becomes e, and each stream taken from
// streams is closed with e and its readers and writers woken (more wakes
// what else waits on it). The streams taken, to be let go after the caller
// has closed the connection; nullopt when the session had ended already.
template <class Streams, class More>
std::optional<Streams> EndStreams(std::mutex& mu, bool& dead, Error& err, Streams& streams, const Error& e,
                                  More more) {
  std::lock_guard lk(mu);
  if (dead) return std::nullopt;
  dead = true;
  err = e;
  Streams taken;
  taken.swap(streams);
  for (auto& [id, st] : taken) {
    st->closed = true;
    st->sessErr = e;
    st->readable->Notify();
    st->writable->Notify();
    more(*st);
  }
  return taken;
}

}  // namespace ostrel::net
