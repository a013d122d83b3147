// Shadowsocks methods: a method name and a password become a keyed method
// that makes the per-session ciphers. The protocols that reuse these
// ciphers (ShadowsocksR, Snell, Trojan's cipher layer, VMess) reach them here
// rather than through the Shadowsocks framings. Two lookups share the tables: the
// outbound's exact method names (NewMethod) and the kernel's older registry
// with upper-case names and aliases (PickCipher).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/kernel/common/clock/clock.hpp"
#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/transport/sscipher/crypto.hpp"

namespace ostrel::transport::shadowsocks {

enum class Family { None, AEAD, Stream, SS2022 };

using Clock = std::function<clock::WallTime()>;

// A user of a multi-user 2022 server: its key and the first 16 bytes of the
// key's BLAKE3 hash, which the client's identity header carries.
struct User2022 {
  std::string name;
  Bytes key;
  std::array<std::uint8_t, 16> hash{};
};
using Users2022 = std::vector<User2022>;

// A keyed method, immutable and shared by every connection made with it.
class Method {
 public:
  Method(std::string name, Family family, std::size_t saltSize, Bytes key, AEADKind aead, StreamKind stream)
      : name_(std::move(name)), family_(family), saltSize_(saltSize), key_(std::move(key)), aead_(aead),
        stream_(stream) {}
  ~Method();

  // The 2022 edition's extras: the identity keys in front of the user key
  // (client), the users (multi-user server) and the clock of the time checks.
  const std::vector<Bytes>& IdentityKeys() const noexcept { return identity_; }
  const Users2022& Users() const noexcept { return users_; }
  clock::WallTime Now() const { return clock_ ? clock_() : clock::Now(); }
  AEADKind AEADType() const noexcept { return aead_; }
  bool IsChaCha() const noexcept {
    return aead_ == AEADKind::ChaCha20Poly1305 || aead_ == AEADKind::ChaCha8Poly1305;
  }

  const std::string& Name() const noexcept { return name_; }
  Family Kind() const noexcept { return family_; }
  // The salt (AEAD) or IV (stream) length; 0 for "none".
  std::size_t SaltSize() const noexcept { return saltSize_; }
  const Bytes& Key() const noexcept { return key_; }

  // The session AEAD under the subkey of salt (SaltSize() bytes).
  AEADPtr SessionAEAD(std::span<const std::uint8_t> salt) const;
  // The key stream of one direction under iv (SaltSize() bytes).
  KeyStreamPtr SessionStream(std::span<const std::uint8_t> iv, bool decrypt) const;

 private:
  std::string name_;
  Family family_;
  std::size_t saltSize_;
  Bytes key_;
  AEADKind aead_;
  StreamKind stream_;
  std::vector<Bytes> identity_;
  Users2022 users_;
  Clock clock_;

  friend errors::Result<std::shared_ptr<const Method>> NewMethod2022(std::string_view, std::string_view, Clock);
  friend errors::Result<std::shared_ptr<const Method>> WithUsers(const std::shared_ptr<const Method>&,
                                                                 const std::vector<std::pair<std::string, std::string>>&);
};
using MethodPtr = std::shared_ptr<const Method>;

// The method of an exact (case-sensitive) name, keyed from the password. An
// unknown name fails with "unknown method: <name>".
errors::Result<MethodPtr> NewMethod(std::string_view name, std::string_view password);

// A 2022 method: password is one or more standard Base64 keys joined by
// ":" (identity keys first, the user key last), each of the method's key
// length; clock stamps and checks times (the kernel's clock when empty).
errors::Result<MethodPtr> NewMethod2022(std::string_view name, std::string_view password, Clock clock = {});
// A copy of a 2022 server method that serves these users (name, Base64
// key): each client names its user in its identity header.
errors::Result<MethodPtr> WithUsers(const MethodPtr& method,
                                    const std::vector<std::pair<std::string, std::string>>& users);
// The 2022 method names.
const std::vector<std::string>& Methods2022();

// The registry lookup: case-insensitive names, "AEAD_..." names and their
// aliases, the stream ciphers and "dummy"; the key comes from Kdf(password)
// when `key` is empty. Unknown: "cipher not supported"; a key of the wrong
// length: "key size error: need <n> bytes".
errors::Result<MethodPtr> PickCipher(std::string_view name, std::span<const std::uint8_t> key,
                                       std::string_view password);

// Errors of every chunk framing on these ciphers.
const Error& ErrAuthFailed();  // "cipher: message authentication failed"
const Error& ErrZeroChunk();   // "zero chunk"

// Every exact method name NewMethod accepts, carries and keys from a free
// password (the 2022 methods, which need Base64 keys, are in Methods2022).
const std::vector<std::string>& SupportedMethods();

}  // namespace ostrel::transport::shadowsocks
