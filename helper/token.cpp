/*
 * Creates and reads the file that holds the install token, and answers challenges with it.
 * CreateTokenFile writes 32 random bytes as 64 hex digits, and ReadTokenFile accepts only that
 * form, from a file whose type, owner and mode it has checked. ProofFor then uses the hex text
 * itself, not the bytes it stands for, as the HMAC key. Failures come back as texts or empty
 * strings, so callers must check for them.
 */
#include "helper/token.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/hmac.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "helper/core.hpp"

namespace talvane::helper {
namespace {

constexpr size_t kTokenBytes = 32;

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xF]);
  }
  return out;
}

// True for an empty text, so callers check the length as well.
bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::string RandomHex(size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all n are there.
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    got += static_cast<size_t>(r);
  }
  return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), n);
}

// Two empty texts are equal, so a caller without a token must refuse before relying on this.
bool TokenEquals(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  // Differences are collected instead of returning at the first: 'a' ^ 'b' is 3, and later equal
  // bytes cannot clear it.
  for (size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  return diff == 0;
}

bool ValidChallenge(std::string_view c) { return c.size() >= 32 && c.size() <= 128 && IsHex(c); }

std::string ProofFor(std::string_view token, std::string_view challenge, uint16_t port) {
  // For port 49890 the signed text is "talvane-helper:49890:" followed by the challenge.
  std::string msg = "talvane-helper:" + std::to_string(port) + ":";
  msg.append(challenge);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
           reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len) == nullptr) {
    return {};
  }
  return Hex(md, len);
}

TokenRead ReadTokenFile(const std::string& path, uid_t owner_uid) {
  TokenRead out;
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a fifo without a writer from
  // blocking it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    out.error = "cannot open the token file " + path + ": " + SystemErrorText(errno);
    return out;
  }
  struct stat st {};
  std::string text;
  // Checks the open descriptor, not the path, so the file examined is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    out.error = "cannot read the token file " + path + ": " + SystemErrorText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    out.error = "the token file " + path + " is not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != owner_uid) {
    out.error = "the token file " + path + " belongs to uid " + std::to_string(st.st_uid);
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    out.error = "the token file " + path + " is open to other users";
  } else {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      // Stops reading an oversized file early; the length check below then decides on what was
      // read.
      if (n < 0 || text.size() > 1024) break;
      text.append(buf, static_cast<size_t>(n));
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.size() != kTokenBytes * 2 || !IsHex(text)) {
      out.error = "the token file " + path + " does not hold a token";
    } else {
      out.token = text;
    }
  }
  ::close(fd);
  return out;
}

std::string CreateTokenFile(const std::string& path, uid_t uid) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return "cannot create " + dir.string() + ": " + ec.message();
  }
  // O_EXCL makes the check for an existing file and the creation one step, so two installers
  // cannot both write a token.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) return {};
  if (fd < 0) return "cannot create the token file " + path + ": " + SystemErrorText(errno);
  std::string token = RandomHex(kTokenBytes);
  std::string err;
  if (token.empty()) {
    err = "no randomness for the token";
  } else if (::fchown(fd, uid, static_cast<gid_t>(-1)) != 0) {
    err = "cannot hand the token file to uid " + std::to_string(uid) + ": " + SystemErrorText(errno);
  } else {
    std::string line = token + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
      err = "cannot write the token file " + path + ": " + SystemErrorText(errno);
    }
  }
  ::close(fd);
  // A file left behind would look like an existing token to the next call, which would report
  // success.
  if (!err.empty()) ::unlink(path.c_str());
  return err;
}

}  // namespace talvane::helper
