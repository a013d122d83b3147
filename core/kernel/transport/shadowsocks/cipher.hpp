// Shadowsocks methods: a method name and a password become a keyed method
// that makes the per-session ciphers. Two lookups share the tables: the
// outbound's exact method names (NewMethod) and the kernel's older registry
// with upper-case names and aliases (PickCipher).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/transport/shadowsocks/crypto.hpp"

namespace ostrel::shadowsocks {

enum class Family { None, AEAD, Stream };

// A keyed method, immutable and shared by every connection made with it.
class Method {
 public:
  Method(std::string name, Family family, std::size_t saltSize, Bytes key, AEADKind aead, StreamKind stream)
      : name_(std::move(name)), family_(family), saltSize_(saltSize), key_(std::move(key)), aead_(aead),
        stream_(stream) {}
  ~Method();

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
};
using MethodPtr = std::shared_ptr<const Method>;

// The method of an exact (case-sensitive) name, keyed from the password. An
// unknown name fails with "unknown method: <name>"; a name this build knows
// but does not carry fails with "<name>: not supported in this build".
errors::Result<MethodPtr> NewMethod(std::string_view name, std::string_view password);

// The registry lookup: case-insensitive names, "AEAD_..." names and their
// aliases, the stream ciphers and "dummy"; the key comes from Kdf(password)
// when `key` is empty. Unknown: "cipher not supported"; a key of the wrong
// length: "key size error: need <n> bytes".
errors::Result<MethodPtr> PickCipher(std::string_view name, std::span<const std::uint8_t> key,
                                       std::string_view password);

// Every exact method name NewMethod accepts and carries.
const std::vector<std::string>& SupportedMethods();

}  // namespace ostrel::shadowsocks
