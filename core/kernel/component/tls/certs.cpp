/*
 * Turns certificate and key text into ready pairs and client CA pools, and keeps pairs that came
 * from files current. For those, a coroutine reads inotify events and restarts a settle timer for
 * the touched file; the reload that follows swaps the pair in the shared Holder under its mutex,
 * where Get picks it up. Timers, flags and the descriptor belong to one strand, so the loader's
 * destructor posts the stop there.
 */
#include "core/kernel/component/tls/certs.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cstddef>
#include <cstring>
#include <filesystem>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/component/tls/config.hpp"
#include "core/kernel/component/tls/internal.hpp"
#include "core/kernel/constant/path.hpp"

namespace ostrel::tls {

using namespace detail;

namespace {

constexpr auto kSettleTime = std::chrono::milliseconds(100);

// Encodes in two passes: the call with a null pointer gives the length, the second fills the
// buffer. OpenSSL moves p past the written bytes. The result is empty if the conversion fails.
std::string KeyToPKCS8DER(EVP_PKEY* k) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
  if (!p8) return {};
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  if (n > 0) i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

// An encrypted key is refused, never asked for on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

// A pair from two files.
errors::Result<CertificatePtr> LoadPairFiles(const std::string& certPath, const std::string& keyPath) {
  auto [cert, certErr] = ReadFile(certPath);
  if (certErr) return {nullptr, certErr};
  auto [key, keyErr] = ReadFile(keyPath);
  if (keyErr) return {nullptr, keyErr};
  return Certificate::FromPEM(cert, key);
}

}  // namespace

// ---- Certificate

Certificate::~Certificate() {
  for (void* x : chain_) X509_free(static_cast<X509*>(x));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

errors::Result<CertificatePtr> Certificate::FromPEM(std::string_view certPEM, std::string_view keyPEM) {
  auto certs = ReadPEMCerts(certPEM);
  if (certs.empty()) return {nullptr, Error::New("tls: failed to find any PEM data in certificate input")};
  BioPtr kb = MemBio(keyPEM);
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, &NoPassphrase, nullptr));
  // A failed parse leaves entries in the thread's OpenSSL error queue, and a later SSL_get_error
  // on this thread could take them for its own failure.
  ERR_clear_error();
  if (!key) {
    if (keyPEM.find("-----BEGIN") == std::string_view::npos)
      return {nullptr, Error::New("tls: failed to find any PEM data in key input")};
    return {nullptr, Error::New("tls: failed to parse private key")};
  }
  // Only the first certificate is compared with the key, so the chain must start with the leaf;
  // with an issuer first, the pair is refused even when the key fits a later entry.
  if (X509_check_private_key(certs[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return {nullptr, Error::New("tls: private key does not match public key")};
  }
  std::shared_ptr<Certificate> c(new Certificate());
  for (auto& x : certs) {
    // The DER copy is taken before the release, since x is empty afterwards; the key below follows
    // the same order.
    c->chainDER_.push_back(ToDER(x.get()));
    c->chain_.push_back(x.release());
  }
  c->keyDER_ = KeyToPKCS8DER(key.get());
  c->key_ = key.release();
  return {std::move(c), {}};
}

// ---- the file watch

struct KeyPairLoader::Watch {
  explicit Watch(Strand s) : strand(s), fd(s), certTimer(s), keyTimer(s) {}
  Strand strand;
  asio::posix::stream_descriptor fd;
  Timer certTimer, keyTimer;
  bool certWaiting = false, keyWaiting = false;  // strand only
  bool closed = false;                           // strand only
  std::string certPath, keyPath;
  std::filesystem::path certFile, keyFile;  // as the watch sees them
  // Weak, because running coroutines keep the Watch alive; a strong pointer would keep the pair
  // alive with it after the loader is gone.
  std::weak_ptr<Holder> holder;

  // Must run on the strand. Closing the descriptor ends the wait in WatchLoop and cancelling the
  // timers wakes Settle; closed is set first, so both find it when they resume.
  void Stop() {
    closed = true;
    boost::system::error_code ec;
    fd.close(ec);
    certTimer.cancel();
    keyTimer.cancel();
  }
};

namespace {

using WatchPtr = std::shared_ptr<KeyPairLoader::Watch>;

Task<void> Reload(WatchPtr w) {
  auto holder = w->holder.lock();
  if (!holder) co_return;
  // (A named function object: g++ 12 mishandles lambda temporaries in co_await.)
  auto load = [w] { return LoadPairFiles(w->certPath, w->keyPath); };
  errors::Result<CertificatePtr> loaded = co_await rt::Offload(load);
  // When both files are replaced, the first reload may see a new certificate with the old key.
  // FromPEM refuses that mismatch, and the reload for the second file can then bring in the
  // complete pair.
  if (loaded.err() || w->closed) co_return;  // the last good pair stays
  std::unique_lock g(holder->mu);
  holder->pair = std::move(loaded.value());
}

Task<void> Settle(WatchPtr w, bool cert) {
  Timer& timer = cert ? w->certTimer : w->keyTimer;
  for (;;) {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Checked before the expiry: Stop cancels a timer whose deadline may still lie ahead, and the
    // test below would take that for a re-arm and wait again.
    if (w->closed) break;
    // Re-armed by a newer change: wait again.
    if (ec == asio::error::operation_aborted && timer.expiry() > ostrel::Clock::now()) continue;
    (cert ? w->certWaiting : w->keyWaiting) = false;
    // The waiting flag is already down, so a change arriving during the load starts a new Settle
    // instead of being lost.
    co_await Reload(w);
    co_return;
  }
  (cert ? w->certWaiting : w->keyWaiting) = false;
}

// Setting a new expiry cancels the pending wait, and Settle then waits again; the flag keeps one
// waiter per file. Changes at 0, 60 and 120 ms move the deadline to 100, 160 and 220 ms, giving
// one reload at about 220 ms.
void Touched(const WatchPtr& w, bool cert) {
  (cert ? w->certTimer : w->keyTimer).expires_after(kSettleTime);
  bool& waiting = cert ? w->certWaiting : w->keyWaiting;
  if (!waiting) {
    waiting = true;
    rt::Spawn(w->strand, Settle(w, cert), "tls.keypair.settle");
  }
}

Task<void> WatchLoop(WatchPtr w, std::vector<std::pair<int, std::string>> dirs) {
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    co_await w->fd.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (w->closed || ec) co_return;
    for (;;) {
      ssize_t n = ::read(w->fd.native_handle(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // The descriptor is non-blocking, so read fails once the queue is drained and the outer loop
      // goes back to waiting.
      if (n <= 0) break;
      // The frame does not keep the buffer's alignment: copy each header out.
      for (char* p = buf; p + sizeof(inotify_event) <= buf + n;) {
        int wd;
        std::uint32_t mask, len;
        std::memcpy(&wd, p + offsetof(inotify_event, wd), sizeof wd);
        std::memcpy(&mask, p + offsetof(inotify_event, mask), sizeof mask);
        std::memcpy(&len, p + offsetof(inotify_event, len), sizeof len);
        const char* name = p + sizeof(inotify_event);
        if (len > 0 && name + len <= buf + n) {
          std::string dir;
          for (const auto& [d, path] : dirs)
            if (d == wd) dir = path;
          std::filesystem::path file = std::filesystem::path(dir) / std::string(name, ::strnlen(name, len));
          if (file == w->certFile) Touched(w, true);
          if (file == w->keyFile) Touched(w, false);
        }
        // Records vary in size: with a 16-byte header and cert.pem padded to 16 bytes, the next
        // one starts 32 bytes on.
        p += sizeof(inotify_event) + len;
      }
    }
  }
}

// Starts the watch of both files; null when it cannot be had (the loader
// then works without reloading).
WatchPtr StartWatch(const std::string& certPath, const std::string& keyPath,
                    const std::shared_ptr<KeyPairLoader::Watch>& proto) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  // WatchLoop joins the directory and the event's bare name and compares the result with these
  // paths, so they need the same plain form: /etc/x/../tls/cert.pem becomes /etc/tls/cert.pem.
  // Symbolic links are not resolved.
  std::filesystem::path certFile = std::filesystem::absolute(certPath).lexically_normal();
  std::filesystem::path keyFile = std::filesystem::absolute(keyPath).lexically_normal();
  std::vector<std::pair<int, std::string>> dirs;
  for (const auto& f : {certFile, keyFile}) {
    std::string dir = f.parent_path().string();
    // The directory is watched, not the file: replacing a file by rename brings a new inode, which
    // a watch on the old one would miss. IN_MOVED_TO reports the rename.
    int wd = ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    if (wd < 0) {
      ::close(fd);
      return nullptr;
    }
    bool known = false;
    for (const auto& d : dirs) known = known || d.first == wd;
    if (!known) dirs.emplace_back(wd, dir);
  }
  WatchPtr w = proto;
  w->fd.assign(fd);
  w->certFile = certFile;
  w->keyFile = keyFile;
  rt::Spawn(w->strand, WatchLoop(w, std::move(dirs)), "tls.keypair.watch");
  return w;
}

}  // namespace

KeyPairLoader::~KeyPairLoader() {
  if (watch_) {
    // The copy keeps the Watch alive until the posted Stop has run. There is no watch when the
    // pair came as text or StartWatch failed.
    auto w = watch_;
    asio::post(w->strand, [w] { w->Stop(); });
  }
}

CertificatePtr KeyPairLoader::Get() const {
  // The shared pointer is copied under the lock, so a caller can go on using the old pair after a
  // reload swaps it.
  std::shared_lock g(holder_->mu);
  return holder_->pair;
}

errors::Result<std::shared_ptr<KeyPairLoader>> NewTLSKeyPairLoader(std::string_view certificate,
                                                                     std::string_view privateKey) {
  std::shared_ptr<KeyPairLoader> loader(new KeyPairLoader());
  std::string certText(certificate), keyText(privateKey);
  if (certText.empty() && keyText.empty()) {
    RandomKeyPair r = NewRandomTLSKeyPair("rsa");
    if (r.Err) return {nullptr, r.Err};
    certText = std::move(r.CertPEM);
    keyText = std::move(r.KeyPEM);
  }
  auto [pair, textErr] = Certificate::FromPEM(certText, keyText);
  if (!textErr) {
    loader->holder_->pair = std::move(pair);
    return {std::move(loader), {}};
  }
  const constant::Path& paths = constant::KernelPaths();
  std::string certPath = paths.Resolve(certText), keyPath = paths.Resolve(keyText);
  Error pathErr;
  if (!paths.IsSafePath(certPath)) pathErr = paths.NotSafe(certPath);
  else if (!paths.IsSafePath(keyPath)) pathErr = paths.NotSafe(keyPath);
  else {
    auto [filePair, fileErr] = LoadPairFiles(certPath, keyPath);
    if (fileErr) pathErr = fileErr;
    else loader->holder_->pair = std::move(filePair);
  }
  if (pathErr)
    return {nullptr, Errorf("parse certificate failed, maybe format error:%s, or path error: %s", textErr.Text(),
                            pathErr.Text())};
  // Stored only for file pairs. FromFiles tests it, so that stays true even when StartWatch
  // returns null.
  loader->certPath_ = certPath;
  loader->keyPath_ = keyPath;
  auto proto = std::make_shared<KeyPairLoader::Watch>(rt::NewStrand());
  proto->certPath = certPath;
  proto->keyPath = keyPath;
  proto->holder = loader->holder_;
  loader->watch_ = StartWatch(certPath, keyPath, proto);
  return {std::move(loader), {}};
}

// ---- CA pools

errors::Result<std::shared_ptr<CertPool>> LoadCertificates(std::string_view text) {
  auto pool = std::make_shared<CertPool>();
  // One parsed certificate is enough to treat the text as PEM; with none, the same text is taken
  // as a path.
  if (pool->AppendPEM(text) > 0) return {pool, {}};
  const constant::Path& paths = constant::KernelPaths();
  std::string path = paths.Resolve(text);
  Error pathErr;
  if (!paths.IsSafePath(path)) {
    pathErr = paths.NotSafe(path);
  } else {
    auto [content, e] = ReadFile(path);
    if (e) pathErr = e;
    else pool->AppendPEM(content);  // no certificate in it: an empty pool
  }
  if (pathErr)
    return {nullptr, Errorf("parse certificate failed, maybe format error:%s, or path error: %s",
                            Sprintf("invalid certificate: %s", std::string(text)), pathErr.Text())};
  return {pool, {}};
}

// ---- throw-away pairs

RandomKeyPair NewRandomTLSKeyPair(std::string_view keyType) {
  RandomKeyPair out;
  auto fail = [&out](std::string what) {
    out.Err = Error::New(what + ": " + LastSslError());
    return out;
  };
  PkeyPtr key;
  if (keyType == "ed25519") key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  else if (keyType == "p256") key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  else if (keyType == "p384") key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  else key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!key) return fail("generate key");
  X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  std::time_t now = std::time(nullptr);
  // This is 31536000 seconds, applied as an offset both ways. Starting in the past lets peers
  // whose clocks run slow accept the certificate.
  constexpr long kYear = 365L * 24 * 3600;
  ASN1_TIME_adj(X509_getm_notBefore(x.get()), now, 0, -kYear);
  ASN1_TIME_adj(X509_getm_notAfter(x.get()), now, 0, kYear);
  X509_set_pubkey(x.get(), key.get());
  // Empty subject and issuer: the default X509_NAME is already empty.
  const EVP_MD* md = keyType == "ed25519" ? nullptr : EVP_sha256();
  // The signature covers the fields, so it follows the last change to them. Ed25519 does its own
  // hashing and takes a null digest. Success returns the signature size, hence the test for zero
  // or less.
  if (X509_sign(x.get(), key.get(), md) <= 0) return fail("sign certificate");
  BioPtr cb(BIO_new(BIO_s_mem()));
  BioPtr kb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cb.get(), x.get()) != 1) return fail("encode certificate");
  if (PEM_write_bio_PKCS8PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("encode key");
  auto text = [](BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<std::size_t>(n));
  };
  out.CertPEM = text(cb.get());
  out.KeyPEM = text(kb.get());
  out.Fingerprint = CalculateFingerprint(ToDER(x.get()));
  return out;
}

}  // namespace ostrel::tls
