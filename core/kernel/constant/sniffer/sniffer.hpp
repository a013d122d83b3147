// Sniffers of the routing engine: protocols that reveal a host name in the
// first bytes of a flow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/constant/enum.hpp"
#include "core/kernel/constant/listener.hpp"
#include "core/kernel/constant/metadata.hpp"

namespace ostrel::constant::sniffer {

struct Type {
  enum E : std::int32_t { TLS = 0, HTTP = 1, QUIC = 2 };
  static constexpr std::string_view kTypeName = "sniffer.Type";
  OSTREL_ENUM_BODY(Type);
};

// The supported sniffers, in this order.
inline constexpr std::array<Type::E, 3> List = {Type::TLS, Type::HTTP, Type::QUIC};

using SniffResult = errors::Result<std::string>;

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::string Protocol() const = 0;
  virtual SniffResult SniffData(std::span<const std::byte> data) = 0;
  virtual NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(std::uint16_t port) const = 0;
};

class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender,
                                        std::function<void(Metadata&, const std::string&)> replaceDomain) = 0;
};

}  // namespace ostrel::constant::sniffer
