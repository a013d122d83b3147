// Users known by a secret of fixed size (a password's digest, a UUID).
#pragma once

#include <openssl/crypto.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::listener::inbound {

// Key is a std::array of bytes. The later of two users with one key wins;
// a lookup compares the key with every key, so its time does not tell which
// one matched.
template <class Key>
class KeyedUsers {
 public:
  void Put(const Key& key, const std::string& name) {
    for (auto& [k, n] : users_)
      if (k == key) {
        n = name;
        return;
      }
    users_.emplace_back(key, name);
  }

  void Clear() { users_.clear(); }

  // nullopt for a key of another size or an unknown one.
  std::optional<std::string> Find(std::span<const std::uint8_t> key) const {
    if (key.size() != sizeof(Key)) return std::nullopt;
    const std::string* found = nullptr;
    for (const auto& [k, name] : users_)
      if (CRYPTO_memcmp(k.data(), key.data(), sizeof(Key)) == 0) found = &name;
    if (!found) return std::nullopt;
    return *found;
  }

 private:
  std::vector<std::pair<Key, std::string>> users_;
};

}  // namespace ostrel::listener::inbound
