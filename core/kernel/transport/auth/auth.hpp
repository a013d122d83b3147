// The user check of the inbound listeners: who may log in with which
// password, and the store through which a listener finds its current table.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::transport::auth {

struct AuthUser {
  std::string User;
  std::string Pass;
};

// Read-only once made: safe for any number of connection tasks at once.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual std::vector<std::string> Users() const = 0;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// Where a listener asks, at each connection, for the authenticator in force;
// null means no check.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr a) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// A table of the users (a later duplicate name replaces the password; the
// name list keeps every entry); null for an empty list.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

// The one authenticator that accepts every pair.
const AuthenticatorPtr& AlwaysValid();

}  // namespace ostrel::transport::auth
