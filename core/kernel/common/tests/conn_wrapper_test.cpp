// The forwarding bases of connection wrappers: what a wrapper does not change
// must reach the wrapped connection, and what it changes must not be skipped
// by the buffer forms, SetDeadline or a copier going below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/kernel/common/callback/callback.hpp"
#include "core/kernel/common/net/bufio_conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/deadline/conn.hpp"
#include "core/kernel/common/net/packet/packet.hpp"
#include "core/kernel/common/net/wrappers.hpp"
#include "core/kernel/common/tests/net_test_util.hpp"

namespace ostrel {
namespace {

using testing::RunTask;
using testing::ScriptConn;
using testing::Str;

// Distinct whole seconds after the clock's epoch, so a logged call shows which value it was given:
// kT2 passed to SetReadDeadline is recorded as "read@2".
const TimePoint kT1 = TimePoint() + std::chrono::seconds(1);
const TimePoint kT2 = TimePoint() + std::chrono::seconds(2);
const TimePoint kT3 = TimePoint() + std::chrono::seconds(3);

// Records which setter was called with what, so a forward of SetDeadline
// can be told from SetReadDeadline plus SetWriteDeadline.
struct DeadlineLog {
  std::vector<std::string> calls;
  void Add(const char* what, TimePoint t) {
    // The cast truncates to whole seconds, so times less than a second apart could log the same
    // text.
    calls.push_back(std::string(what) + "@" +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
  }
};

// Logs every deadline setter of a stream or packet connection.
template <class Base>
class DeadlineRecorder : public Base {
 public:
  using Base::Base;
  // Each setter logs only its own name. A wrapper that split SetDeadline(kT1) in two would
  // therefore leave "read@1" and "write@1" here instead of "deadline@1".
  Error SetDeadline(TimePoint t) override {
    log.Add("deadline", t);
    return {};
  }
  Error SetReadDeadline(TimePoint t) override {
    log.Add("read", t);
    return {};
  }
  Error SetWriteDeadline(TimePoint t) override {
    log.Add("write", t);
    return {};
  }

  DeadlineLog log;
};

// A scripted stream with recognisable properties: two different addresses and a strand of its own.
// A wrapper that answered with defaults, or swapped local and remote, would not match it.
class RecordConn final : public DeadlineRecorder<ScriptConn> {
 public:
  RecordConn() : DeadlineRecorder(std::vector<std::string>{"abc"}), ex_(rt::NewStrand()) {}
  net::Addr LocalAddr() const override { return net::Addr::Tcp(asio::ip::make_address("127.0.0.1"), 1001); }
  net::Addr RemoteAddr() const override { return net::Addr::Tcp(asio::ip::make_address("127.0.0.2"), 1002); }
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
};

// Runs one set of checks over a table of wrappers. The flags in each row state which sides a
// copier may bypass and whether the read deadline reaches the wrapped connection; everything else
// must be the same for each row.
TEST(ConnWrapper, EveryWrapperForwardsWhatItKeeps) {
  struct Case {
    const char* name;
    std::function<net::ConnPtr(net::ConnPtr)> wrap;
    bool readerReplaceable, writerReplaceable;
    // The read deadline is the wrapped connection's own (not emulated).
    bool readDeadlineForwarded = true;
  } cases[] = {
      {"ref", [](net::ConnPtr c) { return net::NewRefConn(c, std::make_shared<int>(1)); }, true, true},
      {"close callback", [](net::ConnPtr c) { return callback::NewCloseCallbackConn(c, [] {}); }, true, true},
      {"first write callback", [](net::ConnPtr c) { return callback::NewFirstWriteCallBackConn(c, [](Error) {}); },
       true, false},
      {"buffered", [](net::ConnPtr c) { return net::NewBufferedConn(c); }, true, true},
      {"cached", [](net::ConnPtr c) { return net::NewCachedConn(c, {std::byte{'x'}}); }, false, true},
      {"early", [](net::ConnPtr c) { return net::NewEarlyConn(c, []() -> Task<Error> { co_return Error(); }); },
       false, true},
      {"deadline", [](net::ConnPtr c) { return deadline::NewConn(c); }, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh inner connection per row keeps the deadline log, the written bytes and the closed
    // flag from carrying over into the next one.
    auto inner = std::make_shared<RecordConn>();
    net::ConnPtr w = c.wrap(inner);
    EXPECT_EQ(w->Upstream(), inner.get());
    EXPECT_EQ(w->LocalAddr().String(), inner->LocalAddr().String());
    EXPECT_EQ(w->RemoteAddr().String(), inner->RemoteAddr().String());
    EXPECT_TRUE(w->GetExecutor() == inner->GetExecutor());
    EXPECT_EQ(w->ReaderReplaceable(), c.readerReplaceable);
    EXPECT_EQ(w->WriterReplaceable(), c.writerReplaceable);

    // An Error tests false when it holds no error, so EXPECT_FALSE means that the call succeeded.
    EXPECT_FALSE(w->SetDeadline(kT1));
    EXPECT_FALSE(w->SetReadDeadline(kT2));
    EXPECT_FALSE(w->SetWriteDeadline(kT3));
    std::vector<std::string> want = {"deadline@1", "read@2", "write@3"};
    // The deadline wrapper handles SetReadDeadline(kT2) itself, so "read@2" never reaches the
    // inner log. The combined SetDeadline is still passed down whole.
    if (!c.readDeadlineForwarded) want = {"deadline@1", "write@3"};
    EXPECT_EQ(inner->log.calls, want);

    auto wrote = RunTask(w->Write(std::as_bytes(std::span(std::string_view("hi")))));
    EXPECT_FALSE(wrote.err());
    EXPECT_EQ(inner->written, "hi");
    w->Close();
    EXPECT_TRUE(inner->closed);
  }
}

// Changes the bytes read: upper case.
class UpperConn final : public net::ConnWrapper<UpperConn> {
 public:
  using ConnWrapper::ConnWrapper;
  Task<IoResult> Read(std::span<std::byte> p) override {
    IoResult r = co_await conn_->Read(p);
    // Only the r.value() bytes that were read are changed; the rest of the span is not part of the
    // result. The detour through unsigned char matters because toupper is undefined for negative
    // values other than EOF.
    for (std::size_t i = 0; i < r.value(); ++i)
      p[i] = static_cast<std::byte>(std::toupper(static_cast<unsigned char>(p[i])));
    co_return r;
  }
};

// Changes the bytes written: a prefix on each write.
class PrefixConn final : public net::ConnWrapper<PrefixConn> {
 public:
  using ConnWrapper::ConnWrapper;
  Task<IoResult> Write(std::span<const std::byte> p) override {
    // The prefixed copy is a local of the coroutine, so it stays valid while the inner write is
    // awaited.
    std::string s = ">" + Str(p);
    IoResult r = co_await conn_->Write(std::as_bytes(std::span(s)));
    // The count is in terms of the caller's bytes, not those sent. Writing "x" sends the two bytes
    // ">x" but reports 1; passing on the inner count of 2 would exceed what the caller offered.
    co_return IoResult{r.err() ? 0 : p.size(), r.err()};
  }
};

// Checks that ReadBuffer and WriteBuffer end up in the overridden Read and Write. Were they
// forwarded straight to the inner connection, the results would be "abc" and "x" instead of "ABC"
// and ">x".
TEST(ConnWrapper, BufferFormsGoThroughAChangedReadOrWrite) {
  auto inner = std::make_shared<RecordConn>();
  auto up = std::make_shared<UpperConn>(inner);
  buf::Buffer b = buf::NewSize(16);
  EXPECT_FALSE(RunTask(up->ReadBuffer(b)));
  EXPECT_EQ(Str(b.Bytes()), "ABC");
  b.Release();
  // A changed read must not be skipped by a copier; the write side may be.
  EXPECT_FALSE(up->ReaderReplaceable());
  EXPECT_TRUE(up->WriterReplaceable());

  auto pre = std::make_shared<PrefixConn>(inner);
  buf::Buffer w = buf::NewSize(16);
  (void)w.Write(std::as_bytes(std::span(std::string_view("x"))));
  // The move hands the buffer over to WriteBuffer, which is why only the read buffer above is
  // released by hand.
  EXPECT_FALSE(RunTask(pre->WriteBuffer(std::move(w))));
  EXPECT_EQ(inner->written, ">x");
  EXPECT_TRUE(pre->ReaderReplaceable());
  EXPECT_FALSE(pre->WriterReplaceable());
}

// A writer that breaks its contract: it takes part of a write and reports
// no error.
class HalfWriteConn final : public ScriptConn {
 public:
  // For "abcd" this keeps "ab" and returns 2 with no error. For an empty span it returns 0, which
  // is the full length and so not a short write.
  Task<IoResult> Write(std::span<const std::byte> p) override {
    written += Str(p.first(p.size() / 2));
    co_return IoResult{p.size() / 2, {}};
  }
};

TEST(ConnWrapper, TheBufferFormOfWriteReportsAShortCountAsAnError) {
  struct WriteCase {
    const char* text;
    const char* err;
  };
  for (const WriteCase& c : {WriteCase{"", ""}, WriteCase{"abcd", "short write"}}) {
    auto conn = std::make_shared<HalfWriteConn>();
    buf::Buffer b = buf::NewSize(16);
    (void)b.Write(std::as_bytes(std::span(std::string_view(c.text))));
    Error e = RunTask(conn->WriteBuffer(std::move(b)));
    EXPECT_EQ(e.Text(), c.err) << c.text;
    // The sentinel is checked as well as the text, since callers match errors with Is rather than
    // by message.
    if (*c.err) {
      EXPECT_TRUE(e.Is(errors::ShortWrite()));
    }
  }
}

// Hands out one scripted read result per Read: its bytes (at most what was
// asked for) together with its error.
class StepConn final : public ScriptConn {
 public:
  struct Step {
    std::string bytes;
    Error err;
  };
  explicit StepConn(std::vector<Step> steps) : steps_(std::move(steps)) {}
  // Once the steps run out, further reads give EOF, so a reader that asks too often ends instead
  // of hanging.
  Task<IoResult> Read(std::span<std::byte> p) override {
    if (next_ == steps_.size()) co_return IoResult{0, errors::EOF_()};
    const Step& s = steps_[next_++];
    // A step is used up by one Read even if the span is smaller than its bytes; what does not fit
    // is dropped, not kept for the next call. Scripts should therefore fit the span they are read
    // into.
    std::size_t n = std::min(p.size(), s.bytes.size());
    std::memcpy(p.data(), s.bytes.data(), n);
    co_return IoResult{n, s.err};
  }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

// The span is four bytes long. With "ab" and then "cd" plus EOF it is full, so the error is
// dropped. With "ab" and then "c" plus EOF only three bytes came, and the end is reported as
// unexpected EOF. A plain EOF is left for the case where nothing was read, so callers can tell a
// clean end from a cut one.
TEST(ReadExact, FillsTheWholeSpanOrSaysWhyNot) {
  using Step = StepConn::Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* got;  // what the span holds at the end, for a success
    const char* err;
  };
  const Case cases[] = {
      {"in one read", {{"abcd", {}}}, "abcd", ""},
      {"in pieces", {{"ab", {}}, {"c", {}}, {"d", {}}}, "abcd", ""},
      {"an error that comes with the last bytes", {{"ab", {}}, {"cd", errors::EOF_()}}, "abcd", ""},
      {"the end before the first byte", {{"", errors::EOF_()}}, "", "EOF"},
      {"the end after some bytes", {{"ab", {}}, {"c", errors::EOF_()}}, "", "unexpected EOF"},
      {"another error after some bytes", {{"a", {}}, {"", errors::NetClosed()}}, "", "use of closed network connection"},
  };
  for (const Case& c : cases) {
    // Each case runs through both overloads, the std::byte span and the std::uint8_t span. The
    // connection is built anew each time because a run consumes its steps.
    for (bool asBytes : {true, false}) {
      StepConn conn(c.steps);
      std::string out(4, '.');
      Error e = asBytes ? RunTask(net::ReadExact(conn, std::as_writable_bytes(std::span(out))))
                        : RunTask(net::ReadExact(conn, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size())));
      EXPECT_EQ(e.Text(), c.err) << c.name;
      // The contents are compared only on success; after an error the span may be partly filled.
      if (!*c.err) {
        EXPECT_EQ(out, c.got) << c.name;
      }
    }
  }
}

// Keeps its own read deadline and forwards the write deadline.
class OwnReadDeadline final : public net::ConnWrapper<OwnReadDeadline> {
 public:
  using ConnWrapper::ConnWrapper;
  // Nothing is forwarded here, so the inner log stays without a read entry and the value can be
  // found only in own.
  Error SetReadDeadline(TimePoint t) override {
    own = t;
    return {};
  }
  TimePoint own;
};

// SetDeadline on a wrapper that overrides one setter must be split: the read half lands in own and
// the write half goes down as "write@1". A "deadline@1" entry would mean that the override was
// passed over and the inner read deadline set behind its back.
TEST(ConnWrapper, SetDeadlineGoesThroughAChangedSetter) {
  auto inner = std::make_shared<RecordConn>();
  auto w = std::make_shared<OwnReadDeadline>(inner);
  EXPECT_FALSE(w->SetDeadline(kT1));
  EXPECT_EQ(w->own, kT1);
  EXPECT_EQ(inner->log.calls, std::vector<std::string>{"write@1"});
}

// --- packet wrappers ----------------------------------------------------------

class RecordPacketConn final : public DeadlineRecorder<packet::EnhancePacketConn> {
 public:
  // The two read forms have separate counters, so a wrapper that turned WaitReadFrom into ReadFrom
  // would be noticed.
  Task<packet::WaitReadResult> WaitReadFrom() override {
    ++waitReads;
    co_return packet::WaitReadResult{};
  }
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte>) override {
    ++reads;
    co_return net::PacketReadResult{};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override {
    // Payload and destination are joined in one string, so a single comparison shows that both
    // came through unchanged.
    written.push_back(Str(p) + "->" + to.String());
    co_return IoResult{p.size(), {}};
  }
  void Close() override {
    closed = true;
  }
  net::Addr LocalAddr() const override { return net::Addr::Udp(asio::ip::make_address("127.0.0.1"), 2001); }

  int reads = 0, waitReads = 0;
  bool closed = false;
  std::vector<std::string> written;
};

// The packet counterpart of the stream table. The read side must be replaceable for each row, so
// only the write flag varies.
TEST(PacketConnWrapper, EveryWrapperForwardsWhatItKeeps) {
  struct Case {
    const char* name;
    std::function<net::PacketConnPtr(net::PacketConnPtr)> wrap;
    bool writerReplaceable;
  } cases[] = {
      {"close callback", [](net::PacketConnPtr c) { return callback::NewCloseCallbackPacketConn(c, [] {}); }, true},
      {"ref", [](net::PacketConnPtr c) { return packet::NewRefPacketConn(c, std::make_shared<int>(1)); }, true},
      // Writes take its lock, so a copier must not write below it.
      {"thread safe", [](net::PacketConnPtr c) { return packet::NewThreadSafePacketConn(c); }, false},
  };
  const auto to = net::Addr::Udp(asio::ip::make_address("127.0.0.9"), 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<RecordPacketConn>();
    net::PacketConnPtr w = c.wrap(inner);
    EXPECT_EQ(w->Upstream(), inner.get());
    EXPECT_EQ(w->LocalAddr().String(), inner->LocalAddr().String());
    EXPECT_TRUE(w->ReaderReplaceable());
    EXPECT_EQ(w->WriterReplaceable(), c.writerReplaceable);

    EXPECT_FALSE(w->SetDeadline(kT1));
    EXPECT_FALSE(w->SetReadDeadline(kT2));
    EXPECT_FALSE(w->SetWriteDeadline(kT3));
    // The outer parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(inner->log.calls, (std::vector<std::string>{"deadline@1", "read@2", "write@3"}));

    std::byte b[8];
    RunTask(w->ReadFrom(b));
    EXPECT_EQ(inner->reads, 1);
    // The table works with plain PacketConn pointers, so WaitReadFrom is checked only where the
    // wrapper itself offers the enhanced interface.
    if (auto* e = dynamic_cast<packet::EnhancePacketConn*>(w.get())) {
      RunTask(e->WaitReadFrom());
      EXPECT_EQ(inner->waitReads, 1);
    }
    (void)RunTask(w->WriteTo(std::as_bytes(std::span(std::string_view("d"))), to));
    EXPECT_EQ(inner->written, std::vector<std::string>{"d->" + to.String()});
    w->Close();
    EXPECT_TRUE(inner->closed);
  }
}

}  // namespace
}  // namespace ostrel
