// The connection's protocol state: records, handshakes, traffic keys.
// Internal to the engine's sources.
#pragma once

#include <atomic>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kernel/common/net/async_event.hpp"
#include "core/kernel/common/net/packet/async.hpp"
#include "core/kernel/common/pool/pool.hpp"
#include "core/kernel/transport/tls13/conn.hpp"

namespace ostrel::transport::tls13 {

namespace rec {
inline constexpr std::uint8_t kChangeCipherSpec = 20;
inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;
}  // namespace rec

namespace hs {
inline constexpr std::uint8_t kClientHello = 1;
inline constexpr std::uint8_t kServerHello = 2;
inline constexpr std::uint8_t kNewSessionTicket = 4;
inline constexpr std::uint8_t kEncryptedExtensions = 8;
inline constexpr std::uint8_t kCertificate = 11;
inline constexpr std::uint8_t kServerKeyExchange = 12;
inline constexpr std::uint8_t kCertificateRequest = 13;
inline constexpr std::uint8_t kServerHelloDone = 14;
inline constexpr std::uint8_t kCertificateVerify = 15;
inline constexpr std::uint8_t kClientKeyExchange = 16;
inline constexpr std::uint8_t kFinished = 20;
inline constexpr std::uint8_t kKeyUpdate = 24;
inline constexpr std::uint8_t kMessageHash = 254;
}  // namespace hs

inline constexpr std::size_t kMaxPlaintext = 16384;
inline constexpr std::size_t kMaxCiphertext13 = kMaxPlaintext + 256;
inline constexpr std::size_t kMaxCiphertext12 = kMaxPlaintext + 2048;
inline constexpr std::size_t kMaxHandshakeMessage = 256 * 1024;
// Records under one key before the writer moves to a new one.
inline constexpr std::uint64_t kRecordsPerKey = std::uint64_t{1} << 24;

// One direction's record protection.
struct Protection {
  std::unique_ptr<Aead> aead;
  std::array<std::uint8_t, 12> iv{};
  std::uint64_t seq = 0;
  Bytes secret;  // TLS 1.3 traffic secret
  HashKind hash = HashKind::kSha256;
  bool tls12 = false;
  bool explicitNonce = false;  // TLS 1.2 GCM
  void Nonce(std::uint8_t out[12]) const;
};
AeadKind AeadOf(std::uint16_t suite);
std::unique_ptr<Protection> MakeProtection13(const SuiteInfo& suite, ByteView secret, bool seal);

Error AlertError(std::uint8_t desc);  // "remote error: tls: ..."
// An error the engine raises itself, behind the "tls: " prefix.
inline Error Err(const std::string& s) { return Error::New("tls: " + s); }
const char* AlertName(std::uint8_t desc);

// The random of a HelloRetryRequest.
extern const std::uint8_t kHrrRandom[32];

// Handshake pieces both the stream engine and the QUIC handshake use.
Bytes HandshakeMsg(std::uint8_t type, ByteView body);
// The content a CertificateVerify signs.
Bytes SignedContent(bool server, ByteView transcriptHash);
Bytes FinishedMac(HashKind h, ByteView trafficSecret, ByteView transcriptHash);
Bytes CertificateBody(ByteView context, const std::vector<Bytes>& chain);
// The server's chain checked as the client's config asks: by its own check
// when it has one, else against name and the roots (or the pin).
Error VerifyServer(const ClientConfig& cfg, const ConnectionState& state, std::string_view name, bool skipVerify);

struct ServerHello {
  std::uint16_t version = 0, suite = 0, selectedVersion = 0, group = 0, pskIndex = 0;
  ByteView random, sessionId, keyShare, cookie;
  std::uint8_t compression = 0;
  bool hasVersions = false, hasKeyShare = false, hasPsk = false;
};
// A ServerHello message (a HelloRetryRequest without share).
Bytes ServerHelloMsg(ByteView random, ByteView sessionId, std::uint16_t suite, std::uint16_t group, const Bytes* share,
                     bool psk);
// A ServerHello body (a TLS 1.2 one may have no extensions).
bool ParseServerHello(ByteView body, ServerHello& s);

// A hello sealed for Encrypted Client Hello: the outer one that goes out,
// and the inner one it carries.
struct EchOffer {
  ClientHelloState outer;
  Bytes innerRaw;
  std::array<std::uint8_t, 32> innerRandom{};
  std::string publicName;
};
// Builds the inner hello from opts and seals it into an outer hello for the
// first usable configuration's public name; extend, when set, may append
// extensions to each hello before it is sealed.
errors::Result<EchOffer> OfferEch(const HelloShape& shape, HelloOptions& opts, ByteView configList,
                                  const std::string& serverName, const std::function<void(Bytes&, bool inner)>& extend);
struct EchOpened {
  bool accepted = false;  // ch and hello are now the inner hello
  bool rejected = false;  // an outer hello none of the keys opens
  std::uint8_t alert = 0;
  Error err;
};
// A server's side: ch is the whole ClientHello message, hello its parse.
EchOpened OpenEch(Bytes& ch, ParsedClientHello& hello, const std::vector<EchKey>& keys);
// The list a server that could not open the hello sends back.
Bytes EchRetryConfigs(const std::vector<EchKey>& keys);

class Reader;

class Engine {
 public:
  Engine(bool client, std::shared_ptr<const ClientConfig> ccfg, std::shared_ptr<const ServerConfig> scfg)
      : client_(client), ccfg_(std::move(ccfg)), scfg_(std::move(scfg)) {}
  ~Engine() {
    ReleaseIn();
    ReleaseOut();
  }

  void Bind(net::Conn* inner) { inner_ = inner; }
  // Takes over a connection established elsewhere; false for a suite the
  // engine does not run.
  bool Adopt(const EstablishedKeys& keys);
  bool Buffered() const { return pendingLen_ > 0 || rend_ > rstart_; }
  // The bytes of write buffer held: none between writes.
  std::size_t WriteBufferBytes() const { return out_.capacity(); }
  // From now on a read delivers from one record only.
  void OneRecordPerRead() { oneRecord_.store(true, std::memory_order_relaxed); }
  Task<Error> Handshake(const ContextPtr& ctx, net::ConnPtr innerOwner);
  Task<IoResult> Read(std::span<std::byte> p);
  Task<IoResult> Write(std::span<const std::byte> p);
  Task<Error> CloseWrite();
  Task<Error> SendKeyUpdate(bool requestPeer);
  // Decrypted application data not yet read, and received bytes not yet
  // decrypted; each taken out.
  std::vector<std::byte> TakePlaintext();
  std::vector<std::byte> TakeRecords();

  ConnectionState state;
  Bytes helloRaw;

 private:
  struct Rec {
    std::uint8_t type = 0;
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
  };

  Task<Error> RunHandshake();
  // Runs a flight's steps until one fails or the flight's next step is
  // kDone; steps[i] runs the flight's Step i.
  template <class Flight, std::size_t N>
  Task<Error> RunSteps(Flight& f, const std::array<Task<Error> (Engine::*)(Flight&), N>& steps) {
    static_assert(N == static_cast<std::size_t>(Flight::Step::kDone));
    while (f.next != Flight::Step::kDone)
      if (Error e = co_await (this->*steps[static_cast<std::size_t>(f.next)])(f)) co_return e;
    co_return Error{};
  }
  // The client's handshake: its steps in the order they run, each naming
  // the one after it in the flight record.
  struct ClientFlight;
  Task<Error> ClientHandshake();
  Task<Error> DoSendClientHello(ClientFlight& c);
  Task<Error> DoReadServerHello(ClientFlight& c);
  Task<Error> DoRetryHello(ClientFlight& c);
  Task<Error> DoClientHandshakeKeys(ClientFlight& c);
  Task<Error> DoReadEncryptedExtensions(ClientFlight& c);
  Task<Error> DoReadServerCertificate(ClientFlight& c);
  Task<Error> DoReadCertificateVerify(ClientFlight& c);
  Task<Error> DoReadServerFinished(ClientFlight& c);
  Task<Error> DoSendClientFinished(ClientFlight& c);
  Task<Error> ReadServerHelloMsg(ClientFlight& c);
  Task<Error> ReadCertificateRequest(ClientFlight& c);
  Task<Error> SendClientCertificate(ClientFlight& c);
  // The server's handshake, the same way.
  struct ServerFlight;
  Task<Error> ServerHandshake();
  Task<Error> DoReadClientHello(ServerFlight& f);
  Task<Error> DoChooseKeyShare(ServerFlight& f);
  Task<Error> DoSendHelloRetry(ServerFlight& f);
  Task<Error> DoChooseParameters(ServerFlight& f);
  Task<Error> DoSendServerHello(ServerFlight& f);
  Task<Error> DoSendServerFlight(ServerFlight& f);
  Task<Error> DoReadClientFinished(ServerFlight& f);
  // The TLS 1.2 client's handshake from its ServerHello on, the same way.
  struct Flight12;
  Task<Error> ClientHandshake12(ClientHelloState& hello, Bytes serverHello);
  Task<Error> DoReadServerHello12(Flight12& f);
  Task<Error> DoReadCertificate12(Flight12& f);
  Task<Error> DoReadServerKeyExchange12(Flight12& f);
  Task<Error> DoReadServerHelloDone12(Flight12& f);
  Task<Error> DoSendClientFlight12(Flight12& f);
  Task<Error> DoReadChangeCipherSpec12(Flight12& f);
  Task<Error> DoReadServerFinished12(Flight12& f);
  Task<Error> ReadServerHelloExtensions12(Flight12& f, Reader exts);

  Task<Error> Fill(std::size_t need);
  // With direct set and large enough, application data is decrypted there.
  Task<Error> ReadRecord(Rec& out, std::span<std::uint8_t> direct = {});
  Task<Error> ReadHandshakeMsg(Bytes& msg);
  // Queues a record (fragmented as needed); Flush writes what is queued.
  void QueueRecord(std::uint8_t type, ByteView data, std::uint16_t version = 0x0303);
  // Writes what is queued and gives the write buffer back.
  Task<Error> Flush();
  // Room for n queued bytes in all.
  void Reserve(std::size_t n);
  void ReleaseOut();
  Task<Error> Fail(std::uint8_t alertDesc, Error err);
  Task<Error> HandlePostHandshake(Rec& r);
  Task<void> Control(Rec& r);
  // A whole record has arrived and waits undecrypted.
  bool RecordBuffered() const;
  void RotateRead();
  void RotateWrite();

  bool client_;
  std::shared_ptr<const ClientConfig> ccfg_;
  std::shared_ptr<const ServerConfig> scfg_;
  net::Conn* inner_ = nullptr;

  std::uint8_t* RBuf() const { return reinterpret_cast<std::uint8_t*>(in_.data()); }
  // Makes room for a record of need bytes from rstart_ and for a read;
  // flowing asks for a bulk block.
  void Room(std::size_t need, bool flowing);
  void ReleaseIn();

  // Received bytes: [rstart_, rend_) of in_.
  pool::Block in_;
  std::size_t rstart_ = 0, rend_ = 0;
  // An established connection handed over: reads of a stream in flow go
  // into a bulk block, and an idle one waits holding none.
  bool bulk_ = false;
  bool lastFull_ = false;  // the last read filled its room
  std::atomic<bool> oneRecord_{false};
  std::uint8_t* pending_ = nullptr;
  std::size_t pendingLen_ = 0;
  Bytes hsbuf_;
  // Records queued to be written: [0, wlen_) of out_, a pool block held
  // only from the first queued record until they are written.
  pool::Block out_;
  std::size_t wlen_ = 0;
  std::uint8_t* WBuf() const { return reinterpret_cast<std::uint8_t*>(out_.data()); }
  std::unique_ptr<Protection> readProt_, writeProt_;
  bool wantCcs_ = false;  // TLS 1.2: the peer's ChangeCipherSpec is a step
  bool handshakeDone_ = false;
  bool handshakeStarted_ = false;
  Error handshakeErr_;
  net::detail::AsyncEvent handshakeEvent_;
  Error readErr_, writeErr_;
  // Held by whoever writes records once the handshake is done: the writer,
  // or a reader sending an alert while the writer is idle.
  packet::AsyncMutex writeMu_;
  // Set by the reader when the peer asks for a key update, taken by the writer.
  std::atomic<bool> pendingKeyUpdate_{false};
  const SuiteInfo* suite_ = nullptr;
};

}  // namespace ostrel::transport::tls13
