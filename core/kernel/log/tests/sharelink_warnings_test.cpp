// Skipped share links reach the kernel log as warnings: the converter sits
// below the log and reports through the slot the log fills.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/convert/converter.hpp"
#include "core/kernel/log/log.hpp"

namespace ostrel::convert {
namespace {

std::string B64(std::string_view s, bool padded = true) { return Base64Encode(s, padded); }

// Collects the kernel log while a test runs; a marker line tells when all
// earlier events have arrived.
class LogCapture {
 public:
  LogCapture() : sub_(log::Subscribe()), thread_([this] { Run(); }) {}
  ~LogCapture() {
    log::UnSubscribe(sub_);
    thread_.join();
  }
  // The warnings logged before this call.
  std::vector<std::string> Warnings() {
    std::string marker = "capture-marker-" + std::to_string(++markers_);
    log::Infoln("%s", marker);
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return seen_.count(marker) > 0; });
    std::vector<std::string> out = std::move(warnings_);
    warnings_.clear();
    return out;
  }

 private:
  void Run() {
    while (auto e = sub_.Receive()) {
      std::lock_guard lk(mu_);
      if (e->LogLevel == log::LogLevel::WARNING) warnings_.push_back(e->Payload);
      else seen_.insert(e->Payload);
      cv_.notify_all();
    }
  }
  log::Subscription sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> warnings_;
  std::set<std::string> seen_;
  int markers_ = 0;
  std::thread thread_;
};


TEST(ShareLinks, FailedVLinksAreLoggedAndKeepTheirNames) {
  LogCapture capture;
  (void)capture.Warnings();
  auto [entries, err] = ConvertsV2Ray(
      "vless://i@v.example:443?type=ws&ed=abc#N\n"
      "vless://i@v.example:443#N\n"
      "vmess://u@:443#M\n"
      "vmess://u@h.example#M\n");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Find("name")->AsString(), "N-01");
  std::vector<std::string> warnings = capture.Warnings();
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0],
            "error:bad WebSocket max early data size: strconv.Atoi: parsing \"abc\": invalid syntax line:vless://" +
                std::string(std::string_view("i@v.example:443?type=ws&ed=abc#N").size(), '*'));
  EXPECT_EQ(warnings[1], "error:url.Hostname() is empty line:vmess://" + std::string(std::string_view("u@:443#M").size(), '*'));
  EXPECT_EQ(warnings[2], "error:url.Port() is empty line:vmess://" + std::string(std::string_view("u@h.example#M").size(), '*'));

  // Lines skipped for any other reason say nothing.
  (void)ConvertsV2Ray("vmess://" + B64(R"({"add":"a"})") + "\nvless://%zz\ntrojan://[::1\n");
  EXPECT_TRUE(capture.Warnings().empty());
}

}  // namespace
}  // namespace ostrel::convert
