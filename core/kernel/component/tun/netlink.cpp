/*
 * Builds each request of the TUN device as an rtnetlink message in a stack buffer and passes it to
 * Socket::Request, which numbers it, sends it and reads until the kernel ends the exchange. Adding
 * and deleting share one builder each for routes and rules, so a deletion names the same fields as
 * the addition it undoes. The default route lookup goes the other way: it asks for a dump, and
 * OnRoute picks the best route message by message.
 */
#include "core/kernel/component/tun/netlink.hpp"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace ostrel::tun::netlink {
namespace {

// The mnl_attr_put calls do not check the room left, so the headers and all attributes of one
// request must fit in this.
constexpr std::size_t kMsgSize = 8192;


// to_bytes gives network byte order, which address attributes carry. The length of 4 or 16 has to
// agree with the family set in the message's header.
void PutAddr(nlmsghdr* nlh, std::uint16_t type, const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    mnl_attr_put(nlh, type, 4, b.data());
  } else {
    auto b = a.to_v6().to_bytes();
    mnl_attr_put(nlh, type, 16, b.data());
  }
}

}  // namespace

Error SysError(const char* what, int err) {
  Error cause = Error::FromCode(boost::system::error_code(err, boost::system::system_category()));
  return Error::Wrap(std::string(what) + ": " + cause.Text(), cause);
}

// A failed bind closes the socket again, so Ok() stands for both steps. The kernel chooses the
// port id, and it is read back because Request checks answers against it.
Socket::Socket() {
  nl_ = mnl_socket_open(NETLINK_ROUTE);
  if (nl_ && mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(nl_);
    nl_ = nullptr;
  }
  if (nl_) port_ = mnl_socket_get_portid(nl_);
  seq_ = static_cast<std::uint32_t>(time(nullptr));
}

Socket::~Socket() {
  if (nl_) mnl_socket_close(nl_);
}

// msg must start with a finished nlmsghdr, since nlmsg_len decides how much is sent.
Error Socket::Request(const char* what, void* msg, int (*cb)(const void*, void*), void* data) {
  if (!nl_) return SysError(what, EBADF);
  auto* nlh = static_cast<nlmsghdr*>(msg);
  nlh->nlmsg_seq = ++seq_;
  // A change has no answer of its own, so the acknowledgement carries its result. A dump, the case
  // with cb, ends with NLMSG_DONE instead.
  if (!cb) nlh->nlmsg_flags |= NLM_F_ACK;
  if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return SysError(what, errno);
  std::vector<char> buf(1 << 16);
  for (;;) {
    int n = static_cast<int>(mnl_socket_recvfrom(nl_, buf.data(), buf.size()));
    if (n < 0) return SysError(what, errno);
    // An error message from the kernel comes back as -1 with errno set. An acknowledgement (error
    // code 0) or the end of a dump gives MNL_CB_STOP; otherwise more datagrams follow and the loop
    // reads on.
    int r = mnl_cb_run(buf.data(), n, nlh->nlmsg_seq, port_, reinterpret_cast<mnl_cb_t>(cb), data);
    if (r < 0) return SysError(what, errno);
    if (r == MNL_CB_STOP) return {};
  }
}

// The lookup happens in the calling thread's network namespace, not in that of a Socket opened
// earlier.
errors::Result<int> LinkIndex(const std::string& name) {
  unsigned i = if_nametoindex(name.c_str());
  if (i == 0) return SysError("find tun interface", errno);
  return {static_cast<int>(i), {}};
}

Error SetLinkUp(Socket& s, int index, std::uint32_t mtu) {
  char buf[kMsgSize];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  ifm->ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter, so the interface's other flags stay as they are. An
  // mtu of 0 leaves the MTU alone too.
  ifm->ifi_change = IFF_UP;
  if (mtu) mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  return s.Request("set tun interface up", nlh);
}

Error AddAddress(Socket& s, int index, const constant::Prefix& p) {
  char buf[kMsgSize];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWADDR;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = p.Addr().is_v4() ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = static_cast<unsigned char>(p.Bits());
  ifa->ifa_index = static_cast<unsigned>(index);
  // No duplicate address detection on a point-to-point device: the address
  // is usable at once.
  if (!p.Addr().is_v4()) ifa->ifa_flags = IFA_F_NODAD;
  // The address keeps its host bits, unlike a route's. Both attributes hold the device's own
  // address; a different IFA_ADDRESS would name a peer.
  PutAddr(nlh, IFA_LOCAL, p.Addr());
  PutAddr(nlh, IFA_ADDRESS, p.Addr());
  return s.Request("add tun address", nlh);
}

namespace {
Error RouteRequest(Socket& s, std::uint16_t type, int table, int index, const constant::Prefix& p) {
  char buf[kMsgSize];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | (type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_REPLACE : 0);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  const constant::Prefix m = p.Masked();
  rtm->rtm_family = m.Addr().is_v4() ? AF_INET : AF_INET6;
  rtm->rtm_dst_len = static_cast<unsigned char>(m.Bits());
  // The header's table field has 8 bits. Table 2022 does not fit, so the header says
  // RT_TABLE_UNSPEC and RTA_TABLE below carries the number.
  rtm->rtm_table = table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_scope = index ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  rtm->rtm_type = index ? RTN_UNICAST : RTN_UNREACHABLE;
  mnl_attr_put_u32(nlh, RTA_TABLE, static_cast<std::uint32_t>(table));
  if (m.Bits() > 0) PutAddr(nlh, RTA_DST, m.Addr());
  if (index) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<std::uint32_t>(index));
  return s.Request(type == RTM_NEWROUTE ? "add tun route" : "delete tun route", nlh);
}

Error RuleRequest(Socket& s, std::uint16_t type, const Rule& r) {
  char buf[kMsgSize];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  // Without NLM_F_EXCL the kernel accepts a second identical rule, so one deletion undoes one
  // addition.
  nlh->nlmsg_flags = NLM_F_REQUEST | (type == RTM_NEWRULE ? NLM_F_CREATE : 0);
  // libmnl zeroes this header, so a selector left unset below matches everything.
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = r.v6 ? AF_INET6 : AF_INET;
  frh->action = r.unreachable ? FR_ACT_UNREACHABLE : FR_ACT_TO_TBL;
  frh->table = r.table < 256 ? static_cast<unsigned char>(r.table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  if (r.invert) frh->flags |= FIB_RULE_INVERT;
  mnl_attr_put_u32(nlh, FRA_PRIORITY, r.priority);
  if (!r.unreachable) mnl_attr_put_u32(nlh, FRA_TABLE, r.table);
  if (r.dst.IsValid()) {
    const constant::Prefix m = r.dst.Masked();
    frh->dst_len = static_cast<unsigned char>(m.Bits());
    if (m.Bits() > 0) PutAddr(nlh, FRA_DST, m.Addr());
  }
  if (!r.iif.empty()) mnl_attr_put_strz(nlh, FRA_IIFNAME, r.iif.c_str());
  if (!r.oif.empty()) mnl_attr_put_strz(nlh, FRA_OIFNAME, r.oif.c_str());
  if (r.fwmark) {
    mnl_attr_put_u32(nlh, FRA_FWMARK, r.fwmark);
    // The full mask makes the rule match only packets whose whole mark is equal.
    mnl_attr_put_u32(nlh, FRA_FWMASK, 0xffffffff);
  }
  if (r.hasUidRange) {
    fib_rule_uid_range u{r.uidStart, r.uidEnd};
    mnl_attr_put(nlh, FRA_UID_RANGE, sizeof(u), &u);
  }
  if (r.hasSport) {
    fib_rule_port_range pr{r.sportStart, r.sportEnd};
    mnl_attr_put(nlh, FRA_SPORT_RANGE, sizeof(pr), &pr);
  }
  if (r.hasDport) {
    fib_rule_port_range pr{r.dportStart, r.dportEnd};
    mnl_attr_put(nlh, FRA_DPORT_RANGE, sizeof(pr), &pr);
  }
  // 0 is a meaningful value here (it rejects a lookup that found only a default route), hence the
  // all-ones value for unset.
  if (r.suppressPrefixLength != 0xffffffff) mnl_attr_put_u32(nlh, FRA_SUPPRESS_PREFIXLEN, r.suppressPrefixLength);
  return s.Request(type == RTM_NEWRULE ? "add tun rule" : "delete tun rule", nlh);
}

struct DefaultScan {
  int skip = 0;
  int found = 0;
  int bestMetric = 0x7fffffff;
};

int OnRoute(const void* msg, void* data) {
  auto* nlh = static_cast<const nlmsghdr*>(msg);
  auto* scan = static_cast<DefaultScan*>(data);
  auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  // Destination length 0 is a default route; an unreachable one offers no way out and is passed
  // over.
  if (rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  std::uint32_t table = rtm->rtm_table, oif = 0, metric = 0;
  auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(*rtm)));
  for (; mnl_attr_ok(attr, static_cast<int>(static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh)) -
                                            reinterpret_cast<const char*>(attr)));
       attr = mnl_attr_next(attr)) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_TABLE: table = mnl_attr_get_u32(attr); break;
      case RTA_OIF: oif = mnl_attr_get_u32(attr); break;
      case RTA_PRIORITY: metric = mnl_attr_get_u32(attr); break;
      default: break;
    }
  }
  // The dump covers other tables too, so the main table is selected here. A multipath route lists
  // its interfaces in another attribute, leaves oif at 0 and is skipped.
  if (table != RT_TABLE_MAIN || oif == 0 || static_cast<int>(oif) == scan->skip) return MNL_CB_OK;
  // A route without a metric counts as 0. Of metrics 600 and 100 the second wins; on a tie the
  // route seen first stays.
  if (static_cast<int>(metric) < scan->bestMetric) {
    scan->bestMetric = static_cast<int>(metric);
    scan->found = static_cast<int>(oif);
  }
  return MNL_CB_OK;
}

}  // namespace

Error AddRoute(Socket& s, int table, int index, const constant::Prefix& p) { return RouteRequest(s, RTM_NEWROUTE, table, index, p); }
Error DelRoute(Socket& s, int table, int index, const constant::Prefix& p) { return RouteRequest(s, RTM_DELROUTE, table, index, p); }
Error AddRule(Socket& s, const Rule& r) { return RuleRequest(s, RTM_NEWRULE, r); }
Error DelRule(Socket& s, const Rule& r) { return RuleRequest(s, RTM_DELRULE, r); }

// Each family gets a fresh scan, so an IPv4 default route wins over an IPv6 one whatever their
// metrics.
errors::Result<int> DefaultRouteInterface(Socket& s, int skipIndex) {
  for (int family : {AF_INET, AF_INET6}) {
    char buf[kMsgSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(family);
    DefaultScan scan;
    scan.skip = skipIndex;
    if (Error e = s.Request("list routes", nlh, OnRoute, &scan)) return e;
    if (scan.found) return {scan.found, {}};
  }
  return {0, {}};
}

}  // namespace ostrel::tun::netlink
