// Arbitrary frames in a correctly protected server Initial reach a client
// connection: the frame handling, acknowledgement processing and the TLS
// handshake below it must survive whatever comes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/kernel/transport/quic/connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::transport::quic;
  if (size > 4000) return 0;
  ostrel::transport::quic::TlsClientConfig tls;
  tls.serverName = "localhost";
  tls.alpn = {"fuzz"};
  tls.skipVerify = true;
  auto [c, err] = Connection::Client(Config{}, tls, 1'000'000'000);
  if (err) return 0;
  std::vector<std::uint8_t> out(1500);
  std::size_t n = c->Send(out, 1'000'000'000);
  auto h = ParseHeader(Bytes(out.data(), n), 0);
  if (!h) return 0;
  // The server's side of the initial keys, from the client's first DCID.
  auto keys = InitialKeys(h->dcid.bytes(), false);
  ConnectionId serverCid = ConnectionId::Random(8);
  // Input: frames; the first byte picks the packet number.
  std::uint64_t pn = size ? data[0] : 0;
  Bytes frames = size ? Bytes(data + 1, size - 1) : Bytes();
  std::vector<std::uint8_t> payload(frames.begin(), frames.end());
  if (payload.size() < 4) payload.resize(4, 0);  // PADDING for the sample
  std::vector<std::uint8_t> pkt(64 + payload.size() + kTagLen);
  Writer w(pkt);
  w.U8(0xc0 | 0x01);  // Initial, 2-byte packet number
  w.UInt(kVersion1, 4);
  w.U8(h->scid.len);
  w.Put(h->scid.bytes());
  w.U8(serverCid.len);
  w.Put(serverCid.bytes());
  w.Varint(0);
  w.VarintN(2 + payload.size() + kTagLen, 2);
  std::size_t pnPos = w.size();
  w.UInt(pn, 2);
  std::size_t hdr = w.size();
  w.Put(payload);
  w.Zeros(kTagLen);
  if (!w.ok()) return 0;
  keys.write.Seal(pn, Bytes(pkt.data(), hdr), MutBytes(pkt.data() + hdr, payload.size()), pkt.data() + hdr + payload.size());
  ProtectHeader(keys.write, MutBytes(pkt.data(), w.size()), pnPos, 2);
  c->Receive(MutBytes(pkt.data(), w.size()), 1'010'000'000);
  // Whatever state it is in, it must still answer and time out sanely.
  for (int i = 0; i < 4; ++i) {
    c->Send(out, 1'020'000'000 + i);
    if (ostrel::transport::quic::Time t = c->NextTimer()) c->OnTimer(t);
  }
  return 0;
}
