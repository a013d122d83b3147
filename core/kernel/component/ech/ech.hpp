// Encrypted Client Hello for the kernel's TLS: the client's configuration
// list fetched at each dial, the listeners' ECH keys from PEM text or a
// watched file, and the configuration-list parser.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/transport/tls13/conn.hpp"
#include "core/kernel/transport/tls13/ech.hpp"

namespace ostrel::ech {

using transport::tls13::ECHConfig;
using transport::tls13::EchKey;
using transport::tls13::ParseECHConfig;
using transport::tls13::ParseECHConfigList;

struct Config {
  // The configuration list for a server name, or an error.
  std::function<Task<errors::Result<transport::tls13::Bytes>>(ContextPtr, std::string)> GetEncryptedClientHelloConfigList;
};
using ConfigPtr = std::shared_ptr<const Config>;

// Puts the list for the configuration's server name into it (the engine
// then runs TLS 1.3 only). Without a Config nothing changes.
Task<Error> ClientHandle(const ConfigPtr& cfg, ContextPtr ctx, transport::tls13::ClientConfig& tlsConfig);

// The entries of an "ECH KEYS" block's content.
errors::Result<std::vector<EchKey>> UnmarshalECHKeys(transport::tls13::ByteView b);

// Installs the keys of text (PEM, or a path to a PEM file that is then
// watched for changes) into the server configuration. Empty text does
// nothing.
Error LoadECHKey(std::string_view text, transport::tls13::ServerConfig& cfg);

}  // namespace ostrel::ech
