// The log actions: a client line joins the in-memory log, and the whole log
// is exported through the save dialog.
#pragma once

#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/picker.hpp"
#include "client/models/runtime.hpp"
#include "client/state/container.hpp"

namespace talvane::manager {

// The export text: each record masked and in its text form, one a line.
std::string EncodeLogs(const std::vector<Log>& logs);

class LogsAction {
 public:
  // The save dialog starts in startDir (the downloads folder).
  LogsAction(state::Container& c, FileDialogs& dialogs, std::string startDir);

  void AddLog(const Log& log);
  // True when a place was chosen, false when the dialog was cancelled; a
  // failed encoding or write is thrown. No temporary file is left either way.
  QCoro::Task<bool> ExportLogs();

 private:
  state::Container& c_;
  FileDialogs& dialogs_;
  std::string startDir_;
};

}  // namespace talvane::manager
