// The reader of an outbound's own `dns` servers. The configuration layer
// installs its nameserver parser here at start; outbounds built by it read
// their servers through it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/config/dns_config.hpp"
#include "core/kernel/constant/adapters.hpp"

namespace ostrel::outbound {

using NameServerParserFunc =
    std::function<errors::Result<std::vector<config::NameServer>>(const std::vector<std::string>& texts)>;

// Replaces the parser; an empty function uninstalls it.
void SetNameServerParser(NameServerParserFunc fn);
bool HasNameServerParser();

// Reads the texts with the installed parser; every server's queries then
// go through self. Fails with "nameserver parser is not installed" when
// none is.
Error ParseOwnNameServers(const std::vector<std::string>& texts, const constant::ProxyAdapterPtr& self,
                          std::vector<config::NameServer>& out);

}  // namespace ostrel::outbound
