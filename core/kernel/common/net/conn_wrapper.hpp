// Forwarding bases of connection wrappers. A wrapper derives from
// ConnWrapper<Itself> (or PacketConnWrapper<Itself, ...>) and overrides only
// what it changes; everything else goes to the wrapped connection
// (FramedPacketConn does the same for datagrams carried in one stream):
//
//   class countingConn final : public net::ConnWrapper<countingConn> {
//    public:
//     using ConnWrapper::ConnWrapper;
//     Task<IoResult> Read(std::span<std::byte> p) override;  // the one change
//   };
//
// The forwards are plain calls that hand back the wrapped connection's task,
// so a pure forward costs no coroutine frame of its own.
//
// The base keeps related operations consistent from what the wrapper itself
// declares (checked at compile time, no cost at run time):
// - a wrapper that changes Read (Write) but not ReadBuffer (WriteBuffer) gets
//   the buffer form through its own Read (Write), never past it;
// - one that changes SetReadDeadline or SetWriteDeadline gets SetDeadline
//   through those two;
// - the reader (writer) is replaceable, so copiers may go below the wrapper,
//   exactly when the wrapper changes neither read (write) form; a wrapper with
//   other rules overrides ReaderReplaceable/WriterReplaceable.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "core/kernel/common/net/conn.hpp"

namespace ostrel::net {

template <class Self, class Iface = Conn>
class ConnWrapper : public Iface {
  static_assert(std::is_base_of_v<Conn, Iface>);

 public:
  explicit ConnWrapper(ConnPtr conn) : conn_(std::move(conn)) {
    static_assert(!OwnReadBuffer() || OwnRead(), "a wrapper that changes ReadBuffer changes Read too");
    static_assert(!OwnWriteBuffer() || OwnWrite(), "a wrapper that changes WriteBuffer changes Write too");
  }

  // The wrapped connection.
  const ConnPtr& Inner() const noexcept { return conn_; }

  Task<IoResult> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  Task<IoResult> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  Task<Error> ReadBuffer(buf::Buffer& b) override {
    if constexpr (OwnRead()) return Conn::ReadBuffer(b);
    else return conn_->ReadBuffer(b);
  }
  Task<Error> WriteBuffer(buf::Buffer b) override {
    if constexpr (OwnWrite()) return Conn::WriteBuffer(std::move(b));
    else return conn_->WriteBuffer(std::move(b));
  }
  void Close() override { conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override {
    if constexpr (OwnDeadlines()) return Conn::SetDeadline(t);
    else return conn_->SetDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }

  NetObject* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return !OwnRead(); }
  bool WriterReplaceable() const override { return !OwnWrite(); }

 protected:
  ConnPtr conn_;

 private:
  // Whether Self declares the operation rather than inheriting this base's.
  static constexpr bool OwnRead() { return !std::is_same_v<decltype(&Self::Read), decltype(&ConnWrapper::Read)>; }
  static constexpr bool OwnWrite() {
    return !std::is_same_v<decltype(&Self::Write), decltype(&ConnWrapper::Write)>;
  }
  static constexpr bool OwnReadBuffer() {
    return !std::is_same_v<decltype(&Self::ReadBuffer), decltype(&ConnWrapper::ReadBuffer)>;
  }
  static constexpr bool OwnWriteBuffer() {
    return !std::is_same_v<decltype(&Self::WriteBuffer), decltype(&ConnWrapper::WriteBuffer)>;
  }
  static constexpr bool OwnDeadlines() {
    return !std::is_same_v<decltype(&Self::SetReadDeadline), decltype(&ConnWrapper::SetReadDeadline)> ||
           !std::is_same_v<decltype(&Self::SetWriteDeadline), decltype(&ConnWrapper::SetWriteDeadline)>;
  }
};

// The same for packet connections. InnerConn is the kind of connection wrapped
// (a zero-copy one, a UDP socket...); packet::EnhancePacketConnWrapper adds
// the zero-copy read.
template <class Self, class Iface = PacketConn, class InnerConn = PacketConn>
class PacketConnWrapper : public Iface {
  static_assert(std::is_base_of_v<PacketConn, Iface>);

 public:
  explicit PacketConnWrapper(std::shared_ptr<InnerConn> conn) : conn_(std::move(conn)) {
    // Here rather than at class scope: InnerConn may be incomplete where the
    // wrapper is declared.
    static_assert(std::is_base_of_v<PacketConn, InnerConn>);
  }

  // The wrapped connection.
  const std::shared_ptr<InnerConn>& Inner() const noexcept { return conn_; }

  Task<PacketReadResult> ReadFrom(std::span<std::byte> p) override { return conn_->ReadFrom(p); }
  Task<IoResult> WriteTo(std::span<const std::byte> p, const Addr& to) override { return conn_->WriteTo(p, to); }
  void Close() override { conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override {
    if constexpr (OwnDeadlines()) return PacketConn::SetDeadline(t);
    else return conn_->SetDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  NetObject* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return !OwnReadFrom(); }
  bool WriterReplaceable() const override { return !OwnWriteTo(); }

 protected:
  std::shared_ptr<InnerConn> conn_;

  static constexpr bool OwnReadFrom() {
    return !std::is_same_v<decltype(&Self::ReadFrom), decltype(&PacketConnWrapper::ReadFrom)>;
  }
  static constexpr bool OwnWriteTo() {
    return !std::is_same_v<decltype(&Self::WriteTo), decltype(&PacketConnWrapper::WriteTo)>;
  }

 private:
  static constexpr bool OwnDeadlines() {
    return !std::is_same_v<decltype(&Self::SetReadDeadline), decltype(&PacketConnWrapper::SetReadDeadline)> ||
           !std::is_same_v<decltype(&Self::SetWriteDeadline), decltype(&PacketConnWrapper::SetWriteDeadline)>;
  }
};

// The forwarding part of datagrams framed inside one stream: closing, the
// local address, the deadlines and Upstream go to the stream; the framing's
// ReadFrom and WriteTo are the deriving class's own.
template <class Stream = Conn>
class FramedPacketConn : public PacketConn {
 public:
  explicit FramedPacketConn(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  void Close() override { stream_->Close(); }
  Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }
  NetObject* Upstream() const override { return stream_.get(); }

 protected:
  std::shared_ptr<Stream> stream_;
};

}  // namespace ostrel::net
