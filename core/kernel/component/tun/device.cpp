/*
 * Opens and configures a Linux TUN device, moves packets through it, steers traffic to it with
 * policy routing, and watches which interface holds the default route. Device::Open goes from
 * descriptors to addresses, link and routes, and InstallRoutes records each route and rule it adds
 * so that Close can take them back. Close marks the device closed and signals an eventfd to
 * release waiting readers, while the descriptors themselves last until the destructor.
 * DefaultInterfaceMonitor uses the same eventfd scheme to stop its thread, which treats netlink
 * events only as a hint to query the default route again.
 */
#include "core/kernel/component/tun/device.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <linux/netlink.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrel::tun {
namespace {

using netlink::SysError;

// Gives an empty name for an index of zero or below, and for an interface that no longer exists.
std::string IndexName(int index) {
  char buf[IF_NAMESIZE] = {};
  if (index <= 0 || !if_indextoname(static_cast<unsigned>(index), buf)) return {};
  return buf;
}

}  // namespace

// On an early error the unique_ptr destroys the half-built device, which closes the descriptors
// already in fds_.
errors::Result<std::unique_ptr<Device>> Device::Open(const DeviceOptions& opts) {
  std::unique_ptr<Device> d(new Device());
  d->opts_ = opts;
  if (opts.fileDescriptor > 0) {
    // A descriptor opened elsewhere (a privileged helper): its name comes
    // from the device itself.
    ifreq ifr{};
    // Until this succeeds the descriptor is not in fds_ and stays the caller's; afterwards the
    // device closes it.
    if (ioctl(opts.fileDescriptor, TUNGETIFF, &ifr) < 0) return SysError("TUNGETIFF", errno);
    d->fd_ = opts.fileDescriptor;
    d->fds_ = {d->fd_};
    d->name_ = ifr.ifr_name;
    d->offload_ = ifr.ifr_flags & IFF_VNET_HDR;
  } else {
    const int queues = std::max(1, opts.queues);
    std::string name = opts.name;
    for (int q = 0; q < queues; ++q) {
      int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd < 0) return SysError("open /dev/net/tun", errno);
      // Stored before the ioctl, so that a failure there still gets it closed.
      d->fds_.push_back(fd);
      ifreq ifr{};
      // IFF_NO_PI leaves out the kernel's packet information prefix, so data starts with the IP
      // packet, or with the offload header when that is on.
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (opts.offload ? IFF_VNET_HDR : 0) | (queues > 1 ? IFF_MULTI_QUEUE : 0);
      // The zeroed ifreq and the limit of IFNAMSIZ - 1 keep the name terminated; a longer one is
      // cut.
      std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
      if (ioctl(fd, TUNSETIFF, &ifr) < 0) return SysError("TUNSETIFF", errno);
      // The kernel may have chosen the name. Later queues must ask for that same name to attach to
      // this device instead of making another.
      name = ifr.ifr_name;
      if (opts.offload) {
        int size = static_cast<int>(kOffloadHeader);
        d->offload_ = true;
        // Without these the header stays and the system sends nothing large.
        (void)ioctl(fd, TUNSETVNETHDRSZ, &size);
        (void)ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
      }
      (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    d->fd_ = d->fds_.front();
    d->name_ = name;
  }
  (void)fcntl(d->fd_, F_SETFL, fcntl(d->fd_, F_GETFL) | O_NONBLOCK);
  d->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  d->nl_ = std::make_unique<netlink::Socket>();
  auto [index, ierr] = netlink::LinkIndex(d->name_);
  if (ierr) {
    d->Close();
    return ierr;
  }
  d->index_ = index;
  // Addresses, link and routes go in this order: Linux refuses routes through an interface that is
  // down.
  for (const auto* list : {&opts.inet4Address, &opts.inet6Address})
    for (const auto& p : *list)
      if (Error e = netlink::AddAddress(*d->nl_, index, p)) {
        d->Close();
        return e;
      }
  if (Error e = netlink::SetLinkUp(*d->nl_, index, opts.mtu ? opts.mtu : 9000)) {
    d->Close();
    return e;
  }
  if (opts.autoRoute)
    if (Error e = d->InstallRoutes()) {
      d->Close();
      return e;
    }
  return {std::move(d), {}};
}

// Close comes first because a reader may be polling wake_ and the tun descriptor. No Read or Write
// may still be running when the descriptors are closed here.
Device::~Device() {
  Close();
  for (int fd : fds_) close(fd);
  if (wake_ >= 0) close(wake_);
}

// Fills the table first, then clears stale rules, then adds the new ones, so a new rule finds its
// routes in place. A failure returns at once, and Close undoes what routes_ and rules_ have
// recorded.
Error Device::InstallRoutes() {
  const int table = opts_.tableIndex;
  auto add = [&](const constant::Prefix& p, int index) -> Error {
    if (Error e = netlink::AddRoute(*nl_, table, index, p)) return e;
    // Recorded only after success, so cleanup touches just what was added.
    routes_.emplace_back(index, p);
    return {};
  };
  auto families = {false, true};
  for (bool v6 : families) {
    const auto& addrs = v6 ? opts_.inet6Address : opts_.inet4Address;
    std::vector<constant::Prefix> dsts = v6 ? opts_.inet6RouteAddress : opts_.inet4RouteAddress;
    if (addrs.empty()) {
      // Strict route keeps a family the device has no address for from
      // leaking around it.
      if (opts_.strictRoute)
        if (Error e = add(constant::Prefix(v6 ? boost::asio::ip::address(boost::asio::ip::address_v6()) : boost::asio::ip::address(boost::asio::ip::address_v4()), 0), 0))
          return e;
      continue;
    }
    // No listed destinations means all of the family: a prefix of length 0.
    if (dsts.empty()) dsts.push_back(constant::Prefix(v6 ? boost::asio::ip::address(boost::asio::ip::address_v6()) : boost::asio::ip::address(boost::asio::ip::address_v4()), 0));
    for (const auto& p : dsts)
      if (Error e = add(p, index_)) return e;
  }
  // Rules at our priorities are left over from a run that could not clean
  // up (a killed core): they go first, so closing leaves none.
  for (bool v6 : families)
    for (std::uint32_t prio : {std::uint32_t(opts_.ruleIndex), std::uint32_t(opts_.ruleIndex) + 1}) {
      netlink::Rule stale;
      stale.v6 = v6, stale.priority = prio;
      // Several rules can share a priority, so deleting repeats until it fails; 256 bounds the
      // loop.
      for (int i = 0; i < 256 && !netlink::DelRule(*nl_, stale); ++i) {
      }
    }
  auto rule = [&](netlink::Rule r) -> Error {
    if (Error e = netlink::AddRule(*nl_, r)) return e;
    rules_.push_back(std::move(r));
    return {};
  };
  for (bool v6 : families) {
    // With strictRoute a family without an address still gets rules, which lead it to the route
    // added for it above.
    const bool used = !(v6 ? opts_.inet6Address : opts_.inet4Address).empty() || opts_.strictRoute;
    if (!used) continue;
    // Lower numbers are looked up first, so each exception here wins over the rules at prio + 1.
    // If the main table has no match, the lookup goes on to those rules.
    std::uint32_t prio = static_cast<std::uint32_t>(opts_.ruleIndex);
    // Our own outgoing traffic, marked, and excluded destinations keep the
    // main table.
    netlink::Rule mark;
    // Without this rule, packets the program sends out itself would be routed back into the
    // device.
    mark.v6 = v6, mark.priority = prio, mark.table = RT_TABLE_MAIN, mark.fwmark = opts_.autoRedirectOutputMark;
    if (Error e = rule(mark)) return e;
    for (const auto& p : v6 ? opts_.inet6RouteExcludeAddress : opts_.inet4RouteExcludeAddress) {
      netlink::Rule ex;
      ex.v6 = v6, ex.priority = prio, ex.table = RT_TABLE_MAIN, ex.dst = p;
      if (Error e = rule(ex)) return e;
    }
    for (const auto& name : opts_.excludeInterface) {
      netlink::Rule ex;
      ex.v6 = v6, ex.priority = prio, ex.table = RT_TABLE_MAIN, ex.iif = name;
      if (Error e = rule(ex)) return e;
    }
    for (const auto& u : opts_.excludeUID) {
      netlink::Rule ex;
      ex.v6 = v6, ex.priority = prio, ex.table = RT_TABLE_MAIN, ex.hasUidRange = true, ex.uidStart = u.start, ex.uidEnd = u.end;
      if (Error e = rule(ex)) return e;
    }
    // The first pass adds source port ranges, the second destination port ranges.
    for (bool dst : {false, true})
      for (const auto& r : dst ? opts_.excludeDstPort : opts_.excludeSrcPort) {
        netlink::Rule ex;
        ex.v6 = v6, ex.priority = prio, ex.table = RT_TABLE_MAIN;
        const auto lo = static_cast<std::uint16_t>(r.start), hi = static_cast<std::uint16_t>(r.end);
        if (dst) ex.hasDport = true, ex.dportStart = lo, ex.dportEnd = hi;
        else ex.hasSport = true, ex.sportStart = lo, ex.sportEnd = hi;
        if (Error e = rule(ex)) return e;
      }
    // Everything else, or only the included users or interfaces, goes to
    // the device's table.
    std::vector<netlink::Rule> to;
    netlink::Rule base;
    base.v6 = v6, base.priority = prio + 1, base.table = static_cast<std::uint32_t>(opts_.tableIndex);
    // With no include lists one rule catches everything. Otherwise each entry has its own rule and
    // matching one suffices: two user ranges and one interface give three rules.
    if (opts_.includeUID.empty() && opts_.includeInterface.empty()) to.push_back(base);
    for (const auto& u : opts_.includeUID) {
      netlink::Rule r = base;
      r.hasUidRange = true, r.uidStart = u.start, r.uidEnd = u.end;
      to.push_back(r);
    }
    for (const auto& name : opts_.includeInterface) {
      netlink::Rule r = base;
      r.iif = name;
      to.push_back(r);
    }
    for (auto& r : to)
      if (Error e = rule(r)) return e;
  }
  return {};
}

// Rules go before routes, so traffic stops being sent to the table before it empties. The reverse
// order drops the rules into the device's table ahead of the same family's exceptions, which keeps
// excluded traffic out to the end.
void Device::RemoveRoutes() {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) (void)netlink::DelRule(*nl_, *it);
  rules_.clear();
  for (const auto& [index, p] : routes_) (void)netlink::DelRoute(*nl_, opts_.tableIndex, index, p);
  routes_.clear();
}

// Gives the packet's size without the offload header. With wait false, a size of 0 and no error
// means nothing was ready; an out-of-range queue makes at() throw.
errors::Result<std::size_t> Device::Read(std::span<std::byte> p, Offload* info, int queue, bool wait) {
  const int fd = fds_.at(static_cast<std::size_t>(queue));
  for (;;) {
    // Checked on each turn, so a reader woken by Close leaves here instead of polling again.
    if (closed_.load(std::memory_order_acquire)) return errors::NetClosed();
    std::uint8_t h[kOffloadHeader];
    iovec iov[2] = {{h, kOffloadHeader}, {p.data(), p.size()}};
    ssize_t n = offload_ ? readv(fd, iov, 2) : read(fd, p.data(), p.size());
    if (n >= 0) {
      if (!offload_) return {static_cast<std::size_t>(n), {}};
      // Too short to hold the offload header, so there is no packet to hand on.
      if (n < static_cast<ssize_t>(kOffloadHeader)) continue;
      if (info) {
        info->flags = h[0], info->gsoType = h[1];
        // The fields are copied in the machine's own byte order; memcpy avoids unaligned access
        // into the byte array.
        std::memcpy(&info->hdrLen, h + 2, 2);
        std::memcpy(&info->gsoSize, h + 4, 2);
        std::memcpy(&info->csumStart, h + 6, 2);
        std::memcpy(&info->csumOffset, h + 8, 2);
      }
      return {static_cast<std::size_t>(n) - kOffloadHeader, {}};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return SysError("read tun", errno);
    if (!wait) return {0, {}};
    // Nothing reads wake_ after Close writes to it, so it stays readable and releases the waiting
    // readers of every queue, not just one.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return SysError("poll tun", errno);
  }
}

Error Device::Write(std::span<const std::byte> p, const Offload* info, int queue) {
  const std::span<const std::byte> parts[] = {p};
  return WriteParts(parts, info, queue);
}

// The parts go out in one writev, which the device takes as one packet, so there is no partial
// write to resume. Only EINTR is retried: a descriptor that is not ready gives EAGAIN, returned as
// an error.
Error Device::WriteParts(std::span<const std::span<const std::byte>> parts, const Offload* info, int queue) {
  const int fd = fds_.at(static_cast<std::size_t>(queue));
  constexpr std::size_t kMaxParts = 64;
  if (parts.size() > kMaxParts) return SysError("write tun", EINVAL);
  // Stays all zero without info, which asks for neither checksum nor segmentation work.
  std::uint8_t h[kOffloadHeader] = {};
  if (info) {
    h[0] = info->flags, h[1] = info->gsoType;
    std::memcpy(h + 2, &info->hdrLen, 2);
    std::memcpy(h + 4, &info->gsoSize, 2);
    std::memcpy(h + 6, &info->csumStart, 2);
    std::memcpy(h + 8, &info->csumOffset, 2);
  }
  // The extra slot is for the offload header, which comes on top of the caller's parts.
  iovec iov[kMaxParts + 1];
  std::size_t n = 0;
  if (offload_) iov[n++] = {h, kOffloadHeader};
  // iovec has no const form; writev only reads the data.
  for (const auto& p : parts) iov[n++] = {const_cast<std::byte*>(p.data()), p.size()};
  for (;;) {
    if (writev(fd, iov, static_cast<int>(n)) >= 0) return {};
    if (errno == EINTR) continue;
    return SysError("write tun", errno);
  }
}

void Device::Close() {
  // The exchange lets only the first caller clean up, and sets the flag before the wake-up so that
  // a woken reader sees it.
  if (closed_.exchange(true)) return;
  // nl_ is still null when Open failed before creating it.
  if (nl_) RemoveRoutes();
  if (wake_ >= 0) {
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  // The descriptor stays open until the device object goes, so a reader
  // that is still inside read() never sees a reused number.
}

DefaultInterfaceMonitor::DefaultInterfaceMonitor(int skipIndex) : skip_(skipIndex) {}

DefaultInterfaceMonitor::~DefaultInterfaceMonitor() { Close(); }

// Adding a callback does not report the current interface; it hears only of later changes, on the
// monitor's thread.
void DefaultInterfaceMonitor::RegisterCallback(Callback cb) {
  std::lock_guard lk(mu_);
  callbacks_.push_back(std::move(cb));
}

Error DefaultInterfaceMonitor::Start() {
  sock_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock_ < 0) return SysError("netlink socket", errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Link events matter as well as routes, since a rename changes the name but not the route.
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (bind(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    close(sock_);
    sock_ = -1;
    return SysError("netlink bind", e);
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  nl_ = std::make_unique<netlink::Socket>();
  {
    // Read after the bind on purpose: a change in between leaves an event on the socket, and Run
    // picks it up.
    auto [index, err] = netlink::DefaultRouteInterface(*nl_, skip_);
    std::lock_guard lk(mu_);
    // No default route is not an error for Start: index 0 with an empty name stands until Refresh
    // finds one.
    index_ = err ? 0 : index;
    name_ = IndexName(index_);
  }
  thread_ = std::thread([this] { Run(); });
  return {};
}

void DefaultInterfaceMonitor::Run() {
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    // ENOBUFS means events were lost to a full socket buffer, so a refresh is needed all the more;
    // other errors go back to poll.
    if (recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT) < 0 && errno != ENOBUFS) continue;
    // Drain a burst of events, then look once.
    while (recv(sock_, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
    }
    Refresh();
  }
}

void DefaultInterfaceMonitor::Refresh() {
  auto [index, err] = netlink::DefaultRouteInterface(*nl_, skip_);
  // A failed query keeps the last known interface and calls nobody.
  if (err) return;
  std::vector<Callback> cbs;
  std::string name = IndexName(index);
  {
    std::lock_guard lk(mu_);
    // One change often brings several events; callbacks run only if the index or the name really
    // differs.
    if (index == index_ && name == name_) return;
    index_ = index;
    name_ = name;
    // Copied so the callbacks run without mu_ and may call DefaultInterface or RegisterCallback.
    // They must not call Close, which would join the thread they run on.
    cbs = callbacks_;
  }
  for (auto& cb : cbs) cb(index, name);
}

void DefaultInterfaceMonitor::Close() {
  if (wake_ >= 0) {
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  // The thread polls both descriptors, so they may be closed only after it has ended; setting them
  // to -1 makes a second Close harmless.
  if (thread_.joinable()) thread_.join();
  if (sock_ >= 0) close(sock_), sock_ = -1;
  if (wake_ >= 0) close(wake_), wake_ = -1;
}

std::pair<int, std::string> DefaultInterfaceMonitor::DefaultInterface() const {
  std::lock_guard lk(mu_);
  return {index_, name_};
}

}  // namespace ostrel::tun
