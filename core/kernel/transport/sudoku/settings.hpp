// The Sudoku settings a client and a server both read from their option:
// declared and described once, embedded in the outbound's option and in the
// listener's.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kernel/common/structure/record.hpp"

namespace ostrel::transport::sudoku {

// The httpmask block; TLS, Host and Multiplex are the client's only.
struct HTTPMaskSettings {
  bool Disable = false;
  std::string Mode;
  bool TLS = false;
  std::string Host;
  std::string PathRoot;
  std::string Multiplex;
};
OSTREL_RECORD(HTTPMaskSettings);

struct Settings {
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  std::string HTTPMaskMode;
  std::string PathRoot;
  std::optional<HTTPMaskSettings> HTTPMaskOpts;
  std::string CustomTable;
  std::vector<std::string> CustomTables;

  // The padding bounds in percent, 10 to 30 unless set; a single bound set
  // beyond the other's default takes it along.
  std::pair<int, int> Padding() const;
};
OSTREL_RECORD(Settings);

}  // namespace ostrel::transport::sudoku
