/*
 * Turns a pipe name and an SDDL access list into a Unix socket file with matching permission bits,
 * then accepts connections on it. ListenNamedPipe first works out the mode, then the path, and
 * hands both to ListenUnix, so a bad access list or name stops the call before a socket exists.
 * The access list passes from NamedPipeMode, which cuts out the DACL, through DaclMode to
 * ApplyAce, which fills one OthersAccess. UnixListener and UnixConn post their closing to their
 * own executors, so both must be held by a shared_ptr.
 */
#include "core/kernel/listener/inbound/namedpipe.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::listener::inbound {

namespace {

using local = asio::local::stream_protocol;

// --- the access list -------------------------------------------------------

constexpr mode_t kOwnerOnly = 0600;
// Group and others get the same bits, because the lists make no difference between them.
constexpr mode_t kReadOthers = 0044;
// Linux asks for write permission on a socket file to connect to it, so these bits decide whether
// another user gets in.
constexpr mode_t kWriteOthers = 0022;

Error Invalid(std::string_view sddl, std::string_view why) {
  return Errorf("invalid security descriptor %q: %s", std::string(sddl), std::string(why));
}

// Only Users can change the mode. Owner and Root are told apart from unknown trustees so that
// entries naming them are accepted and then ignored.
enum class Trustee { Owner, Root, Users };

// Matches an alias or a numeric SID exactly, case included. An unknown name gives nullopt, which
// ApplyAce turns into an error instead of skipping the entry, so a denial cannot get lost
// unnoticed.
std::optional<Trustee> TrusteeOf(std::string_view sid) {
  struct Name {
    std::string_view sid;
    Trustee who;
  };
  static constexpr Name kNames[] = {
      {"OW", Trustee::Owner},      {"CO", Trustee::Owner},           {"S-1-3-4", Trustee::Owner},
      {"S-1-3-0", Trustee::Owner}, {"SY", Trustee::Root},            {"BA", Trustee::Root},
      {"S-1-5-18", Trustee::Root}, {"S-1-5-32-544", Trustee::Root},  {"WD", Trustee::Users},
      {"S-1-1-0", Trustee::Users}, {"BU", Trustee::Users},           {"S-1-5-32-545", Trustee::Users},
      {"AU", Trustee::Users},      {"S-1-5-11", Trustee::Users},     {"IU", Trustee::Users},
      {"S-1-5-4", Trustee::Users},
  };
  for (const Name& n : kNames)
    if (n.sid == sid) return n.who;
  return std::nullopt;
}

// An entry can grant reading by a generic bit or by the file's own data bit, and ApplyAce tests
// for both.
constexpr std::uint32_t kGenericAll = 0x10000000, kGenericRead = 0x80000000, kGenericWrite = 0x40000000;
constexpr std::uint32_t kReadData = 0x1, kWriteData = 0x2;

// The access mask of an ACE's rights: hex, or two-letter codes.
std::optional<std::uint32_t> RightsMask(std::string_view r) {
  // At least one character must follow the prefix, so a bare "0x" falls through to the code table
  // and fails there.
  if (r.size() > 2 && r[0] == '0' && (r[1] == 'x' || r[1] == 'X')) {
    char* end = nullptr;
    std::string hex(r.substr(2));
    unsigned long v = std::strtoul(hex.c_str(), &end, 16);
    // The end pointer must have reached the terminator: "0x1G" stops at the G and is refused.
    // Values over 32 bits are refused too, as the cast would cut them.
    if (end == nullptr || *end != '\0' || v > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  struct Code {
    std::string_view code;
    std::uint32_t mask;
  };
  // These letters are rights only. WD is a right here, while the same WD in the trustee field
  // means everyone in TrusteeOf.
  static constexpr Code kCodes[] = {
      {"GA", kGenericAll}, {"GR", kGenericRead}, {"GW", kGenericWrite}, {"GX", 0x20000000}, {"FA", 0x1F01FF},
      {"FR", 0x120089},    {"FW", 0x120116},     {"FX", 0x1200A0},      {"RC", 0x20000},    {"SD", 0x10000},
      {"WD", 0x40000},     {"WO", 0x80000},      {"CC", 0x1},           {"DC", 0x2},        {"LC", 0x4},
      {"SW", 0x8},         {"RP", 0x10},         {"WP", 0x20},          {"DT", 0x40},       {"LO", 0x80},
      {"CR", 0x100},
  };
  if (r.size() % 2 != 0) return std::nullopt;
  // Codes add up: "GRGW" gives 0x80000000 | 0x40000000 = 0xC0000000. Empty rights give 0, a valid
  // mask that decides nothing, and a single unknown pair fails the whole text.
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < r.size(); i += 2) {
    bool known = false;
    for (const Code& c : kCodes)
      if (c.code == r.substr(i, 2)) mask |= c.mask, known = true;
    if (!known) return std::nullopt;
  }
  return mask;
}

// Keeps empty fields, so n separators give n + 1 parts and "A;;GR;;;WD" gives the six that
// ApplyAce demands. The parts are views into s and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t from = 0;;) {
    std::size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// What others may do, decided bit by bit by the first ACE that names it,
// as the system the lists come from checks them.
struct OthersAccess {
  // Empty means that no entry has decided the bit yet, which differs from false, a denial that
  // later entries cannot lift. Undecided bits count as denied in Mode.
  std::optional<bool> read, write;
  mode_t Mode() const {
    return (read.value_or(false) ? kReadOthers : 0) | (write.value_or(false) ? kWriteOthers : 0);
  }
};

// Checks the entry in full before it looks at the trustee, so a malformed entry for the owner or
// root fails as well. On an error others is left unchanged.
Error ApplyAce(std::string_view sddl, std::string_view ace, OthersAccess& others) {
  std::vector<std::string_view> f = Split(ace, ';');
  if (f.size() != 6) return Invalid(sddl, "an ACE has " + std::to_string(f.size()) + " fields, not 6");
  if (f[0] != "A" && f[0] != "D") return Invalid(sddl, "ACE type " + std::string(f[0]) + " is not supported");
  if (f[1].size() % 2 != 0) return Invalid(sddl, "bad ACE flags " + std::string(f[1]));
  if (!f[3].empty() || !f[4].empty()) return Invalid(sddl, "object ACEs are not supported");
  std::optional<std::uint32_t> mask = RightsMask(f[2]);
  if (!mask) return Invalid(sddl, "bad rights " + std::string(f[2]));
  std::optional<Trustee> who = TrusteeOf(f[5]);
  if (!who) return Invalid(sddl, "trustee " + std::string(f[5]) + " has no counterpart on this system");
  if (*who != Trustee::Users) return {};  // the owner always may; root is never bound
  const bool allow = f[0] == "A";
  // The second test asks whether a value is present, not whether it is true. With
  // (D;;GW;;;BU)(A;;GRGW;;;WD) the first entry sets write to false, the second sets read to true
  // and leaves write alone, and the file mode becomes 0644.
  if ((*mask & (kGenericAll | kGenericRead | kReadData)) && !others.read) others.read = allow;
  if ((*mask & (kGenericAll | kGenericWrite | kWriteData)) && !others.write) others.write = allow;
  return {};
}

// The mode a DACL text ("D:" taken off) grants.
errors::Result<mode_t> DaclMode(std::string_view sddl, std::string_view dacl) {
  bool noAccessControl = false;
  // Flags stand before the first parenthesis without separators, so they are peeled off one by
  // one: "PAI" loses P, then AI. The 17 is the length of NO_ACCESS_CONTROL.
  while (!dacl.empty() && dacl.front() != '(') {
    if (dacl.starts_with("NO_ACCESS_CONTROL")) noAccessControl = true, dacl.remove_prefix(17);
    else if (dacl.starts_with("AI") || dacl.starts_with("AR")) dacl.remove_prefix(2);
    else if (dacl.starts_with("P")) dacl.remove_prefix(1);
    else return {0, Invalid(sddl, "bad DACL flags")};
  }
  OthersAccess others;
  // Takes one parenthesised entry per turn, in the order of the text, which matters because the
  // first match wins. A DACL without entries skips the loop and leaves 0600.
  while (!dacl.empty()) {
    std::size_t close = dacl.find(')');
    if (dacl.front() != '(' || close == std::string_view::npos) return {0, Invalid(sddl, "unbalanced parentheses")};
    if (Error e = ApplyAce(sddl, dacl.substr(1, close - 1), others)) return {0, e};
    dacl.remove_prefix(close + 1);
  }
  // Tested after the loop, so bad entries fail even when the flag opens the file to all with 0666.
  if (noAccessControl) return {kOwnerOnly | kReadOthers | kWriteOthers, {}};
  return {kOwnerOnly | others.Mode(), {}};
}

// --- the runtime folder ------------------------------------------------------

errors::Result<std::string> RuntimeDir() {
  std::string dir;
  // A relative value is ignored like an unset one, since the socket path would then depend on the
  // working directory.
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x == '/') {
    dir = x;
  } else {
    dir = "/tmp/ostrel-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return {{}, Errorf("runtime folder %s: %s", dir, std::strerror(errno))};
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // lstat does not follow a link, so a link in place of the folder fails the directory test.
  // Trailing slashes had to go first, because with one lstat would look at the link's target. The
  // same test covers a folder that mkdir found already there: 0755 passes, 0775 does not.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {{}, Errorf("runtime folder %s: %s", dir, std::strerror(errno))};
  // Somebody who may write there could replace the socket under us.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0)
    return {{}, Errorf("runtime folder %s is not a folder of this user closed to others", dir)};
  return {dir, {}};
}

// --- the socket ----------------------------------------------------------------

// A connection over a Unix-domain stream socket. The control interface,
// its one user, sets no deadlines, so they are accepted and ignored.
class UnixConn final : public net::Conn, public net::SyscallConn {
 public:
  explicit UnixConn(local::socket s) : socket_(std::move(s)) {}
  // redirect_error delivers a failure in ec instead of throwing. Bytes that arrived are returned
  // even if ec is set, and zero bytes without an error count as the end of the stream.
  Task<IoResult> Read(std::span<std::byte> p) override {
    boost::system::error_code ec;
    std::size_t n = co_await socket_.async_read_some(asio::buffer(p.data(), p.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) co_return IoResult{n, {}};
    co_return IoResult{0, ec ? Error::FromCode(ec) : errors::EOF_()};
  }
  // async_write goes on until the whole span is sent or an error occurs, so a count below p.size()
  // comes with an error.
  Task<IoResult> Write(std::span<const std::byte> p) override {
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_write(socket_, asio::buffer(p.data(), p.size()),
                                               asio::redirect_error(asio::use_awaitable, ec));
    co_return IoResult{n, ec ? Error::FromCode(ec) : Error{}};
  }
  void Close() override {
    // Posted so that closing does not run beside a read or write on the same socket. The captured
    // pointer keeps the connection alive until then, and errors are dropped, so a second Close
    // does no harm.
    asio::post(socket_.get_executor(), [s = std::static_pointer_cast<UnixConn>(shared_from_this())] {
      boost::system::error_code e;
      s->socket_.shutdown(local::socket::shutdown_both, e);
      s->socket_.close(e);
    });
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  Executor GetExecutor() const override { return socket_.get_executor(); }
  Error Control(const std::function<void(int fd)>& fn) override {
    fn(socket_.native_handle());
    return {};
  }

 private:
  // Mutable because asio's get_executor is not const, while GetExecutor is.
  mutable local::socket socket_;
};

class UnixListener final : public net::Listener, public std::enable_shared_from_this<UnixListener> {
 public:
  UnixListener(local::acceptor a, std::size_t bufferSize) : acceptor_(std::move(a)), bufferSize_(bufferSize) {}
  Task<net::AcceptResult> Accept() override {
    boost::system::error_code ec;
    // A strand per connection keeps its handlers from overlapping while other connections run in
    // parallel.
    local::socket s(rt::NewStrand());
    co_await acceptor_.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return net::AcceptResult{nullptr, Error::FromCode(ec)};
    // Zero leaves the system's buffer sizes. A refused size goes to bec and is ignored, so the
    // connection is still handed out.
    if (bufferSize_ > 0) {
      boost::system::error_code bec;
      s.set_option(asio::socket_base::send_buffer_size(static_cast<int>(bufferSize_)), bec);
      s.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(bufferSize_)), bec);
    }
    co_return net::AcceptResult{std::make_shared<UnixConn>(std::move(s)), {}};
  }
  // On the acceptor's executor, where the accept waits. The socket file
  // stays: a new server may own the path by now.
  void Close() override {
    // Closing the acceptor makes a waiting accept finish with an error, which Accept returns to
    // its caller.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
  }
  net::Addr LocalAddr() const override { return {}; }

 private:
  local::acceptor acceptor_;
  std::size_t bufferSize_;
};

// "/a/b" gives "/a", "/b" gives "/", and a bare name gives ".", so the result can be used as a
// folder in all three cases.
std::string ParentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

errors::Result<mode_t> NamedPipeMode(std::string_view sddl) {
  std::optional<mode_t> mode;
  std::string_view rest = sddl;
  // A part starts with one of the four letters directly followed by a colon.
  auto isPart = [](std::string_view s, std::size_t i) {
    return i + 1 < s.size() && s[i + 1] == ':' && std::string_view("OGDS").find(s[i]) != std::string_view::npos;
  };
  if (rest.empty() || !isPart(rest, 0)) return {0, Invalid(sddl, "no O:, G:, D: or S: part")};
  while (!rest.empty()) {
    char part = rest[0];
    std::size_t end = 2;
    // Looks for the next part outside parentheses, starting after this part's own letter and
    // colon. "O:BAG:SYD:(A;;GR;;;WD)" splits into the bodies "BA", "SY" and "(A;;GR;;;WD)", and
    // ends as 0644. Since a cut falls only where isPart holds, the rest begins with a part again
    // or is empty.
    for (int depth = 0; end < rest.size(); ++end) {
      if (rest[end] == '(') ++depth;
      if (rest[end] == ')') --depth;
      if (depth == 0 && isPart(rest, end)) break;
    }
    std::string_view body = rest.substr(2, end - 2);
    rest.remove_prefix(end);
    if ((part == 'O' || part == 'G') && body.empty()) return {0, Invalid(sddl, "empty owner or group")};
    // Owner, group and the S: part do not affect the mode; their contents are skipped.
    if (part != 'D') continue;
    if (mode) return {0, Invalid(sddl, "two DACLs")};
    auto [m, err] = DaclMode(sddl, body);
    if (err) return {0, err};
    mode = m;
  }
  // Without a DACL nothing is granted to others.
  return {mode.value_or(kOwnerOnly), {}};
}

errors::Result<mode_t> NamedPipeModeFromEnv() {
  const char* text = std::getenv("LISTEN_NAMEDPIPE_SDDL");
  // The system's default list grants every user; here the default is the
  // owner alone, whoever may connect may drive the kernel.
  if (text == nullptr || *text == '\0') return {kOwnerOnly, {}};
  return NamedPipeMode(text);
}

errors::Result<std::string> NamedPipeSocketPath(std::string_view pipePath) {
  if (!pipePath.starts_with(kNamedPipePrefix))
    return {{}, Errorf("named pipe \"%s\" does not start with \"%s\"", std::string(pipePath),
                   std::string(kNamedPipePrefix))};
  std::string name(pipePath.substr(kNamedPipePrefix.size()));
  // May create the folder below /tmp, even if the name is then refused.
  auto [dir, err] = RuntimeDir();
  if (err) return {{}, err};
  // The length 3 is spelled out because the set contains NUL, where a plain literal would end.
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
  if (!plain) return {{}, Errorf("named pipe name %q is not a file name inside %s", name, dir)};
  std::string path = dir + "/" + name;
  // The private folder it is bound in first adds "/.pXXXXXX".
  if (path.size() + 9 >= sizeof(sockaddr_un{}.sun_path))
    return {{}, Errorf("named pipe name %q is too long for a socket in %s", name, dir)};
  return {path, {}};
}

errors::Result<net::ListenerPtr> ListenNamedPipe(std::string_view pipePath) {
  auto [mode, merr] = NamedPipeModeFromEnv();
  if (merr) return {nullptr, merr};
  auto [path, perr] = NamedPipeSocketPath(pipePath);
  if (perr) return {nullptr, perr};
  return ListenUnix(path, mode, kNamedPipeBufferSize);
}

errors::Result<net::ListenerPtr> ListenUnix(const std::string& path, mode_t mode, std::size_t bufferSize) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) return {nullptr, Errorf("%s is not a socket", path)};
  // The private folder sits beside path because rename cannot cross file systems. mkdtemp creates
  // it with mode 0700, which shuts others out while the socket still has the mode that bind gave
  // it.
  std::string templ = ParentOf(path) + "/.pXXXXXX";
  // mkdtemp writes the generated name into its argument, so it needs a writable, terminated
  // buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return {nullptr, Errorf("listen unix %s: %s", path, std::strerror(errno))};
  const std::string privateDir(buf.data());
  // This is 11 characters longer than the parent folder. A path from NamedPipeSocketPath is at
  // least 2 longer and was checked with 9 to spare, so the bound name fits too.
  const std::string bound = privateDir + "/s";
  boost::system::error_code ec;
  local::acceptor acc(rt::IoContext());
  // From here the first error skips the remaining steps but not the cleanup. After a successful
  // rename the unlink finds nothing, and rmdir removes the empty folder.
  acc.open(local(), ec);
  if (!ec) acc.bind(local::endpoint(bound), ec);
  if (!ec && ::chmod(bound.c_str(), mode) != 0) ec = boost::system::error_code(errno, boost::system::system_category());
  // The move replaces a socket left at path in one step.
  if (!ec && ::rename(bound.c_str(), path.c_str()) != 0)
    ec = boost::system::error_code(errno, boost::system::system_category());
  // Comes last, so no client can connect before the mode is set; until this call a connect is
  // refused.
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  (void)::unlink(bound.c_str());
  (void)::rmdir(privateDir.c_str());
  if (ec) return {nullptr, Errorf("listen unix %s: %s", path, ec.message())};
  return {std::make_shared<UnixListener>(std::move(acc), bufferSize), {}};
}

}  // namespace ostrel::listener::inbound
