// Builders for sniffer tests: ClientHello messages (hand-made and from
// OpenSSL's own client), QUIC Initial packets protected as RFC 9001 says,
// and fake packet senders and datagrams.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/kernel/common/tests/bytes.hpp"
#include "core/kernel/component/sniffer/quic.hpp"
#include "core/kernel/component/sniffer/sniffers.hpp"
#include "core/kernel/component/trie/domain_trie.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/constant/metadata.hpp"

namespace ostrel::sniffer::testing {

using Buf = std::vector<std::uint8_t>;

// The span only points into b, so b must outlive it and must not grow or be reassigned while the
// span is in use.
inline std::span<const std::byte> B(const Buf& b) { return {reinterpret_cast<const std::byte*>(b.data()), b.size()}; }
inline std::span<const std::byte> B(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

inline Buf Hex(std::string_view hex) { return ostrel::testing::Unhex(hex); }

// Network byte order, high byte first. Bits above the low 16 are dropped, which Put24 relies on
// when it hands over its whole value.
inline void Put16(Buf& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
// 0x012345 goes out as 01 23 45: the top byte here, the other two through Put16.
inline void Put24(Buf& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  Put16(b, v);
}
// The two buffers must be different objects, because insert may not read from the vector it is
// growing.
inline void Append(Buf& b, const Buf& more) { b.insert(b.end(), more.begin(), more.end()); }

struct HelloOptions {
  std::optional<std::string> sni;   // no server-name extension when absent
  std::size_t padding = 0;          // bytes of an extra padding extension (type 21)
};

// A ClientHello handshake message, from its handshake header on.
inline Buf ClientHello(const HelloOptions& o) {
  Buf exts;
  if (o.sni) {
    // The name is wrapped from the inside out, since each length counts what it encloses. For
    // "example.com" (11 bytes) the entry is 1+2+11 = 14 bytes, the list 2+14 = 16, and the whole
    // extension 2+2+16 = 20.
    Buf entry;
    // Name type 0 is host_name.
    entry.push_back(0);
    Put16(entry, o.sni->size());
    entry.insert(entry.end(), o.sni->begin(), o.sni->end());
    Buf list;
    Put16(list, entry.size());
    Append(list, entry);
    Put16(exts, 0);
    Put16(exts, list.size());
    Append(exts, list);
  }
  // The extension takes four bytes more than asked, for its type and length. A padding of 0 leaves
  // it out altogether rather than adding an empty one.
  if (o.padding) {
    Put16(exts, 21);
    Put16(exts, o.padding);
    exts.insert(exts.end(), o.padding, 0);
  }
  // 0x0303 is the TLS 1.2 number that a TLS 1.3 client also puts in this field.
  Buf body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);  // random
  body.push_back(32);
  body.insert(body.end(), 32, 0x22);  // session id
  // The length counts bytes, not suites: 2 means the single suite that follows.
  Put16(body, 2);
  Put16(body, 0x1301);
  // One compression method, the null one.
  body.push_back(1);
  body.push_back(0);
  // Written even when there are no extensions, so a hello without a name or padding ends in a zero
  // length. All extensions together must stay below 65536 bytes to fit the field.
  Put16(body, exts.size());
  Append(body, exts);
  // Type 1 is ClientHello. The 24-bit length leaves out these four header bytes, so the message is
  // body.size() + 4 bytes long.
  Buf hs = {0x01};
  Put24(hs, body.size());
  Append(hs, body);
  return hs;
}

// A TLS handshake record around a handshake message.
inline Buf Record(const Buf& hs) {
  // Content type 22 is handshake, with record version 3.1. The message goes into one record and is
  // not split, so its size must fit the 16-bit length.
  Buf r = {22, 3, 1};
  Put16(r, hs.size());
  Append(r, hs);
  return r;
}

// The first flight of OpenSSL 3.0's TLS client (`openssl s_client
// -servername real.example.com`), recorded: a record with its ClientHello.
inline Buf OpenSSLClientHello() {
  return Hex(
      "160301013d010001390303bbaedee213dc57611f1d606607ba518d13a579d4fb"
      "2ed00c10701f6e8ffea1f920effdbb4dd8ac66d1fd5b8b156f21a02d0c661ba6"
      "758442e4bf150181a1889e15003e130213031301c02cc030009fcca9cca8ccaa"
      "c02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d"
      "009c003d003c0035002f00ff010000b20000001500130000107265616c2e6578"
      "616d706c652e636f6d000b000403000102000a00160014001d0017001e001900"
      "1801000101010201030104002300000016000000170000000d002a0028040305"
      "030603080708080809080a080b08040805080604010501060103030301030204"
      "0205020602002b0009080304030303020301002d00020101003300260024001d"
      "00206bd3bba45e16d1a3ec59558242dbfda75680db7dfbf1ed5e2b0060ef2b6d"
      "8f52");
}

// --- QUIC ---------------------------------------------------------------

inline void PutVarInt(Buf& b, std::uint64_t v) {
  // The top two bits of the first byte give the encoded size: 00 for one byte, 01 for two, 10 for
  // four. So 63 becomes 3f, 1200 (0x4b0) becomes 44 b0, and 0x4000 becomes 80 00 40 00.
  if (v < 0x40) {
    b.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 0x4000) {
    Put16(b, 0x4000 | v);
  } else {
    // Four bytes leave 30 bits for the value, so v must be below 2^30; the eight-byte form is not
    // produced.
    b.push_back(static_cast<std::uint8_t>(0x80 | (v >> 24)));
    Put24(b, v & 0xffffff);
  }
}

// The offset is the data's place in the handshake stream, not in the packet. A hello cut after 100
// bytes needs offset 0 for the first piece and 100 for the rest, and the frames may then be sent
// in either order.
inline Buf CryptoFrame(std::uint64_t offset, const Buf& data) {
  Buf f = {0x06};
  PutVarInt(f, offset);
  PutVarInt(f, data.size());
  Append(f, data);
  return f;
}

struct InitialOptions {
  // The packet keys are derived from this ID, so changing it changes the protected bytes as well
  // as the header.
  Buf dcid = Hex("8394c8f03e515708");
  std::uint32_t pn = 2;
  std::uint32_t version = kQuicVersion1;
  std::uint8_t packetType = 0;  // 0 Initial, 2 Handshake
  // A lower bound only: frames that already reach this size are neither padded nor cut.
  std::size_t padTo = 1200;     // PADDING up to this datagram size
};

// A client Initial (or another long-header packet) carrying these frames,
// with packet protection and header protection applied.
inline Buf ProtectedPacket(const Buf& frames, const InitialOptions& o = {}) {
  QuicInitialKeys k;
  // Initial keys are used whatever packetType says, so a packet marked Handshake differs in its
  // header but not in how its keys are made.
  EXPECT_TRUE(DeriveQuicInitialKeys(o.version, B(o.dcid), k));
  constexpr std::size_t pnLen = 4;
  // The low two bits hold the packet number's length minus one, here 3, so an Initial starts as
  // 0xc3 before header protection.
  Buf head = {static_cast<std::uint8_t>(0xc0 | (o.packetType << 4) | (pnLen - 1))};
  head.push_back(static_cast<std::uint8_t>(o.version >> 24));
  Put24(head, o.version & 0xffffff);
  head.push_back(static_cast<std::uint8_t>(o.dcid.size()));
  Append(head, o.dcid);
  head.push_back(0);                         // no source connection ID
  // Only Initial packets have a token length field; in another type this byte would be read as
  // part of the Length.
  if (o.packetType == 0) PutVarInt(head, 0);  // no token
  Buf payload = frames;
  // What surrounds the payload: the header so far, two bytes of Length, the packet number and the
  // 16-byte tag. With the default eight-byte ID that is 16+2+4+16 = 38, so the payload is padded
  // to 1162 bytes to reach 1200.
  const std::size_t fixed = head.size() + 2 + pnLen + 16;
  // A zero byte is a PADDING frame, so the filled payload still parses as frames.
  if (fixed + payload.size() < o.padTo) payload.resize(o.padTo - fixed, 0);
  // Always the two-byte form, even for small values, because the sum above counted two bytes.
  // Length covers packet number, payload and tag, 4+1162+16 = 1182 by default, and must stay below
  // 16384.
  Put16(head, 0x4000 | (pnLen + payload.size() + 16));
  const std::size_t pnOffset = head.size();
  head.push_back(static_cast<std::uint8_t>(o.pn >> 24));
  Put24(head, o.pn & 0xffffff);

  std::array<std::uint8_t, 12> nonce = k.IV;
  // The packet number is XORed into the last four bytes of the IV. It is read from head while
  // still in the clear, so this must come before the header is masked.
  for (std::size_t i = 0; i < pnLen; ++i) nonce[12 - pnLen + i] ^= head[pnOffset + i];
  Buf ct(payload.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // The cipher is chosen first, without key or IV, so that the IV length can be set before the IV
  // is passed in.
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, k.Key.data(), nonce.data());
  // A null output makes this associated data. The tag covers the unmasked header with its packet
  // number, so head must be complete here and a reader must unmask it before decrypting.
  EVP_EncryptUpdate(c, nullptr, &n, head.data(), static_cast<int>(head.size()));
  EVP_EncryptUpdate(c, ct.data(), &n, payload.data(), static_cast<int>(payload.size()));
  // GCM adds no bytes here, but the tag can be fetched only after this call.
  EVP_EncryptFinal_ex(c, ct.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + payload.size());
  EVP_CIPHER_CTX_free(c);

  Buf pkt = head;
  Append(pkt, ct);
  std::uint8_t mask[32];
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(e, EVP_aes_128_ecb(), nullptr, k.HP.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(e, 0);
  // The sample starts four bytes past the packet number's start, which here is the first
  // ciphertext byte. The tag alone supplies 16 bytes, so even an empty payload leaves enough to
  // sample.
  EVP_EncryptUpdate(e, mask, &n, pkt.data() + pnOffset + 4, 16);
  EVP_CIPHER_CTX_free(e);
  // Only the low four bits of a long header's first byte are masked, so the packet type stays
  // readable. The next four mask bytes hide the packet number.
  pkt[0] ^= mask[0] & 0x0f;
  for (std::size_t i = 0; i < pnLen; ++i) pkt[pnOffset + i] ^= mask[1 + i];
  return pkt;
}

// The protected client Initial of RFC 9001 appendix A.2 (SNI example.com).
inline Buf Rfc9001ClientInitial() {
  // ProtectedPacket takes its keys from DeriveQuicInitialKeys, so a mistake there could go
  // unnoticed by a reader calling the same function. These fixed bytes do not depend on it.
  return Hex(
      "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11"
      "d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd449f63300099f399"
      "1c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
      "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df6212"
      "30c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5"
      "457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
      "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec"
      "4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3"
      "485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
      "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c"
      "7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f8"
      "9937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
      "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c74"
      "68449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663a"
      "c69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
      "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632"
      "291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe58964"
      "25c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
      "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ff"
      "ef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198"
      "e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
      "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73"
      "203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77f"
      "cb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
      "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03ade"
      "a2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e724047"
      "90a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
      "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f4"
      "40591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca0"
      "6948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
      "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0"
      "be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8078cdfcb3868263ff8f09400"
      "54da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
      "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9"
      "f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
      "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
      "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241"
      "e221af44860018ab0856972e194cd934");
}

// --- fakes ----------------------------------------------------------------

// Records what reaches the wrapped sender.
class RecordingSender final : public constant::PacketSender {
 public:
  void AddMapping(constant::MetadataPtr, constant::MetadataPtr) override {}
  void Close() override {
    std::lock_guard lk(mu);
    ++closes;
  }
  Task<Error> DoSniff(constant::MetadataPtr) override {
    {
      // The inner block releases the lock before the coroutine finishes.
      std::lock_guard lk(mu);
      ++sniffs;
    }
    co_return Error();
  }
  Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  constant::IPAddr RestoreReadFrom(const constant::IPAddr& a) override { return a; }
  void Send(constant::PacketAdapterPtr p) override {
    std::lock_guard lk(mu);
    auto d = p->Data();
    // The bytes are copied because Data() is a view, which for a FakePacket points into the packet
    // itself and would dangle once that is gone.
    sent.emplace_back(reinterpret_cast<const std::uint8_t*>(d.data()),
                      reinterpret_cast<const std::uint8_t*>(d.data()) + d.size());
  }

  // Guards the three fields below; a test should hold it when reading them while calls may still
  // arrive on another thread.
  std::mutex mu;
  std::vector<Buf> sent;
  int sniffs = 0;
  int closes = 0;
};

class FakePacket final : public constant::PacketAdapter {
 public:
  FakePacket(Buf data, constant::MetadataPtr m) : data_(std::move(data)), m_(std::move(m)) {}
  // Valid only as long as the packet lives.
  std::span<const std::byte> Data() const override { return B(data_); }
  void Drop() override {}
  net::Addr LocalAddr() const override { return {}; }
  // Reports the full length as written without sending or keeping anything.
  Task<IoResult> WriteBack(std::span<const std::byte> b, net::Addr) override { co_return IoResult{b.size(), {}}; }
  std::string Key() const override { return "fake"; }
  constant::MetadataPtr Metadata() const override { return m_; }

 private:
  Buf data_;
  constant::MetadataPtr m_;
};

// Metadata as for a TUN connection known only by address: no host name is filled in. dst must be a
// literal IP address, since make_address throws on other text.
inline constant::MetadataPtr PureIPMetadata(constant::NetWork net, const char* dst, std::uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->Type = constant::Type::TUN;
  m->SrcIP = boost::asio::ip::make_address("192.168.1.2");
  m->SrcPort = 50000;
  m->DstIP = boost::asio::ip::make_address(dst);
  m->DstPort = port;
  return m;
}

// The sniffer's port list of single ports.
inline PortRanges PortsOf(std::initializer_list<std::uint16_t> ports) {
  std::vector<utils::Range<std::uint16_t>> r;
  // Each port becomes a range with equal ends: 443 gives 443-443.
  for (auto p : ports) r.push_back(utils::NewRange<std::uint16_t>(p, p));
  return PortRanges(std::move(r));
}

// A domain set of the patterns, each of which must insert.
inline constant::DomainMatcherPtr Domains(std::initializer_list<const char*> patterns) {
  trie::DomainTrie<trie::Empty> t;
  // Insert's result tests true on failure. A rejected pattern marks the test as failed, but the
  // loop goes on and a set is still returned.
  for (const char* p : patterns) EXPECT_FALSE(t.Insert(p, trie::Empty{}));
  return t.NewDomainSet();
}

}  // namespace ostrel::sniffer::testing
