// The native open and save dialogs, shown without blocking the UI loop.
#pragma once

#include "client/common/picker.hpp"

namespace talvane {

class QtFileDialogs : public FileDialogs {
 public:
  QCoro::Task<std::optional<std::string>> OpenFile(std::string startDir) override;
  QCoro::Task<std::optional<std::string>> OpenFileOf(std::string startDir, std::vector<std::string> extensions) override;
  QCoro::Task<std::optional<std::string>> SaveFile(std::string startDir, std::string suggestedName) override;
};

}  // namespace talvane
