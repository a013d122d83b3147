// A protocol's settings are one record that both its outbound and its
// listener embed: a key set in a proxy entry and in a listener entry lands in
// the same field of that record on both sides.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/kernel/adapter/outbound/hysteria2.hpp"
#include "core/kernel/adapter/outbound/mieru.hpp"
#include "core/kernel/adapter/outbound/shadowsocks.hpp"
#include "core/kernel/adapter/outbound/sudoku.hpp"
#include "core/kernel/adapter/outbound/trojan.hpp"
#include "core/kernel/adapter/outbound/trusttunnel.hpp"
#include "core/kernel/adapter/outbound/tuic.hpp"
#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/adapter/outbound/vmess.hpp"
#include "core/kernel/adapter/parser.hpp"
#include "core/kernel/common/structure/yaml.hpp"
#include "core/kernel/listener/inbound/hysteria2.hpp"
#include "core/kernel/listener/inbound/mieru.hpp"
#include "core/kernel/listener/inbound/shadowsocks.hpp"
#include "core/kernel/listener/inbound/sudoku.hpp"
#include "core/kernel/listener/inbound/trojan.hpp"
#include "core/kernel/listener/inbound/trusttunnel.hpp"
#include "core/kernel/listener/inbound/tuic.hpp"
#include "core/kernel/listener/inbound/vless.hpp"
#include "core/kernel/listener/inbound/vmess.hpp"
#include "core/kernel/listener/listener.hpp"

namespace ostrel {
namespace {

namespace inbound = listener::inbound;

// A text that does not parse is recorded as a failure but still returns a value, since EXPECT does
// not stop a function that has a result.
structure::Value Entry(const std::string& text) {
  auto [v, e] = structure::ParseYAML(text);
  EXPECT_FALSE(e) << text;
  return v;
}

// Checks one decoded proxy and listener: get picks the protocol's settings
// record from either side's option, field is the key under test.
using Probe = std::function<void(const constant::ProxyAdapter&, const constant::InboundConfig&)>;

// Out and In are named by the caller and the rest is deduced. F comes from both the field and
// want, so the two must agree exactly; that is why the cases write std::uint64_t{12345678} and
// std::string("TCP") instead of a bare literal.
template <class Out, class In, class Get, class S, class F>
Probe Same(Get get, F S::*field, F want) {
  // Everything is captured by value because the probe is stored in a Case and runs long after Same
  // has returned.
  return [get, field, want](const constant::ProxyAdapter& a, const constant::InboundConfig& c) {
    // Some outbounds come inside an AutoCloseProxyAdapter. The cast gives null for a bare one, and
    // the next line then looks at the adapter itself.
    const auto* wrapper = dynamic_cast<const outbound::AutoCloseProxyAdapter*>(&a);
    const auto* out = dynamic_cast<const Out*>(wrapper ? wrapper->Wrapped().get() : &a);
    const auto* in = dynamic_cast<const In*>(&c);
    // A wrong concrete type would make the dereferences below invalid. ASSERT returns only from
    // this probe, so the remaining protocols are still checked.
    ASSERT_NE(out, nullptr);
    ASSERT_NE(in, nullptr);
    // Binding to S on both sides is the point of the test: it compiles only if get yields that one
    // settings type from either option. The getters spell out their reference return type, as a
    // plain lambda would return a copy.
    const S& fromOut = get(out->Option());
    const S& fromIn = get(*in);
    // Both sides are compared with the wanted value and not with each other, since two fields left
    // at their default would also be equal. The label tells which side lost the key.
    EXPECT_EQ(fromOut.*field, want) << "outbound";
    EXPECT_EQ(fromIn.*field, want) << "listener";
  };
}

// Joins several lambdas into one callable and lets the argument type choose. It serves the
// protocols whose record sits in different places, such as XHTTPOpts in the outbound and
// XHTTPConfig in the listener; where both options convert to the record, one generic lambda is
// enough.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

struct Case {
  const char* protocol;
  // The key under test may sit under differently named parents, for example ss-opts here and
  // ss-option in the listener entry, as long as it ends in the same record.
  std::string proxy;     // a proxy entry with the key set
  std::string listener;  // a listener entry with the same key set
  Probe probe;
};

TEST(SettingsReach, OneKeyLandsInTheSameRecordOnBothSides) {
  // The entries are parsed but never started, so port 0 and a certificate named c are enough. For
  // vless and vmess the listener holds the record per user, so the key is set inside users and
  // read with Users.at(0), which throws if no user was decoded. To add a protocol, pick a value
  // that differs from the field's default, or the check passes without the key being read.
  const Case cases[] = {
      {"hysteria2",
       "{name: h, type: hysteria2, server: 127.0.0.1, port: 443, password: p, "
       "max-connection-receive-window: 12345678}",
       "{name: h, type: hysteria2, port: 0, certificate: c, private-key: k, max-connection-receive-window: 12345678}",
       Same<outbound::Hysteria2, inbound::Hysteria2Option>(
           [](const auto& o) -> const transport::hysteria2::Settings& { return o; },
           &transport::hysteria2::Settings::MaxConnectionReceiveWindow, std::uint64_t{12345678})},
      {"xhttp",
       "{name: x, type: vless, server: 127.0.0.1, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
       "network: xhttp, xhttp-opts: {path: /x, uplink-chunk-size: 1000-2000}}",
       "{name: x, type: vless, port: 0, users: [{uuid: b831381d-6324-4d53-ad4f-8cda48b30811}], "
       "xhttp-config: {path: /x, uplink-chunk-size: 1000-2000}}",
       Same<outbound::Vless, inbound::VlessOption>(
           Overload{[](const outbound::VlessOption& o) -> const transport::xhttp::Settings& { return o.XHTTPOpts; },
                    [](const inbound::VlessOption& o) -> const transport::xhttp::Settings& { return o.XHTTPConfig; }},
           &transport::xhttp::Settings::UplinkChunkSize, std::string("1000-2000"))},
      {"sudoku", "{name: s, type: sudoku, server: 127.0.0.1, port: 443, key: k, custom-table: xpxvvpvv}",
       "{name: s, type: sudoku, port: 0, key: k, custom-table: xpxvvpvv}",
       Same<outbound::Sudoku, inbound::SudokuOption>([](const auto& o) -> const transport::sudoku::Settings& { return o; },
                                                     &transport::sudoku::Settings::CustomTable, std::string("xpxvvpvv"))},
      {"tuic", "{name: t, type: tuic, server: 127.0.0.1, port: 443, token: t, bbr-profile: conservative}",
       "{name: t, type: tuic, port: 0, token: [t], certificate: c, private-key: k, bbr-profile: conservative}",
       Same<outbound::Tuic, inbound::TuicOption>([](const auto& o) -> const transport::tuic::Settings& { return o; },
                                                 &transport::tuic::Settings::BBRProfile, std::string("conservative"))},
      {"vless",
       "{name: v, type: vless, server: 127.0.0.1, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
       "flow: xtls-rprx-vision}",
       "{name: v, type: vless, port: 0, users: [{uuid: b831381d-6324-4d53-ad4f-8cda48b30811, flow: xtls-rprx-vision}]}",
       Same<outbound::Vless, inbound::VlessOption>(
           Overload{[](const outbound::VlessOption& o) -> const transport::vless::Settings& { return o; },
                    [](const inbound::VlessOption& o) -> const transport::vless::Settings& { return o.Users.at(0); }},
           &transport::vless::Settings::Flow, std::string("xtls-rprx-vision"))},
      {"vmess",
       "{name: v, type: vmess, server: 127.0.0.1, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
       "alterId: 4, cipher: auto}",
       "{name: v, type: vmess, port: 0, users: [{uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 4}]}",
       Same<outbound::Vmess, inbound::VmessOption>(
           Overload{[](const outbound::VmessOption& o) -> const transport::vmess::Settings& { return o; },
                    [](const inbound::VmessOption& o) -> const transport::vmess::Settings& { return o.Users.at(0); }},
           &transport::vmess::Settings::AlterID, 4)},
      {"trojan",
       "{name: t, type: trojan, server: 127.0.0.1, port: 443, password: p, "
       "ss-opts: {enabled: true, method: aes-256-gcm, password: sp}}",
       "{name: t, type: trojan, port: 0, users: [{password: p}], "
       "ss-option: {enabled: true, method: aes-256-gcm, password: sp}}",
       Same<outbound::Trojan, inbound::TrojanOption>(
           Overload{[](const outbound::TrojanKept& o) -> const transport::trojan::SSLayer& { return o.SSOpts; },
                    [](const inbound::TrojanOption& o) -> const transport::trojan::SSLayer& { return o.TrojanSSOption; }},
           &transport::trojan::SSLayer::Method, std::string("aes-256-gcm"))},
      {"mieru",
       "{name: m, type: mieru, server: 127.0.0.1, port: 443, transport: TCP, username: u, password: p}",
       "{name: m, type: mieru, port: 0, transport: TCP, users: {u: p}}",
       Same<outbound::Mieru, inbound::MieruOption>([](const auto& o) -> const transport::mieru::Settings& { return o; },
                                                   &transport::mieru::Settings::Transport, std::string("TCP"))},
      {"trusttunnel",
       "{name: t, type: trusttunnel, server: 127.0.0.1, port: 443, username: u, password: p, cwnd: 48}",
       "{name: t, type: trusttunnel, port: 0, certificate: c, private-key: k, cwnd: 48}",
       Same<outbound::TrustTunnel, inbound::TrustTunnelOption>(
           [](const auto& o) -> const transport::trusttunnel::Settings& { return o; }, &transport::trusttunnel::Settings::CWND, 48)},
      {"shadowsocks", "{name: s, type: ss, server: 127.0.0.1, port: 443, password: p, cipher: aes-256-gcm}",
       "{name: s, type: shadowsocks, port: 0, password: p, cipher: aes-256-gcm}",
       Same<outbound::ShadowSocks, inbound::ShadowSocksOption>(
           [](const auto& o) -> const transport::shadowsocks::Settings& { return o; }, &transport::shadowsocks::Settings::Cipher,
           std::string("aes-256-gcm"))},
  };
  for (const auto& c : cases) {
    // Names the protocol in each failure, as all cases share the same lines in the probe.
    SCOPED_TRACE(c.protocol);
    // A parse error on either side ends the whole test, unlike a failed probe, because there would
    // be no object to look into.
    auto [proxy, perr] = adapter::ParseProxy(Entry(c.proxy));
    ASSERT_FALSE(perr) << perr.Text();
    auto [l, lerr] = listener::ParseListener(Entry(c.listener));
    ASSERT_FALSE(lerr) << lerr.Text();
    // The probe receives plain references, so proxy and l have to stay alive until it returns; as
    // locals of the loop body they do.
    c.probe(*proxy->Adapter(), *l->Config());
  }
}

}  // namespace
}  // namespace ostrel
