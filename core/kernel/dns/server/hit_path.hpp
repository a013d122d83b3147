// Cache hits answered straight from wire form: the server reads the query
// without building a message, finds the answer in a per-thread table of
// packed replies, and patches id, flags and TTLs. Anything the table cannot
// answer exactly as the handler chain would goes the full way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/dns/msg/msg.hpp"
#include "core/kernel/dns/util/util.hpp"

namespace ostrel::dns::hit {

// A query as the hit path reads it. Only plain standard queries with one
// uncompressed question, no answer or authority records and at most an OPT
// record are read; the full decoder accepts every one of them the same way.
struct Query {
  std::uint16_t id = 0;
  bool recursionDesired = false;
  bool checkingDisabled = false;
  std::span<const std::uint8_t> qname;  // wire labels with the root byte
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  std::size_t udpLimit = dnsmsg::MinMsgSize;  // the reply size the peer takes
};

// False for anything the hit path leaves to the full decoder.
bool ParseQuery(std::span<const std::uint8_t> datagram, Query& out);

// The question name as presentation text (the decoder's form).
void NameText(std::span<const std::uint8_t> qname, std::string& out);

// The handler chain's reply to a cached answer, packed once: the header as
// the chain makes it for a query without RD and CD, and where each TTL sits.
struct Packed {
  std::vector<std::uint8_t> wire;
  struct Ttl {
    std::uint32_t offset;  // of the TTL field in `wire`
    std::uint32_t ttl;     // as stored
  };
  std::vector<Ttl> ttls;
  std::uint32_t sectionEnd[3] = {0, 0, 0};  // answer, authority, additional: index past the last in ttls
  std::uint32_t sectionMin[3] = {0, 0, 0};
};

// False when the chain's reply could not be packed either.
bool Pack(const dnsmsg::Msg& cached, const dnsmsg::Question& q, Packed& out);

// The reply to `q` from a live entry with `secondsLeft` until its expiry,
// written to out (replacing its content).
void Patch(const Packed& p, const Query& q, std::uint32_t secondsLeft, std::vector<std::uint8_t>& out);

}  // namespace ostrel::dns::hit
