/*
 * Keeps the current authenticator behind a mutex and records which peers may send UDP, and as
 * which user. A reader gets a copy of the pointer taken under the lock, so a swap through
 * SetAuthenticator shows at the next Authenticator call. The table works by ids: Add hands one
 * out, and that id must go to Remove to end the entry.
 */
#include "core/kernel/listener/auth/auth.hpp"

#include "core/kernel/constant/metadata.hpp"

namespace ostrel::listener::auth {

namespace {

class AuthStoreImpl final : public AuthStore {
 public:
  explicit AuthStoreImpl(AuthenticatorPtr a) : a_(std::move(a)) {}
  AuthenticatorPtr Authenticator() const override {
    std::lock_guard lk(mu_);
    return a_;
  }
  void SetAuthenticator(AuthenticatorPtr a) override {
    std::lock_guard lk(mu_);
    a_ = std::move(a);
  }

 private:
  mutable std::mutex mu_;
  AuthenticatorPtr a_;
};

class NilAuthStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

}  // namespace

AuthStorePtr NewAuthStore(AuthenticatorPtr authenticator) { return std::make_shared<AuthStoreImpl>(std::move(authenticator)); }

const AuthStorePtr& DefaultAuthStore() {
  static const AuthStorePtr s = NewAuthStore(nullptr);
  return s;
}

const AuthStorePtr& NoAuthStore() {
  static const AuthStorePtr s = std::make_shared<NilAuthStore>();
  return s;
}

Associations::Id Associations::Add(const boost::asio::ip::address& ip, std::uint16_t port, std::string user) {
  std::lock_guard lk(mu_);
  Id id = next_++;
  // Add and Lookup both pass the address through Unmap, so the comparison in Lookup sees both in
  // the same form.
  entries_.emplace(id, Entry{constant::Unmap(ip), port, std::move(user)});
  return id;
}

void Associations::Remove(Id id) {
  std::lock_guard lk(mu_);
  entries_.erase(id);
}

std::optional<std::string> Associations::Lookup(const boost::asio::ip::address& ip, std::uint16_t port) const {
  auto a = constant::Unmap(ip);
  std::lock_guard lk(mu_);
  // Ids only grow, so the oldest match wins: with id 1 on port 0 and id 2 on port 5000 of one IP,
  // a sender at port 5000 gets the user of id 1.
  for (const auto& [id, e] : entries_)
    if (e.ip == a && (e.port == 0 || e.port == port)) return e.user;
  return std::nullopt;
}

std::size_t Associations::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace ostrel::listener::auth
