/*
 * Checks the client side of the plugin's multiplexing layer byte by byte over a scripted
 * connection. The first write has to put the new-session frame ahead of its data, and later writes
 * send data frames only. Reads strip the framing, hand out payload in pieces that fit the caller's
 * buffer, and stop at the end frame or at metadata of an unacceptable length.
 */
#include <gtest/gtest.h>

#include "core/kernel/common/tests/net_test_util.hpp"
#include "core/kernel/transport/v2rayplugin/v2rayplugin.hpp"

namespace ostrel::transport::v2rayplugin {
namespace {

using testing::RunTask;
using testing::ScriptConn;

// Building from integers keeps zero bytes, at which a plain string literal would be cut off.
std::string H(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

net::ConnPtr Mux(std::shared_ptr<ScriptConn> raw) {
  return NewMux(raw, 0, "", 0, boost::asio::ip::make_address("127.0.0.1"));
}

TEST(V2rayPluginMux, FirstWriteCarriesTheNewSession) {
  auto raw = std::make_shared<ScriptConn>();
  net::ConnPtr m = Mux(raw);
  std::string abc = "abc";
  ASSERT_FALSE(RunTask(m->Write(std::as_bytes(std::span(abc)))).err());
  // 0x000C counts the 12 metadata bytes after it, which end in 127.0.0.1. The data frame follows
  // with 4 metadata bytes, the payload length 3 and the payload.
  EXPECT_EQ(raw->written, H({0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01,
                             0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x03}) + "abc");
  raw->written.clear();
  ASSERT_FALSE(RunTask(m->Write(std::as_bytes(std::span(abc)))).err());
  EXPECT_EQ(raw->written, H({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x03}) + "abc");
}

// What reads give for server frames: keep-alives and frames without data
// are skipped, a frame is handed out across small reads, and the end frame
// ends the stream though the connection stays open.
TEST(V2rayPluginMux, ReadsServerFrames) {
  std::string data10 = "0123456789";
  auto raw = std::make_shared<ScriptConn>(std::vector<std::string>{
      H({0x00, 0x04, 0x00, 0x00, 0x04, 0x00}),                    // keep-alive
      H({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x0A}) + data10,  // 10 bytes of data
      H({0x00, 0x04, 0x00, 0x00, 0x04, 0x00}),
      H({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x02}) + "xy",
      H({0x00, 0x04, 0x00, 0x00, 0x03, 0x00}),  // end
      H({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x01}) + "!",
  });
  net::ConnPtr m = Mux(raw);
  std::vector<std::size_t> sizes;
  std::string got;
  for (;;) {
    std::byte b[4];
    IoResult r = RunTask(m->Read(b));
    // Bytes are collected before the error is looked at, so data returned along with an error
    // would still count.
    if (r.value()) sizes.push_back(r.value()), got.append(reinterpret_cast<const char*>(b), r.value());
    if (r.err()) {
      EXPECT_TRUE(r.err().Is(errors::EOF_())) << r.err().Text();
      break;
    }
  }
  EXPECT_EQ(got, data10 + "xy");
  // Ten bytes through a 4-byte buffer come as 4, 4 and 2. The third read stays short instead of
  // being topped up from the next frame, so "xy" arrives on its own.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2, 2}));

  // The metadata length reads 0x0201, or 513, and must be refused as such although only four more
  // bytes follow.
  auto big = std::make_shared<ScriptConn>(std::vector<std::string>{H({0x02, 0x01, 0x00, 0x00, 0x02, 0x01})});
  std::byte b[4];
  EXPECT_TRUE(RunTask(Mux(big)->Read(b)).err().Is(ErrInvalidMetaLen()));
}

}  // namespace
}  // namespace ostrel::transport::v2rayplugin
