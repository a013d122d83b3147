// The XHTTP settings as an option spells them: declared and described once,
// embedded in the outbound's xhttp-opts and in a listener's xhttp-config.
// A few are read by one end only, and only that end's option has them.
#pragma once

#include <map>
#include <string>

#include "core/kernel/common/structure/record.hpp"

namespace ostrel::transport::xhttp {

struct Settings {
  std::string Path;
  std::string Host;
  std::string Mode;
  std::map<std::string, std::string> Headers;  // client
  bool NoGRPCHeader = false;                   // client
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SessionTable;   // client
  std::string SessionLength;  // client
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  bool NoSSEHeader = false;          // server
  std::string ScStreamUpServerSecs;  // server
  std::string ScMaxBufferedPosts;    // server
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;  // client

  // A listener's carrier is on when a path, host or mode is set.
  bool Enabled() const { return !Path.empty() || !Host.empty() || !Mode.empty(); }
};
OSTREL_RECORD(Settings);

}  // namespace ostrel::transport::xhttp
