// The connections around one TrustTunnel CONNECT exchange: on the client a
// stream tunnel whose request body carries our bytes and whose response body
// the server's, and the UDP multiplex association over such a tunnel; on the
// server the same two over the request stream, answering the request once
// the destination is connected.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/transport/http/h2.hpp"
#include "core/kernel/transport/trusttunnel/frame.hpp"

namespace ostrel::transport::trusttunnel {

namespace h2 = transport::http::h2;

// Any deadline closes the whole connection when it passes.
class DeadlineCloser {
 public:
  // close runs once t passes, unless another Arm came first; the zero time
  // only disarms.
  void Arm(std::function<void()> close, TimePoint t);
  // The same for a connection: it is closed, if it still exists.
  template <class C>
  void ArmClose(std::weak_ptr<C> c, TimePoint t) {
    Arm([c = std::move(c)] {
      if (auto s = c.lock()) s->Close();
    }, t);
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> gen_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The client end of one tunnel. Writes go out as soon as the request stream
// is open, without waiting for the answer; reads wait for a 200 and fail with
// the reason when the request failed.
class ClientConn final : public net::Conn, public net::HalfCloser {
 public:
  explicit ClientConn(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
  ~ClientConn() override;

  // The request task's reports.
  void Opened(h2::StreamPtr st);
  void Established();
  void Fail(Error e);
  bool Closed() const;

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  void Close() override;
  Error CloseWrite() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override { return SetDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return SetDeadline(t); }

 private:
  mutable std::mutex mu_;
  h2::StreamPtr stream_;
  Error openErr_, createErr_;
  bool closed_ = false;
  net::detail::AsyncEvent opened_, created_;
  std::function<void()> onClose_;
  DeadlineCloser deadline_;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

// The client end of a UDP association: frames to and from "_udp2".
class ClientPacketConn final : public net::PacketConn {
 public:
  explicit ClientPacketConn(ClientConnPtr c) : conn_(std::move(c)) {}
  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& to) override;
  void Close() override { conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  NetObject* Upstream() const override { return conn_.get(); }

 private:
  ClientConnPtr conn_;
};

// The server end of a stream tunnel. The 200 goes out once the tunnel has
// reached its destination (Dialed, or the first reply bytes); closed before
// that, it answers 502. After Finish every write fails.
class ServerConn final : public net::Conn, public net::HalfCloser, public net::DialReporter {
 public:
  // Sends the response head once; end: the exchange ends with it.
  using Answerer = std::function<Task<Error>(int status, bool end)>;
  ServerConn(net::ConnPtr io, Answerer answer, net::Addr local, net::Addr remote)
      : io_(std::move(io)), answer_(std::move(answer)), local_(std::move(local)), remote_(std::move(remote)) {}
  // Over an HTTP/2 or HTTP/3 request stream.
  static std::shared_ptr<ServerConn> OnStream(h2::StreamPtr st, net::Addr local, net::Addr remote);

  void Dialed() override;
  // The request has ended: later writes fail with the closed error.
  void Finish();
  bool Answered() const;

  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  void Close() override;
  Error CloseWrite() override;
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override { return SetDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return SetDeadline(t); }

 private:
  // Starts sending the head; false when it had been started already.
  bool Answer(int status, bool end);

  net::ConnPtr io_;
  Answerer answer_;
  // A stream answers at once, before its handler returns.
  std::function<Error(int status, bool end)> answerNow_;
  net::Addr local_, remote_;
  mutable std::mutex mu_;
  bool answered_ = false, refused_ = false, finished_ = false;
  Error answerErr_;
  net::detail::AsyncEvent sent_;
  DeadlineCloser deadline_;
};
using ServerConnPtr = std::shared_ptr<ServerConn>;

// The exchange of an "_icmp" request, as an ICMP handler gets it: reads
// are the request body, writes the response; the addresses are the
// request's, and any deadline closes it both ways.
class IcmpConn final : public net::ConnWrapper<IcmpConn> {
 public:
  IcmpConn(net::ConnPtr io, net::Addr local, net::Addr remote)
      : ConnWrapper(std::move(io)), local_(std::move(local)), remote_(std::move(remote)) {}
  net::Addr LocalAddr() const override { return local_; }
  net::Addr RemoteAddr() const override { return remote_; }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override { return SetDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return SetDeadline(t); }

 private:
  net::Addr local_, remote_;
  DeadlineCloser deadline_;
};

// The server end of a UDP association. The first frame, read before the
// association is handed on, comes back from the first read.
class ServerPacketConn final : public net::PacketConn {
 public:
  ServerPacketConn(net::ConnPtr st, net::Addr local) : stream_(std::move(st)), local_(std::move(local)) {}
  // Reads the first frame now, to learn the first destination.
  Task<net::PacketReadResult> ReadFirst();
  void Finish();

  Task<net::PacketReadResult> ReadFrom(std::span<std::byte> p) override;
  Task<IoResult> WriteTo(std::span<const std::byte> p, const net::Addr& from) override;
  void Close() override;
  net::Addr LocalAddr() const override { return local_; }
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override { return SetDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return SetDeadline(t); }

 private:
  net::ConnPtr stream_;
  net::Addr local_;
  std::mutex mu_;
  bool finished_ = false;
  std::optional<std::pair<std::vector<std::byte>, net::Addr>> first_;
  DeadlineCloser deadline_;
};
using ServerPacketConnPtr = std::shared_ptr<ServerPacketConn>;

}  // namespace ostrel::transport::trusttunnel
