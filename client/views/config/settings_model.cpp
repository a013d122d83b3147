/*
 * Checks text typed into settings dialogs and writes accepted values into the shared setting
 * records. The free functions return a message, or an empty string when the text passes, and the
 * numeric checks build on NumberError and ParseWholeNumber. The model keeps no setting values
 * itself: its getters read the container on each call, and listeners set up in the constructor
 * tell QML when to read again. Its writes copy the old record, change the copy and hand it to the
 * notifier's Update, so fields outside the edit keep their values.
 */
#include "client/views/config/settings_model.hpp"

#include <QtQml/QQmlEngine>

#include <algorithm>

#include "client/common/utils.hpp"
#include "client/l10n/app_localizations.hpp"
#include "client/l10n/texts.hpp"
#include "client/models/panel_url.hpp"
#include "client/providers/group_providers.hpp"
#include "client/providers/settings_providers.hpp"
#include "client/providers/setup_providers.hpp"
#include "client/views/config/setting_field.hpp"

namespace talvane::views::config {

namespace {

constexpr int64_t kMinPort = 1024;
constexpr int64_t kMaxPort = 49151;
constexpr int64_t kDefaultMixedPort = 7892;

}  // namespace

QString EmptyError(const QString& label, const QString& text) {
  return text.isEmpty() ? T().emptyTip(label) : QString();
}

// The parse is base 10 and takes a sign, so " -5 " gives -5 and range checks are left to the
// callers. "80.5", blanks alone or a number beyond 64 bits gives nullopt.
std::optional<int64_t> ParseWholeNumber(const QString& text) {
  bool ok = false;
  const qlonglong n = text.trimmed().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return static_cast<int64_t>(n);
}

QString NumberError(const QString& label, const QString& text) {
  if (text.isEmpty()) return T().emptyTip(label);
  // Blanks alone pass the emptiness test above and end here with numberTip.
  if (!ParseWholeNumber(text)) return T().numberTip(label);
  return {};
}

QString UrlError(const QString& label, const QString& text) {
  if (text.isEmpty()) return T().emptyTip(label);
  if (!utils::IsUrl(text.toStdString())) return T().urlTip(label);
  return {};
}

QString PortError(const QString& label, const QString& text, const QStringList& others) {
  if (const QString e = NumberError(label, text); !e.isEmpty()) return e;
  // NumberError has passed by now, so the parse is known to hold a value.
  const int64_t port = *ParseWholeNumber(text);
  if (port < kMinPort || port > kMaxPort) return T().portTip(label);
  // Texts, not numbers: "8000" and "08000" are different ports here.
  const QString own = text.trimmed();
  for (const QString& other : others)
    if (other.trimmed() == own) return T().portConflictTip();
  return {};
}

QString GuardIntervalError(const QString& text) {
  const QString label = T().proxyGuardInterval();
  if (const QString e = NumberError(label, text); !e.isEmpty()) return e;
  const int64_t n = *ParseWholeNumber(text);
  if (n < providers::kMinGuardInterval || n > providers::kMaxGuardInterval) return T().proxyGuardIntervalDesc();
  return {};
}

QString MaskDomain(const QString& text) {
  if (text.isEmpty()) return QStringLiteral("****");
  QStringList parts = text.split(QLatin1Char('.'));
  // Each dot-separated part is replaced whole, so "a.example.com" becomes "****.****.****":
  // lengths are hidden, the number of parts is not.
  for (QString& p : parts) p = QStringLiteral("****");
  return parts.join(QLatin1Char('.'));
}

QString MaskIp(const QString& text) {
  if (text.isEmpty()) return QStringLiteral("***");
  if (text.contains(QLatin1Char(':'))) return QStringLiteral("****:****:****:****");
  return QStringLiteral("***.***.***.***");
}

QStringList PortLabels() { return {T().mixedPort(), T().port(), T().socksPort(), T().redirPort(), T().tproxyPort()}; }

SettingsModel::SettingsModel(ViewServices s, QObject* parent) : QObject(parent), s_(s) {
  auto& c = *s_.container;
  // The callbacks capture this, so their subscriptions are held in subs_ as part of the model.
  subs_.push_back(c.Listen(providers::overrideDnsProvider, [this](const bool&, const bool&) { Q_EMIT hostsMaskedChanged(); }));
  subs_.push_back(c.Listen(providers::patchVortaConfigProvider, [this](const VortaConfig& a, const VortaConfig& b) {
    // The patch also carries the ports and other settings; comparing the flag keeps those changes
    // from signalling the hosts page.
    if (a.dns.useHosts != b.dns.useHosts) Q_EMIT hostsMaskedChanged();
  }));
  subs_.push_back(c.Listen(providers::effectiveTestUrlProvider,
                           [this](const std::string&, const std::string&) { Q_EMIT testUrlChanged(); }));
  subs_.push_back(c.Listen(providers::remoteTestUrlProvider,
                           [this](const std::optional<std::string>&, const std::optional<std::string>&) {
                             Q_EMIT testUrlChanged();
                           }));
}

bool SettingsModel::hostsMasked() const {
  auto& c = *s_.container;
  return c.Read(providers::overrideDnsProvider) && c.Read(providers::patchVortaConfigProvider).dns.useHosts;
}

QString SettingsModel::remoteTestUrl() const {
  const auto& remote = s_.container->Read(providers::remoteTestUrlProvider);
  return remote ? QString::fromStdString(*remote).trimmed() : QString();
}

QString SettingsModel::effectiveTestUrl() const {
  return QString::fromStdString(s_.container->Read(providers::effectiveTestUrlProvider));
}

QString SettingsModel::defaultTestUrl() const { return QString::fromUtf8(kDefaultTestUrl); }

QObject* SettingsModel::field(const QString& record, const QString& path) {
  if (!kSettingRecords.contains(record)) return nullptr;
  auto* f = new SettingField(*s_.container, record, path);
  // The field is created without a parent, so no QObject tree would delete it; its lifetime goes
  // to the QML garbage collector instead.
  QQmlEngine::setObjectOwnership(f, QQmlEngine::JavaScriptOwnership);
  return f;
}

QStringList SettingsModel::portTexts() const {
  const auto& p = s_.container->Read(providers::patchVortaConfigProvider);
  return {QString::number(p.mixedPort), QString::number(p.port), QString::number(p.socksPort),
          QString::number(p.redirPort), QString::number(p.tproxyPort)};
}

QString SettingsModel::portError(int index, const QStringList& texts) const {
  if (index < 0 || index >= texts.size()) return {};
  QStringList others = texts;
  // Removal is by position, not by text, so a duplicate survives: for "8000", "8000" and index 0,
  // others still holds "8000" and the conflict is found.
  others.removeAt(index);
  return PortError(PortLabels().value(index), texts[index], others);
}

bool SettingsModel::submitPorts(const QStringList& texts, bool extraOpen) {
  if (texts.size() != kPortCount) return false;
  const int shown = extraOpen ? kPortCount : 1;
  // All five texts are passed even when one field is shown, so a mixed port equal to a hidden
  // port's text is refused too.
  for (int i = 0; i < shown; ++i)
    if (!portError(i, texts).isEmpty()) return false;
  // A hidden field keeps what it was given; one that is no number stops it.
  int64_t v[kPortCount];
  // Hidden fields skip the range check on purpose: the 0 that resetPorts stores lies below 1024
  // but must still pass here while the extra section is closed.
  for (int i = 0; i < kPortCount; ++i) {
    const auto n = ParseWholeNumber(texts[i]);
    if (!n) return false;
    v[i] = *n;
  }
  // One Update carries all five ports, so watchers do not see a half-changed set. The lambda
  // refers to the local array v and must not outlive this call.
  s_.container->NotifierOf(providers::patchVortaConfigProvider).Update([&v](const VortaConfig& old) {
    VortaConfig copy = old;
    copy.mixedPort = v[0];
    copy.port = v[1];
    copy.socksPort = v[2];
    copy.redirPort = v[3];
    copy.tproxyPort = v[4];
    return std::optional<VortaConfig>(copy);
  });
  return true;
}

void SettingsModel::resetPorts() {
  s_.container->NotifierOf(providers::patchVortaConfigProvider).Update([](const VortaConfig& old) {
    VortaConfig copy = old;
    copy.mixedPort = kDefaultMixedPort;
    copy.port = copy.socksPort = copy.redirPort = copy.tproxyPort = 0;
    return std::optional<VortaConfig>(copy);
  });
}

bool SettingsModel::writeGuardInterval(const QString& text) {
  const auto n = ParseWholeNumber(text);
  if (!n) return false;
  // GuardIntervalError rejects an out-of-range number, while this write pulls it to the nearest
  // bound: "3" is stored as 5 and "900" as 600.
  const int64_t v = std::clamp(*n, providers::kMinGuardInterval, providers::kMaxGuardInterval);
  s_.container->NotifierOf(providers::networkSettingProvider).Update([v](const NetworkProps& old) {
    NetworkProps copy = old;
    copy.proxyGuardDuration = v;
    return std::optional<NetworkProps>(copy);
  });
  return true;
}

void SettingsModel::resetDns() {
  s_.container->NotifierOf(providers::patchVortaConfigProvider).Update([](const VortaConfig& old) {
    VortaConfig copy = old;
    // If this flips useHosts, the patch listener from the constructor signals hostsMasked.
    copy.dns = Dns{};
    return std::optional<VortaConfig>(copy);
  });
}

}  // namespace talvane::views::config
