// The XHTTP carrier settings of a stream listener, as its option spells
// them; each goes unchanged to the XHTTP server handler.
#pragma once

#include <string>

#include "core/kernel/common/structure/record.hpp"
#include "core/kernel/transport/xhttp/config.hpp"

namespace ostrel::listener::inbound {

struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;
  std::string ScMaxEachPostBytes;

  // The carrier is on when a path, host or mode is set.
  bool Enabled() const { return !Path.empty() || !Host.empty() || !Mode.empty(); }
  xhttp::Config ToConfig() const;
};
OSTREL_RECORD(XHTTPConfig);

}  // namespace ostrel::listener::inbound
