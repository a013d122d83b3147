// Fuzz entry point of the DNS message codec: whatever decodes must encode
// again, decode to the same message, and re-encode to the same bytes; the
// truncation helper must fit or drop everything it can.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/kernel/dns/msg/msg.hpp"

namespace {

using namespace ostrel::dnsmsg;

// The abort is what makes the fuzzer record the input as a crash; the message on stderr tells
// which check failed.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "dns msg fuzz: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// Touches the typed accessors so they see every decoded shape.
void Inspect(const Msg& m) {
  for (const auto& q : m.question) (void)q.String();
  for (const auto* s : {&m.answer, &m.authority, &m.additional}) {
    for (const auto& rr : *s) {
      (void)TypeToString(rr.type);
      if (const auto* svcb = rr.As<SVCB>()) {
        for (const auto& p : svcb->params) {
          (void)p.AsAlpn();
          (void)p.AsPort();
          (void)p.AsIpv4Hint();
          (void)p.AsIpv6Hint();
          (void)p.AsMandatory();
        }
      }
      if (const auto* opt = rr.As<OPT>()) {
        if (const auto* o = opt->Find(EdnsClientSubnet)) {
          // An option that does not decode is acceptable input. One that does must survive
          // encoding and a second decode.
          auto [cs, err] = ClientSubnet::Decode(*o);
          if (err.IsNil()) {
            auto [again, aerr] = cs.Encode();
            Check(aerr.IsNil(), "decoded client subnet does not encode");
            auto [back, berr] = ClientSubnet::Decode(again);
            Check(berr.IsNil(), "encoded client subnet does not decode");
            // The address is left out because Encode clears bits past the prefix: with prefix 20
            // and a third byte of 0xFF, the second decode sees 0xF0.
            Check(back.sourcePrefix == cs.sourcePrefix && back.scopePrefix == cs.scopePrefix,
                  "client subnet prefixes changed");
          }
        }
      }
    }
  }
  (void)m.MinimalTTL();
  (void)RcodeToString(m.rcode);
}

void RoundTrip(const Msg& m, bool compress) {
  Msg c = m;
  c.compress = compress;
  std::vector<std::uint8_t> wire;
  ostrel::Error e = c.Pack(wire);
  if (e) {
    // Expanding or differently compressed names may outgrow 65535 bytes;
    // anything else that decoded must encode.
    Check(e.Is(ErrMessageTooLarge()), "decoded message does not pack");
    return;
  }
  Msg back;
  Check(back.Unpack(wire).IsNil(), "packed message does not unpack");
  Check(back == c, "round trip changed the message");
  // Unpack is not told how the bytes were packed, so the setting is copied to make the second pack
  // comparable. The equality check above ignores this field.
  back.compress = compress;
  std::vector<std::uint8_t> again;
  Check(back.Pack(again).IsNil(), "second pack failed");
  Check(again == wire, "second pack gave other bytes");
}

void TruncateTo(const Msg& m, std::size_t limit) {
  Msg c = m;
  c.compress = true;
  std::vector<std::uint8_t> before;
  // A message that cannot be packed gives no size to compare with, so it is skipped.
  if (c.Pack(before)) return;
  Check(c.Truncate(limit).IsNil(), "truncate failed on a packable message");
  std::vector<std::uint8_t> wire;
  Check(c.Pack(wire).IsNil(), "truncated message does not pack");
  if (before.size() <= limit) {
    Check(wire == before, "truncate changed a message that fit");
    return;
  }
  Check(c.truncated, "truncated flag not set");
  if (wire.size() > limit) {
    // Truncate cannot drop the questions or an OPT record that an extended rcode needs, so going
    // over the limit is accepted only when no other record is left.
    bool onlyOpt = c.answer.empty() && c.authority.empty();
    for (const auto& rr : c.additional) onlyOpt = onlyOpt && rr.type == TypeOPT;
    Check(onlyOpt, "truncated message over the limit still has records");
  }
  Msg back;
  Check(back.Unpack(wire).IsNil(), "truncated message does not unpack");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Msg m;
  ostrel::Error e = m.Unpack({data, size});
  if (e) {
    // Holds Unpack to its promise of leaving the message empty on error, even when some records
    // decoded before the failure.
    Check(m == Msg{}, "failed unpack left data behind");
    return 0;
  }
  Inspect(m);
  RoundTrip(m, false);
  RoundTrip(m, true);
  TruncateTo(m, MinMsgSize);
  // This limit follows the input size: 100 bytes give 50 + 12 = 62, so short messages get cut too,
  // which the fixed 512 would leave whole.
  TruncateTo(m, size / 2 + HeaderSize);
  return 0;
}
