// Restls: a proxy stream behind a real TLS 1.2 or 1.3 handshake, on the
// ShadowTLS v3 handshake steps of tlsmask (signed session id, masked and
// tagged server records) keyed with "restls:" and the password. Its data records differ:
//   tag(4) | length(2) | answers(1) | data | padding
// where the tag is the direction's chained HMAC over the rest, and the
// client's first records follow the script's lengths. A script line is
//   LEN[~RAND|?RAND][<N]
// (lines separated by ","): a record of LEN bytes plus up to RAND more at
// random, after which the server sends N records of padding, so the traffic
// shape of a browser's first requests and answers is imitated.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/transport/tlsmask/tlsmask.hpp"

namespace ostrel::transport::restls {

struct ScriptLine {
  int length = 0;
  int random = 0;
  int answers = 0;
};
// The script text; "restls: bad script line: %s" for a line that is not
// one. Lengths are capped to a record.
errors::Result<std::vector<ScriptLine>> ParseScript(std::string_view text);
// The script used when the configuration gives none.
inline constexpr std::string_view kDefaultScript = "250?100<1,350~100<1,600~100,300~200,300~100";

struct Config {
  std::string ServerName;
  std::string Password;
  bool TLS12 = false;  // version hint "tls12"; else "tls13"
  std::vector<ScriptLine> Script;
  // The HMAC key of the handshake and the chains.
  std::string Key() const { return "restls:" + Password; }
};
// From the plug-in's settings. Errors: "restls: unknown version hint: %s",
// the script's, "restls: empty password".
errors::Result<Config> NewRestlsConfig(std::string serverName, std::string password, std::string_view versionHint,
                                       std::string_view script);

// The handshake (through the given TLS handshake) and the Restls
// connection: data records over conn, which its Upstream() gives. On
// failure conn stays the caller's.
Task<errors::Result<net::ConnPtr>> Client(ContextPtr ctx, net::ConnPtr conn, Config cfg,
                                          tlsmask::TLSHandshakeFunc handshake);

}  // namespace ostrel::transport::restls
