// Skipped share links reach the kernel log as warnings: the converter sits
// below the log and reports through the slot the log fills.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernel/common/convert/base64.hpp"
#include "core/kernel/common/convert/converter.hpp"
#include "core/kernel/log/log.hpp"
#include "core/kernel/log/tests/recorder.hpp"

namespace ostrel::convert {
namespace {

std::string B64(std::string_view s, bool padded = true) { return Base64Encode(s, padded); }

using LogCapture = log::testing::Recorder;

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
