/*
 * Answers text requests from Qt code in the language current at the moment of the call. A language
 * change raises revision_ and emits textsChanged, which tells users of the texts to ask again, as
 * no translated text is kept here. In format() and lookup(), a wrong number of arguments ends in a
 * warning and the key as the answer, not in an exception.
 */
#include "client/l10n/texts_base.hpp"

#include <QHash>

#include <vector>

#include "client/l10n/catalogue_data.hpp"
#include "client/l10n/localization.hpp"
#include "client/l10n/lookup.hpp"

namespace talvane::l10n {

TextsBase::TextsBase(QObject* parent) : QObject(parent) {
  // Passing this as context ends the connection with the object. The revision rises before the
  // signal, so handlers already read the new value.
  connect(&Localization::instance(), &Localization::localeChanged, this, [this] {
    ++revision_;
    emit textsChanged();
  });
}

QString TextsBase::locale() const { return QString::fromStdString(currentMessageLocale().value_or("")); }

QString TextsBase::plain(int index) const { return detail::Message(index, {}); }

namespace {

const QHash<QString, std::size_t>& KeyIndex() {
  // Built once, on first use; the positions also index each catalogue's texts.
  static const auto index = [] {
    QHash<QString, std::size_t> h;
    for (std::size_t i = 0; i < data::kKeyCount; ++i) h.insert(QString::fromUtf8(data::kKeys[i].key), i);
    return h;
  }();
  return index;
}

}  // namespace

QString TextsBase::format(int, const QString& key, const QVariantList& args) const {
  const QByteArray name = key.toUtf8();
  if (auto it = KeyIndex().constFind(key); it != KeyIndex().cend()) {
    const std::size_t i = it.value();
    std::vector<QString> texts;
    for (const QVariant& a : args) texts.push_back(detail::ArgumentText(a));
    // The English text, already filled in, is the fallback if the lookup finds no entry.
    const Entry english{data::kCatalogues[0].texts[i], data::kKeys[i].arity};
    try {
      return lookupText(english.apply(texts), data::kKeys[i].key, texts);
    } catch (const ArityError& e) {
      qWarning("Texts.%s: %s", name.constData(), e.what());
      return key;
    }
  }
  return key;
}

QString TextsBase::lookup(int, const QString& key) const {
  try {
    return lookupText(key, {}, {});
  } catch (const ArityError& e) {  // a parameterised key looked up without its arguments
    qWarning("Texts.text(%s): %s", qUtf8Printable(key), e.what());
    return key;
  }
}

void TextsBase::setLanguage(const QString& setting) {
  Localization::instance().setLanguageSetting(setting.toStdString());
}

}  // namespace talvane::l10n
