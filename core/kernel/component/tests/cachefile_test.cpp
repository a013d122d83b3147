/*
 * Runs the persistent cache against real LMDB files in a temporary directory, covering record
 * encoding, opening and replacing files, the separate buckets, eviction and use from several
 * threads. The fixture hands the cache a clock that moves only when a test sets it and collects
 * the log lines, so eviction order and messages can be compared exactly. Raw LMDB helpers plant
 * damaged or numerous records and count entries behind the cache's back; the cache must be closed
 * before they run. A counting fdatasync shows which operations wait for the disk.
 */
#include "core/kernel/component/profile/cachefile/cachefile.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/kernel/component/profile/cachefile/msgpack.hpp"

// Every wait for the disk the store makes passes here and is counted; the
// call itself goes on to the system unchanged.
std::atomic<int> g_dataSyncs{0};
// C linkage gives this the same name as the libc function, so calls linked against that name
// arrive here. The raw system call is needed because calling fdatasync by name would recurse; it
// also keeps the usual -1 and errno on failure.
extern "C" int fdatasync(int fd) {
  g_dataSyncs.fetch_add(1);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace ostrel::cachefile {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- helpers ---------------------------------------------------------------

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char matters: a negative char would index before the start of `digits`.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  // Testing i + 1 against the size avoids underflow on an empty string and ignores an odd last
  // digit. Text that does not start with a hex digit makes stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

WallTime At(std::int64_t sec, std::int64_t nsec = 0) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(sec) +
                                                                  std::chrono::nanoseconds(nsec)));
}

Bytes Payload(std::size_t n, std::uint8_t fill = 0x5a) { return Bytes(n, fill); }

struct LogLine {
  int level;
  std::string text;
};

// Guards logLines, since the cache may log from several threads at once.
std::mutex logMu;
std::vector<LogLine> logLines;

void CaptureLog(int level, std::string_view message) {
  std::lock_guard lock(logMu);
  logLines.push_back(LogLine{level, std::string(message)});
}

std::vector<LogLine> TakeLog() {
  std::lock_guard lock(logMu);
  // Taking and emptying under one lock means a line logged meanwhile lands in this result or the
  // next one, never in both or neither.
  return std::exchange(logLines, {});
}

std::vector<std::string> Texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

// Direct access to the LMDB file, for values the cache file itself never
// writes (damaged records) and for bulk loads. The cache file must be closed.
void RawPut(const std::string& path, std::string_view bucket,
            const std::vector<std::pair<std::string, std::string>>& entries) {
  MDB_env* env = nullptr;
  // A failing ASSERT_* returns from this helper only, not from the calling test; it also requires
  // the helper to return void.
  ASSERT_EQ(mdb_env_create(&env), 0);
  // Named databases need this limit, and LMDB accepts it only before the environment is opened.
  mdb_env_set_maxdbs(env, 8);
  // The map size bounds how large the file may grow, so it has to cover the bulk load of thousands
  // of entries.
  mdb_env_set_mapsize(env, std::size_t{1} << 30);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0666), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi = 0;
  // MDB_CREATE makes the bucket when the file does not have it yet. The temporary std::string
  // supplies the terminating zero that a string_view does not promise.
  ASSERT_EQ(mdb_dbi_open(txn, std::string(bucket).c_str(), MDB_CREATE, &dbi), 0);
  for (const auto& [k, v] : entries) {
    // LMDB's MDB_val takes non-const pointers, but mdb_put only reads through them.
    MDB_val key{k.size(), const_cast<char*>(k.data())};
    MDB_val val{v.size(), const_cast<char*>(v.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &key, &val, 0), 0);
  }
  // All entries go in with one transaction, so either the whole set is stored or none of it.
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

// Counts the raw entries of a bucket without decoding them, so entries that read as missing, such
// as a stored absent payload, are included. A file that cannot be opened or a bucket that does not
// exist counts as 0.
std::size_t RawCount(const std::string& path, std::string_view bucket) {
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_maxdbs(env, 8);
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY, 0666) != 0) {
    // LMDB requires the handle to be closed even after a failed open.
    mdb_env_close(env);
    return 0;
  }
  MDB_txn* txn = nullptr;
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  MDB_dbi dbi = 0;
  std::size_t n = 0;
  if (mdb_dbi_open(txn, std::string(bucket).c_str(), 0, &dbi) == 0) {
    MDB_stat st{};
    mdb_stat(txn, dbi, &st);
    n = st.ms_entries;
  }
  // Ends the read transaction, which must happen before the environment is closed.
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return n;
}

// Time stands still between calls of Set, so writes made without a Set in between carry equal
// times. The value is atomic because the cache may read it from other threads.
class FakeClock {
 public:
  void Set(WallTime t) { now_.store(t.time_since_epoch().count()); }
  CacheFile::NowFunc Func() {
    // Captures the clock by pointer, so the clock must outlive the cache that holds the function.
    return [this] { return WallTime(WallTime::duration(now_.load())); };
  }

 private:
  std::atomic<WallTime::rep> now_{0};
};

// Turns the store-selected switch back on whatever a test left behind.
struct SwitchGuard {
  // A destructor also runs when a failed ASSERT_* leaves the test early, so the switch, which
  // outlives a single test, cannot leak into the next one.
  ~SwitchGuard() { StoreSelected.Store(true); }
};

// Gives each test its own directory and log. References returned by Open and Reopen are valid only
// until the cache is closed or opened again, because cache_ owns the object.
class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cachefile_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/cache.db";
    SetLogFunc(&CaptureLog);
    // Throws away lines left over from an earlier test.
    TakeLog();
  }
  void TearDown() override {
    // The cache goes first: it has to let go of its files before the directory is removed, and
    // anything it logs while closing still finds the log function.
    cache_.reset();
    SetLogFunc(nullptr);
    std::error_code ec;
    // With the error_code overload a failed cleanup does not throw.
    fs::remove_all(dir_, ec);
  }

  CacheFile& Open() {
    // The new file is opened before the assignment destroys the old cache. With a cache still open
    // on the same path this would run into its lock, which is why Reopen resets cache_ first.
    cache_ = CacheFile::Open(path_, clock_.Func());
    return *cache_;
  }
  CacheFile& Reopen() {
    cache_.reset();
    return Open();
  }
  void CloseCache() { cache_.reset(); }

  std::string dir_;
  std::string path_;
  FakeClock clock_;
  // Declared after clock_, so it is destroyed before the clock its function points to.
  std::unique_ptr<CacheFile> cache_;
};

// ---- MessagePack records ----------------------------------------------------

TEST(RecordsTest, EtagWithHashLayout) {
  EtagWithHash v;
  for (int i = 0; i < 16; ++i) v.Hash[i] = static_cast<std::uint8_t>(i);
  v.ETag = "W/\"x\"";
  v.Time = At(1700000000);
  // 83 opens a map of three entries and a4 a 4-byte key; c410 heads 16 binary bytes and a5 the
  // 5-byte tag. d6ff is the 4-byte timestamp, and 6553f100 is 1700000000.
  std::string want = Unhex("83a448617368c410000102030405060708090a0b0c0d0e0f") + Unhex("a445546167") +
                     Unhex("a5") + "W/\"x\"" + Unhex("a454696d65") + Unhex("d6ff6553f100");
  std::string got = EncodeEtagWithHash(v);
  // Comparing hex text makes a mismatch readable in the failure message.
  EXPECT_EQ(Hex(got), Hex(want));
  auto [back, err] = DecodeEtagWithHash(got);
  ASSERT_FALSE(err);
  EXPECT_EQ(back, v);
}

TEST(RecordsTest, TimestampTakesTheShortestForm) {
  struct Case {
    std::int64_t sec, nsec;
    std::string hex;
  };
  // Whole seconds up to 0xffffffff take 4 bytes. With nanoseconds, or seconds up to 34 bits, the
  // 8-byte form packs nanoseconds << 34 | seconds: {1, 5} gives 0x1400000001. Negative seconds
  // need the 12-byte form, 4 bytes of nanoseconds and then 8 of signed seconds.
  const Case cases[] = {
      {0, 0, "d6ff00000000"},
      {0xffffffffLL, 0, "d6ffffffffff"},
      {0x100000000LL, 0, "d7ff0000000100000000"},
      {1, 5, "d7ff0000001400000001"},
      {0x200000000LL, 999999999, "d7ffee6b27fe00000000"},
      {-1, 0, "c70cff00000000ffffffffffffffff"},
      {-1000000000, 0, "c70cff00000000ffffffffc4653600"},
      {-1, 500, "c70cff000001f4ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    msgpack::Writer w;
    w.Time(At(c.sec, c.nsec));
    EXPECT_EQ(Hex(w.Bytes()), c.hex);
    msgpack::Reader r(w.Bytes());
    auto [back, err] = r.Time();
    ASSERT_FALSE(err);
    EXPECT_EQ(back, At(c.sec, c.nsec));
    // Nothing may be left over, which shows that the reader consumed the full form.
    EXPECT_EQ(r.Remaining(), 0u);
  }
}

TEST(RecordsTest, StringAndBinaryTakeTheShortestForm) {
  struct Case {
    std::size_t n;
    std::string strHead, binHead;
  };
  // The lengths sit on both sides of each header limit. Text up to 31 bytes has its length inside
  // the head byte (bf is 31), then come 1, 2 and 4 length bytes. Binary has no such short form, so
  // 31 is already c41f.
  const Case cases[] = {
      {0, "a0", "c400"},         {31, "bf", "c41f"},          {32, "d920", "c420"},
      {255, "d9ff", "c4ff"},     {256, "da0100", "c50100"},   {65535, "daffff", "c5ffff"},
      {65536, "db00010000", "c600010000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::string text(c.n, 'x');
    msgpack::Writer s;
    s.Str(text);
    // The expected head is hex, two digits for each byte, hence the division by 2.
    EXPECT_EQ(Hex(s.Bytes().substr(0, c.strHead.size() / 2)), c.strHead);
    EXPECT_EQ(s.Bytes().size(), c.strHead.size() / 2 + c.n);
    msgpack::Writer b;
    b.Bin(text);
    EXPECT_EQ(Hex(b.Bytes().substr(0, c.binHead.size() / 2)), c.binHead);
    // One read method has to accept both the text and the binary encoding.
    for (const std::string* enc : {&s.Bytes(), &b.Bytes()}) {
      msgpack::Reader r(*enc);
      auto [back, err] = r.Bytes();
      ASSERT_FALSE(err);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, text);
    }
  }
}

TEST(RecordsTest, StorageDataKeepsAbsentApartFromEmpty) {
  StorageData absent{std::nullopt, At(3)};
  std::string enc = EncodeStorageData(absent);
  // c0 after the "Data" key is nil, the encoding of an absent payload.
  EXPECT_EQ(Hex(enc), Hex(Unhex("82a444617461c0a454696d65d6ff00000003")));
  auto back = DecodeStorageData(enc);
  ASSERT_FALSE(back.err());
  EXPECT_EQ(back.value(), absent);

  StorageData empty{Bytes{}, At(3, 1)};
  enc = EncodeStorageData(empty);
  // Byte 0 is the map head and bytes 1 to 5 are the "Data" key with its head, so byte 6 is the
  // type of the payload. c4 with length 0 is what keeps an empty payload apart from nil.
  EXPECT_EQ(static_cast<unsigned char>(enc[6]), 0xc4);
  back = DecodeStorageData(enc);
  ASSERT_FALSE(back.err());
  EXPECT_EQ(back.value(), empty);
  ASSERT_TRUE(back.value().Data);

  StorageData big{Payload(kMaxStorageBytes), At(1LL << 33, 7)};
  enc = EncodeStorageData(big);
  // The largest payload, 1,048,576 bytes, is past the 65,535 that two length bytes can hold, so
  // the head is c6 with four.
  EXPECT_EQ(static_cast<unsigned char>(enc[6]), 0xc6);
  back = DecodeStorageData(enc);
  ASSERT_FALSE(back.err());
  EXPECT_EQ(back.value(), big);
}

TEST(RecordsTest, ReaderIsTolerantOfOrderFormsAndUnknownKeys) {
  // Keys reordered, Hash as str 8, an unknown key holding nested values, and
  // the 64-bit timestamp carrying whole seconds only.
  std::string enc = Unhex("84") + Unhex("a454696d65") + Unhex("d7ff0000000000000009") + Unhex("a5") + "Extra" +
                    Unhex("92a1") + "z" + Unhex("81a1") + "k" + Unhex("cb3ff0000000000000") + Unhex("a445546167") +
                    Unhex("d903") + "abc" + Unhex("a448617368") + Unhex("d910") + std::string(16, '\x07');
  // The value of "Extra" is an array of the text "z" and the map {"k": 1.0}. The reader has to
  // skip all its nested parts to land on the next key.
  auto [v, err] = DecodeEtagWithHash(enc);
  ASSERT_FALSE(err);
  EXPECT_EQ(v.ETag, "abc");
  EXPECT_EQ(v.Time, At(9));
  HashBytes sevens;
  sevens.fill(7);
  EXPECT_EQ(v.Hash, sevens);
}

TEST(RecordsTest, DamagedValuesFailToDecode) {
  // The record ends with the 4 second bytes of the timestamp, so the "cut short" case below
  // removes half of them.
  std::string good = EncodeEtagWithHash(EtagWithHash{{}, "tag", At(5)});
  struct Case {
    const char* name;
    std::string data;
    bool etagOnly;  // a "Hash" key means nothing to StorageData
  };
  // Cases are std::string because several contain zero bytes. In "map entries missing" the head
  // promises three entries and one follows. In "nanoseconds out of range" the top 30 bits are
  // 0x3fffffff, or 1,073,741,823, above the limit of 999,999,999. c1 is a code that MessagePack
  // never assigns, and each 91 opens a one-element array, so 100 of them nest 100 deep.
  const Case cases[] = {
      {"empty", "", false},
      {"not a map", Unhex("05"), false},
      {"cut short", good.substr(0, good.size() - 2), false},
      {"map entries missing", Unhex("83a448617368c410") + std::string(16, '\0'), false},
      {"hash of 15 bytes", Unhex("81a448617368c40f") + std::string(15, '\0'), true},
      {"non-text key", Unhex("8101c0"), false},
      {"extension not a timestamp", Unhex("81a454696d65d60200000000"), false},
      {"nanoseconds out of range", Unhex("81a454696d65d7ffffffffff00000000"), false},
      {"timestamp length 5", Unhex("81a454696d65c705ff0000000000"), false},
      {"seconds beyond the clock", Unhex("81a454696d65c70cff000000007fffffffffffffff"), false},
      {"reserved code", Unhex("81a1") + "x" + Unhex("c1"), false},
      {"nesting too deep", Unhex("81a1") + "x" + std::string(100, '\x91') + Unhex("c0"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(DecodeEtagWithHash(c.data).err());
    // The 15-byte hash fails only as an entity tag; StorageData skips "Hash" as an unknown key and
    // decodes without error.
    EXPECT_EQ(static_cast<bool>(DecodeStorageData(c.data).err()), !c.etagOnly);
  }
}

// ---- opening -----------------------------------------------------------------

TEST_F(CacheFileTest, FreshFileIsOneDataFileAndItsLockFile) {
  // With no mask the file gets exactly the mode the cache asks for, so 0666 can be checked below.
  // The mask belongs to the whole process and is put back right after opening.
  mode_t old = ::umask(0);
  CacheFile& c = Open();
  ::umask(old);
  ASSERT_TRUE(c.HasStore());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  // The "-lock" file is LMDB's own, placed next to the data file.
  EXPECT_EQ(names, (std::set<std::string>{"cache.db", "cache.db-lock"}));
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  // Creating a missing file is a normal start and logs nothing.
  EXPECT_TRUE(TakeLog().empty());
}

// A file with nothing in it yet is made without waiting for the disk; a
// file already made opens without writing; a commit after either open still
// waits for the disk, so nothing written later can be lost with the machine.
TEST_F(CacheFileTest, OnlyCommitsOfDataWaitForTheDisk) {
  struct Case {
    const char* name;
    bool madeBefore;
  };
  for (const Case& c : {Case{"fresh file", false}, Case{"file made before", true}}) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each round starts without either file; the error_code overload tolerates their absence in
    // the first one.
    fs::remove(path_, ec);
    fs::remove(path_ + "-lock", ec);
    if (c.madeBefore) {
      Open().SetSubscriptionInfo("earlier", "total=1");
      CloseCache();
    }
    // Taken after the earlier file was written, so the waits of that commit do not count against
    // the opening.
    const int before = g_dataSyncs.load();
    CacheFile& f = Open();
    ASSERT_TRUE(f.HasStore());
    EXPECT_EQ(g_dataSyncs.load() - before, 0) << "opening waited for the disk";
    const int afterOpen = g_dataSyncs.load();
    f.SetSubscriptionInfo("prov", "total=2");
    // Only a lower bound is checked, so a commit may wait more than once.
    EXPECT_GE(g_dataSyncs.load() - afterOpen, 1) << "a commit did not wait for the disk";
    CacheFile& r = Reopen();
    EXPECT_EQ(r.GetSubscriptionInfo("prov"), "total=2");
    CloseCache();
  }
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(CacheFileTest, DamagedFileIsReplacedAndTheCoreGoesOn) {
  enum class Damage { RandomBytes, ShortText, CutInHalf, CutToOnePage };
  const std::pair<const char*, Damage> cases[] = {
      {"random bytes", Damage::RandomBytes},
      {"short text", Damage::ShortText},
      {"valid file cut in half", Damage::CutInHalf},
      {"valid file cut to one page", Damage::CutToOnePage},
  };
  for (const auto& [name, damage] : cases) {
    SCOPED_TRACE(name);
    fs::remove(path_);
    // The lock file goes as well, so that no state of the previous round is carried over.
    fs::remove(path_ + "-lock");
    if (damage == Damage::RandomBytes || damage == Damage::ShortText) {
      std::ofstream out(path_, std::ios::binary);
      if (damage == Damage::ShortText) {
        out << "not a database";
      } else {
        // A fixed seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937 rng(42);
        for (int i = 0; i < 65536; ++i) out.put(static_cast<char>(rng()));
      }
    } else {
      CacheFile& c = Open();
      ASSERT_TRUE(c.HasStore());
      // 8 payloads of 40,000 bytes make 320,000, enough for the size check below and well under
      // the bound of 1,048,576, so nothing is evicted.
      for (int i = 0; i < 8; ++i) c.SetStorage("k" + std::to_string(i), Payload(40000));
      c.SetSubscriptionInfo("p", "upload=1");
      CloseCache();
      auto size = fs::file_size(path_);
      ASSERT_GT(size, 300000u);
      // Half a file keeps its beginning but loses later pages; 4096 bytes leave little more than
      // the beginning.
      fs::resize_file(path_, damage == Damage::CutInHalf ? size / 2 : 4096);
    }
    // Drops what was logged while the file was prepared, so that only the opening is compared.
    TakeLog();

    CacheFile& c = Open();
    ASSERT_TRUE(c.HasStore());
    EXPECT_THAT(Texts(TakeLog()),
                ::testing::ElementsAre("[CacheFile] remove invalid cache file and create new one"));
    // The file is replaced and not repaired: even data from the part that was kept is gone.
    EXPECT_EQ(c.GetSubscriptionInfo("p"), "");
    EXPECT_EQ(c.GetStorage("k0"), std::nullopt);
    c.SetSubscriptionInfo("p", "download=2");
    EXPECT_EQ(c.GetSubscriptionInfo("p"), "download=2");
    EXPECT_EQ(Reopen().GetSubscriptionInfo("p"), "download=2");
    EXPECT_TRUE(TakeLog().empty());
    // The file must be released before the next round removes it.
    CloseCache();
  }
}

TEST_F(CacheFileTest, FileLockedByAnotherUserGivesAHandleWithoutStore) {
  CacheFile& first = Open();
  ASSERT_TRUE(first.HasStore());
  first.SetSelected("g", "p");
  first.SetSubscriptionInfo("p", "x");

  auto start = std::chrono::steady_clock::now();
  auto second = CacheFile::Open(path_);
  auto waited = std::chrono::steady_clock::now() - start;
  // The second open keeps trying for about a second before it gives up; the 100 ms less leaves
  // room for timer differences.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_FALSE(second->HasStore());
  EXPECT_THAT(Texts(TakeLog()), ::testing::ElementsAre("[CacheFile] can't open cache file: timeout"));

  // Every call is a no-op on the handle without store.
  second->SetSelected("g", "q");
  EXPECT_EQ(second->SelectedMap(), std::nullopt);
  second->SetETagWithHash("u", EtagWithHash{{1}, "t", At(1)});
  EXPECT_EQ(second->GetETagWithHash("u"), EtagWithHash{});
  EXPECT_EQ(second->GetSubscriptionInfo("p"), "");
  // On a handle with a store, a key of 100 bytes would be logged as too long. The empty log
  // checked below shows that the handle without store returns before it looks at the key.
  second->SetStorage(std::string(100, 'k'), Payload(1));
  second->SetStorage("k", Payload(1));
  EXPECT_EQ(second->GetStorage("k"), std::nullopt);
  second->DeleteStorage("k");
  auto store = second->FakeIpStore();
  store.PutByHost("h", make_address("198.18.0.1"));
  EXPECT_EQ(store.GetByHost("h"), std::nullopt);
  EXPECT_EQ(store.GetByIP(make_address("198.18.0.1")), std::nullopt);
  store.DelByIP(make_address("198.18.0.1"));
  // The flush returns an Error, and false means there was none.
  EXPECT_FALSE(store.FlushFakeIP());
  second->Close();
  EXPECT_TRUE(TakeLog().empty());

  // The first user's data is untouched; once it is gone the file opens.
  EXPECT_EQ((first.SelectedMap()), (std::map<std::string, std::string>{{"g", "p"}}));
  // Releases the lock held by the first handle; without this the third open would time out too.
  CloseCache();
  auto third = CacheFile::Open(path_);
  EXPECT_TRUE(third->HasStore());
  EXPECT_EQ(third->GetSubscriptionInfo("p"), "x");
}

TEST_F(CacheFileTest, UnopenablePathIsLoggedOnce) {
  // The parent directory does not exist, and the cache is expected to report this instead of
  // creating it.
  path_ = dir_ + "/missing/cache.db";
  CacheFile& c = Open();
  EXPECT_FALSE(c.HasStore());
  auto lines = TakeLog();
  ASSERT_EQ(lines.size(), 1u);
  // Level 2 is used for failures, while evictions are logged with level 1.
  EXPECT_EQ(lines[0].level, 2);
  // Only the start is compared, since the rest is the reason for the failure and its wording can
  // differ.
  EXPECT_THAT(lines[0].text, StartsWith("[CacheFile] can't open cache file: open " + path_ + ": "));
}

TEST_F(CacheFileTest, CloseTurnsEveryCallIntoANoOp) {
  CacheFile& c = Open();
  c.SetSubscriptionInfo("p", "x");
  c.Close();
  EXPECT_FALSE(c.HasStore());
  EXPECT_EQ(c.GetSubscriptionInfo("p"), "");
  c.SetSubscriptionInfo("p", "y");
  EXPECT_FALSE(c.FakeIpStore().FlushFakeIP());
  // Closing a second time must be harmless.
  c.Close();
  EXPECT_TRUE(TakeLog().empty());
  // "x" and not "y" proves that the write after Close never reached the file.
  EXPECT_EQ(Reopen().GetSubscriptionInfo("p"), "x");
}

// ---- selections --------------------------------------------------------------

TEST_F(CacheFileTest, SelectionsFollowTheStoreSelectedSwitch) {
  SwitchGuard guard;
  CacheFile& c = Open();
  // An empty map means that nothing is stored yet; nullopt is the answer when the switch is off or
  // there is no store.
  ASSERT_EQ(c.SelectedMap(), (std::map<std::string, std::string>{}));

  // 600 bytes are more than LMDB's default key limit of 511, yet the full name has to come back
  // from SelectedMap.
  const std::string longGroup(600, 'g');
  c.SetSelected("Proxy", "HK-01");
  c.SetSelected("Proxy", "JP-02");
  c.SetSelected("Auto", "");
  c.SetSelected(longGroup, "far");
  const std::map<std::string, std::string> want{{"Proxy", "JP-02"}, {"Auto", ""}, {longGroup, "far"}};
  EXPECT_EQ(c.SelectedMap(), want);

  StoreSelected.Store(false);
  // Dropped and not postponed: "Other" is still missing after the switch is turned on again.
  c.SetSelected("Other", "x");
  EXPECT_EQ(c.SelectedMap(), std::nullopt);
  StoreSelected.Store(true);
  EXPECT_EQ(c.SelectedMap(), want);
  EXPECT_EQ(Reopen().SelectedMap(), want);
}

// ---- fake-IP mappings --------------------------------------------------------

TEST_F(CacheFileTest, FakeIpMappingsBothWays) {
  CacheFile& c = Open();
  struct Case {
    const char* host;
    const char* ip;
    const char* readBack;
    bool six;
  };
  // An IPv4-mapped address belongs to the IPv6 store and must stay IPv6 when read. The zone of
  // fe80::1%1 is not stored, so it reads back as plain fe80::1.
  const Case cases[] = {
      {"a.example", "198.18.0.3", "198.18.0.3", false},
      {"b.example", "fc00::3", "fc00::3", true},
      {"c.example", "::ffff:198.18.0.9", "::ffff:198.18.0.9", true},
      {"d.example", "fe80::1%1", "fe80::1", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host);
    auto store = k.six ? c.FakeIpStore6() : c.FakeIpStore();
    auto ip = make_address(k.ip);
    store.PutByHost(k.host, ip);
    store.PutByIP(ip, k.host);
    auto got = store.GetByHost(k.host);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, make_address(k.readBack));
    EXPECT_EQ(got->is_v6(), k.six);
    // The lookup uses the form without the zone, so the address key cannot depend on it.
    EXPECT_EQ(store.GetByIP(make_address(k.readBack)), std::optional<std::string>(k.host));
    // The other family's bucket knows nothing of it.
    auto other = k.six ? c.FakeIpStore() : c.FakeIpStore6();
    EXPECT_EQ(other.GetByHost(k.host), std::nullopt);
  }
  EXPECT_EQ(c.FakeIpStore().GetByHost("unknown"), std::nullopt);
  EXPECT_EQ(c.FakeIpStore().GetByIP(make_address("198.18.0.200")), std::nullopt);
}

TEST_F(CacheFileTest, FakeIpValueOfOtherLengthIsNotFound) {
  CacheFile& c = Open();
  auto store = c.FakeIpStore();
  // The 4 address bytes also form a host key whose value has 5 bytes.
  store.PutByIP(make_address("104.111.115.116"), "hello");
  // 104, 111, 115 and 116 are the ASCII codes of "host", so this lookup finds "hello". Five bytes
  // are no address, and the answer has to be not found instead of a misread one.
  EXPECT_EQ(store.GetByHost("host"), std::nullopt);
  EXPECT_EQ(store.GetByIP(make_address("104.111.115.116")), std::optional<std::string>("hello"));
}

TEST_F(CacheFileTest, DelByIPRemovesBothDirections) {
  CacheFile& c = Open();
  auto store = c.FakeIpStore();
  auto a = make_address("198.18.0.1"), b = make_address("198.18.0.2");
  store.PutByHost("a.example", a);
  store.PutByIP(a, "a.example");
  // Only the address is given; the host whose entry must go too comes from the stored address
  // mapping.
  store.DelByIP(a);
  EXPECT_EQ(store.GetByIP(a), std::nullopt);
  EXPECT_EQ(store.GetByHost("a.example"), std::nullopt);

  // Stored with an empty host: only the address key goes.
  store.PutByHost("b.example", b);
  store.PutByIP(b, "");
  EXPECT_EQ(store.GetByIP(b), std::optional<std::string>(""));
  store.DelByIP(b);
  EXPECT_EQ(store.GetByIP(b), std::nullopt);
  // With an empty host there is no name to follow, so the forward entry survives.
  EXPECT_EQ(store.GetByHost("b.example"), b);

  // Deleting an unknown address neither fails nor logs.
  store.DelByIP(make_address("198.18.0.77"));
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(CacheFileTest, FlushFakeIPEmptiesOnlyItsBucket) {
  CacheFile& c = Open();
  c.FakeIpStore().PutByHost("key-offset-fake-ip", make_address("198.18.0.5"));
  c.FakeIpStore().PutByHost("v4.example", make_address("198.18.0.6"));
  c.FakeIpStore6().PutByHost("v6.example", make_address("fc00::6"));
  EXPECT_FALSE(c.FakeIpStore().FlushFakeIP());
  // This key is held like any other host entry, so a flush removes it together with the mappings.
  EXPECT_EQ(c.FakeIpStore().GetByHost("key-offset-fake-ip"), std::nullopt);
  EXPECT_EQ(c.FakeIpStore().GetByHost("v4.example"), std::nullopt);
  EXPECT_EQ(c.FakeIpStore6().GetByHost("v6.example"), make_address("fc00::6"));
  // Flushing an already empty bucket is no error.
  EXPECT_FALSE(c.FakeIpStore().FlushFakeIP());
  // The bucket must still accept writes after a flush, and they must last.
  c.FakeIpStore().PutByHost("v4.example", make_address("198.18.0.7"));
  EXPECT_EQ(Reopen().FakeIpStore().GetByHost("v4.example"), make_address("198.18.0.7"));
}

// ---- entity tags and subscription information -------------------------------

TEST_F(CacheFileTest, EntityTags) {
  CacheFile& c = Open();
  EXPECT_EQ(c.GetETagWithHash("https://example.com/sub"), EtagWithHash{});

  // The 12 hash bytes not given here are zero.
  EtagWithHash v{{0xde, 0xad, 0xbe, 0xef}, "\"abc\"", At(1718339000, 120000000)};
  c.SetETagWithHash("https://example.com/sub", v);
  EXPECT_EQ(c.GetETagWithHash("https://example.com/sub"), v);
  EXPECT_EQ(c.GetETagWithHash("https://example.com/sub2"), EtagWithHash{});

  // URLs past the store's key bound, sharing a long prefix, stay apart.
  std::string base = "https://example.com/sub?token=" + std::string(1000, 't');
  // Each of these URLs has 1,031 bytes and they differ only in the last one, so a key simply cut
  // to LMDB's limit would mix them up.
  EtagWithHash w1{{1}, "one", At(1)}, w2{{2}, "two", At(2)};
  c.SetETagWithHash(base + "1", w1);
  c.SetETagWithHash(base + "2", w2);
  EXPECT_EQ(c.GetETagWithHash(base + "1"), w1);
  EXPECT_EQ(c.GetETagWithHash(base + "2"), w2);
  EXPECT_EQ(c.GetETagWithHash(base + "3"), EtagWithHash{});
  EXPECT_EQ(c.GetETagWithHash(base), EtagWithHash{});

  CloseCache();
  // 93 heads an array of three where a map is expected, so decoding fails at the first byte.
  RawPut(path_, "etag", {{"https://example.com/bad", "\x93garbage"}});
  CacheFile& again = Open();
  // A damaged tag reads like a missing one, without a log line, and leaves its neighbours
  // readable.
  EXPECT_EQ(again.GetETagWithHash("https://example.com/bad"), EtagWithHash{});
  EXPECT_EQ(again.GetETagWithHash("https://example.com/sub"), v);
  EXPECT_EQ(again.GetETagWithHash(base + "2"), w2);
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(CacheFileTest, SubscriptionInfoIsKeptAsReceived) {
  CacheFile& c = Open();
  EXPECT_EQ(c.GetSubscriptionInfo("provider"), "");
  const std::string info = "upload=123; download=456; total=1073741824; expire=1718339000";
  c.SetSubscriptionInfo("provider", info);
  c.SetSubscriptionInfo("other", "");
  EXPECT_EQ(c.GetSubscriptionInfo("provider"), info);
  // A stored empty text and a provider never stored give the same answer.
  EXPECT_EQ(c.GetSubscriptionInfo("other"), "");
  EXPECT_EQ(Reopen().GetSubscriptionInfo("provider"), info);
}

// ---- storage -------------------------------------------------------------------

TEST_F(CacheFileTest, StorageBoundsOnKeyAndPayload) {
  CacheFile& c = Open();
  // 64 bytes is the last length allowed, and 65 the first one refused.
  const std::string key64(64, 'k'), key65(65, 'k');
  c.SetStorage(key64, Payload(3));
  EXPECT_EQ(c.GetStorage(key64), Payload(3));
  c.SetStorage(key65, Payload(3));
  EXPECT_EQ(c.GetStorage(key65), std::nullopt);
  EXPECT_THAT(Texts(TakeLog()),
              ::testing::ElementsAre("[CacheFile] skip storage for key " + key65 + ": key exceeds 64 bytes"));

  c.SetStorage("big", Payload(kMaxStorageBytes + 1));
  EXPECT_THAT(Texts(TakeLog()),
              ::testing::ElementsAre("[CacheFile] skip storage for key big: payload exceeds 1048576 bytes"));
  EXPECT_EQ(c.GetStorage("big"), std::nullopt);
  // A refused payload must not evict anything, so the earlier entry is still there.
  EXPECT_EQ(c.GetStorage(key64), Payload(3));
}

TEST_F(CacheFileTest, StoragePayloadForms) {
  CacheFile& c = Open();
  // Stores a real entry whose payload is nil. GetStorage answers nullopt for it as for an unknown
  // key, and only the raw count below tells them apart.
  c.SetStorage("absent", std::nullopt);
  c.SetStorage("empty", Bytes{});
  c.SetStorage("bytes", Bytes{0, 1, 2, 255});
  EXPECT_EQ(c.GetStorage("absent"), std::nullopt);
  EXPECT_EQ(c.GetStorage("empty"), Bytes{});
  EXPECT_EQ(c.GetStorage("bytes"), (Bytes{0, 1, 2, 255}));
  EXPECT_EQ(c.GetStorage("never"), std::nullopt);
  c.DeleteStorage("bytes");
  c.DeleteStorage("never");
  EXPECT_EQ(c.GetStorage("bytes"), std::nullopt);
  CloseCache();
  // "absent" and "empty" remain; "bytes" was deleted and "never" did not exist.
  EXPECT_EQ(RawCount(path_, "storage"), 2u);
  EXPECT_EQ(Open().GetStorage("empty"), Bytes{});
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(CacheFileTest, FullPayloadEvictsOldestFirst) {
  CacheFile& c = Open();
  // The times run against the order of the writes, so the test can tell eviction by age from
  // eviction by insertion.
  clock_.Set(At(3));
  c.SetStorage("k1", Payload(400000));
  clock_.Set(At(1));
  c.SetStorage("k2", Payload(400000));
  clock_.Set(At(2));
  c.SetStorage("k3", Bytes{});
  clock_.Set(At(5));
  c.SetStorage("k4", std::nullopt);
  TakeLog();

  clock_.Set(At(6));
  c.SetStorage("new", Payload(kMaxStorageBytes, 1));
  auto lines = TakeLog();
  // The new payload fills the whole bound, so the 800,000 bytes held must go. By time the order is
  // k2, k3, k1. k3 frees nothing, but it is older than k1 and goes before it. After k1 no payload
  // bytes are left and eviction stops before k4.
  EXPECT_THAT(Texts(lines), ::testing::ElementsAre("[CacheFile] evict storage entry k2 to make room for new",
                                                   "[CacheFile] evict storage entry k3 to make room for new",
                                                   "[CacheFile] evict storage entry k1 to make room for new"));
  for (const auto& l : lines) EXPECT_EQ(l.level, 1);
  EXPECT_EQ(c.GetStorage("new"), Payload(kMaxStorageBytes, 1));
  EXPECT_EQ(c.GetStorage("k1"), std::nullopt);
  EXPECT_EQ(c.GetStorage("k2"), std::nullopt);
  EXPECT_EQ(c.GetStorage("k3"), std::nullopt);
  // Newer than every entry with a payload, and empty itself: it stays.
  CloseCache();
  EXPECT_EQ(RawCount(path_, "storage"), 2u);
}

TEST_F(CacheFileTest, EqualTimesAreEvictedInKeyOrder) {
  CacheFile& c = Open();
  clock_.Set(At(7));
  c.SetStorage("b", Payload(400000));
  c.SetStorage("a", Payload(400000));
  c.SetStorage("c", Payload(400000));
  // Three payloads make 1,200,000 bytes, and removing one leaves 800,000, which fits. All times
  // are 7, so the lower key "a" goes although "b" was written first.
  EXPECT_THAT(Texts(TakeLog()), ::testing::ElementsAre("[CacheFile] evict storage entry a to make room for c"));
  EXPECT_EQ(c.GetStorage("a"), std::nullopt);
  EXPECT_EQ(c.GetStorage("b"), Payload(400000));
  EXPECT_EQ(c.GetStorage("c"), Payload(400000));
}

TEST_F(CacheFileTest, ReplacedValueDoesNotCountAgainstTheBound) {
  CacheFile& c = Open();
  clock_.Set(At(1));
  c.SetStorage("z", Payload(1));
  clock_.Set(At(2));
  c.SetStorage("a", Payload(700000));
  clock_.Set(At(3));
  // With z's single byte this reaches exactly 1,048,576, which is still allowed. Counting the
  // 700,000 bytes being replaced would wrongly force an eviction.
  c.SetStorage("a", Payload(kMaxStorageBytes - 1, 2));
  EXPECT_TRUE(TakeLog().empty());
  // One byte more exceeds the bound while z is kept, and z is the only other entry, so it has to
  // go.
  c.SetStorage("a", Payload(kMaxStorageBytes, 3));
  EXPECT_THAT(Texts(TakeLog()), ::testing::ElementsAre("[CacheFile] evict storage entry z to make room for a"));
  EXPECT_EQ(c.GetStorage("a"), Payload(kMaxStorageBytes, 3));
}

TEST_F(CacheFileTest, EntryCountIsBounded) {
  // Creates the file before the raw load.
  Open();
  CloseCache();
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::size_t i = 0; i < kMaxStorageEntries; ++i) {
    char key[16];
    // The fixed width makes key order the same as numeric order.
    std::snprintf(key, sizeof key, "e%05zu", i);
    // Newest first in key order, so that age and key order disagree.
    entries.emplace_back(key, EncodeStorageData(StorageData{Bytes{}, At(static_cast<std::int64_t>(100000 - i))}));
  }
  RawPut(path_, "storage", entries);

  CacheFile& c = Open();
  clock_.Set(At(200000));
  // Replacing an existing key leaves 16,383 others: nothing to evict.
  c.SetStorage("e00005", Payload(1));
  EXPECT_TRUE(TakeLog().empty());
  // This would be entry 16,385, so exactly one goes. The oldest is e16383 with time 100,000 -
  // 16,383 = 83,617, although it is the last of the loaded keys.
  c.SetStorage("new", Payload(1));
  EXPECT_THAT(Texts(TakeLog()),
              ::testing::ElementsAre("[CacheFile] evict storage entry e16383 to make room for new"));
  CloseCache();
  EXPECT_EQ(RawCount(path_, "storage"), kMaxStorageEntries);
}

TEST_F(CacheFileTest, CorruptedStorageEntriesAreDropped) {
  Open();
  CloseCache();
  // "bad1" is a bare integer and not a map; "bad2" announces two entries and ends inside the first
  // key.
  RawPut(path_, "storage", {{"bad1", "\x01"}, {"bad2", "\x82\xa4"}, {"good", EncodeStorageData({Bytes{9}, At(1)})}});

  CacheFile& c = Open();
  EXPECT_EQ(c.GetStorage("bad1"), std::nullopt);
  auto lines = TakeLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_THAT(lines[0].text, StartsWith("[CacheFile] read cache for key bad1 failed: msgpack: "));
  EXPECT_EQ(c.GetStorage("bad1"), std::nullopt);
  EXPECT_TRUE(TakeLog().empty());  // deleted by the failed read

  // A write looks through the stored entries to apply the bounds, and so comes across bad2, which
  // no read has touched.
  c.SetStorage("new", Payload(2));
  lines = TakeLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_THAT(lines[0].text, StartsWith("[CacheFile] drop corrupted storage entry bad2: msgpack: "));
  EXPECT_EQ(c.GetStorage("good"), Bytes{9});
  EXPECT_EQ(c.GetStorage("new"), Payload(2));
  CloseCache();
  // Only "good" and "new" are left: bad1 went with the failed read and bad2 with the write.
  EXPECT_EQ(RawCount(path_, "storage"), 2u);
}

// ---- persistence and concurrency --------------------------------------------

TEST_F(CacheFileTest, EverythingSurvivesAReopen) {
  SwitchGuard guard;
  CacheFile& c = Open();
  // The clock, and the tag's time below, carry a few nanoseconds, so a store that kept whole
  // seconds would fail the comparison of the tag.
  clock_.Set(At(1718339000, 5));
  c.SetSelected("g", "p");
  c.SetETagWithHash("u", EtagWithHash{{9, 8, 7}, "etag", At(10, 20)});
  c.SetSubscriptionInfo("prov", "total=1");
  c.SetStorage("s", Bytes{1, 2, 3});
  c.FakeIpStore().PutByHost("h4", make_address("198.18.1.1"));
  c.FakeIpStore().PutByIP(make_address("198.18.1.1"), "h4");
  c.FakeIpStore6().PutByHost("h6", make_address("fc00::1:1"));

  CacheFile& r = Reopen();
  EXPECT_EQ(r.SelectedMap(), (std::map<std::string, std::string>{{"g", "p"}}));
  EXPECT_EQ(r.GetETagWithHash("u"), (EtagWithHash{{9, 8, 7}, "etag", At(10, 20)}));
  EXPECT_EQ(r.GetSubscriptionInfo("prov"), "total=1");
  EXPECT_EQ(r.GetStorage("s"), (Bytes{1, 2, 3}));
  EXPECT_EQ(r.FakeIpStore().GetByHost("h4"), make_address("198.18.1.1"));
  EXPECT_EQ(r.FakeIpStore().GetByIP(make_address("198.18.1.1")), std::optional<std::string>("h4"));
  EXPECT_EQ(r.FakeIpStore6().GetByHost("h6"), make_address("fc00::1:1"));
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(CacheFileTest, ReadersSeeWholeWritesWhileOthersWrite) {
  CacheFile& c = Open();
  constexpr int kItems = 150;
  auto host = [](int i) { return "h" + std::to_string(i) + ".example"; };
  auto ip = [](int i) { return boost::asio::ip::address(boost::asio::ip::address_v4(0xc6120000u + i)); };
  // All fields follow from i, so a reader can compute the one correct record and notice a mix of
  // two. kItems stays under 256 because i must fit in one hash byte.
  auto tag = [](int i) {
    return EtagWithHash{{static_cast<std::uint8_t>(i), 1}, "tag-" + std::to_string(i), At(i, i)};
  };

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    auto store = c.FakeIpStore();
    for (int i = 0; i < kItems; ++i) {
      store.PutByHost(host(i), ip(i));
      store.PutByIP(ip(i), host(i));
      c.SetETagWithHash("u" + std::to_string(i), tag(i));
    }
    // Ends the loops of the four readers once all mappings and tags are written.
    done = true;
  });
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      auto store = c.FakeIpStore();
      while (!done) {
        int i = static_cast<int>(rng() % kItems);
        auto got = store.GetByHost(host(i));
        // While the writer runs, a missing entry is fine; a present one must be complete and
        // correct.
        if (got && *got != ip(i)) ++torn;
        auto e = c.GetETagWithHash("u" + std::to_string(i));
        if (!(e == EtagWithHash{}) && !(e == tag(i))) ++torn;
        ++reads;
      }
    });
  }
  // Several writers whose evictions interleave.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // The 36 payloads are far more than the bound holds, so evictions go on while the mappings
      // are written and read.
      for (int i = 0; i < 12; ++i) c.SetStorage("w" + std::to_string(t) + "-" + std::to_string(i), Payload(200000));
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  auto store = c.FakeIpStore();
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(store.GetByHost(host(i)), ip(i));
    EXPECT_EQ(store.GetByIP(ip(i)), std::optional<std::string>(host(i)));
    EXPECT_EQ(c.GetETagWithHash("u" + std::to_string(i)), tag(i));
  }
  // Which entries are evicted depends on how the threads interleave, so only the kind of message
  // is checked.
  for (const auto& l : TakeLog()) EXPECT_THAT(l.text, StartsWith("[CacheFile] evict storage entry "));
  CloseCache();
  // 200,000-byte payloads under a 1 MiB bound: five fit.
  EXPECT_EQ(RawCount(path_, "storage"), 5u);
}

TEST_F(CacheFileTest, ProcessHandleIsOpenedOnce) {
  // Static because the lambda captures nothing, and because the path must stay valid while the
  // path function is installed.
  static std::string processPath;
  processPath = dir_ + "/process-cache.db";
  // Has to come before the first call of Cache(), which opens the file at this path.
  SetPathFunc([] { return processPath; });
  std::vector<CacheFile*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that is not resized, so no lock is needed; the
  // joins make the values visible to the comparison.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &Cache(); });
  for (auto& t : threads) t.join();
  for (CacheFile* p : seen) EXPECT_EQ(p, seen[0]);
  ASSERT_TRUE(Cache().HasStore());
  EXPECT_TRUE(fs::exists(processPath));
  Cache().SetSubscriptionInfo("p", "v");
  EXPECT_EQ(Cache().GetSubscriptionInfo("p"), "v");
  EXPECT_TRUE(TakeLog().empty());
  // The directory goes away with the test; let go of the file first.
  Cache().Close();
  // After Close, Cache() still returns the same closed handle and does not open the file again.
  EXPECT_FALSE(Cache().HasStore());
  // Without this, the path function would go on naming a file in a directory that is about to be
  // removed.
  SetPathFunc(nullptr);
}

}  // namespace
}  // namespace ostrel::cachefile
