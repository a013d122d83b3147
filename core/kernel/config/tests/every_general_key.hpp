// A configuration with every general key set away from its default, shared
// by the tests that hold the reported forms of the general settings.
#pragma once

#include <string_view>

namespace ostrel::config::testdata {

inline constexpr std::string_view kEveryGeneralKey = R"(port: 7001
socks-port: 7002
redir-port: 7003
tproxy-port: 7004
mixed-port: 7005
ss-config: ss://aes-128-gcm:pw@127.0.0.1:7006
inbound-tfo: true
inbound-mptcp: true
authentication: ["alice:pw"]
skip-auth-prefixes: [10.0.0.0/8]
lan-allowed-ips: [192.168.0.0/16]
lan-disallowed-ips: [192.168.1.0/24]
allow-lan: true
bind-address: 127.0.0.1
mode: direct
unified-delay: true
log-level: warning
ipv6: false
interface-name: lo
routing-mark: 255
geo-auto-update: true
geo-update-interval: 7
geodata-mode: true
geodata-loader: memc
geosite-matcher: hybrid
tcp-concurrent: true
find-process-mode: always
global-ua: test-agent/1
etag-support: false
keep-alive-idle: 30
keep-alive-interval: 15
disable-keep-alive: true
geox-url: {geoip: "http://g.test/ip.dat", mmdb: "http://g.test/c.mmdb", asn: "http://g.test/asn.mmdb", geosite: "http://g.test/site.dat"}
)";

}  // namespace ostrel::config::testdata
