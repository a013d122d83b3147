/*
 * Carries a byte stream in tagged application-data records once an authenticated handshake has
 * finished. Client runs the handshake and hands its record reader, handshake chain and server
 * random to a RestlsConn, which derives one HMAC chain for each direction from the key and that
 * random. The parsed script sets size, padding and answer count for the first records written, one
 * line per record. Once it is used up, records take as much data as fits and carry no padding.
 */
#include "core/kernel/transport/restls/restls.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/kernel/common/errors/format.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"

namespace ostrel::transport::restls {

using namespace tlsmask;

namespace {

// The whole text must be a number, so blanks inside a line are refused. A value too large for int
// sets ec, and the sign test is needed because from_chars accepts a minus.
bool Number(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size() && out >= 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Picks a number from 0 to upTo, both included, and gives 0 if the random source fails. Adding 1
// after the cast avoids overflow at the largest int.
std::size_t Uniform(int upTo) {
  if (upTo <= 0) return 0;
  std::uint32_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return 0;
  return r % (static_cast<std::uint32_t>(upTo) + 1);
}

}  // namespace

// Parses comma-separated lines of a length, an optional random part after ~ or ?, and an optional
// answer count after <. In "300~50<2, 80" the first line has length 300, up to 50 more and 2
// answers, and the second only length 80. Blank text gives an empty script, but an empty line, as
// after a trailing comma, is an error.
errors::Result<std::vector<ScriptLine>> ParseScript(std::string_view text) {
  std::vector<ScriptLine> out;
  text = Trim(text);
  if (text.empty()) return {out, {}};
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view line = Trim(text.substr(0, comma));
    ScriptLine l;
    std::string_view rest = line;
    std::size_t lt = rest.find('<');
    bool ok = true;
    // The answer count is cut off first because it ends the line; otherwise it would be taken as
    // part of the random number.
    if (lt != std::string_view::npos) {
      ok = Number(rest.substr(lt + 1), l.answers) && l.answers <= 16;
      rest = rest.substr(0, lt);
    }
    std::size_t r = rest.find_first_of("~?");
    if (r != std::string_view::npos) {
      ok = ok && Number(rest.substr(r + 1), l.random);
      rest = rest.substr(0, r);
    }
    ok = ok && Number(rest, l.length);
    if (!ok) return Error::New(Sprintf("restls: bad script line: %s", std::string(line)));
    int cap = static_cast<int>(kMaxPayload);
    l.length = std::min(l.length, cap);
    // The length is capped first, so this limit cannot be negative, and length plus random stays
    // within kMaxPayload.
    l.random = std::min(l.random, cap - l.length);
    out.push_back(l);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return {out, {}};
}

errors::Result<Config> NewRestlsConfig(std::string serverName, std::string password, std::string_view versionHint,
                                       std::string_view script) {
  Config c;
  c.ServerName = std::move(serverName);
  c.Password = std::move(password);
  if (versionHint == "tls12")
    c.TLS12 = true;
  else if (versionHint != "tls13")
    return Error::New(Sprintf("restls: unknown version hint: %s", std::string(versionHint)));
  if (c.Password.empty()) return Error::New("restls: empty password");
  // A blank script selects the default one, so it does not turn shaping off.
  auto [lines, err] = ParseScript(Trim(script).empty() ? kDefaultScript : script);
  if (err) return err;
  c.Script = std::move(lines);
  return {std::move(c), {}};
}

namespace {

class RestlsConn final : public net::ConnWrapper<RestlsConn> {
 public:
  RestlsConn(net::ConnPtr c, AuthenticatedHandshake hs, const Config& cfg)
      : ConnWrapper(std::move(c)),
        reader_(std::move(hs.reader)),
        hs_(*hs.handshakeChain),
        read_(DataChain(cfg.Key(), hs.serverRandom, 'S')),
        write_(DataChain(cfg.Key(), hs.serverRandom, 'C')),
        script_(cfg.Script) {}

  Task<IoResult> Read(std::span<std::byte> p) override {
    // A loop is needed because a record may carry no data, and returning 0 bytes without an error
    // would mislead the reader.
    while (pos_ == out_.size()) {
      static const Error failure = Error::New("restls: a record failed its authentication");
      if (failed_) co_return IoResult(0, failed_);
      auto r = co_await NextTaggedBody(*reader_, hs_, read_, failure);
      Error err = r.err();
      errors::Result<Body> body;
      if (!err) body = ParseBody(r.value());
      if (!err && body.err()) err = failure;
      // A body that does not parse counts as a failed authentication. That error is kept and
      // returned by later reads, and the connection is closed; other read errors are passed on
      // without being stored.
      if (err == failure) {
        failed_ = failure;
        conn_->Close();
      }
      if (err) co_return IoResult(0, err);
      out_.assign(body.value().data.begin(), body.value().data.end());
      pos_ = 0;
    }
    std::size_t n = std::min(p.size(), out_.size() - pos_);
    std::memcpy(p.data(), out_.data() + pos_, n);
    pos_ += n;
    co_return IoResult(n, {});
  }

  Task<IoResult> Write(std::span<const std::byte> p) override {
    ByteView in(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
    std::size_t done = 0;
    while (done < in.size()) {
      std::size_t room = kMaxData, padding = 0;
      int answers = 0;
      // The script position belongs to the connection, not to one call, so a later Write goes on
      // where the last one stopped. An empty Write uses up no line.
      bool shaped = line_ < script_.size();
      if (shaped) {
        const ScriptLine& l = script_[line_++];
        std::size_t target = static_cast<std::size_t>(l.length) + Uniform(l.random);
        // The target counts the tag and body header but not the record header. Comparing before
        // subtracting avoids wrapping, and a room of at least 1 keeps the loop moving.
        room = target > kTagV3 + kBodyHeader ? std::min(target - kTagV3 - kBodyHeader, kMaxData) : 1;
        answers = l.answers;
      }
      std::size_t n = std::min(room, in.size() - done);
      // A shaped record is filled up to its room: with a room of 1000 and 300 bytes left, padding
      // is 700. With 2500 left it takes 1000 and the rest goes into later records.
      if (shaped) padding = room - n;
      Bytes body = EncodeBody(in.subspan(done, n), padding, answers);
      Bytes rec(kHeaderSize + kTagV3 + body.size());
      // The length in the record header covers the tag and the body, and the tag is written into
      // the gap left between them.
      auto h = RecordHeader(kApplicationData, kTagV3 + body.size());
      std::memcpy(rec.data(), h.data(), h.size());
      std::memcpy(rec.data() + kHeaderSize + kTagV3, body.data(), body.size());
      NextTag(write_, body, std::span(rec).subspan(kHeaderSize, kTagV3));
      // On failure the caller learns only of the data in records that were written in full before
      // this one.
      if (Error e = co_await WriteAll(*conn_, rec)) co_return IoResult(done, e);
      done += n;
    }
    co_return IoResult(done, {});
  }

 private:
  std::unique_ptr<RecordReader> reader_;
  Hmac hs_, read_, write_;
  std::vector<ScriptLine> script_;
  std::size_t line_ = 0;
  Bytes out_;
  std::size_t pos_ = 0;
  Error failed_;
};

}  // namespace

// The same key serves the handshake and the data chains. The connection is not moved into the
// handshake, because the RestlsConn goes on using it afterwards.
Task<errors::Result<net::ConnPtr>> Client(ContextPtr ctx, net::ConnPtr conn, Config cfg, TLSHandshakeFunc handshake) {
  using R = errors::Result<net::ConnPtr>;
  auto [hs, err] = co_await RunAuthenticatedHandshake(ctx, conn, cfg.Key(), !cfg.TLS12, std::move(handshake), true);
  if (err) co_return R(err);
  co_return R(std::make_shared<RestlsConn>(conn, std::move(hs), cfg), {});
}

}  // namespace ostrel::transport::restls
