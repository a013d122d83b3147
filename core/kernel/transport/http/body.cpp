/*
 * Cuts one HTTP/1.1 body out of a connection's byte stream. Read drains the shared buffer,
 * refilling it through More when it is empty; with chunked framing, nextChunk first sets how many
 * bytes the current chunk holds. Bytes beyond the body stay in the buffer for the next message. A
 * framing or read error is kept and closes the connection, because the position in the stream is
 * then lost.
 */
#include "core/kernel/transport/http/body.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ostrel::transport::http {

// An error that arrives together with bytes is dropped, so callers can parse those bytes first.
Task<Error> BufferedConn::More() {
  std::byte tmp[16 * 1024];
  auto [n, err] = co_await conn->Read(tmp);
  if (n > 0) buf.append(reinterpret_cast<const char*>(tmp), n);
  if (n == 0 && !err) err = errors::EOF_();
  co_return n > 0 ? Error{} : err;
}

BodyConn::BodyConn(BufferedConnPtr link, BodyFraming f, bool untilClose, std::function<void()> onDone)
    : link_(std::move(link)), framing_(f), untilClose_(untilClose), left_(f.chunked ? 0 : f.length),
      onDone_(std::move(onDone)) {
  // A zero-length body is over at once, so onDone can run inside this constructor.
  if (!f.chunked && !untilClose) finishIfDone();
}

Task<IoResult> BodyConn::Read(std::span<std::byte> p) {
  if (done_) co_return IoResult{0, errors::EOF_()};
  if (err_) co_return IoResult{0, err_};
  if (p.empty()) co_return IoResult{0, {}};
  if (framing_.chunked) {
    while (left_ == 0) {
      if (Error e = co_await nextChunk()) co_return fail(e);
      if (done_) co_return IoResult{0, errors::EOF_()};
    }
  }
  if (link_->buf.empty()) {
    if (Error e = co_await link_->More()) {
      // Here the peer's EOF is a regular end; onDone stays unrun because the connection cannot
      // carry another message.
      if (untilClose_ && e.Is(errors::EOF_())) {
        done_ = true;
        co_return IoResult{0, e};
      }
      co_return fail(e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e);
    }
  }
  std::size_t n = std::min(p.size(), link_->buf.size());
  if (!untilClose_) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
  std::memcpy(p.data(), link_->buf.data(), n);
  link_->buf.erase(0, n);
  if (!untilClose_) left_ -= n;
  if (framing_.chunked && left_ == 0) {
    // The CRLF behind the chunk.
    if (Error e = co_await line(2, nullptr)) co_return fail(e);
  } else if (!framing_.chunked) {
    finishIfDone();
  }
  co_return IoResult{n, {}};
}

void BodyConn::Close() {
  if (!done_ && !err_) {
    err_ = errors::NetClosed();
    link_->conn->Close();
  }
}

net::Addr BodyConn::LocalAddr() const { return link_->conn->LocalAddr(); }
net::Addr BodyConn::RemoteAddr() const { return link_->conn->RemoteAddr(); }
Error BodyConn::SetReadDeadline(TimePoint t) { return link_->conn->SetReadDeadline(t); }
Executor BodyConn::GetExecutor() const { return link_->conn->GetExecutor(); }

IoResult BodyConn::fail(Error e) {
  err_ = e;
  link_->conn->Close();
  return IoResult{0, e};
}

void BodyConn::finishIfDone() {
  if (left_ != 0 || done_) return;
  done_ = true;
  if (auto f = std::move(onDone_)) f();
}

// With out null the line must be empty, as behind a chunk. max is tested while no CRLF is
// buffered, so it bounds how far an unfinished line can pile up.
Task<Error> BodyConn::line(std::size_t max, std::string* out) {
  for (;;) {
    auto pos = link_->buf.find("\r\n");
    if (pos != std::string::npos) {
      if (out) *out = link_->buf.substr(0, pos);
      else if (pos != 0) co_return Error::New("http: bad chunk end");
      link_->buf.erase(0, pos + 2);
      co_return Error{};
    }
    if (link_->buf.size() > max) co_return Error::New("http: line too long");
    if (Error e = co_await link_->More()) co_return e.Is(errors::EOF_()) ? errors::UnexpectedEOF() : e;
  }
}

// Parses the hex size up to an extension: "1a;x=y" sets left_ to 26. Size 0 ends the body once the
// trailer lines are read and dropped.
Task<Error> BodyConn::nextChunk() {
  std::string l;
  if (Error e = co_await line(4096, &l)) co_return e;
  std::string_view hex(l);
  hex = hex.substr(0, hex.find(';'));
  std::uint64_t size = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
  if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size()) co_return Error::New("http: bad chunk size");
  if (size > 0) {
    left_ = size;
    co_return Error{};
  }
  for (;;) {
    std::string trailer;
    if (Error e = co_await line(8192, &trailer)) co_return e;
    if (trailer.empty()) break;
  }
  finishIfDone();
  co_return Error{};
}

}  // namespace ostrel::transport::http
