// Sources, pauses and small send buffers for the tests of copiers through
// the Shadowsocks connections of both generations.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/kernel/common/net/copy.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/runtime/runtime.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"

namespace ostrel::transport::shadowsocks::copytest {

inline std::span<const std::byte> View(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// n bytes that repeat rarely, so that a lost or moved piece shows.
inline std::string Pattern(std::size_t n, int mul) {
  std::string d(n, '\0');
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<char>(i * static_cast<std::size_t>(mul) + i / 389);
  return d;
}
inline std::vector<std::string> Pieces(const std::string& s, std::size_t piece) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < s.size(); at += piece) out.push_back(s.substr(at, piece));
  return out;
}
inline void SmallSendBuffer(const net::ConnPtr& c, int size) {
  (void)static_cast<net::TcpConn&>(*c).Control([&](int fd) { ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size); });
}
// Spawns a writer of data to w in pieces, pausing between them (the reader
// finds the socket empty, often inside a chunk), that closes w at the end.
inline void WriteInPieces(const Executor& ex, net::ConnPtr w, std::string data, std::size_t piece) {
  asio::co_spawn(ex, [](net::ConnPtr w, std::string data, std::size_t piece) -> Task<void> {
    for (std::size_t at = 0; at < data.size(); at += piece) {
      IoResult res = co_await w->Write(View(std::string_view(data).substr(at, piece)));
      EXPECT_FALSE(res.err()) << res.err().Text();
      co_await rt::Sleep(std::chrono::microseconds(200));
    }
    w->Close();
  }(std::move(w), std::move(data), piece), asio::detached);
}

// The plain source of a copy: a script of data's pieces, or one end of a
// socket pair whose other end writes them (the end this side dialled when
// dialed, which waits before its first read).
inline Task<net::ConnPtr> PlainSource(std::string data, std::size_t piece, bool socket, bool dialed) {
  if (!socket) co_return std::make_shared<testing::ScriptConn>(Pieces(data, piece));
  auto ex = co_await asio::this_coro::executor;
  testing::Pair in = co_await testing::MakePair();
  WriteInPieces(ex, dialed ? in.server : in.client, std::move(data), piece);
  co_return dialed ? in.client : in.server;
}

// Copies src into enc under counting wrappers on both sides, which hear of
// every byte: want bytes each.
inline Task<void> CountedCopy(net::ConnPtr enc, net::ConnPtr src, std::size_t want) {
  auto in = std::make_shared<testing::CountedConn>(std::move(src));
  auto out = std::make_shared<testing::CountedConn>(std::move(enc));
  IoResult r = co_await net::Copy(out, in);
  EXPECT_FALSE(r.err()) << r.err().Text();
  EXPECT_EQ(r.value(), want);
  EXPECT_EQ(in->read, static_cast<std::int64_t>(want));
  EXPECT_EQ(out->written, static_cast<std::int64_t>(want));
}

// Copies src (want bytes) into wrap(a socket whose send buffer is sndbuf, 0
// for the default) and gives what the socket's far end read.
inline Task<std::string> CopyOverSocket(std::function<net::ConnPtr(net::ConnPtr)> wrap, net::ConnPtr src,
                                        std::size_t want, int sndbuf) {
  auto ex = co_await asio::this_coro::executor;
  testing::Pair out = co_await testing::MakePair();
  if (sndbuf) SmallSendBuffer(out.client, sndbuf);
  asio::co_spawn(ex, [](net::ConnPtr dst, net::ConnPtr src, std::size_t want) -> Task<void> {
    IoResult r = co_await net::Copy(dst, src);
    EXPECT_FALSE(r.err()) << r.err().Text();
    EXPECT_EQ(r.value(), want);
    dst->Close();
  }(wrap(out.client), std::move(src), want), asio::detached);
  co_return (co_await testing::ReadAll(out.server)).data;
}

// The error of a copy from a busy writer into wrap(a socket whose far end
// has closed); none means the copy did not notice.
inline Error CopyIntoLeftPeer(std::function<net::ConnPtr(net::ConnPtr)> wrap) {
  return testing::RunTask([](std::function<net::ConnPtr(net::ConnPtr)> wrap) -> Task<Error> {
    testing::Pair in = co_await testing::MakePair();
    testing::Pair out = co_await testing::MakePair();
    out.server->Close();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](net::ConnPtr w) -> Task<void> {
      const std::string piece(65536, 'p');
      for (int i = 0; i < 160; ++i)
        if ((co_await w->Write(View(piece))).err()) break;
      w->Close();
    }(in.client), asio::detached);
    IoResult r = co_await net::Copy(wrap(out.client), in.server);
    in.server->Close();
    co_return r.err();
  }(std::move(wrap)));
}

}  // namespace ostrel::transport::shadowsocks::copytest
