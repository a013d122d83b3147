// The kcptun settings as the configuration reads them: a Shadowsocks
// outbound's kcptun plug-in options and a listener's kcp-tun section.
#include "core/kernel/common/structure/structure.hpp"
#include "core/kernel/transport/kcptun/kcptun.hpp"

namespace ostrel::transport::kcptun {

OSTREL_DESCRIBE(Config, f) {
  f.Field("Key", &Config::Key, "obfs:key,omitempty inbound:key,omitempty json:key,omitempty");
  f.Field("Crypt", &Config::Crypt, "obfs:crypt,omitempty inbound:crypt,omitempty json:crypt,omitempty");
  f.Field("Mode", &Config::Mode, "obfs:mode,omitempty inbound:mode,omitempty json:mode,omitempty");
  f.Field("Conn", &Config::Conn, "obfs:conn,omitempty inbound:conn,omitempty json:conn,omitempty");
  f.Field("AutoExpire", &Config::AutoExpire, "obfs:autoexpire,omitempty inbound:autoexpire,omitempty json:autoexpire,omitempty");
  f.Field("ScavengeTTL", &Config::ScavengeTTL, "obfs:scavengettl,omitempty inbound:scavengettl,omitempty json:scavengettl,omitempty");
  f.Field("MTU", &Config::MTU, "obfs:mtu,omitempty inbound:mtu,omitempty json:mtu,omitempty");
  f.Field("RateLimit", &Config::RateLimit, "obfs:ratelimit,omitempty inbound:ratelimit,omitempty json:ratelimit,omitempty");
  f.Field("SndWnd", &Config::SndWnd, "obfs:sndwnd,omitempty inbound:sndwnd,omitempty json:sndwnd,omitempty");
  f.Field("RcvWnd", &Config::RcvWnd, "obfs:rcvwnd,omitempty inbound:rcvwnd,omitempty json:rcvwnd,omitempty");
  f.Field("DataShard", &Config::DataShard, "obfs:datashard,omitempty inbound:datashard,omitempty json:datashard,omitempty");
  f.Field("ParityShard", &Config::ParityShard, "obfs:parityshard,omitempty inbound:parityshard,omitempty json:parityshard,omitempty");
  f.Field("DSCP", &Config::DSCP, "obfs:dscp,omitempty inbound:dscp,omitempty json:dscp,omitempty");
  f.Field("NoComp", &Config::NoComp, "obfs:nocomp,omitempty inbound:nocomp,omitempty json:nocomp,omitempty");
  f.Field("AckNodelay", &Config::AckNodelay, "obfs:acknodelay,omitempty inbound:acknodelay,omitempty json:acknodelay,omitempty");
  f.Field("NoDelay", &Config::NoDelay, "obfs:nodelay,omitempty inbound:nodelay,omitempty json:nodelay,omitempty");
  f.Field("Interval", &Config::Interval, "obfs:interval,omitempty inbound:interval,omitempty json:interval,omitempty");
  f.Field("Resend", &Config::Resend, "obfs:resend,omitempty inbound:resend,omitempty json:resend,omitempty");
  f.Field("NoCongestion", &Config::NoCongestion, "obfs:nc,omitempty inbound:nc,omitempty json:nc,omitempty");
  f.Field("SockBuf", &Config::SockBuf, "obfs:sockbuf,omitempty inbound:sockbuf,omitempty json:sockbuf,omitempty");
  f.Field("SmuxVer", &Config::SmuxVer, "obfs:smuxver,omitempty inbound:smuxver,omitempty json:smuxver,omitempty");
  f.Field("SmuxBuf", &Config::SmuxBuf, "obfs:smuxbuf,omitempty inbound:smuxbuf,omitempty json:smuxbuf,omitempty");
  f.Field("FrameSize", &Config::FrameSize, "obfs:framesize,omitempty inbound:framesize,omitempty json:framesize,omitempty");
  f.Field("StreamBuf", &Config::StreamBuf, "obfs:streambuf,omitempty inbound:streambuf,omitempty json:streambuf,omitempty");
  f.Field("KeepAlive", &Config::KeepAlive, "obfs:keepalive,omitempty inbound:keepalive,omitempty json:keepalive,omitempty");
}

}  // namespace ostrel::transport::kcptun
