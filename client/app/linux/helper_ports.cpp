/*
 * Finds which processes listen on a TCP port by joining two views in /proc, and ends those that
 * are the helper. The /proc/net tables give the inodes of listening sockets, and the descriptor
 * links under each numeric /proc directory show which process holds one of them. KillHelperPorts
 * then compares the program's file name before sending SIGKILL, so holding the port is not enough
 * to be ended.
 */
#include "client/app/linux/helper_ports.hpp"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "client/models/common_print.hpp"

namespace talvane::app {

namespace {

constexpr const char* kListenState = "0A";

// Socket inodes of the listeners on the port in one /proc/net table.
void ListeningInodes(const char* table, uint16_t port, std::set<std::string>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
    // Columns are taken by position, the tenth being the inode; a row with fewer is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode)) continue;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != kListenState) continue;
    unsigned long local_port = 0;
    try {
      // The table prints the port in hexadecimal after the last colon: 0100007F:1F90 yields 1F90,
      // which is 8080.
      local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    // The inode is stored in the form of a descriptor's link target, such as socket:[12345], so
    // HoldsOneOf can compare the strings directly.
    if (local_port == port && inode != "0") out.insert("socket:[" + inode + "]");
  }
}

bool HoldsOneOf(const std::filesystem::path& fds, const std::set<std::string>& sockets) {
  std::error_code ec;
  // The error_code overloads keep an unreadable or vanished process from throwing; it simply
  // counts as holding none of the sockets.
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(it->path(), lec);
    if (!lec && sockets.count(target.string())) return true;
  }
  return false;
}

}  // namespace

std::vector<pid_t> ListeningProcesses(uint16_t port) {
  std::set<std::string> sockets;
  ListeningInodes("/proc/net/tcp", port, sockets);
  ListeningInodes("/proc/net/tcp6", port, sockets);
  std::vector<pid_t> pids;
  if (sockets.empty()) return pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Process directories have all-digit names, which also keeps the stol below from meeting other
    // text.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      continue;
    if (HoldsOneOf(it->path() / "fd", sockets)) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

std::string ProgramFileName(pid_t pid) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  if (ec) return {};
  // A program replaced on disk (an upgrade) still names its old file.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    exe.resize(exe.size() - kDeleted.size());
  return std::filesystem::path(exe).filename().string();
}

std::vector<pid_t> KillHelperPorts(const std::vector<uint16_t>& ports, const std::string& programName) {
  std::vector<pid_t> ended;
  for (uint16_t port : ports) {
    for (pid_t pid : ListeningProcesses(port)) {
      // An unreadable program link gives an empty name, which does not match the helper's, so that
      // process is left running.
      if (ProgramFileName(pid) != programName) continue;
      CommonPrint::Instance().Log("helper port " + std::to_string(port) + " held by a stale helper, pid " +
                                      std::to_string(pid),
                                  LogLevel::kWarning);
      // Not ours to end (another user's, root's) is left to the installer's restart.
      if (::kill(pid, SIGKILL) == 0) ended.push_back(pid);
    }
  }
  return ended;
}

}  // namespace talvane::app
