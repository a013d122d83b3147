#pragma once

#include <QString>
#include <QVariant>

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/l10n/locale.hpp"

namespace talvane::l10n {

class AppLocalizations;

// Applying an entry to another number of arguments than it takes.
class ArityError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One stored entry: a fixed text, or a template of one or two arguments.
struct Entry {
  const char* text;  // UTF-8; placeholders as data::kPlaceholderMark + index digit
  int arity;
  bool isTemplate() const { return arity > 0; }
  // The text with the arguments put in, in order; throws ArityError.
  QString apply(std::span<const QString> args) const;
};

// The texts of one language: every key of the key list, built once.
class MessageLookup {
 public:
  const std::string& localeName() const { return localeName_; }
  // The key map; complete before the catalogue is handed out.
  const std::unordered_map<std::string_view, Entry>& messages() const { return messages_; }
  const Entry* entry(std::string_view key) const;

 private:
  friend const MessageLookup* findExact(std::string_view name);
  MessageLookup(std::string name, const char* const* texts);
  std::string localeName_;
  std::unordered_map<std::string_view, Entry> messages_;
};

// The catalogue registry: the seven names that have a catalogue.
std::span<const std::string> registryNames();
// The catalogue named exactly so, made at its first request; none otherwise.
const MessageLookup* findExact(std::string_view name);
bool messagesExistFor(std::string_view name);
const MessageLookup* findGeneratedMessagesFor(std::string_view name);
// Installs the catalogue that a name matches; false when none does.
bool initializeMessages(std::string_view name);

// Locale matching of a name: the name itself, else its canonical form, short
// form, deprecated twins and "fallback", whichever passes the test first.
template <typename Test>
std::optional<std::string> matchLocale(std::string_view name, Test&& test) {
  if (test(name)) return std::string(name);
  const std::string canonical = canonicalName(name);
  const std::string shortForm = shortName(name);
  for (const std::string& c : {canonical, shortForm, deprecatedTwin(name), deprecatedTwin(shortForm),
                               deprecatedTwin(canonical), std::string("fallback")})
    if (test(c)) return c;
  return std::nullopt;
}

// The current message locale; none before the first load.
std::optional<std::string> currentMessageLocale();

// Answers a request from the current catalogue: the entry under key (under
// englishText when key is empty) applied to args, else englishText. Safe on
// any thread. Throws ArityError when the entry takes another number of
// arguments.
QString lookupText(const QString& englishText, std::string_view key, std::span<const QString> args);

// The text of a key whose one argument is {reason}, from the current
// catalogue, else the English text with the reason put in.
std::string TextWithReason(const QString& englishText, std::string_view key, const std::string& reason);

// Makes the catalogue of a locale current and returns the new accessor.
std::shared_ptr<const AppLocalizations> loadLocale(const Locale& locale);

// The delegate of the screens' localisation scope.
struct AppLocalizationDelegate {
  static bool isSupported(const Locale& locale);
  static std::shared_ptr<const AppLocalizations> load(const Locale& locale);
  static bool shouldReload() { return false; }
};

namespace detail {
// The accessor's request for the key at index: the English text with the
// arguments put in, then the lookup.
QString Message(int index, std::initializer_list<QString> args);
QString ArgumentText(const QVariant& value);
// Forgets every load; tests only.
void ResetForTesting();
}  // namespace detail

}  // namespace talvane::l10n
