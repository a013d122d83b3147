/*
 * Turns the plug-in settings of a Shadowsocks option into a function that wraps a server
 * connection before the Shadowsocks stream starts. The work is split in two: decoding and checking
 * happen once, when the layer is built, and the handshake runs each time the layer is called with
 * a connection. So a bad setting fails construction, while a handshake failure surfaces as the
 * error of that one call. The layers carry their own copies of the settings and keep no reference
 * to the option they came from.
 */
#include "core/kernel/adapter/outbound/ss_tls_plugins.hpp"

#include "core/kernel/adapter/outbound/plugin_opts.hpp"
#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/component/tlscarrier/restls.hpp"
#include "core/kernel/component/tlscarrier/shadowtls.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::outbound {

OSTREL_DESCRIBE(shadowTLSOption, f) {
  f.Field("Password", &shadowTLSOption::Password, "obfs:password,omitempty");
  f.Field("Host", &shadowTLSOption::Host, "obfs:host");
  f.Field("Fingerprint", &shadowTLSOption::Fingerprint, "obfs:fingerprint,omitempty");
  f.Field("Certificate", &shadowTLSOption::Certificate, "obfs:certificate,omitempty");
  f.Field("PrivateKey", &shadowTLSOption::PrivateKey, "obfs:private-key,omitempty");
  f.Field("SkipCertVerify", &shadowTLSOption::SkipCertVerify, "obfs:skip-cert-verify,omitempty");
  f.Field("Version", &shadowTLSOption::Version, "obfs:version,omitempty");
  f.Field("ALPN", &shadowTLSOption::ALPN, "obfs:alpn,omitempty");
}

// Only the script may be left out; the other three keys carry no omitempty.
OSTREL_DESCRIBE(restlsOption, f) {
  f.Field("Password", &restlsOption::Password, "obfs:password");
  f.Field("Host", &restlsOption::Host, "obfs:host");
  f.Field("VersionHint", &restlsOption::VersionHint, "obfs:version-hint");
  f.Field("RestlsScript", &restlsOption::RestlsScript, "obfs:restls-script,omitempty");
}

namespace {

// No plugin-opts at all still lacks the required keys.
structure::Value Opts(const ShadowSocksOption& option) {
  return option.PluginOpts.IsNull() ? structure::Value::MakeMap() : option.PluginOpts;
}

// A free coroutine with by-value parameters, so its frame owns all it needs while suspended. A
// coroutine lambda would read its captures from the lambda object, which may be gone by then.
Task<errors::Result<net::ConnPtr>> ShadowTLSLayer(ContextPtr ctx, net::ConnPtr c, transport::shadowtls::ShadowTLSOption o) {
  co_return co_await transport::shadowtls::NewShadowTLS(std::move(ctx), std::move(c), std::move(o));
}

errors::Result<PluginLayer> ShadowTLSPlugin(const ShadowSocksOption& option, const std::string& addr) {
  shadowTLSOption o;
  // Defaults go in before decoding; Version likewise starts at 2 from its initializer.
  o.ALPN = {"h2", "http/1.1"};
  if (Error e = PluginOptsDecoder().Decode(Opts(option), o))
    return Errorf("ss %s initialize shadow-tls-plugin error: %w", addr, e);
  transport::shadowtls::ShadowTLSOption st;
  st.Password = o.Password;
  st.Host = o.Host;
  st.Fingerprint = o.Fingerprint;
  st.Certificate = o.Certificate;
  st.PrivateKey = o.PrivateKey;
  st.SkipCertVerify = o.SkipCertVerify;
  st.Version = o.Version;
  // Comes from the Shadowsocks option itself, not from plugin-opts.
  st.ClientFingerprint = option.ClientFingerprint;
  st.ALPN = o.ALPN;
  if (st.Version < 1 || st.Version > 3)
    return Errorf("ss %s initialize shadow-tls-plugin error: %w", addr,
                  Error::New(Sprintf("shadow-tls: unknown version %d", st.Version)));
  // Without a password the HMACs of versions 2 and 3 are keyed with the
  // empty default, which anyone can compute.
  if (st.Version > 1 && st.Password.empty())
    log::Warnln("[ShadowTLS] %s: no password set, the built-in default (empty) password is used", addr);
  // The lambda is not mutable, so st is copied rather than moved into each call and the layer can
  // be called repeatedly.
  PluginLayer layer = [st](ContextPtr ctx, net::ConnPtr c) { return ShadowTLSLayer(std::move(ctx), std::move(c), st); };
  return {std::move(layer), {}};
}

Task<errors::Result<net::ConnPtr>> RestlsLayer(ContextPtr ctx, net::ConnPtr c, transport::restls::ClientSetup setup,
                                               std::string addr) {
  auto r = co_await transport::restls::NewRestls(std::move(ctx), std::move(c), std::move(setup));
  // Only the failure is rewritten, to carry the server address; a good result passes through as it
  // is.
  if (r.err()) co_return Errorf("%s (restls) connect error: %w", addr, r.err());
  co_return r;
}

errors::Result<PluginLayer> RestlsPlugin(const ShadowSocksOption& option, const std::string& addr) {
  restlsOption o;
  if (Error e = PluginOptsDecoder().Decode(Opts(option), o))
    return Errorf("ss %s initialize restls-plugin error: %w", addr, e);
  // Built once here, so settings that NewClientSetup rejects are reported at construction, not on
  // the first connection.
  auto [setup, err] =
      transport::restls::NewClientSetup(o.Host, o.Password, o.VersionHint, o.RestlsScript, option.ClientFingerprint);
  if (err) return Errorf("ss %s initialize restls-plugin error: %w", addr, err);
  PluginLayer layer = [setup = setup, addr](ContextPtr ctx, net::ConnPtr c) {
    return RestlsLayer(std::move(ctx), std::move(c), setup, addr);
  };
  return {std::move(layer), {}};
}

}  // namespace

// The plug-in name is matched exactly, case included. A caller must test the returned function as
// well as the error: for other names it is empty, and calling an empty std::function throws.
errors::Result<PluginLayer> TLSPluginLayer(const ShadowSocksOption& option, const std::string& addr) {
  if (option.Plugin == "shadow-tls") return ShadowTLSPlugin(option, addr);
  if (option.Plugin == "restls") return RestlsPlugin(option, addr);
  return {nullptr, {}};
}

}  // namespace ostrel::outbound
