// The protocol readers of the sniffer: each takes the first bytes a client
// sends and gives the destination host name, or says why it cannot. None of
// them changes the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/utils/ranges.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/constant/metadata.hpp"
#include "core/kernel/constant/sniffer/sniffer.hpp"

namespace ostrel::sniffer {

using constant::sniffer::SniffResult;
using constant::sniffer::Type;
using PortRanges = utils::IntRanges<std::uint16_t>;

// Reader errors (compare with Error::Is).
const Error& ErrNoClue();           // "not enough information for making a decision"
const Error& ErrNotHTTPMethod();    // "not an HTTP method"
const Error& ErrHostIsIP();         // "host is ip"
const Error& ErrNotTLSHeader();     // "not TLS header"
const Error& ErrNotClientHello();   // "not client hello"
const Error& ErrNotQUIC();          // "not QUIC"
const Error& ErrNotQUICInitial();   // "not QUIC initial packet"
const Error& ErrUnsupported();      // "unsupported sniffer"

// The reader needs at least `length` bytes in total before it can decide:
// "<not enough information...>, need at least length: N", unwrapping to
// ErrNoClue.
Error NeedAtLeastData(std::size_t length);
// The length of a NeedAtLeastData error; false for any other error.
bool IsNeedAtLeastData(const Error& e, std::size_t& length);

// Ports and network of a reader. With no ports every port is supported.
class BaseSniffer : public constant::sniffer::Sniffer {
 public:
  BaseSniffer(PortRanges ports, constant::NetWork network) : ports_(std::move(ports)), network_(network) {}
  std::string Protocol() const override { return "unknown"; }
  SniffResult SniffData(std::span<const std::byte> data) override;
  constant::NetWork SupportNetwork() const override { return network_; }
  bool SupportPort(std::uint16_t port) const override { return ports_.Check(port); }
  const PortRanges& GetPorts() const { return ports_; }

 private:
  PortRanges ports_;
  constant::NetWork network_;
};

// The Host header of an HTTP/1 request.
SniffResult SniffHTTP(std::span<const std::byte> data);
// The server name of the ClientHello in the first TLS record; a record that is
// not complete yet gives NeedAtLeastData.
SniffResult SniffTLS(std::span<const std::byte> data);
// The server name of a ClientHello handshake message (from its 4-byte
// handshake header on).
SniffResult ReadClientHello(std::span<const std::byte> handshake);

class HTTPSniffer final : public BaseSniffer {
 public:
  enum class Version { HTTP1 = 0, HTTP2 = 1 };
  explicit HTTPSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::TCP) {}
  std::string Protocol() const override;
  SniffResult SniffData(std::span<const std::byte> data) override { return SniffHTTP(data); }

 private:
  Version version_ = Version::HTTP1;
};

class TLSSniffer final : public BaseSniffer {
 public:
  explicit TLSSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::TCP) {}
  std::string Protocol() const override { return "tls"; }
  SniffResult SniffData(std::span<const std::byte> data) override { return SniffTLS(data); }
};

// Applies a sniffed name to a flow's metadata (the dispatcher's rules).
using ReplaceDomainFunc = std::function<void(constant::Metadata&, const std::string&)>;

// QUIC is read across the flow's datagrams by a wrapping packet sender; the
// one-shot SniffData always fails.
class QuicSniffer final : public BaseSniffer, public constant::sniffer::MultiPacketSniffer {
 public:
  explicit QuicSniffer(PortRanges ports) : BaseSniffer(std::move(ports), constant::NetWork::UDP) {}
  std::string Protocol() const override { return "quic"; }
  SniffResult SniffData(std::span<const std::byte>) override { return {{}, ErrUnsupported()}; }
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomainFunc replaceDomain) override;
};

}  // namespace ostrel::sniffer
