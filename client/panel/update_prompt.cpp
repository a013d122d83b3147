/*
 * Turns the record of an update check into dialogs, a browser launch or a short notice, reaching
 * the screen through the hooks in UpdatePromptUi. The scheduled path waits, asks whether automatic
 * checks are on, runs the check and hands its record to the same handler a user's check uses, with
 * isUser false. An empty hook in UpdatePromptUi is skipped, and a missing or mistyped record field
 * falls back to a default.
 */
#include "client/panel/update_prompt.hpp"

#include <span>

#include <qcoro/qcorotimer.h>

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/lookup.hpp"

namespace talvane::panel {

namespace {

std::string TextOr(const Json& record, const char* key, const QString& fallback) {
  auto it = record.find(key);
  if (it != record.end() && it->is_string()) return it->get<std::string>();
  return fallback.toStdString();
}

}  // namespace

bool IsForcedUpdate(const Json& record) {
  auto it = record.find("forceUpdate");
  if (it == record.end()) return false;
  if (it->is_number_integer()) return it->get<int64_t>() == 1;
  if (it->is_boolean() || it->is_null() || it->is_number_float()) return false;
  // Text is parsed as a base 10 integer, so "1" forces the update while "1.0" and "true" do not;
  // ok tells a real number from the 0 a failed parse returns.
  const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  bool ok = false;
  const qlonglong v = QString::fromStdString(text).toLongLong(&ok, 10);
  return ok && v == 1;
}

QCoro::Task<void> CheckUpdateResultHandle(std::optional<Json> record, bool isUser, UpdatePromptUi ui) {
  const l10n::AppLocalizations t;
  if (!record || !record->is_object()) {
    if (isUser && ui.message) co_await ui.message(t.checkUpdate().toStdString(), t.checkUpdateError().toStdString());
    co_return;
  }
  // co_await is not allowed inside a catch handler, so the error text is carried out of the try
  // block and shown after it.
  std::optional<std::string> failure;
  try {
    const std::string version = TextOr(*record, "version", t.newVersion());
    const std::string body = TextOr(*record, "body", t.newVersionAvailable());
    std::string url;
    if (auto it = record->find("download_url"); it != record->end() && it->is_string()) url = it->get<std::string>();
    const bool forced = IsForcedUpdate(*record);
    bool go = false;
    if (ui.update) go = co_await ui.update(version, kUpdatePlatform, body, forced);
    if (go) {
      if (!url.empty()) {
        if (!(ui.openUrl && ui.openUrl(url)) && ui.snack) ui.snack(t.unableToOpenLink().toStdString());
      } else if (ui.snack) {
        const QString platform = QString::fromLatin1(kUpdatePlatform);
        ui.snack(l10n::lookupText(QStringLiteral("Update API did not provide download link for %1 platform").arg(platform),
                                  "updateApiNoDownloadLink", std::span<const QString>(&platform, 1))
                     .toStdString());
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure && isUser && ui.message) co_await ui.message(t.checkUpdate().toStdString(), "处理更新信息失败: " + *failure);
}

QCoro::Task<void> ScheduleAutoCheckUpdate(std::function<bool()> autoCheck,
                                          std::function<QCoro::Task<std::optional<Json>>()> check, UpdatePromptUi ui,
                                          std::chrono::milliseconds delay) {
  // The setting is read after the wait, so a change made during the delay still counts.
  co_await QCoro::sleepFor(delay);
  if (!autoCheck || !autoCheck()) co_return;
  std::optional<Json> record = co_await check();
  co_await CheckUpdateResultHandle(std::move(record), false, std::move(ui));
}

}  // namespace talvane::panel
