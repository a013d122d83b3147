// The SSH outbound: TCP streams as direct-tcpip channels of one SSH
// connection, opened on the first dial and replaced once it ends. libssh2 is
// the protocol engine, run non-blocking over the kernel's own connection so
// dialer-proxy and the socket settings apply.
#pragma once

#include <memory>
#include <mutex>

#include "core/kernel/adapter/outbound/base.hpp"
#include "core/kernel/common/queue/async_mutex.hpp"

namespace ostrel::outbound {

struct SshOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
  // Without host-key the server's key cannot be checked; only this accepts it.
  bool InsecureAcceptAnyHostKey = false;
};
OSTREL_RECORD(SshOption);

namespace detail {
class RsaSigner;
}

// What the handshake uses, fixed at construction.
struct SshConfig {
  std::string User;
  std::string Password;
  std::string PrivateKey;  // key text; empty: no public-key method
  std::string Passphrase;
  // The key when it is RSA and read here: signed with SHA-2 first.
  std::shared_ptr<const detail::RsaSigner> Rsa;
  std::vector<std::string> HostKeys;  // wire encodings
  std::string HostKeyAlgorithms;      // comma separated; empty: the engine's list
  bool AcceptAnyHostKey = false;
  std::string ClientVersion;
};

namespace detail {
class SshClient;
}

class Ssh final : public Base {
 public:
  Ssh(BaseOption base, SshOption option, SshConfig config);
  ~Ssh() override;

  Task<constant::DialResult> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Error Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  const std::string& ClientVersion() const noexcept { return config_.ClientVersion; }

 private:
  using ClientResult = errors::Result<std::shared_ptr<detail::SshClient>>;
  Task<ClientResult> Connect(ContextPtr ctx);
  static Task<void> Watch(std::weak_ptr<Ssh> self, std::shared_ptr<detail::SshClient> c);

  SshOption option_;
  SshConfig config_;
  std::shared_ptr<detail::SshClient> client_;  // guarded by cMutex_ and mu_
  queue::AsyncMutex cMutex_;                   // serialises opening a connection
  std::mutex mu_;                              // guards client_ itself
};

errors::Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option);

// The identification line of a new outbound: "SSH-2.0-OpenSSH_" and one of
// 7.0-7.9 or 8.0-8.8, each major half the time.
std::string RandomSshClientVersion();

// The wire encoding of an authorized-keys line ("algorithm base64 [comment]").
errors::Result<std::string> ParseAuthorizedKey(std::string_view line);

}  // namespace ostrel::outbound
