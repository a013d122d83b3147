// One DNS exchange over an established connection: a datagram each way, or
// length-prefixed messages on a stream.
#pragma once

#include <memory>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/component/resolver/resolver.hpp"
#include "core/kernel/dns/msg/msg.hpp"

namespace ostrel::dns {

inline constexpr std::size_t UdpReplyLimit = 4096;

// Sends m and reads the reply with the same id under a deadline of timeout.
// Over a datagram connection (stream = false) replies with another id are
// skipped; replies above UdpReplyLimit bytes are cut there.
Task<resolver::MsgResult> ExchangeConn(std::shared_ptr<net::Conn> conn, dnsmsg::Msg m, bool stream, Duration timeout);

// Reads one length-prefixed message into out; EOF at a message boundary is
// errors::EOF_().
Task<Error> ReadStreamMsg(net::Conn& conn, std::vector<std::uint8_t>& out);
// Writes one length-prefixed message.
Task<Error> WriteStreamMsg(net::Conn& conn, const std::vector<std::uint8_t>& wire);

}  // namespace ostrel::dns
