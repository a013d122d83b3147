/*
 * Serves texts from the current catalogue and switches catalogues while other threads read. A load
 * copies the current State under a mutex, installs the matching catalogue, sets locale and
 * accessor, and publishes the copy in one atomic store. Readers take the snapshot without the
 * mutex and find their entry through its resolved catalogue, falling back to English. Catalogues
 * are built on first use by findExact and then stay in place, so snapshots hold plain pointers to
 * them.
 */
#include "client/l10n/lookup.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "client/l10n/app_localizations.hpp"
#include "client/l10n/catalogue_data.hpp"

namespace talvane::l10n {

namespace {

using data::kCatalogueCount;
using data::kKeyCount;

// Everything a request reads, replaced whole by each load so that readers on
// any thread see one consistent snapshot.
struct State {
  std::optional<std::string> locale;  // the current message locale
  bool initialised = false;           // false: every request answers its English text
  // A catalogue is entered under its matched name and that name's canonical form. std::less<> lets
  // a string_view be looked up without building a string.
  std::map<std::string, const MessageLookup*, std::less<>> installed;
  const MessageLookup* resolved = nullptr;  // the installed catalogue serving `locale`
  std::shared_ptr<const AppLocalizations> accessor;
};

// The slot starts with an empty State, so loading it never gives null.
std::atomic<std::shared_ptr<const State>>& StateSlot() {
  static std::atomic<std::shared_ptr<const State>> slot{std::make_shared<const State>()};
  return slot;
}

// Held from reading the snapshot to storing its successor; otherwise two loads could start from
// the same State and the later store would drop the earlier one's changes.
std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

// Publishes a changed copy; the catalogue for the locale is matched once here
// instead of on every request.
void Publish(State next) {
  next.resolved = nullptr;
  if (next.initialised) {
    // Happens when initializeMessages runs before any loadLocale. If only "en" is installed,
    // "en_US" still finds it through its short form.
    if (!next.locale) next.locale = "en_US";
    auto name = matchLocale(*next.locale, [&](std::string_view c) {
      return next.installed.find(c) != next.installed.end();
    });
    if (name) next.resolved = next.installed.find(*name)->second;
  }
  StateSlot().store(std::make_shared<const State>(std::move(next)));
}

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& c : data::kCatalogues) v.emplace_back(c.localeName);
    return v;
  }();
  return names;
}

}  // namespace

// With "Hi ", the mark, "0" and "!" as the text, the argument "Ann" gives "Hi Ann!". The digit
// after a mark must be below arity, as args is indexed without a further check.
QString Entry::apply(std::span<const QString> args) const {
  if (args.size() != static_cast<std::size_t>(arity))
    throw ArityError("entry takes " + std::to_string(arity) + " arguments, got " +
                     std::to_string(args.size()));
  if (arity == 0) return QString::fromUtf8(text);
  QString out;
  const char* piece = text;
  for (const char* p = text;; ++p) {
    // The terminator is handled like a mark so that the text after the last placeholder is
    // appended too.
    if (*p == data::kPlaceholderMark || *p == '\0') {
      out += QString::fromUtf8(piece, p - piece);
      if (*p == '\0') break;
      ++p;  // the argument's index digit
      out += args[static_cast<std::size_t>(*p - '0')];
      piece = p + 1;
    }
  }
  return out;
}

// texts runs parallel to kKeys: position i in both belongs to the same key. The map's keys are
// views, so the key data must outlive the catalogue.
MessageLookup::MessageLookup(std::string name, const char* const* texts)
    : localeName_(std::move(name)) {
  messages_.reserve(kKeyCount);
  for (std::size_t i = 0; i < kKeyCount; ++i)
    messages_.emplace(data::kKeys[i].key, Entry{texts[i], data::kKeys[i].arity});
}

const Entry* MessageLookup::entry(std::string_view key) const {
  auto it = messages_.find(key);
  return it == messages_.end() ? nullptr : &it->second;
}

std::span<const std::string> registryNames() { return Names(); }

const MessageLookup* findExact(std::string_view name) {
  static std::array<std::once_flag, kCatalogueCount> once;
  static std::array<std::unique_ptr<MessageLookup>, kCatalogueCount> made;
  for (std::size_t i = 0; i < kCatalogueCount; ++i) {
    if (name != data::kCatalogues[i].localeName) continue;
    // Each catalogue has its own flag, so building one does not block requests for another. If the
    // constructor throws, the flag stays unset and the next request tries again.
    std::call_once(once[i], [i] {
      made[i].reset(new MessageLookup(data::kCatalogues[i].localeName, data::kCatalogues[i].texts));
    });
    return made[i].get();
  }
  return nullptr;
}

// The test builds the catalogue as a side effect. A failed build counts as no catalogue, and
// matchLocale goes on to its next candidate.
bool messagesExistFor(std::string_view name) {
  try {
    return findExact(name) != nullptr;
  } catch (...) {
    return false;
  }
}

const MessageLookup* findGeneratedMessagesFor(std::string_view name) {
  auto found = matchLocale(name, messagesExistFor);
  return found ? findExact(*found) : nullptr;
}

namespace {

bool InRegistry(std::string_view name) {
  for (const auto& n : Names())
    if (n == name) return true;
  return false;
}

// initializeMessages on a state the caller copies and publishes.
bool Install(State& state, std::string_view name) {
  auto matched = matchLocale(name, InRegistry);
  if (!matched) return false;
  // Every catalogue is built into the client, so there is nothing to load.
  state.initialised = true;
  // A true result means that the name matched the registry, whether or not a catalogue was added
  // by this call.
  if (state.installed.find(*matched) != state.installed.end()) return true;
  const std::string canonical = canonicalName(*matched);
  if (const MessageLookup* catalogue = findGeneratedMessagesFor(canonical)) {
    state.installed.emplace(*matched, catalogue);
    state.installed.emplace(canonical, catalogue);
  }
  return true;
}

}  // namespace

bool initializeMessages(std::string_view name) {
  std::lock_guard lock(WriteMutex());
  State next = *StateSlot().load();
  if (!Install(next, name)) return false;
  Publish(std::move(next));
  return true;
}

std::optional<std::string> currentMessageLocale() { return StateSlot().load()->locale; }

QString lookupText(const QString& englishText, std::string_view key, std::span<const QString> args) {
  // Holding the snapshot keeps it alive to the end of the lookup, even if a load replaces it
  // meanwhile.
  auto state = StateSlot().load();
  if (!state->initialised || !state->resolved) return englishText;
  // Declared outside the block because key may become a view of its bytes.
  QByteArray computed;
  if (key.empty()) {
    computed = englishText.toUtf8();
    key = std::string_view(computed.constData(), static_cast<std::size_t>(computed.size()));
  }
  const Entry* entry = state->resolved->entry(key);
  return entry ? entry->apply(args) : englishText;
}

std::string TextWithReason(const QString& englishText, std::string_view key, const std::string& reason) {
  const QString arg = QString::fromStdString(reason);
  QString text = lookupText(englishText, key, std::span<const QString>(&arg, 1));
  // Before any catalogue the English text comes back as it was given.
  text.replace(QStringLiteral("{reason}"), arg);
  return text.toStdString();
}

std::shared_ptr<const AppLocalizations> loadLocale(const Locale& locale) {
  // An empty country drops the script as well: "zh_Hans_" gives "zh" here, where fullName would
  // give "zh_Hans".
  const std::string name = (locale.country && locale.country->empty()) ? locale.language
                                                                        : locale.fullName();
  const std::string canonical = canonicalName(name);
  std::lock_guard lock(WriteMutex());
  State next = *StateSlot().load();
  Install(next, canonical);  // a locale without a catalogue still becomes current
  next.locale = canonical;
  auto accessor = std::make_shared<const AppLocalizations>();
  next.accessor = accessor;
  Publish(std::move(next));
  return accessor;
}

std::shared_ptr<const AppLocalizations> AppLocalizationDelegate::load(const Locale& locale) {
  return AppLocalizations::load(locale);
}

// Only the language counts, so en_AU is supported although the list has just "en".
bool AppLocalizationDelegate::isSupported(const Locale& locale) {
  for (const auto& s : supportedLocales())
    if (s.language == locale.language) return true;
  return false;
}

std::shared_ptr<const AppLocalizations> AppLocalizations::load(const Locale& locale) {
  return loadLocale(locale);
}

std::shared_ptr<const AppLocalizations> AppLocalizations::current() {
  auto accessor = StateSlot().load()->accessor;
  // initializeMessages alone does not set an accessor; loadLocale does.
  if (!accessor) throw std::logic_error("texts read before the first language load");
  return accessor;
}

// Binds the accessor of the first successful call for good, and later loads do not replace it. If
// current() throws, nothing is bound and the next call tries again.
const AppLocalizations& appLocalizations() {
  static const std::shared_ptr<const AppLocalizations> bound = AppLocalizations::current();
  return *bound;
}

const AppLocalizations& currentAppLocalizations() {
  static const std::shared_ptr<const AppLocalizations> bound = AppLocalizations::current();
  return *bound;
}

namespace detail {

// English is filled in first so that the fallback is complete when no catalogue is resolved. Both
// entries take their arity from kKeys, so a wrong number of arguments already throws here.
QString Message(int index, std::initializer_list<QString> args) {
  const auto i = static_cast<std::size_t>(index);
  std::span<const QString> list(args.begin(), args.size());
  const Entry english{data::kCatalogues[0].texts[i], data::kKeys[i].arity};
  return lookupText(english.apply(list), data::kKeys[i].key, list);
}

QString ArgumentText(const QVariant& value) {
  if (value.typeId() == QMetaType::Double) {
    const double d = value.toDouble();
    // Whole numbers are written without a fraction or exponent, so 1000000.0 gives "1000000",
    // while 2.5 goes to toString. Below the limit a double holds every integer exactly and the
    // cast cannot overflow.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15)
      return QString::number(static_cast<qint64>(d));
  }
  return value.toString();
}

// Catalogues already built by findExact and accessors already bound by the functions above are
// kept.
void ResetForTesting() {
  std::lock_guard lock(WriteMutex());
  StateSlot().store(std::make_shared<const State>());
}

}  // namespace detail

}  // namespace talvane::l10n
