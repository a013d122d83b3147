#include "core/kernel/component/profile/cachefile/store.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/kernel/common/errors/format.hpp"

namespace ostrel::cachefile {

std::string_view BucketName(Bucket b) noexcept {
  switch (b) {
    case Bucket::Selected: return "selected";
    case Bucket::FakeIp: return "fakeip";
    case Bucket::FakeIp6: return "fakeip6";
    case Bucket::Etag: return "etag";
    case Bucket::SubscriptionInfo: return "subscriptioninfo";
    case Bucket::Storage: return "storage";
  }
  return "";
}

namespace store {

const Error& ErrInvalid() {
  static const Error e = Error::New("invalid database");
  return e;
}
const Error& ErrChecksum() {
  static const Error e = Error::New("checksum error");
  return e;
}
const Error& ErrVersionMismatch() {
  static const Error e = Error::New("version mismatch");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Error::New("timeout");
  return e;
}

namespace {

// Address space only: the file grows with what is stored.
constexpr std::size_t kMapSize = std::size_t{1} << 30;
constexpr unsigned kMaxReaders = 512;
constexpr std::size_t kDigestSize = 32;

Error MdbError(int rc) {
  switch (rc) {
    case MDB_INVALID: return ErrInvalid();
    case MDB_VERSION_MISMATCH: return ErrVersionMismatch();
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND: return ErrChecksum();
    default: return Error::New(mdb_strerror(rc));
  }
}

Error SysError(std::string_view op, const std::string& path, int code) {
  return Error::New(Sprintf("%s %s: %s", op, path, std::generic_category().message(code)));
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view View(const MDB_val& v) { return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size); }

// Aborts a transaction that was neither committed nor aborted yet.
struct TxnGuard {
  MDB_txn* txn;
  ~TxnGuard() {
    if (txn) mdb_txn_abort(txn);
  }
};

struct CursorGuard {
  MDB_cursor* cursor;
  ~CursorGuard() {
    if (cursor) mdb_cursor_close(cursor);
  }
};

// Takes the exclusive lock on the file at path, creating it when missing.
// The file may be replaced while we wait, so the lock only counts once the
// locked file is still the one at the path.
Error LockFile(const std::string& path, std::chrono::milliseconds wait, int& out) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + wait;
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return SysError("open", path, errno);
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      int code = errno;
      if (code == EINTR) continue;
      if (code != EWOULDBLOCK) {
        ::close(fd);
        return SysError("flock", path, code);
      }
      auto now = Clock::now();
      if (now >= deadline) {
        ::close(fd);
        return ErrTimeout();
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), deadline - now));
    }
    struct stat held{}, current{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
        held.st_ino == current.st_ino) {
      out = fd;
      return {};
    }
    ::close(fd);
    if (Clock::now() >= deadline) return ErrTimeout();
  }
}

}  // namespace

struct Env {
  std::string path;
  MDB_env* env = nullptr;
  int lockFd = -1;
  std::array<MDB_dbi, kBucketCount> dbi{};
  // Keys of this length or more are kept in the long-key form below.
  std::size_t maxKey = 511;

  Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env() {
    if (env) mdb_env_close(env);
    if (lockFd >= 0) ::close(lockFd);
  }

  MDB_dbi Dbi(Bucket b) const { return dbi[static_cast<int>(b)]; }

  // LMDB keys are bounded (511 bytes here) but names and URLs are not. A key
  // at or above the bound is stored as its leading bytes plus its SHA-256,
  // exactly maxKey bytes, so the stored length alone tells the forms apart;
  // the value then starts with the full key (4-byte big-endian length).
  bool IsLong(std::string_view key) const { return key.size() >= maxKey; }

  std::string StoredKey(std::string_view key) const {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), md.data(), &n, EVP_sha256(), nullptr);
    std::string out(key.substr(0, maxKey - kDigestSize));
    out.append(reinterpret_cast<const char*>(md.data()), kDigestSize);
    return out;
  }

  static std::string LongValue(std::string_view key, std::string_view value) {
    std::string out;
    out.reserve(4 + key.size() + value.size());
    auto n = static_cast<std::uint32_t>(key.size());
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out.append(key);
    out.append(value);
    return out;
  }

  static bool SplitLong(std::string_view stored, std::string_view& key, std::string_view& value) {
    if (stored.size() < 4) return false;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(stored[i]);
    if (stored.size() - 4 < n) return false;
    key = stored.substr(4, n);
    value = stored.substr(4 + n);
    return true;
  }
};

namespace {

// A file cut short still has its meta pages, but LMDB would fault on the
// first page past the end; refuse it as damaged instead.
Error CheckSize(const Env& env) {
  MDB_envinfo info{};
  MDB_stat st{};
  if (int rc = mdb_env_info(env.env, &info)) return MdbError(rc);
  if (int rc = mdb_env_stat(env.env, &st)) return MdbError(rc);
  struct stat fs{};
  if (::fstat(env.lockFd, &fs) != 0) return SysError("stat", env.path, errno);
  auto needed = (static_cast<std::uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
  if (static_cast<std::uint64_t>(fs.st_size) < needed) return ErrInvalid();
  return {};
}

// Creates the missing buckets and reads every page once, so that damage
// shows now rather than in the middle of the kernel's work.
Error OpenBuckets(Env& env) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env.env, nullptr, 0, &txn)) return MdbError(rc);
  TxnGuard guard{txn};
  for (int i = 0; i < kBucketCount; ++i) {
    std::string name(BucketName(static_cast<Bucket>(i)));
    if (int rc = mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &env.dbi[i])) {
      // A key of that name that is not a database: not our file.
      return rc == MDB_INCOMPATIBLE ? ErrInvalid() : MdbError(rc);
    }
    MDB_cursor* cursor = nullptr;
    if (int rc = mdb_cursor_open(txn, env.dbi[i], &cursor)) return MdbError(rc);
    CursorGuard cg{cursor};
    MDB_val k{}, v{};
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
    while (rc == 0) rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    if (rc != MDB_NOTFOUND) return MdbError(rc);
  }
  guard.txn = nullptr;
  if (int rc = mdb_txn_commit(txn)) return MdbError(rc);
  return {};
}

}  // namespace

errors::Result<std::optional<std::string>> ReadTx::Get(Bucket b, std::string_view key) {
  if (key.empty()) return {std::nullopt, {}};
  auto* txn = static_cast<MDB_txn*>(txn_);
  bool isLong = env_.IsLong(key);
  std::string stored;
  if (isLong) stored = env_.StoredKey(key);
  MDB_val k = Val(isLong ? std::string_view(stored) : key);
  MDB_val v{};
  int rc = mdb_get(txn, env_.Dbi(b), &k, &v);
  if (rc == MDB_NOTFOUND) return {std::nullopt, {}};
  if (rc) return MdbError(rc);
  if (!isLong) return {std::string(View(v)), {}};
  std::string_view full, value;
  if (Env::SplitLong(View(v), full, value) && full == key) return {std::string(value), {}};
  return {std::nullopt, {}};
}

Error ReadTx::ForEach(Bucket b, const std::function<bool(std::string_view, std::string_view)>& fn) {
  auto* txn = static_cast<MDB_txn*>(txn_);
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(txn, env_.Dbi(b), &cursor)) return MdbError(rc);
  CursorGuard cg{cursor};
  MDB_val k{}, v{};
  int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    std::string_view key = View(k), value = View(v);
    if (key.size() == env_.maxKey && !Env::SplitLong(View(v), key, value)) continue;
    if (!fn(key, value)) return {};
  }
  if (rc != MDB_NOTFOUND) return MdbError(rc);
  return {};
}

Error WriteTx::Put(Bucket b, std::string_view key, std::string_view value) {
  if (key.empty()) return Error::New("key required");
  auto* txn = static_cast<MDB_txn*>(txn_);
  int rc = 0;
  if (env_.IsLong(key)) {
    std::string stored = env_.StoredKey(key);
    std::string full = Env::LongValue(key, value);
    MDB_val k = Val(stored), v = Val(full);
    rc = mdb_put(txn, env_.Dbi(b), &k, &v, 0);
  } else {
    MDB_val k = Val(key), v = Val(value);
    rc = mdb_put(txn, env_.Dbi(b), &k, &v, 0);
  }
  return rc ? MdbError(rc) : Error();
}

Error WriteTx::Delete(Bucket b, std::string_view key) {
  if (key.empty()) return {};
  auto* txn = static_cast<MDB_txn*>(txn_);
  std::string stored;
  if (env_.IsLong(key)) stored = env_.StoredKey(key);
  MDB_val k = Val(stored.empty() ? key : std::string_view(stored));
  int rc = mdb_del(txn, env_.Dbi(b), &k, nullptr);
  if (rc == MDB_NOTFOUND) return {};
  return rc ? MdbError(rc) : Error();
}

Error WriteTx::Clear(Bucket b) {
  // Emptied rather than dropped: the bucket's handle stays valid for every
  // reader, and an empty bucket reads like a missing one.
  int rc = mdb_drop(static_cast<MDB_txn*>(txn_), env_.Dbi(b), 0);
  return rc ? MdbError(rc) : Error();
}

DB::DB(std::unique_ptr<Env> env) : env_(std::move(env)) {}
DB::~DB() = default;

const std::string& DB::Path() const noexcept {
  static const std::string none;
  return env_ ? env_->path : none;
}

errors::Result<std::unique_ptr<DB>> DB::Open(const std::string& path, std::chrono::milliseconds lockWait) {
  auto env = std::make_unique<Env>();
  env->path = path;
  if (Error err = LockFile(path, lockWait, env->lockFd)) return err;
  if (int rc = mdb_env_create(&env->env)) {
    env->env = nullptr;
    return MdbError(rc);
  }
  mdb_env_set_maxdbs(env->env, kBucketCount);
  mdb_env_set_mapsize(env->env, kMapSize);
  mdb_env_set_maxreaders(env->env, kMaxReaders);
  // A file with nothing in it yet holds nothing to lose: its empty buckets
  // are written without waiting for the disk, which on a busy disk took most
  // of a first start. Should they be lost, the next open finds the file
  // damaged and makes it again; every later commit syncs as before, and its
  // sync takes these pages along.
  struct stat before{};
  const bool fresh = ::stat(path.c_str(), &before) != 0 || before.st_size == 0;
  // NOTLS: read transactions may start and end on any thread of the pools.
  const unsigned flags = MDB_NOSUBDIR | MDB_NOTLS | (fresh ? MDB_NOSYNC : 0u);
  if (int rc = mdb_env_open(env->env, path.c_str(), flags, 0666)) return MdbError(rc);
  env->maxKey = static_cast<std::size_t>(mdb_env_get_maxkeysize(env->env));
  if (Error err = CheckSize(*env)) return err;
  if (Error err = OpenBuckets(*env)) return err;
  if (fresh) {
    if (int rc = mdb_env_set_flags(env->env, MDB_NOSYNC, 0)) return MdbError(rc);
  }
  return {std::unique_ptr<DB>(new DB(std::move(env))), {}};
}

Error DB::View(const std::function<Error(ReadTx&)>& fn) {
  if (!env_) return Error::New("database not open");
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_->env, nullptr, MDB_RDONLY, &txn)) return MdbError(rc);
  TxnGuard guard{txn};
  ReadTx tx(*env_, txn);
  return fn(tx);
}

Error DB::Update(const std::function<Error(WriteTx&)>& fn) {
  if (!env_) return Error::New("database not open");
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_->env, nullptr, 0, &txn)) return MdbError(rc);
  TxnGuard guard{txn};
  WriteTx tx(*env_, txn);
  if (Error err = fn(tx)) return err;
  guard.txn = nullptr;
  if (int rc = mdb_txn_commit(txn)) return MdbError(rc);
  return {};
}

void DB::Close() { env_.reset(); }

}  // namespace store
}  // namespace ostrel::cachefile
