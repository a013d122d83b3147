/*
 * Brings a new profile text, handed in or downloaded, to disk in two steps: a text that is plainly
 * no configuration is turned away, the rest is written to a candidate file, checked by the core
 * and then renamed over the stored file. The text a store replaces waits in previous_, from which
 * it can be put back until an apply proves the new one. The action may be destroyed while the core
 * or a download is awaited, so alive_ is watched weakly across those waits. The periodic walk
 * picks the due profiles and leaves the update itself to its caller.
 */
#include "client/core/profile_action.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/common/file_ext.hpp"
#include "client/common/told.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/core/owned.hpp"
#include "client/core/setup_action.hpp"
#include "client/models/common_print.hpp"

namespace talvane::core {

namespace {

// Only text whose first character past the blanks is '<' counts, so YAML that merely quotes a tag
// is not taken for a page; the search then covers 512 bytes in lower case.
bool LooksLikeWebPage(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || text[start] != '<') return false;
  const QByteArray head = QByteArray::fromStdString(text.substr(start, 512)).toLower();
  return head.contains("<html") || head.startsWith("<!doctype html");
}

// How many share links text lists (plain or in base64), 0 when it is
// anything else; a configuration is told at its first line.
qint64 ShareLinks(const std::string& text) {
  static const QRegularExpression link(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://\\S+$"));
  // A plain list of links holds ':' and so never passes for base64; only a text made wholly of
  // base64 characters and blanks is decoded.
  const bool base64 = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("+/=-_\r\n \t", c);
  });
  std::string body = text;
  if (base64) {
    QByteArray compact = QByteArray::fromStdString(text);
    compact.replace('\n', "").replace('\r', "").replace(' ', "").replace('\t', "");
    // Aborting on errors makes a wrong alphabet fail, so the URL one gets its turn; if both fail,
    // body stays the text as it came.
    for (const auto option : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
      auto decoded = QByteArray::fromBase64Encoding(compact, option | QByteArray::AbortOnBase64DecodingErrors);
      if (decoded) {
        body = decoded.decoded.toStdString();
        break;
      }
    }
  }
  qint64 count = 0;
  for (size_t at = 0; at < body.size();) {
    const size_t end = std::min(body.find('\n', at), body.size());
    const QString line = QString::fromUtf8(body.data() + at, static_cast<qsizetype>(end - at)).trimmed();
    at = end + 1;
    if (line.isEmpty()) continue;
    // One line that is no link, such as "proxies:", makes the whole text something else, however
    // many links came before.
    if (!link.match(line).hasMatch()) return 0;
    ++count;
  }
  return count;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::string> NotAConfiguration(const std::string& text) {
  const l10n::AppLocalizations texts;
  if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0x1f && static_cast<unsigned char>(text[1]) == 0x8b)
    return texts.subscriptionCompressed().toStdString();
  if (LooksLikeWebPage(text)) return texts.subscriptionWebPage().toStdString();
  if (const qint64 links = ShareLinks(text)) return texts.subscriptionShareLinks(links).toStdString();
  return std::nullopt;
}

// The kept text leaves previous_ before the write, so afterwards Unproven(id) is false whichever
// way the write ends, and a second call returns false.
bool ProfilesAction::RestorePrevious(int64_t id) {
  auto it = previous_.find(id);
  if (it == previous_.end()) return false;
  const std::string text = std::move(it->second);
  previous_.erase(it);
  try {
    SafeWriteAtomically(ProfilePath(id), text);
  } catch (const std::exception& e) {
    CommonPrint::Instance().Log(std::string("the profile before could not be put back: ") + e.what(),
                                LogLevel::kError);
    return false;
  }
  return true;
}

QCoro::Task<void> ProfilesAction::PutProfileText(int64_t id, std::string text) {
  const std::string staged = co_await StageProfileText(id, std::move(text));
  // Reached only while the action lives: staging ends in OwnerGone otherwise, so no member is
  // touched after it went.
  CommitProfileText(id, staged);
}

QCoro::Task<std::string> ProfilesAction::StageProfileText(int64_t id, std::string text) {
  const l10n::AppLocalizations texts;
  if (auto why = NotAConfiguration(text)) throw ApplyError(*why);
  // The candidate lies beside the stored file, inside the folder the core
  // may read, under a name no profile has and no other store of the same
  // profile uses meanwhile: a shared one would be taken away by whichever
  // store renames first, and the other would fail.
  const std::string candidate =
      homeDir_ + "/profiles/" + std::to_string(id) + ".candidate-" + std::to_string(++candidates_) + ".yaml";
  try {
    SafeWriteAsString(candidate, text);
  } catch (const std::filesystem::filesystem_error& e) {
    // The writer left no part of the candidate; the stored file is untouched.
    throw StoreError(texts.subscriptionNotStored(QString::fromStdString(e.code().message())).toStdString(), e.code());
  }
  const Owner owner(alive_);
  auto checking = core_.CheckConfig(candidate);
  std::optional<Outcome> refusal;
  try {
    refusal = co_await Owned(owner, checking);
  } catch (const OwnerGone&) {
    // The action is gone here: candidate lives in this frame and DropStaged is static, so the
    // clean-up needs no member.
    DropStaged(candidate);
    throw;
  }
  if (!refusal || !refusal->ok()) {
    DropStaged(candidate);
    if (!refusal) throw ApplyError("the core did not check the profile");
    throw ApplyError(texts.subscriptionNotYaml(QString::fromStdString(refusal->error())).toStdString());
  }
  co_return candidate;
}

// Several stores share one kept text: with A applied and then B and C stored, previous_ still
// holds A, since the second commit finds the id there. The read has to come before the rename,
// which replaces the file at target.
void ProfilesAction::CommitProfileText(int64_t id, const std::string& staged) {
  const std::string target = ProfilePath(id);
  std::error_code ec;
  // The text in force since the last apply stays at hand until an apply
  // runs the new one.
  if (!previous_.contains(id) && std::filesystem::exists(target, ec)) previous_[id] = ReadWhole(target);
  std::filesystem::rename(staged, target, ec);
  if (ec) {
    const std::error_code why = ec;
    DropStaged(staged);
    throw StoreError(l10n::AppLocalizations().subscriptionNotStored(QString::fromStdString(why.message())).toStdString(),
                     why);
  }
}

void ProfilesAction::DropStaged(const std::string& staged) {
  std::error_code ec;
  std::filesystem::remove(staged, ec);
}

QCoro::Task<HttpResponse> ProfilesAction::UpdateFromUrl(int64_t id, std::string url, std::string userAgent) {
  HttpResponse r;
  std::weak_ptr<bool> alive = alive_;
  try {
    r = co_await downloader_.Get(std::move(url), std::move(userAgent));
  } catch (const std::exception& e) {
    if (DownloadErrorKind(e) == DownloadError::Kind::kTooLarge) throw ApplyError(e.what());
    throw DownloadErrorTold(DownloadErrorKind(e), DownloadFailureText(e));
  }
  // A download that ends after the action went stores nothing.
  if (alive.expired()) throw ApplyError("the profile store was closed");
  co_await PutProfileText(id, r.body);
  co_return r;
}

bool AutoUpdateDue(const Profile& profile, Instant now) {
  if (!profile.autoUpdate || profile.url.empty()) return false;
  if (!profile.lastUpdateDate) return true;
  // Strictly earlier: updated at 1000 with a period of 500, a profile is not due at 1500 but is at
  // 1501.
  return profile.lastUpdateDate->micros + profile.autoUpdateDuration.count() < now.micros;
}

QCoro::Task<void> AutoUpdateProfiles(std::vector<Profile> profiles, std::function<QCoro::Task<void>(Profile)> update) {
  for (auto& p : profiles) {
    // The clock is read anew at each turn, since the updates before it may have taken long.
    if (!AutoUpdateDue(p, Instant::Now())) continue;
    std::optional<std::string> failure;
    try {
      co_await update(p);
    } catch (const std::exception& e) {
      // Failures that WasTold recognises stay out of the log; OwnerGone is no std::exception, so
      // it ends the walk.
      if (!WasTold(e)) failure = e.what();
    }
    if (failure) CommonPrint::Instance().Log(*failure, LogLevel::kWarning);
  }
}

}  // namespace talvane::core
