// The OpenSSL stream engine behind client and server connections: an SSL
// over a BIO of the connection's own buffers, fed from and flushed to any
// kernel Conn. Internal to this folder.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "core/kernel/common/net/conn_wrapper.hpp"
#include "core/kernel/common/net/copy.hpp"
#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/common/net/record_access.hpp"
#include "core/kernel/common/pool/pool.hpp"
#include "core/kernel/component/tls/client.hpp"
#include "core/kernel/transport/tls13/conn.hpp"

namespace ostrel::tls::detail {

// What the verify callbacks of an SSL read.
struct VerifyState {
  // Checks the peer's chain (leaf first); empty accepts.
  std::function<Error(const std::vector<X509*>&)> verify;
  Error failure;  // set when verify refused the chain
  const Config* client = nullptr;  // a client's settings (its certificate)
  // The TLS 1.3 traffic secrets of generation 0, for the handover to the
  // kernel's record layer; wiped once it has them.
  std::vector<std::uint8_t> clientSecret, serverSecret;
};

// The VerifyState index of SSL ex data; and the callback that runs
// VerifyState::verify for SSL_CTX_set_cert_verify_callback.
int StateIndex();
int VerifyCallback(X509_STORE_CTX* sctx, void*);
// Keeps the traffic secrets in the SSL's VerifyState
// (SSL_CTX_set_keylog_callback); nothing is written anywhere.
void KeepSecrets(const SSL* ssl, const char* line);
// Installs pair as the SSL's certificate (cert callbacks).
bool UsePair(SSL* ssl, const Certificate& pair);

class SslConn final : public net::ConnWrapper<SslConn, Conn>,
                      public net::RecordAccess,
                      public net::ReadWaiter,
                      public net::WriterTo {
 public:
  // Takes ssl. The handshake runs at Handshake or else at the first read or
  // write, then bounded by lazyTimeout when that is above zero.
  SslConn(net::ConnPtr conn, SSL* ssl, VerifyState state, Duration lazyTimeout = Duration::zero());
  ~SslConn() override;

  Task<Error> Handshake(ContextPtr ctx);
  Task<IoResult> Read(std::span<std::byte> p) override;
  Task<IoResult> Write(std::span<const std::byte> p) override;
  std::string NegotiatedProtocol() const override;
  std::vector<std::string> PeerCertificates() const override;
  // A copier gets buffers of every record that has arrived, made once the
  // first bytes of one are there.
  bool InitializeReadWaiter(const net::ReadWaitOptions& opts) override;
  Task<net::BufferReadResult> WaitReadBuffer() override;
  // A copier's loop: every record that has arrived, up to a bulk block of
  // plaintext, in one write of dst. Not once a caller may step below.
  bool OffersWriteTo() const override { return !oneRecord_.load(std::memory_order_relaxed); }
  Task<IoResult> WriteTo(net::Conn& dst, const net::CopyProgress& progress) override;

  // A caller of RawConn may step below this layer at a record boundary:
  // from then on a read delivers from one record only.
  net::ConnPtr RawConn() const override {
    oneRecord_.store(true, std::memory_order_relaxed);
    if (rec_) rec_->OneRecordPerRead();
    return conn_;
  }
  bool HandshakeComplete() const override { return handshakeDone_ && !handshakeErr_; }
  std::uint16_t Version() const override;
  std::vector<std::byte> TakeDecrypted() override;
  std::vector<std::byte> TakeUndecrypted() override;

 private:
  // Read, and with wholeRecords no record is begun that may not fit in the
  // rest of p.
  Task<IoResult> ReadRecords(std::span<std::byte> p, bool wholeRecords);
  Task<Error> EnsureHandshake(ContextPtr ctx);
  // A TLS 1.3 connection with nothing left inside the SSL moves its records
  // to the kernel's record layer: it opens them in place and seals a whole
  // write into one write below, with no copy through the SSL's buffers.
  void HandOver();
  // Something waits to be read without the connection below.
  bool Held();
  Task<Error> RunHandshake();
  Error HandshakeError();
  Task<Error> Flush();
  Task<Error> Fill();
  // Gives the input block back, to the bulk blocks if it is one.
  void ReleaseIn();
  // Fills until the engine holds something to read or the connection fails.
  Task<Error> AwaitData();
  static BIO_METHOD* Method();
  static int BioRead(BIO* b, char* out, std::size_t n, std::size_t* got);
  static int BioWrite(BIO* b, const char* in, std::size_t n, std::size_t* put);
  static long BioCtrl(BIO* b, int cmd, long num, void* ptr);

  SSL* ssl_;
  VerifyState state_;
  Duration lazyTimeout_;
  bool handshakeDone_ = false;
  Error handshakeErr_;
  packet::AsyncMutex handshakeMu_;
  packet::AsyncMutex writeMu_;
  // An SSL is not safe for calls from two threads at once, and a reader and
  // a writer may run on different threads: every use of ssl_ and its BIOs
  // holds this (never across a suspension).
  std::mutex sslMu_;
  // Received bytes the SSL has not taken yet: [inStart_, inEnd_) of in_.
  // Fill reads the connection straight into in_ past inEnd_; the SSL reads
  // them from there.
  pool::Block in_;
  std::size_t inStart_ = 0, inEnd_ = 0;
  // Records the SSL has written and Flush has not sent yet.
  std::vector<std::byte> out_;
  Error pendingErr_;
  bool lastFull_ = false;  // the last Fill filled its block
  std::string laterFailure_;  // why a read past the first record failed
  net::ReadWaitOptions waitOpts_;
  mutable std::atomic<bool> oneRecord_{false};
  // The record layer after the handover; null while the SSL carries them.
  std::shared_ptr<transport::tls13::Conn> rec_;
};

}  // namespace ostrel::tls::detail
