/*
 * Appends records to the in-memory log and exports the whole log as text. The export copies the
 * list, encodes it on a worker, writes the text to a temporary file in a second worker run, then
 * hands that file to the save dialog. Until the dialog has the file, a failure has to delete it
 * here.
 */
#include "client/manager/logs_action.hpp"

#include "client/common/app_path.hpp"
#include "client/common/file_ext.hpp"
#include "client/common/log_mask.hpp"
#include "client/common/utils.hpp"
#include "client/core/owned.hpp"
#include "client/core/worker.hpp"
#include "client/providers/runtime_providers.hpp"

namespace talvane::manager {

std::string EncodeLogs(const std::vector<Log>& logs) {
  std::string out;
  for (size_t i = 0; i < logs.size(); ++i) {
    // The break goes before every record but the first, so the text has no trailing newline and an
    // empty list gives an empty string.
    if (i) out += "\n";
    out += "Log(logLevel: LogLevel." + std::string(EnumName(logs[i].logLevel)) +
           ", payload: " + FilterSensitiveDomains(logs[i].payload) + ", dateTime: " + logs[i].dateTime + ")";
  }
  return out;
}

LogsAction::LogsAction(state::Container& c, FileDialogs& dialogs, std::string startDir)
    : c_(c), dialogs_(dialogs), startDir_(std::move(startDir)) {}

void LogsAction::AddLog(const Log& log) { c_.NotifierOf(providers::logsProvider).AddLog(log); }

QCoro::Task<bool> LogsAction::ExportLogs() {
  // The container and the dialogs are the client's: a client that went
  // while a worker ran ends the export there.
  const core::Owner owner(c_.Alive());
  const std::vector<Log> logs = c_.Read(providers::logsProvider).List();
  // Captured by value, so the worker reads its own copy and not the list in the container.
  auto encode = [logs] { return EncodeLogs(logs); };
  auto encoding = core::RunOnWorker(std::move(encode));
  const std::string text = co_await core::Owned(owner, encoding);
  const std::string temp = AppPath::TempFilePath();
  auto write = [temp, text] {
    try {
      SafeWriteAsBytes(temp, text);
    } catch (...) {
      SafeDelete(temp);
      throw;
    }
    return true;
  };
  auto writing = core::RunOnWorker(std::move(write));
  try {
    co_await core::Owned(owner, writing);
  } catch (const core::OwnerGone&) {
    // The picker, which would delete the file, is not reached on this path.
    SafeDelete(temp);
    throw;
  }
  // The picker copies the file where the user chose and deletes it.
  Picker picker(dialogs_, startDir_);
  auto saving = picker.SaveFileWithPath(utils::LogFile(), temp);
  const std::optional<std::string> chosen = co_await std::move(saving);
  co_return chosen.has_value();
}

}  // namespace talvane::manager
