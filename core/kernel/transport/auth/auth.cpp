/*
 * Checks names and passwords against a table copied from a user list, or accepts every pair. Both
 * kinds are unchanged after construction, so Verify needs no lock.
 */
#include "core/kernel/transport/auth/auth.hpp"

#include <unordered_map>

namespace ostrel::transport::auth {

namespace {

class InMemoryAuthenticator final : public Authenticator {
 public:
  explicit InMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      storage_[u.User] = u.Pass;
      usernames_.push_back(u.User);
    }
  }
  std::vector<std::string> Users() const override { return usernames_; }
  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(std::string(user));
    if (it == storage_.end()) return false;
    // Compare every byte so the time does not tell how much matched.
    const std::string& want = it->second;
    // The loop indexes both strings by one length, so they must be equally long.
    if (want.size() != pass.size()) return false;
    // XOR gives 0 just for equal bytes, and OR keeps any difference: 0x61 against 0x63 leaves 0x02
    // set.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
      diff |= static_cast<unsigned char>(want[i]) ^ static_cast<unsigned char>(pass[i]);
    return diff == 0;
  }

 private:
  std::unordered_map<std::string, std::string> storage_;
  std::vector<std::string> usernames_;
};

class AlwaysValidAuthenticator final : public Authenticator {
 public:
  std::vector<std::string> Users() const override { return {}; }
  bool Verify(std::string_view, std::string_view) const override { return true; }
};

}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<InMemoryAuthenticator>(users);
}

const AuthenticatorPtr& AlwaysValid() {
  // Built on the first call; C++ makes that initialisation happen once even with concurrent
  // callers.
  static const AuthenticatorPtr v = std::make_shared<AlwaysValidAuthenticator>();
  return v;
}

}  // namespace ostrel::transport::auth
