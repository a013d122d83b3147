// The kcptun settings as the configuration reads them: a Shadowsocks
// outbound's kcptun plug-in options and a listener's kcp-tun section.
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/common/structure/tags.hpp"
#include "core/kernel/transport/kcptun/kcptun.hpp"

namespace ostrel::transport::kcptun {

namespace {
// Each key is optional in the plug-in options, the listener section and the
// JSON form.
constexpr std::string_view kEveryFormOptional = "obfs,omitempty inbound,omitempty json,omitempty";
}  // namespace

// Zero and the empty string stand for unset: Config::FillDefaults replaces them in many of these
// fields, so an mtu given as 0 ends as 1350, as if the key had been left out.
OSTREL_DESCRIBE(Config, f) {
  f.Field("Key", &Config::Key, structure::KeyTags("key", kEveryFormOptional));
  f.Field("Crypt", &Config::Crypt, structure::KeyTags("crypt", kEveryFormOptional));
  f.Field("Mode", &Config::Mode, structure::KeyTags("mode", kEveryFormOptional));
  f.Field("Conn", &Config::Conn, structure::KeyTags("conn", kEveryFormOptional));
  // Counted in seconds. FillDefaults keeps a zero here, which turns off renewal by age and the
  // scavenger task.
  f.Field("AutoExpire", &Config::AutoExpire, structure::KeyTags("autoexpire", kEveryFormOptional));
  // Seconds past a session's own expiry before it is closed; it has an effect only when autoexpire
  // is above zero.
  f.Field("ScavengeTTL", &Config::ScavengeTTL, structure::KeyTags("scavengettl", kEveryFormOptional));
  f.Field("MTU", &Config::MTU, structure::KeyTags("mtu", kEveryFormOptional));
  f.Field("RateLimit", &Config::RateLimit, structure::KeyTags("ratelimit", kEveryFormOptional));
  f.Field("SndWnd", &Config::SndWnd, structure::KeyTags("sndwnd", kEveryFormOptional));
  f.Field("RcvWnd", &Config::RcvWnd, structure::KeyTags("rcvwnd", kEveryFormOptional));
  f.Field("DataShard", &Config::DataShard, structure::KeyTags("datashard", kEveryFormOptional));
  f.Field("ParityShard", &Config::ParityShard, structure::KeyTags("parityshard", kEveryFormOptional));
  f.Field("DSCP", &Config::DSCP, structure::KeyTags("dscp", kEveryFormOptional));
  // Both ends must agree on this one, as it decides whether the KCP byte stream is wrapped in
  // compression.
  f.Field("NoComp", &Config::NoComp, structure::KeyTags("nocomp", kEveryFormOptional));
  f.Field("AckNodelay", &Config::AckNodelay, structure::KeyTags("acknodelay", kEveryFormOptional));
  f.Field("NoDelay", &Config::NoDelay, structure::KeyTags("nodelay", kEveryFormOptional));
  // Together with nodelay, resend and nc, this is overwritten when the mode names a preset: mode
  // "fast" makes it 30 whatever was read here.
  f.Field("Interval", &Config::Interval, structure::KeyTags("interval", kEveryFormOptional));
  f.Field("Resend", &Config::Resend, structure::KeyTags("resend", kEveryFormOptional));
  // The one key that is not its member's name in lower case.
  f.Field("NoCongestion", &Config::NoCongestion, structure::KeyTags("nc", kEveryFormOptional));
  f.Field("SockBuf", &Config::SockBuf, structure::KeyTags("sockbuf", kEveryFormOptional));
  f.Field("SmuxVer", &Config::SmuxVer, structure::KeyTags("smuxver", kEveryFormOptional));
  f.Field("SmuxBuf", &Config::SmuxBuf, structure::KeyTags("smuxbuf", kEveryFormOptional));
  f.Field("FrameSize", &Config::FrameSize, structure::KeyTags("framesize", kEveryFormOptional));
  // MuxOptions refuses a value above smuxbuf, so lowering smuxbuf alone can make the pair invalid.
  f.Field("StreamBuf", &Config::StreamBuf, structure::KeyTags("streambuf", kEveryFormOptional));
  f.Field("KeepAlive", &Config::KeepAlive, structure::KeyTags("keepalive", kEveryFormOptional));
}

}  // namespace ostrel::transport::kcptun
