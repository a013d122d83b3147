#include "client/core/profile_action.hpp"

#include <filesystem>

#include "client/common/file_ext.hpp"
#include "client/core/setup_action.hpp"
#include "client/models/common_print.hpp"

namespace talvane::core {

QCoro::Task<void> ProfilesAction::PutProfileText(int64_t id, std::string text) {
  // The candidate lies beside the stored file, inside the folder the core
  // may read, under a name no profile has and no other store of the same
  // profile uses meanwhile: a shared one would be taken away by whichever
  // store renames first, and the other would fail.
  const std::string target = ProfilePath(id);
  const std::string candidate =
      homeDir_ + "/profiles/" + std::to_string(id) + ".candidate-" + std::to_string(++candidates_) + ".yaml";
  try {
    SafeWriteAsString(candidate, text);
  } catch (const std::filesystem::filesystem_error& e) {
    // The writer left no part of the candidate; the stored file is untouched.
    throw ApplyError("cannot store the profile: " + e.code().message());
  }
  auto refusal = co_await core_.CheckConfig(candidate);
  std::error_code ec;
  if (!refusal || !refusal->ok()) {
    std::filesystem::remove(candidate, ec);
    throw ApplyError(refusal ? refusal->error() : std::string("the core did not check the profile"));
  }
  std::filesystem::rename(candidate, target, ec);
  if (ec) {
    // Said before the removal, which reuses the error code.
    const std::string why = ec.message();
    std::filesystem::remove(candidate, ec);
    throw ApplyError("cannot store the profile: " + why);
  }
}

QCoro::Task<HttpResponse> ProfilesAction::UpdateFromUrl(int64_t id, std::string url, std::string userAgent) {
  HttpResponse r;
  std::weak_ptr<bool> alive = alive_;
  try {
    r = co_await downloader_.Get(std::move(url), std::move(userAgent));
  } catch (const std::exception& e) {
    throw DownloadError(DownloadErrorKind(e), DownloadFailureText(e));
  }
  // A download that ends after the action went stores nothing.
  if (alive.expired()) throw ApplyError("the profile store was closed");
  co_await PutProfileText(id, r.body);
  co_return r;
}

bool AutoUpdateDue(const Profile& profile, Instant now) {
  if (!profile.autoUpdate || profile.url.empty()) return false;
  if (!profile.lastUpdateDate) return true;
  return profile.lastUpdateDate->micros + profile.autoUpdateDuration.count() < now.micros;
}

QCoro::Task<void> AutoUpdateProfiles(std::vector<Profile> profiles, std::function<QCoro::Task<void>(Profile)> update) {
  for (auto& p : profiles) {
    if (!AutoUpdateDue(p, Instant::Now())) continue;
    std::optional<std::string> failure;
    try {
      co_await update(p);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) CommonPrint::Instance().Log(*failure, LogLevel::kWarning);
  }
}

}  // namespace talvane::core
