// The authenticator stores the listeners ask at every connection, and the
// table of SOCKS UDP associations that lets the UDP relay check its senders
// the way the TCP side checked them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/transport/auth/auth.hpp"

namespace ostrel::listener::auth {

using transport::auth::Authenticator;
using transport::auth::AuthenticatorPtr;
using transport::auth::AuthStore;
using transport::auth::AuthStorePtr;

AuthStorePtr NewAuthStore(AuthenticatorPtr authenticator);
// The store of the top-level `authentication` users; starts empty.
const AuthStorePtr& DefaultAuthStore();
// Never has an authenticator; SetAuthenticator does nothing.
const AuthStorePtr& NoAuthStore();

// Peers that hold a live, authenticated UDP ASSOCIATE control connection.
// A SOCKS TCP listener registers each association for the life of its
// control connection; the UDP relay on the same address looks senders up.
class Associations {
 public:
  using Id = std::uint64_t;
  // port 0: any source port of that IP.
  Id Add(const boost::asio::ip::address& ip, std::uint16_t port, std::string user);
  void Remove(Id id);
  // The user of an association that covers the sender.
  std::optional<std::string> Lookup(const boost::asio::ip::address& ip, std::uint16_t port) const;
  std::size_t Size() const;

 private:
  struct Entry {
    boost::asio::ip::address ip;
    std::uint16_t port;
    std::string user;
  };
  mutable std::mutex mu_;
  Id next_ = 1;
  std::map<Id, Entry> entries_;
};
using AssociationsPtr = std::shared_ptr<Associations>;

}  // namespace ostrel::listener::auth
