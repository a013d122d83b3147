// The data channel: seals tunnel payloads into OpenVPN data packets and opens
// received ones, AEAD (AES-GCM, ChaCha20-Poly1305) or AES-CBC with HMAC,
// with outgoing packet ids and a replay window for incoming ones.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "core/kernel/transport/openvpn/crypto.hpp"
#include "core/kernel/transport/openvpn/keymethod.hpp"

namespace ostrel::transport::openvpn {

class DataChannel {
 public:
  // maxPackets: packets sealed under this key before Encrypt refuses; the
  // packet id never wraps.
  static errors::Result<std::unique_ptr<DataChannel>> New(const KeyMaterial* keys, std::string_view cipher,
                                                          std::string_view auth, std::uint32_t peerID,
                                                          std::uint32_t maxPackets = 0xFF000000u,
                                                          std::uint8_t keyID = 0);
  errors::Result<Bytes> Encrypt(ByteView payload);
  errors::Result<Bytes> Decrypt(ByteView packet);
  const Bytes& Header() const { return header_; }
  // Whether the send counter reached its limit.
  bool Exhausted() const;
  std::uint32_t SentPackets() const;
  std::uint8_t KeyID() const { return keyID_; }

 private:
  DataChannel() = default;
  errors::Result<std::uint32_t> nextPacketID();
  Error acceptPacketID(std::uint32_t id);
  Error fillCBCIV(std::uint8_t* out);
  // The additional data of an AEAD packet, a P_DATA_V2 header and the id,
  // written into ad; its length.
  std::size_t AdditionalData(ByteView header, const std::uint8_t* id, std::uint8_t ad[8]) const;

  bool aead_ = false, chacha_ = false;
  std::unique_ptr<detail::Cipher> send_, recv_;
  std::unique_ptr<detail::Mac> sendMac_, recvMac_;
  std::mutex sendMacMu_, recvMacMu_;
  std::size_t authSize_ = 0;
  std::array<std::uint8_t, 12> sendImplicitIV_{}, recvImplicitIV_{};
  std::uint32_t peerID_ = 0xFFFFFF;
  Bytes header_;
  std::uint32_t maxPackets_ = 0;
  std::uint8_t keyID_ = 0;

  mutable std::mutex mu_;
  std::uint32_t sendPacketID_ = 0;
  ReplayWindow recvWindow_;

  std::mutex randMu_;
  Bytes randBuf_;
  std::size_t randOffset_ = 0;
};

// The size of a received packet's header, or why it is no data packet.
errors::Result<std::size_t> dataPacketHeaderSize(ByteView packet);
Error pkcs7Unpad(ByteView data, std::size_t blockSize, std::size_t& outLen);

}  // namespace ostrel::transport::openvpn
