// Finds the local program that owns a connection, from the kernel's socket
// tables (/proc/net/{tcp,udp}{,6}) and the processes' descriptor lists.
//
// A lookup reads the whole table each time (there is no cache); the tunnel
// runs it on the blocking pool, and only when a rule needs it unless the
// find-process mode says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/constant/mode.hpp"

namespace ostrel::process {

using constant::IPAddr;
using FindProcessMode = constant::FindProcessMode;

inline constexpr std::string_view TCP = "tcp";
inline constexpr std::string_view UDP = "udp";

// "process not found"
const Error& ErrNotFound();
// "invalid network"
const Error& ErrInvalidNetwork();
// "not support on this platform"
const Error& ErrPlatformNotSupport();

struct FindResult {
  std::uint32_t Uid = 0;
  std::string Path;
  Error Err;
};

// The owner of the local socket at (address, port). network is "tcp" or
// "udp". An unset or IPv4 address is looked up among the IPv4 sockets, any
// other among the IPv6 sockets; an IPv4-mapped one, which is how a
// dual-stack listener sees IPv4 clients, among the IPv4 sockets too. TCP sockets count
// only when established; a UDP socket bound to the unspecified address
// counts for every address of its family. Path is the executable's path, or
// the process's short name when its executable cannot be read (another
// user's process). Errors: "invalid network", "process not found", or the
// system's error.
FindResult FindProcessName(std::string_view network, const std::optional<IPAddr>& address, std::uint16_t port);

// The package name of the connection's program: always
// "not support on this platform".
errors::Result<std::string> FindPackageName(const constant::Metadata& metadata);

// The last element of a path (after the last "/" or "\").
std::string_view BaseName(std::string_view path);

// --- the pieces of a lookup, for tests ----------------------------------

// One row of a socket table.
struct SocketRow {
  IPAddr Local;
  std::uint16_t LocalPort = 0;
  IPAddr Remote;
  std::uint16_t RemotePort = 0;
  int State = 0;  // the kernel's TCP state (1 established); unused for UDP
  std::uint32_t Uid = 0;
  std::uint64_t Inode = 0;
};

// The rows of one /proc/net table's text; lines that do not read are
// skipped. ipv6 says which address form the table holds.
std::vector<SocketRow> ParseSocketTable(std::string_view text, bool ipv6);

// The first row that passes the tests above, in table order.
const SocketRow* SearchRows(const std::vector<SocketRow>& rows, bool tcp, const IPAddr& address,
                            std::uint16_t port);

// The process holding the socket inode among /proc/<pid>/fd, preferring
// processes of uid; 0 when none.
int FindPidByInode(std::uint64_t inode, std::uint32_t uid, const std::string& procRoot = "/proc");

// The executable path of pid (its short name when the path is unreadable).
errors::Result<std::string> ProcessPath(int pid, const std::string& procRoot = "/proc");

}  // namespace ostrel::process
