// Fuzz entry point of the Hysteria v1 readers: the four control messages
// from a stream, and UDP messages from datagrams with their fragmentation.
// A message read back re-encodes to its bytes; fragments fit their limit and
// reassemble to the message.
#include <string>

#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/transport/fuzz/bytes_conn.hpp"
#include "core/kernel/transport/hysteria/protocol.hpp"
#include "testsupport/fuzz_check.hpp"

namespace hysteria_message_fuzz {

using namespace ostrel;

constexpr testsupport::FuzzCheck Check{"hysteria message fuzz"};

Task<int> Run(std::string input) {
  if (input.empty()) co_return 0;
  // Values 0 to 3 select a control message read from a stream, and 4 selects the datagram path, so
  // a byte of 9 tests UDP messages.
  std::uint8_t which = static_cast<std::uint8_t>(input[0]) % 5;
  std::string rest = input.substr(1);
  if (which < 4) {
    fuzz::BytesConn c(rest);
    if (which == 0) {
      auto [h, err] = co_await transport::hysteria::ReadClientHello(c);
      // The size is compared with the stream's offset, not with rest.size(), because input may go
      // on after the message.
      if (!err) Check(transport::hysteria::PackClientHello(h).size() == c.Offset(), "hello size");
    } else if (which == 1) {
      auto [h, err] = co_await transport::hysteria::ReadServerHello(c);
      if (!err) Check(transport::hysteria::PackServerHello(h).size() == c.Offset(), "server hello size");
    } else if (which == 2) {
      auto [r, err] = co_await transport::hysteria::ReadClientRequest(c);
      if (!err) Check(transport::hysteria::PackClientRequest(r).size() == c.Offset(), "request size");
    } else {
      auto [r, err] = co_await transport::hysteria::ReadServerResponse(c);
      if (!err) Check(transport::hysteria::PackServerResponse(r).size() == c.Offset(), "response size");
    }
    co_return 0;
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  auto [m, err] = transport::hysteria::Unpack(bytes);
  if (err) co_return 0;
  auto packed = transport::hysteria::Pack(m);
  // A datagram has no such remainder: the message must give back the whole input. The size is
  // tested first, so that std::equal does not run past the end of bytes.
  Check(packed.size() == rest.size() && std::equal(packed.begin(), packed.end(), bytes.begin()), "re-encoding differs");
  // The room for data is 1 to 97 bytes. With 97 bytes of data it is 1, which takes 97 fragments;
  // with 291 it is 1 again, and Fragment fails because 291 is over 255.
  std::size_t limit = m.HeaderSize() + 1 + (m.data.size() % 97);
  // Fragment copies this field into a message it does not split, and Feed returns a message at
  // once only when the count is at most 1.
  m.fragCount = 1;
  auto [frags, ferr] = transport::hysteria::Fragment(m, limit);
  if (ferr) co_return 0;
  // The packet id comes from the input and may be 0, the value of a new slot. Feed still sets the
  // slot up, because its empty fragment list differs in size from the count.
  transport::hysteria::Defragger<transport::hysteria::UdpMessage> d;
  std::optional<transport::hysteria::UdpMessage> whole;
  for (auto& f : frags) {
    Check(f.Size() <= limit || frags.size() == 1, "fragment over the limit");
    whole = d.Feed(f);
  }
  Check(whole && whole->data == m.data, "fragments do not reassemble");
  co_return 0;
}

}  // namespace hysteria_message_fuzz

// The string gives the coroutine its own copy of the input. Input that does not parse is a normal
// outcome and also returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hysteria_message_fuzz;
  return rt::RunAndWait(Run(std::string(reinterpret_cast<const char*>(data), size)));
}
