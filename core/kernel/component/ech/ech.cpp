/*
 * Supplies Encrypted Client Hello data to both sides of TLS. A client gets its configuration list
 * fetched just before use; a server gets a callback that returns its keys. Keys given as PEM text
 * are fixed in the callback, while keys from a file live in a store that the callback reads and a
 * polling coroutine updates under a lock. The callback owns the store and the coroutine only
 * observes it, so dropping the callback ends the polling.
 */
#include "core/kernel/component/ech/ech.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/transport/tls13/wire.hpp"

namespace ostrel::ech {

Task<Error> ClientHandle(const ConfigPtr& cfg, ContextPtr ctx, transport::tls13::ClientConfig& tlsConfig) {
  if (!cfg || !cfg->GetEncryptedClientHelloConfigList) co_return Error{};
  auto [list, err] = co_await cfg->GetEncryptedClientHelloConfigList(std::move(ctx), tlsConfig.serverName);
  if (err) co_return Errorf("resolve ECH config error: %w", err);
  tlsConfig.echConfigList = std::move(list);
  co_return Error{};
}

// Each entry is two length-prefixed vectors, the private key first and the config second; a
// cut-off entry or empty input fails the whole list.
errors::Result<std::vector<EchKey>> UnmarshalECHKeys(transport::tls13::ByteView b) {
  std::vector<EchKey> keys;
  transport::tls13::Reader r(b);
  while (!r.Empty()) {
    transport::tls13::ByteView priv, config;
    if (!r.Vec(2, priv)) return {{}, Error::New("error parsing private key")};
    if (!r.Vec(2, config)) return {{}, Error::New("error parsing config")};
    keys.push_back(EchKey{transport::tls13::Bytes(config.begin(), config.end()), transport::tls13::Bytes(priv.begin(), priv.end()), false});
  }
  if (keys.empty()) return {{}, Error::New("empty ECH keys")};
  return {keys, {}};
}

namespace {

// One PEM block of type "ECH KEYS" and nothing after it.
errors::Result<std::vector<EchKey>> LoadPem(std::string_view text) {
  const errors::Result<std::vector<EchKey>> invalid{{}, Error::New("invalid ECH keys pem")};
  constexpr std::string_view kBegin = "-----BEGIN ECH KEYS-----", kEnd = "-----END ECH KEYS-----";
  // The first BEGIN line of any type is located and then checked, so a different block ahead of
  // the keys is rejected, while plain text ahead of them passes.
  auto b = text.find("-----BEGIN ");
  if (b == std::string_view::npos || text.substr(b, kBegin.size()) != kBegin) return invalid;
  auto e = text.find(kEnd, b + kBegin.size());
  if (e == std::string_view::npos) return invalid;
  for (char c : text.substr(e + kEnd.size()))
    if (!std::isspace(static_cast<unsigned char>(c))) return invalid;
  std::string body;
  for (char c : text.substr(b + kBegin.size(), e - b - kBegin.size()))
    if (!std::isspace(static_cast<unsigned char>(c))) body.push_back(c);
  // Four characters decode to three bytes, with three spare: a body of 8 characters gets 8 / 4 * 3
  // + 3 = 9 bytes for at most 6.
  transport::tls13::Bytes data(body.size() / 4 * 3 + 3);
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  EVP_DecodeInit(ctx);
  int n = 0, m = 0;
  bool ok = EVP_DecodeUpdate(ctx, data.data(), &n, reinterpret_cast<const unsigned char*>(body.data()),
                             static_cast<int>(body.size())) >= 0 &&
            EVP_DecodeFinal(ctx, data.data() + n, &m) == 1;
  EVP_ENCODE_CTX_free(ctx);
  if (!ok) return invalid;
  data.resize(static_cast<std::size_t>(n + m));
  auto [keys, err] = UnmarshalECHKeys(data);
  if (err) return {{}, Errorf("parse ECH keys: %w", err)};
  return {keys, {}};
}

errors::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {"", Error::New("open " + path + ": no such file or directory")};
  std::stringstream s;
  s << f.rdbuf();
  return {s.str(), {}};
}

// The key list behind a server configuration's callback; a file's list is
// replaced whole by the watcher.
struct KeyStore {
  std::shared_mutex mu;
  std::vector<EchKey> keys;
  std::string path;
  std::int64_t stamp = 0;
};

// Adds modification time and size into one value to compare, with -1 for a file that cannot be
// examined: 2 s, 5 ns and 10 bytes give 2000000015.
std::int64_t StampOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec + st.st_size;
}

// Polls the file; a change that has rested for 100 ms is loaded. Ends once
// the configuration that uses the keys is gone.
Task<void> Watch(std::weak_ptr<KeyStore> weak) {
  // StampOf gives -1 for a missing file, so -2 makes the first poll count as a change and starts
  // the rest period.
  std::int64_t seen = -2;
  Clock::time_point changedAt{};
  for (;;) {
    co_await rt::Sleep(std::chrono::milliseconds(25));
    auto store = weak.lock();
    if (!store) co_return;
    std::int64_t now = StampOf(store->path);
    if (now != seen) {
      seen = now;
      changedAt = Clock::now();
      continue;
    }
    // A change noticed at 200 ms is loaded at about 300 ms; if another one is noticed at 250 ms,
    // the wait starts again from there.
    if (now == store->stamp || Clock::now() - changedAt < std::chrono::milliseconds(100)) continue;
    auto [text, rerr] = ReadFile(store->path);
    std::unique_lock lock(store->mu);
    // Recorded before the result is checked, so an unreadable or broken file is tried once per
    // change, not at every poll.
    store->stamp = now;
    if (rerr) continue;
    auto [keys, err] = LoadPem(text);
    if (!err) store->keys = std::move(keys);  // a broken file keeps the old keys
  }
}

}  // namespace

Error LoadECHKey(std::string_view text, transport::tls13::ServerConfig& cfg) {
  if (text.empty()) return {};
  auto [keys, perr] = LoadPem(text);
  if (!perr) {
    cfg.getEchKeys = [keys = keys] { return keys; };
    return {};
  }
  auto& paths = constant::KernelPaths();
  std::string path = paths.Resolve(text);
  Error pathErr;
  std::vector<EchKey> fileKeys;
  if (!paths.IsSafePath(path)) {
    pathErr = paths.NotSafe(path);
  } else {
    auto [content, rerr] = ReadFile(path);
    if (rerr) {
      pathErr = rerr;
    } else {
      auto [k, kerr] = LoadPem(content);
      if (kerr) pathErr = kerr;
      fileKeys = std::move(k);
    }
  }
  if (pathErr)
    return Errorf("parse ECH keys failed, maybe format error:%s, or path error: %s", perr.Text(), pathErr.Text());
  auto store = std::make_shared<KeyStore>();
  store->keys = std::move(fileKeys);
  store->path = path;
  store->stamp = StampOf(path);
  // Returns a copy made under the lock, so a caller keeps a whole list even if the watcher
  // replaces the stored one.
  cfg.getEchKeys = [store] {
    std::shared_lock lock(store->mu);
    return store->keys;
  };
  rt::Spawn(rt::NewStrand(), Watch(store), "ech key watcher");
  return {};
}

}  // namespace ostrel::ech
