/*
 * Traces a local address and port to a program in four steps: read the kernel's socket table, pick
 * the matching row, search the processes' descriptors for that row's inode, then read the path of
 * the process found. FindProcessName drives the steps in that order, each feeding the next.
 * Nothing is kept between calls, so a socket or process may vanish between two steps; such a
 * lookup ends in an error.
 */
#include "core/kernel/component/process/process.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::process {

namespace {

constexpr int kTcpEstablished = 1;

Error SysError(std::string_view what, int err) { return Errorf("%s: %s", what, std::strerror(err)); }

// Reads to the end of the stream rather than by file size, because files under /proc report a size
// of zero. An empty file counts as success with empty text.
bool ReadFile(const std::string& path, std::string& out, Error& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = SysError(Sprintf("open %s", path), errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = std::move(ss).str();
  return true;
}

// Sixteen digits are what 64 bits can hold. The whole text must be digits: "1F" gives 31, while
// "1F:" and "0x1F" fail.
bool ParseHex(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 16) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// Needs no length limit, since from_chars reports a number too large for 64 bits as an error.
bool ParseDec(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

// The table prints every 32-bit word of the address as a host-order number,
// so copying the word back into memory restores the network-order bytes.
bool ParseAddrWords(std::string_view hex, bool ipv6, IPAddr& out) {
  const std::size_t words = ipv6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t v = 0;
    if (!ParseHex(hex.substr(i * 8, 8), v)) return false;
    const auto w = static_cast<std::uint32_t>(v);
    std::memcpy(bytes.data() + i * 4, &w, 4);
  }
  if (ipv6) {
    out = boost::asio::ip::address_v6(bytes);
  } else {
    out = boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  return true;
}

bool ParseEndpoint(std::string_view s, bool ipv6, IPAddr& addr, std::uint16_t& port) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t p = 0;
  if (!ParseHex(s.substr(colon + 1), p) || p > 0xFFFF) return false;
  if (!ParseAddrWords(s.substr(0, colon), ipv6, addr)) return false;
  port = static_cast<std::uint16_t>(p);
  return true;
}

// Splits on runs of blanks, so column padding gives no empty fields. The results are views into
// line and live no longer than its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t from = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > from) out.push_back(line.substr(from, i - from));
  }
  return out;
}

bool IsUnspecified(const IPAddr& a) { return a.is_unspecified(); }

bool IsPidName(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// True when one of pid's descriptors is the socket.
bool HoldsSocket(const std::string& procRoot, const char* pid, const std::string& link) {
  const std::string fdDir = procRoot + "/" + pid + "/fd";
  DIR* d = ::opendir(fdDir.c_str());
  // A process that has exited, or whose descriptors may not be listed, counts as not holding the
  // socket.
  if (!d) return false;
  bool found = false;
  // The longest link sought, "socket:[" with 20 digits and "]", is 29 bytes. A longer target may
  // be cut at 64 bytes, but its length then still differs. readlink adds no terminator, hence the
  // comparison by length.
  char buf[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string fd = fdDir + "/" + e->d_name;
    const ssize_t n = ::readlink(fd.c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) == link.size() && std::memcmp(buf, link.data(), link.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

const Error& ErrNotFound() {
  static const Error e = Error::New("process not found");
  return e;
}
const Error& ErrInvalidNetwork() {
  static const Error e = Error::New("invalid network");
  return e;
}
const Error& ErrPlatformNotSupport() {
  static const Error e = Error::New("not support on this platform");
  return e;
}

// A path that ends in a separator gives an empty name.
std::string_view BaseName(std::string_view path) {
  const std::size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::vector<SocketRow> ParseSocketTable(std::string_view text, bool ipv6) {
  std::vector<SocketRow> rows;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(from, end - from);
    from = end + 1;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    const auto f = Fields(line);
    // The title line is dropped here, as its first field has no colon. Ten fields are required
    // because the inode is read from index 9.
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':') continue;
    SocketRow row;
    std::uint64_t st = 0, uid = 0, inode = 0;
    if (!ParseEndpoint(f[1], ipv6, row.Local, row.LocalPort)) continue;
    if (!ParseEndpoint(f[2], ipv6, row.Remote, row.RemotePort)) continue;
    // The state column is hex, so "0A" is 10, while uid and inode are decimal.
    if (!ParseHex(f[3], st) || !ParseDec(f[7], uid) || !ParseDec(f[9], inode)) continue;
    row.State = static_cast<int>(st);
    row.Uid = static_cast<std::uint32_t>(uid);
    row.Inode = inode;
    rows.push_back(row);
  }
  return rows;
}

// The pointer returned points into rows and is valid only as long as that vector is unchanged.
const SocketRow* SearchRows(const std::vector<SocketRow>& rows, bool tcp, const IPAddr& address,
                            std::uint16_t port) {
  // Both sides go through Unmap: the IPv4 retry in FindProcessName passes a mapped address and
  // relies on this to match plain IPv4 rows.
  const IPAddr want = constant::Unmap(address);
  for (const SocketRow& row : rows) {
    if (tcp && row.State != kTcpEstablished) continue;
    if (row.LocalPort != port) continue;
    if (constant::Unmap(row.Local) == want || (!tcp && IsUnspecified(row.Local))) return &row;
  }
  return nullptr;
}

int FindPidByInode(std::uint64_t inode, std::uint32_t uid, const std::string& procRoot) {
  const std::string link = Sprintf("socket:[%d]", inode);
  std::vector<std::string> others;
  DIR* d = ::opendir(procRoot.c_str());
  if (!d) return 0;
  int pid = 0;
  // The socket's owner almost always runs as the socket's user: look there
  // first and only then at the rest.
  while (dirent* e = ::readdir(d)) {
    if (!IsPidName(e->d_name)) continue;
    struct stat st {};
    const std::string dir = procRoot + "/" + e->d_name;
    // The process may have exited since the directory was listed.
    if (::stat(dir.c_str(), &st) != 0) continue;
    if (st.st_uid != uid) {
      // The name is copied, because the next readdir may overwrite the entry.
      others.emplace_back(e->d_name);
      continue;
    }
    if (HoldsSocket(procRoot, e->d_name, link)) {
      pid = std::atoi(e->d_name);
      break;
    }
  }
  ::closedir(d);
  for (std::size_t i = 0; pid == 0 && i < others.size(); ++i)
    if (HoldsSocket(procRoot, others[i].c_str(), link)) pid = std::atoi(others[i].c_str());
  return pid;
}

errors::Result<std::string> ProcessPath(int pid, const std::string& procRoot) {
  const std::string base = procRoot + "/" + std::to_string(pid);
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink((base + "/exe").c_str(), buf.data(), buf.size());
  // A completely filled buffer may hold a truncated path, so it is treated as too long instead of
  // being returned.
  if (n > 0 && static_cast<std::size_t>(n) < buf.size()) {
    buf.resize(static_cast<std::size_t>(n));
    return {std::move(buf), Error()};
  }
  // Saved at once, since reading the short name below can change errno. If that fails too, this
  // first error is the one reported.
  const int exeErr = n < 0 ? errno : ENAMETOOLONG;
  // Another user's executable is hidden; its short name is not.
  std::string comm;
  Error err;
  if (ReadFile(base + "/comm", comm, err)) {
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    if (!comm.empty()) return {std::move(comm), Error()};
  }
  return {{}, SysError(Sprintf("readlink %s/exe", base), exeErr)};
}

FindResult FindProcessName(std::string_view network, const std::optional<IPAddr>& address, std::uint16_t port) {
  bool tcp = false;
  if (network == TCP) {
    tcp = true;
  } else if (network != UDP) {
    // Only the two accepted names get past this point, and they are used as they stand to build
    // the table's file name, such as /proc/net/tcp6.
    return {0, {}, ErrInvalidNetwork()};
  }
  const bool ipv6 = address && address->is_v6();
  const IPAddr want = address ? *address : IPAddr(boost::asio::ip::address_v4::any());
  SocketRow found;
  bool ok = false;
  Error err;
  auto search = [&](bool six) {
    const std::string table = Sprintf("/proc/net/%s%s", network, six ? "6" : "");
    std::string text;
    if (!ReadFile(table, text, err)) return;
    const auto rows = ParseSocketTable(text, six);
    if (const SocketRow* row = SearchRows(rows, tcp, want, port)) {
      // Copied, because the row belongs to a vector that ends with this call.
      found = *row;
      ok = true;
    }
  };
  search(ipv6);
  // A dual-stack listener sees an IPv4 client as IPv4-mapped; that client's
  // socket is among the IPv4 ones.
  if (!ok && ipv6 && address->to_v6().is_v4_mapped()) search(false);
  // A read error from the first table outlives a second search that reads well but matches
  // nothing. It is ignored once a row is found.
  if (!ok) return {0, {}, err ? err : ErrNotFound()};
  const SocketRow* row = &found;
  const int pid = FindPidByInode(row->Inode, row->Uid);
  if (pid == 0) return {0, {}, ErrNotFound()};
  auto [path, perr] = ProcessPath(pid);
  if (perr) return {0, {}, perr};
  return {row->Uid, std::move(path), Error()};
}

errors::Result<std::string> FindPackageName(const constant::Metadata&) { return {{}, ErrPlatformNotSupport()}; }

}  // namespace ostrel::process
