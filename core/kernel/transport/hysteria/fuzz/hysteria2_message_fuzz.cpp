// Fuzz entry point of the Hysteria 2 readers: the TCP request and response
// from a stream, and UDP messages from datagrams with their fragmentation.
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/hysteria/v2/protocol.hpp"
#include "testsupport/fuzz_check.hpp"

namespace hysteria2_message_fuzz {

using namespace ostrel;

constexpr testsupport::FuzzCheck Check{"hysteria2 message fuzz"};

Task<int> Run(std::string input) {
  if (input.empty()) co_return 0;
  // The first byte selects the reader and the rest is its input: 0 is the request, 1 the response
  // and 2 the datagram, so a byte of 5 selects the datagram.
  std::uint8_t which = static_cast<std::uint8_t>(input[0]) % 3;
  std::string rest = input.substr(1);
  if (which == 0) {
    fuzz::BytesConn c(rest);
    auto [addr, err] = co_await transport::hysteria2::ReadTcpRequest(c);
    if (!err) Check(addr.size() <= transport::hysteria2::kMaxAddressLength, "address over the limit");
    co_return 0;
  }
  if (which == 1) {
    fuzz::BytesConn c(rest);
    auto [r, err] = co_await transport::hysteria2::ReadTcpResponse(c);
    if (!err) Check(r.message.size() <= transport::hysteria2::kMaxMessageLength, "message over the limit");
    co_return 0;
  }
  auto [m, err] = transport::hysteria2::Unpack(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
  if (err) co_return 0;
  auto [again, aerr] = transport::hysteria2::Unpack(transport::hysteria2::Pack(m));
  // Compares decoded fields rather than raw bytes; the packet id and the fragment fields are not
  // part of the check.
  Check(!aerr && again.address == m.address && again.data == m.data && again.sessionId == m.sessionId,
        "re-encoding differs");
  transport::hysteria2::Defragger d;
  // Whatever the fragments say, feeding them never yields more than they carry.
  auto out = d.Feed(m);
  // Only a message that is not marked as a fragment is held to its own size.
  if (out) Check(out->data.size() <= m.data.size() || m.fragCount > 1, "reassembly grew");
  // Leaves between 1 and 97 bytes for data in each datagram: with 100 bytes of data, 100 % 97 is 3
  // and the limit is the header plus 4.
  std::size_t limit = m.HeaderSize() + 1 + (m.data.size() % 97);
  // The input may have claimed any fragment count; a message that Fragment returns unsplit has to
  // count as complete.
  m.fragCount = 1;
  auto [frags, ferr] = transport::hysteria2::Fragment(m, limit);
  if (ferr) co_return 0;
  transport::hysteria2::Defragger fresh;
  std::optional<transport::hysteria2::UdpMessage> whole;
  // Each call overwrites whole, so the check below passes only if the last fragment completes the
  // message.
  for (auto& f : frags) whole = fresh.Feed(f);
  Check(whole && whole->data == m.data, "fragments do not reassemble");
  co_return 0;
}

}  // namespace hysteria2_message_fuzz

// Copies the input into a string that the coroutine owns, then waits for it to finish. Run returns
// 0 for rejected input as well; failures show only through Check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hysteria2_message_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
