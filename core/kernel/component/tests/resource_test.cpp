/*
 * These tests run the fetcher with its file and HTTP vehicles against real files, a local nginx
 * and a scripted raw server. A vehicle's Read yields content and its digest; the fetcher parses
 * new content with ParseLines, writes it to the vehicle's path and hands the value to an Updates
 * recorder. Loads can finish on other threads, so tests poll the recorder with WaitFor instead of
 * assuming an order. The cache file, the settings and the home directory are shared by the whole
 * process, so a test that changes a setting or the home directory puts it back at its end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/kernel/common/tests/driven_clock.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/http/http.hpp"
#include "core/kernel/component/profile/cachefile/cachefile.hpp"
#include "core/kernel/component/resource/fetcher.hpp"
#include "core/kernel/component/resource/vehicle.hpp"
#include "core/kernel/component/tests/http_peers.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/constant/settings.hpp"
#include "testsupport/wait.hpp"
#include "core/kernel/log/tests/recorder.hpp"

namespace ostrel::resource {
namespace {

using namespace std::chrono_literals;
using testing::RunTask;
using testpeer::Nginx;
using testpeer::RawServer;
using testpeer::ReadFile;
using testpeer::WriteFile;

// A static inside the function is built on first use, so it exists whatever the order in which
// namespace-level objects are initialised.
std::string& CachePath() {
  static std::string p;
  return p;
}
std::string CachePathFunc() { return CachePath(); }

// One cache file for the whole program, in a temporary folder.
class Env : public ::testing::Environment {
 public:
  // The path is filled in before the function is installed, so a cache opened afterwards finds the
  // temporary folder.
  void SetUp() override {
    dir_ = testpeer::MakeTempDir("talvane-resource");
    CachePath() = dir_ + "/cache.db";
    cachefile::SetPathFunc(&CachePathFunc);
  }
  void TearDown() override {
    // With an error code remove_all reports instead of throwing, and a failed cleanup does not
    // fail the run.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};
// Registration happens during static initialisation, before the tests run. The framework owns the
// object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// The value type of these tests: the content's lines, or a parse error for
// content that starts with "bad".
using Lines = std::vector<std::string>;
// A newline ends a line rather than separating two, so "a\nb\n" and "a\nb" both give {"a", "b"},
// while an empty line in the middle is kept as an empty string. Empty content gives an empty list
// and no error.
ParseResult<Lines> ParseLines(const std::string& content) {
  ParseResult<Lines> r;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (content.rfind("bad", 0) == 0) {
    r.err() = Error::New("bad content");
    return r;
  }
  std::string cur;
  for (char c : content) {
    if (c == '\n') {
      r.value().push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) r.value().push_back(cur);
  return r;
}

// Records every value handed to the provider.
struct Updates {
  // Guards seen: the provider callback adds values on loader threads while the test's thread reads
  // them.
  std::mutex mu;
  std::vector<Lines> seen;
  void Add(const Lines& v) {
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(v);
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return seen.size();
  }
  // Returns a copy, and an empty list when nothing has arrived, so polling it before the first
  // delivery is allowed.
  Lines Last() {
    std::lock_guard<std::mutex> g(mu);
    return seen.empty() ? Lines{} : seen.back();
  }
};

// The callback keeps a reference to u, so the recorder must outlive the fetcher's deliveries.
// Tests declare it before the fetcher for that reason. By default there is no bundle and, with a
// zero interval, no periodic download.
FetcherPtr<Lines> MakeFetcher(VehiclePtr v, Updates& u, Duration interval = 0s, BundleFile bundle = {}) {
  return NewFetcher<Lines>("test", interval, std::move(v), std::move(bundle), &ParseLines,
                           [&u](const Lines& l) { u.Add(l); });
}

// Checks the condition every 20 ms until the limit. A timeout only returns false, so the caller
// decides whether that fails the test.
template <class Pred>
bool WaitFor(Pred p, Duration limit = 10s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check catches a condition that became true during the final sleep.
  return p();
}

// Owns a folder for one scope and removes it with its content. It is declared ahead of the
// vehicles and fetchers that use it, so it goes away after them.
class TempDir {
 public:
  TempDir() : path(testpeer::MakeTempDir("talvane-fetch")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// --- safeWrite and the file vehicle -----------------------------------------

TEST(SafeWriteTest, CreatesMissingFoldersAndTruncates) {
  TempDir d;
  std::string p = d.path + "/a/b/c/file.yaml";
  ASSERT_FALSE(safeWrite(p, "long content"));
  // The second text is shorter on purpose: written over the first without truncation, the file
  // would read "shortcontent".
  ASSERT_FALSE(safeWrite(p, "short"));
  EXPECT_EQ(ReadFile(p), "short");
  struct stat st {};
  ASSERT_EQ(::stat((d.path + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A folder where the file should be is an error.
  EXPECT_TRUE(safeWrite(d.path + "/a", "x"));
}

TEST(FileVehicleTest, ReadGivesContentAndDigest) {
  TempDir d;
  auto v = NewFileVehicle(d.path + "/p.txt");
  EXPECT_EQ(v->Type(), VehicleType::File);
  // A missing file gives an error and an empty digest, not empty content that could pass for a
  // successful read.
  VehicleRead missing = RunTask(v->Read(Context::Background(), ""));
  EXPECT_TRUE(missing.Err);
  EXPECT_EQ(missing.Hash, "");
  ASSERT_FALSE(v->Write("abc"));
  VehicleRead r = RunTask(v->Read(Context::Background(), ""));
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Content, "abc");
  EXPECT_EQ(r.Hash, "900150983cd24fb0d6963f7d28e17f72");  // MD5("abc")
  // The text form is the digest in hex and converts back to the same value, so it can be compared
  // with one computed from the content.
  EXPECT_EQ(HashFromText(r.Hash), utils::MakeHash(std::string_view("abc")));
  EXPECT_EQ(HashText(utils::HashType{}), "");
}

// --- the HTTP vehicle against nginx -----------------------------------------

class HTTPVehicleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start returns an error text, empty on success. The extra location block adds the
    // subscription header to answers below /sub/, leaving other paths without it.
    std::string err = nginx.Start(
        "    location /sub/ { add_header subscription-userinfo \"upload=1; download=2; total=3; expire=4\"; }\n");
    ASSERT_EQ(err, "") << err;
    constant::EditSettings(&constant::Settings::ETagSupport, true);
    constant::EditSettings(&constant::Settings::GlobalUA, "ostrel/test");
  }
  // The framework calls this even when SetUp failed an assertion, so the process-wide settings do
  // not leak into later tests.
  void TearDown() override {
    constant::EditSettings(&constant::Settings::ETagSupport, false);
    constant::EditSettings(&constant::Settings::GlobalUA, "");
    nginx.Stop();
  }
  // The spaces around the path make it match the whole request target: "/t.txt" does not match a
  // logged "/t.txt?off".
  std::vector<std::string> Requests(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& l : nginx.AccessLog())
      if (l.find(" " + path + " ") != std::string::npos) out.push_back(l);
    return out;
  }
  // nginx logs a request after answering it: wait for n lines.
  std::vector<std::string> WaitRequests(const std::string& path, std::size_t n) {
    // The result is ignored: after a timeout the lines found so far are returned, and the caller's
    // check of their number fails.
    WaitFor([&] { return Requests(path).size() >= n; }, 5s);
    return Requests(path);
  }
  Nginx nginx;
  TempDir local;
};

TEST_F(HTTPVehicleTest, ETagMakesTheNextFetchConditional) {
  WriteFile(nginx.Www("list.txt"), "a\nb\n");
  std::string url = nginx.Url("/list.txt");
  // The 20s is the request timeout, and a final 0 sets no size limit.
  auto v = NewHTTPVehicle(url, local.path + "/list.txt", "", nullptr, 20s, 0);
  EXPECT_EQ(v->Type(), VehicleType::HTTP);

  VehicleRead first = RunTask(v->Read(Context::Background(), ""));
  ASSERT_FALSE(first.Err) << first.Err.Text();
  EXPECT_EQ(first.Content, "a\nb\n");
  // The vehicle itself stores the tag under the URL, together with the binary digest of the
  // content it belongs to. Both are needed later to decide whether the tag may be sent.
  cachefile::EtagWithHash stored = cachefile::Cache().GetETagWithHash(url);
  EXPECT_FALSE(stored.ETag.empty());
  utils::HashType storedHash;
  ASSERT_FALSE(storedHash.SetFromBinary(stored.Hash));
  EXPECT_EQ(HashText(storedHash), first.Hash);

  // The digest passed in equals the stored one, so the tag goes out and the server answers 304.
  // The vehicle reports that as success with empty content and the unchanged digest; a caller must
  // compare digests and not take the empty content for a new file.
  VehicleRead second = RunTask(v->Read(Context::Background(), first.Hash));
  ASSERT_FALSE(second.Err) << second.Err.Text();
  EXPECT_EQ(second.Content, "");
  EXPECT_EQ(second.Hash, first.Hash);

  auto reqs = WaitRequests("/list.txt", 2);
  ASSERT_EQ(reqs.size(), 2u);
  // The first of these two logged fields is the sent tag, which nginx shows as "-" when the
  // request had none; the second is the user agent.
  EXPECT_NE(reqs[0].find("|-|ostrel/test|"), std::string::npos) << reqs[0];
  // nginx writes a quote of a logged header as \x22.
  std::string logged;
  for (char c : stored.ETag) logged += c == '"' ? std::string("\\x22") : std::string(1, c);
  EXPECT_NE(reqs[1].find("|" + logged + "|"), std::string::npos) << reqs[1];

  // Through the fetcher the 304 is unchanged content.
  Updates u;
  auto f = MakeFetcher(v, u);
  // Read alone writes no file, so there is no local copy yet and this is a full download, although
  // a tag for the URL is already stored.
  FetchResult<Lines> r1 = RunTask(f->Initial());
  ASSERT_FALSE(r1.Err) << r1.Err.Text();
  EXPECT_EQ(r1.Value, (Lines{"a", "b"}));
  EXPECT_EQ(ReadFile(local.path + "/list.txt"), "a\nb\n");
  // The 304 ends as Same, without a parse or a delivery, so the recorder stays at one value.
  FetchResult<Lines> r2 = RunTask(f->Update());
  ASSERT_FALSE(r2.Err);
  EXPECT_TRUE(r2.Same);
  EXPECT_EQ(u.Count(), 1u);
  // Two direct reads, Initial and Update make four requests.
  EXPECT_EQ(WaitRequests("/list.txt", 4).size(), 4u);
}

TEST_F(HTTPVehicleTest, TagOfOtherContentOrSwitchOffIsNotSent) {
  WriteFile(nginx.Www("t.txt"), "x\n");
  std::string url = nginx.Url("/t.txt");
  auto v = NewHTTPVehicle(url, local.path + "/t.txt", "", nullptr, 20s, 0);
  VehicleRead first = RunTask(v->Read(Context::Background(), ""));
  ASSERT_FALSE(first.Err);
  // The local copy was replaced: its digest differs from the stored one.
  std::string other = HashText(utils::MakeHash(std::string_view("other")));
  // If the tag were sent here, a 304 would leave the replaced copy in place for good. The mismatch
  // of digests therefore forces a full download.
  VehicleRead second = RunTask(v->Read(Context::Background(), other));
  ASSERT_FALSE(second.Err);
  EXPECT_EQ(second.Content, "x\n");

  constant::EditSettings(&constant::Settings::ETagSupport, false);
  // The query gives the URL its own cache entry, while nginx still serves the same file.
  std::string url2 = nginx.Url("/t.txt?off");
  auto v2 = NewHTTPVehicle(url2, local.path + "/t2.txt", "", nullptr, 20s, 0);
  VehicleRead a = RunTask(v2->Read(Context::Background(), ""));
  VehicleRead b = RunTask(v2->Read(Context::Background(), a.Hash));
  ASSERT_FALSE(b.Err);
  EXPECT_EQ(b.Content, "x\n");
  // With the switch off a tag is not stored either, so switching it on later starts with a plain
  // request.
  EXPECT_TRUE(cachefile::Cache().GetETagWithHash(url2).ETag.empty());

  WaitFor([&] { return nginx.AccessLog().size() >= 4; }, 5s);
  EXPECT_EQ(nginx.AccessLog().size(), 4u);
  // All four requests, two for each URL, must show "-" in the tag field.
  for (const auto& l : nginx.AccessLog()) EXPECT_NE(l.find("|-|"), std::string::npos) << l;
}

TEST_F(HTTPVehicleTest, SubscriptionInfoSeenByTheHook) {
  WriteFile(nginx.Www("sub/p.yaml"), "proxies: []\n");
  auto v = NewHTTPVehicle(nginx.Url("/sub/p.yaml"), local.path + "/p.yaml", "", nullptr, 20s, 0);
  std::string info;
  int calls = 0;
  bool onPool = false;
  // The hook captures locals by reference, which holds because RunTask returns only after the
  // read, and with it the hook, has finished.
  v->SetInRead([&](const http::Response& resp) {
    ++calls;
    onPool = rt::BlockingPool().get_executor().running_in_this_thread();
    info = resp.GetHeader("subscription-userinfo");
    if (!info.empty()) cachefile::Cache().SetSubscriptionInfo("sub-provider", info);
  });
  VehicleRead r = RunTask(v->Read(Context::Background(), ""));
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onPool) << "the hook may write the cache file: not on an io thread";
  EXPECT_EQ(info, "upload=1; download=2; total=3; expire=4");
  EXPECT_EQ(cachefile::Cache().GetSubscriptionInfo("sub-provider"), info);
}

TEST_F(HTTPVehicleTest, OverTheSizeLimitIsRefused) {
  std::string big(4096, 'z');
  WriteFile(nginx.Www("big.txt"), big);
  // The limit is one byte below the body: 4096 bytes against 4095 is refused, while the vehicle
  // further down with a limit of 4096 accepts the same body. The limit itself is still allowed.
  auto limited = NewHTTPVehicle(nginx.Url("/big.txt"), local.path + "/big.txt", "", nullptr, 20s, 4095);
  VehicleRead r = RunTask(limited->Read(Context::Background(), ""));
  EXPECT_TRUE(r.Err.Is(http::ErrBodyTooLarge())) << r.Err.Text();
  EXPECT_EQ(r.Err.Text(), "response body too large: 4096 bytes declared, more than size-limit 4095");
  EXPECT_EQ(r.Content, "");
  EXPECT_EQ(r.Hash, "");

  // Through the fetcher: the old content stays, nothing is written.
  Updates u;
  auto f = MakeFetcher(limited, u);
  // SideUpdate takes content directly instead of reading it through the vehicle. It gives the
  // fetcher a current value and a file on disk that the failed download must leave alone.
  ASSERT_FALSE(f->SideUpdate("old\n").Err);
  FetchResult<Lines> up = RunTask(f->Update());
  EXPECT_TRUE(up.Err);
  EXPECT_FALSE(up.Same);
  EXPECT_EQ(ReadFile(local.path + "/big.txt"), "old\n");
  EXPECT_EQ(u.Count(), 1u);

  auto exact = NewHTTPVehicle(nginx.Url("/big.txt"), local.path + "/big2.txt", "", nullptr, 20s, 4096);
  VehicleRead ok = RunTask(exact->Read(Context::Background(), ""));
  ASSERT_FALSE(ok.Err);
  EXPECT_EQ(ok.Content, big);
}

TEST_F(HTTPVehicleTest, StatusOutsideSuccessIsAnError) {
  auto v = NewHTTPVehicle(nginx.Url("/missing.txt"), local.path + "/m.txt", "", nullptr, 20s, 0);
  VehicleRead r = RunTask(v->Read(Context::Background(), ""));
  // The error text is the status itself, so a provider's log shows what the server answered.
  EXPECT_EQ(r.Err.Text(), "404 Not Found");
}

TEST_F(HTTPVehicleTest, ProviderHeadersAreSent) {
  WriteFile(nginx.Www("h.txt"), "h\n");
  // The provider's own User-Agent takes the place of the global one, which SetUp set to
  // "ostrel/test".
  http::Header h{{"User-Agent", {"clash.meta"}}};
  auto v = NewHTTPVehicle(nginx.Url("/h.txt"), local.path + "/h.txt", "", &h, 20s, 0);
  ASSERT_FALSE(RunTask(v->Read(Context::Background(), "")).Err);
  auto reqs = WaitRequests("/h.txt", 1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find("|clash.meta|"), std::string::npos) << reqs[0];
}

TEST(HTTPVehicleRawTest, UnaskedNotModifiedAndTimeout) {
  RawServer srv([](const std::string& head) -> std::string {
    // An empty reply leaves the client waiting, which is what the timeout case needs.
    if (head.rfind("GET /hang", 0) == 0) return {};
    return "HTTP/1.1 304 Not Modified\r\n\r\n";
  });
  TempDir d;
  auto v = NewHTTPVehicle(srv.Url("/x"), d.path + "/x", "", nullptr, 20s, 0);
  // A digest is passed, but no tag is stored for this URL, so the request was not conditional. A
  // 304 then refers to nothing and must be an error; taken as "unchanged", it would hide a broken
  // server.
  VehicleRead r = RunTask(v->Read(Context::Background(), HashText(utils::MakeHash(std::string_view("q")))));
  EXPECT_EQ(r.Err.Text(), "304 Not Modified");
  auto slow = NewHTTPVehicle(srv.Url("/hang"), d.path + "/h", "", nullptr, 300ms, 0);
  VehicleRead t = RunTask(slow->Read(Context::Background(), ""));
  // The vehicle's 300 ms timeout surfaces as a context deadline, although the context passed in
  // has none.
  EXPECT_TRUE(t.Err.Is(errors::ContextDeadline())) << t.Err.Text();
  srv.Stop();
}

// --- the fetcher -------------------------------------------------------------

TEST(FetcherTest, LocalCopyFirstThenNoDownload) {
  std::atomic<int> hits{0};
  RawServer srv([&hits](const std::string&) {
    ++hits;
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nremote\n");
  });
  TempDir d;
  std::string path = d.path + "/p.txt";
  WriteFile(path, "local\n");
  Updates u;
  // The file was written a moment ago and the interval is an hour, so the local copy is fresh and
  // no download is due.
  auto f = MakeFetcher(NewHTTPVehicle(srv.Url("/p"), path, "", nullptr, 20s, 0), u, 1h);
  FetchResult<Lines> r = RunTask(f->Initial());
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Value, Lines{"local"});
  std::this_thread::sleep_for(300ms);  // proves that nothing is fetched
  EXPECT_EQ(hits.load(), 0);
  f->Close();
  srv.Stop();
}

TEST(FetcherTest, StaleLocalCopyIsRefreshedAtOnce) {
  RawServer srv([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nremote\n");
  });
  TempDir d;
  std::string path = d.path + "/p.txt";
  WriteFile(path, "local\n");
  // Two hours is older than the one-hour interval, so a refresh is due immediately. Initial still
  // returns the local value without waiting for it.
  auto old = std::filesystem::file_time_type::clock::now() - 2h;
  std::filesystem::last_write_time(path, old);
  Updates u;
  auto f = MakeFetcher(NewHTTPVehicle(srv.Url("/p"), path, "", nullptr, 20s, 0), u, 1h);
  FetchResult<Lines> r = RunTask(f->Initial());
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Value, Lines{"local"});
  // The first value is the local copy, delivered by Initial, and the second is the download.
  ASSERT_TRUE(WaitFor([&] { return u.Count() == 2; }));
  EXPECT_EQ(u.Last(), Lines{"remote"});
  // Read without waiting: this relies on the file being written before the value is delivered.
  EXPECT_EQ(ReadFile(path), "remote\n");
  f->Close();
  srv.Stop();
}

TEST(FetcherTest, BundleThenDownload) {
  RawServer srv([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nremote\n");
  });
  TempDir d;
  // The rules folder does not exist yet; saving the bundle has to create it.
  std::string path = d.path + "/rules/r.txt";
  Updates u;
  // The three parts are the content, its time and an error.
  BundleFile bundle = [] { return BundleOpen{"bundled\n", resource::WallClock::now(), {}}; };
  auto f = MakeFetcher(NewHTTPVehicle(srv.Url("/r"), path, "", nullptr, 20s, 0), u, 1h, bundle);
  FetchResult<Lines> r = RunTask(f->Initial());
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Value, Lines{"bundled"});
  EXPECT_EQ(ReadFile(path), "bundled\n");  // the bundle became the local copy
  EXPECT_TRUE(srv.Requests().empty());
  f->Close();

  // A bundle that fails to open: download.
  TempDir d2;
  Updates u2;
  // The error is what makes Initial fall through to the download. The interval is zero here, so no
  // loop is left running.
  BundleFile broken = [] { return BundleOpen{"", std::nullopt, Error::New("no bundle")}; };
  auto g = MakeFetcher(NewHTTPVehicle(srv.Url("/r"), d2.path + "/r.txt", "", nullptr, 20s, 0), u2, 0s, broken);
  FetchResult<Lines> r2 = RunTask(g->Initial());
  ASSERT_FALSE(r2.Err) << r2.Err.Text();
  EXPECT_EQ(r2.Value, Lines{"remote"});
  EXPECT_EQ(ReadFile(d2.path + "/r.txt"), "remote\n");
  srv.Stop();
}

// A rule provider's file and then its folder are swapped for links to
// another directory after the configuration was applied: the downloads that
// follow write nothing outside the home directory.
TEST(FetcherTest, ProviderFileOrFolderSwappedForALinkWritesNothingOutside) {
  std::atomic<int> hits{0};
  RawServer srv([&hits](const std::string&) {
    // Each answer differs ("v1", then "v2"), so an update cannot end as Same and each one gets as
    // far as writing.
    std::string body = "v" + std::to_string(++hits) + "\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  TempDir d;
  std::string home = d.path + "/home", outside = d.path + "/outside";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(outside);
  WriteFile(outside + "/target", "untouched");
  auto& paths = constant::KernelPaths();
  // The home directory belongs to the whole process; it is kept here and restored at the end.
  std::string oldHome = paths.HomeDir();
  paths.SetHomeDir(home);

  std::string path = home + "/rules/r.txt";
  Updates u;
  auto f = MakeFetcher(NewHTTPVehicle(srv.Url("/r"), path, "", nullptr, 20s, 0), u, 1h);
  ASSERT_FALSE(RunTask(f->Update()).Err);
  EXPECT_EQ(ReadFile(path), "v1\n");

  std::filesystem::remove(path);
  // Opening this path for writing would follow the link and overwrite the outside target.
  // Replacing the directory entry leaves the target alone and turns the path back into a regular
  // file.
  std::filesystem::create_symlink(outside + "/target", path);
  ASSERT_FALSE(RunTask(f->Update()).Err);
  EXPECT_EQ(ReadFile(outside + "/target"), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(path)) << "the link is replaced, not followed";
  EXPECT_EQ(ReadFile(path), "v2\n");

  std::filesystem::remove_all(home + "/rules");
  // Now the folder itself is the link, so even a temporary file created beside the target would
  // land outside. The update has to fail before it creates anything.
  std::filesystem::create_directory_symlink(outside, home + "/rules");
  EXPECT_TRUE(RunTask(f->Update()).Err) << "a download through a linked folder";
  EXPECT_EQ(ReadFile(outside + "/target"), "untouched");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(outside)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"target"}) << "a file or a temporary file landed outside";

  f->Close();
  srv.Stop();
  paths.SetHomeDir(oldHome);
}

TEST(FetcherTest, SameDigestAndParseFailure) {
  TempDir d;
  std::string path = d.path + "/s.txt";
  Updates u;
  auto f = MakeFetcher(NewFileVehicle(path), u);
  FetchResult<Lines> a = f->SideUpdate("one\n");
  ASSERT_FALSE(a.Err);
  EXPECT_FALSE(a.Same);
  EXPECT_EQ(ReadFile(path), "one\n");
  auto firstAt = f->UpdatedAt();

  // Equal content ends at the digest comparison. Value is then empty, so a caller must look at
  // Same before using it; the update time may still move forward.
  FetchResult<Lines> same = f->SideUpdate("one\n");
  EXPECT_TRUE(same.Same);
  EXPECT_TRUE(same.Value.empty());
  EXPECT_EQ(u.Count(), 1u);
  EXPECT_GE(f->UpdatedAt(), firstAt);

  // Parsing comes before writing, otherwise unusable content would replace the last good copy.
  FetchResult<Lines> bad = f->SideUpdate("bad\n");
  EXPECT_EQ(bad.Err.Text(), "bad content");
  EXPECT_EQ(ReadFile(path), "one\n");  // the local copy is untouched
  EXPECT_EQ(u.Count(), 1u);
  // The old digest is still current.
  EXPECT_TRUE(f->SideUpdate("one\n").Same);
}

// Parsing may take long: it runs on the blocking pool, never on an io
// thread, and loads that overlap still parse and deliver one at a time.
TEST(FetcherTest, ParsesOnTheBlockingPoolOneLoadAtATime) {
  TempDir d;
  // inside counts the parsers running now and most its highest value; offPool counts parses on a
  // thread outside the pool. The order list holds the contents as they were parsed.
  struct Probe {
    std::atomic<int> inside{0}, most{0}, offPool{0}, parsed{0};
    std::mutex mu;
    std::vector<std::string> order;
  };
  auto probe = std::make_shared<Probe>();
  Updates u;
  Fetcher<Lines>::Parser slow = [probe](const std::string& content) {
    if (!rt::BlockingPool().get_executor().running_in_this_thread()) ++probe->offPool;
    int now = ++probe->inside;
    int seen = probe->most.load();
    // Raises most to now. A failed exchange reloads seen, so the loop ends once another thread has
    // stored a value at least as high. Two overlapping parsers would leave 2 here.
    while (now > seen && !probe->most.compare_exchange_weak(seen, now)) {
    }
    // Stays inside long enough for an overlap to show if loads were not serialised.
    std::this_thread::sleep_for(20ms);
    --probe->inside;
    ++probe->parsed;
    {
      std::lock_guard lk(probe->mu);
      probe->order.push_back(content);
    }
    return ParseLines(content);
  };
  auto f = NewFetcher<Lines>("slow", 0s, NewFileVehicle(d.path + "/slow.txt"), {}, slow,
                             [&u](const Lines& l) { u.Add(l); });
  constexpr int kLoads = 8;
  std::vector<std::thread> loaders;
  // The contents differ, so none of the eight loads is skipped as Same. The fetcher and the index
  // are captured by value, since a thread outlives its loop round.
  for (int i = 0; i < kLoads; ++i)
    loaders.emplace_back([f, i] { EXPECT_FALSE(f->SideUpdate("v" + std::to_string(i) + "\n").Err); });
  for (auto& t : loaders) t.join();
  EXPECT_EQ(probe->parsed.load(), kLoads);
  EXPECT_EQ(probe->offPool.load(), 0);
  EXPECT_EQ(probe->most.load(), 1);
  ASSERT_EQ(u.Count(), static_cast<std::size_t>(kLoads));
  std::lock_guard lk(probe->mu);
  std::lock_guard lu(u.mu);
  // Parsed content still has its newline: "v3\n" is cut to "v3" before it is compared with the
  // delivered line.
  for (int i = 0; i < kLoads; ++i)
    EXPECT_EQ(u.seen[i], Lines{probe->order[i].substr(0, probe->order[i].size() - 1)}) << "delivered in load order";
  // The file holds the content parsed last, so writing belongs to the same one-at-a-time section
  // as parsing.
  EXPECT_EQ(ReadFile(d.path + "/slow.txt"), probe->order.back());
}

TEST(FetcherTest, DownloadOnceWithZeroInterval) {
  std::atomic<int> hits{0};
  RawServer srv([&hits](const std::string&) {
    ++hits;
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv\n");
  });
  TempDir d;
  Updates u;
  auto f = MakeFetcher(NewHTTPVehicle(srv.Url("/v"), d.path + "/v.txt", "", nullptr, 20s, 0), u, 0s);
  ASSERT_FALSE(RunTask(f->Initial()).Err);
  std::this_thread::sleep_for(300ms);  // proves that no loop fetches again
  EXPECT_EQ(hits.load(), 1);
  // A manual update still downloads with a zero interval. The server sends no tag, so Same comes
  // from comparing digests.
  EXPECT_TRUE(RunTask(f->Update()).Same);
  EXPECT_EQ(hits.load(), 2);
  srv.Stop();
}

TEST(FetcherTest, FailedDownloadStillStartsTheLoop) {
  std::atomic<int> hits{0};
  RawServer srv([&hits](const std::string&) {
    ++hits;
    return std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  });
  // Set up before the fetcher, so that the back-off runs on a clock the test moves by hand.
  rt::testing::DrivenClock clock;
  TempDir d;
  Updates u;
  auto f = MakeFetcher(NewHTTPVehicle(srv.Url("/v"), d.path + "/v.txt", "", nullptr, 20s, 0), u, 1h);
  FetchResult<Lines> r = RunTask(f->Initial());
  EXPECT_EQ(r.Err.Text(), "503 Service Unavailable");
  // Nothing was ever loaded: the loop's first attempt follows at once; the
  // next one waits for the back-off (40 s of the clock).
  ASSERT_TRUE(WaitFor([&] { return hits.load() >= 2; }));
  int steps = 0;
  // The clock moves in steps of 5 s, so a wait of 40 s takes at least eight. The regular interval
  // is an hour, which is why a third request this early comes from the back-off.
  ASSERT_TRUE(testing::AdvanceUntil(clock, [&] { return hits.load() >= 3; }, 5s, 20, &steps));
  EXPECT_GE(steps * 5s, 40s);
  EXPECT_EQ(hits.load(), 3);
  f->Close();
  srv.Stop();
}

TEST(FetcherTest, CloseAbortsRunningDownload) {
  RawServer srv([](const std::string&) { return std::string(); });
  TempDir d;
  Updates u;
  auto f = MakeFetcher(NewHTTPVehicle(srv.Url("/v"), d.path + "/v.txt", "", nullptr, 20s, 0), u, 0s);
  // Closed once the request is out and waits for its answer.
  std::thread closer([&] {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !srv.Requests().empty(); }));
    f->Close();
  });
  auto start = Clock::now();
  FetchResult<Lines> r = RunTask(f->Update());
  closer.join();
  EXPECT_TRUE(r.Err);
  // The bound lies below the vehicle's timeout of 20 s, so it shows that Close ended the download
  // and not the timeout.
  EXPECT_LT(Clock::now() - start, 15s);
  srv.Stop();
}

// --- the file watch ------------------------------------------------------------

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = d.path + "/p.txt";
    WriteFile(path, "v1\n");
    // Initial loads the file and leaves the watch running. Tests count from this first delivery,
    // which is why they wait for a count of 2.
    f = MakeFetcher(NewFileVehicle(path), u);
    FetchResult<Lines> r = RunTask(f->Initial());
    ASSERT_FALSE(r.Err) << r.Err.Text();
    ASSERT_EQ(r.Value, Lines{"v1"});
    ASSERT_EQ(u.Count(), 1u);
  }
  // CloseStopsTheWatch has already closed f by then, so Close must accept a second call.
  void TearDown() override { f->Close(); }
  TempDir d;
  std::string path;
  Updates u;
  // Declared last and so destroyed first, while the recorder and the folder still exist.
  FetcherPtr<Lines> f;
};

TEST_F(FileWatchTest, InPlaceWriteReloads) {
  {
    // Truncating and writing are separate changes. The watch's quiet time joins them; a load in
    // between would deliver an empty list as the second value.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "v2\n";
  }
  ASSERT_TRUE(WaitFor([&] { return u.Count() == 2; }));
  EXPECT_EQ(u.Last(), Lines{"v2"});
}

TEST_F(FileWatchTest, RenameSaveReloads) {
  WriteFile(d.path + "/.p.txt.tmp", "v3\n");
  // The path now names a different file, so a watch tied to the old one would miss this save.
  std::filesystem::rename(d.path + "/.p.txt.tmp", path);
  ASSERT_TRUE(WaitFor([&] { return u.Count() == 2; }));
  EXPECT_EQ(u.Last(), Lines{"v3"});
}

// The burst counts as quick only when it took well under the watch's quiet
// time of 100 ms; a loaded machine can stretch it, so a slow burst is tried
// again rather than read as a second reload.
TEST_F(FileWatchTest, QuickWritesGiveOneReloadAndOtherFilesNone) {
  bool quick = false;
  for (int attempt = 0; attempt < 5 && !quick; ++attempt) {
    const std::size_t before = u.Count();
    Lines last;
    // One open and five writes, each its own change event: a busy disk
    // stretches a truncation far more than a write into the page cache.
    const auto start = std::chrono::steady_clock::now();
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      for (int i = 0; i < 5; ++i) {
        // The attempt number keeps the text of each round new, so its reload cannot be dropped as
        // unchanged.
        last.push_back("w" + std::to_string(attempt) + "-" + std::to_string(i));
        out << last.back() << "\n" << std::flush;
      }
    }
    // A neighbour in the watched file's folder, written within the burst, must not add a load.
    WriteFile(d.path + "/other.txt", "zzz" + std::to_string(attempt));
    quick = std::chrono::steady_clock::now() - start < 50ms;
    // Waits for the full content as well as the count, because a slow burst may first be loaded in
    // part.
    ASSERT_TRUE(WaitFor([&] { return u.Count() > before && u.Last() == last; })) << last.back();
    std::this_thread::sleep_for(500ms);  // proves that no second reload follows
    if (quick) {
      EXPECT_EQ(u.Count(), before + 1) << "a burst of " << last.back();
    }
  }
  EXPECT_TRUE(quick) << "no burst of writes took under 50 ms";
}

TEST_F(FileWatchTest, SideUpdateWritesTheFile) {
  // Installed before the update, so the watch's message cannot be missed.
  log::testing::Recorder rec;
  FetchResult<Lines> r = f->SideUpdate("side\n");
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(ReadFile(path), "side\n");
  // The watch sees the write and finds the content unchanged.
  EXPECT_TRUE(rec.WaitFor("content doesn't change", 10s));
  // One value from Initial and one from SideUpdate; the watch's own load adds none.
  EXPECT_EQ(u.Count(), 2u);
}

// A fetcher still watching the same file shows when the closed one would
// have reloaded: it takes two changes one after the other.
TEST_F(FileWatchTest, CloseStopsTheWatch) {
  Updates live;
  auto probe = MakeFetcher(NewFileVehicle(path), live);
  ASSERT_FALSE(RunTask(probe->Initial()).Err);
  f->Close();
  for (const char* next : {"after", "later"}) {
    WriteFile(path, std::string(next) + "\n");
    // Waiting for each value keeps the two writes from merging into a single reload.
    EXPECT_TRUE(WaitFor([&] { return live.Count() > 0 && live.Last() == Lines{next}; })) << next;
  }
  EXPECT_EQ(u.Count(), 1u);
  probe->Close();
}

TEST(FileProviderTest, MissingFileLoadsWhenCreated) {
  TempDir d;
  std::string path = d.path + "/later.txt";
  Updates u;
  auto f = MakeFetcher(NewFileVehicle(path), u);
  FetchResult<Lines> r = RunTask(f->Initial());
  // The error does not end the watch: creating the file later loads it without another call.
  EXPECT_TRUE(r.Err);
  WriteFile(path, "now\n");
  ASSERT_TRUE(WaitFor([&] { return u.Count() == 1; }));
  EXPECT_EQ(u.Last(), Lines{"now"});
  f->Close();

  Updates u2;
  // Here the folder is missing too, so there is nothing to watch and Initial reports that.
  auto g = MakeFetcher(NewFileVehicle(d.path + "/no/such/dir/x.txt"), u2);
  FetchResult<Lines> r2 = RunTask(g->Initial());
  EXPECT_NE(r2.Err.Text().find("watch"), std::string::npos) << r2.Err.Text();
}

}  // namespace
}  // namespace ostrel::resource
