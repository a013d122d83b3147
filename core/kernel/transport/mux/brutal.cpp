/*
 * Puts the TCP socket under a connection on the kernel's brutal congestion control and gives it a
 * send rate. SetBrutal and CongestionControl both reach the descriptor through the connection's
 * SyscallConn capability. SetBrutal works in a fixed order: note the current algorithm, switch,
 * then set the rate.
 */
#include "core/kernel/transport/mux/brutal.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::transport::mux {

namespace {

// The tcp-brutal module's socket option and its packed parameters.
constexpr int kTcpBrutalParams = 23301;
// The kernel reads this struct by its raw bytes, 8 for the rate and 4 for the gain; without
// packing, the usual 64-bit alignment would pad it to 16.
struct [[gnu::packed]] brutalParams {
  std::uint64_t rate;
  std::uint32_t cwndGain;
};
static_assert(sizeof(brutalParams) == 12);

std::string SysError(int e) { return std::strerror(e); }

}  // namespace

Error CheckBrutal(const BrutalOptions& o) {
  if (!o.enabled) return {};
  if (o.sendBps < kBrutalMinSpeedBps) return Error::New("brutal: invalid upload speed");
  if (o.receiveBps < kBrutalMinSpeedBps) return Error::New("brutal: invalid download speed");
  return {};
}

Error SetBrutal(net::Conn& conn, std::uint64_t sendBps) {
  auto* raw = net::FindCapability<net::SyscallConn>(&conn);
  if (!raw) return Error::New("brutal: nested multiplexing is not supported");
  Error result;
  Error ctl = raw->Control([&](int fd) {
    char before[32] = {};
    // One byte is held back so that the zeroed buffer still ends the name when the kernel fills
    // all it may.
    socklen_t blen = sizeof before - 1;
    bool known = getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, before, &blen) == 0;
    static constexpr char kName[] = "brutal";
    if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kName, sizeof kName - 1) != 0) {
      result = Errorf("brutal: set TCP_CONGESTION: %s", SysError(errno));
      return;
    }
    brutalParams p{sendBps, kBrutalCwndGain};
    if (setsockopt(fd, IPPROTO_TCP, kTcpBrutalParams, &p, sizeof p) != 0) {
      result = Errorf("brutal: set TCP_BRUTAL_PARAMS: %s", SysError(errno));
      // Brutal without a rate would not send at all: put the old one back.
      if (known) setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, before, static_cast<socklen_t>(std::strlen(before)));
    }
  });
  // A failure to reach the descriptor comes first; otherwise the outcome is whatever the callback
  // left in result.
  return ctl ? ctl : result;
}

std::string CongestionControl(net::Conn& conn) {
  auto* raw = net::FindCapability<net::SyscallConn>(&conn);
  if (!raw) return {};
  std::string name;
  // Socket options are best effort.
  (void)raw->Control([&](int fd) {
    char b[32] = {};
    socklen_t len = sizeof b - 1;
    if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, b, &len) == 0) name = b;
  });
  return name;
}

}  // namespace ostrel::transport::mux
