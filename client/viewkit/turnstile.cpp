/*
 * Builds the challenge page for a site key and turns the page's callback into a token signal.
 * html() is made anew on each read from the current key, so the key's change signal also announces
 * new page text. The page's script passes its token to callHandler, which takes it only while the
 * check is open, closes the check and then emits. setOpen(true) must therefore come before each
 * token that is to count.
 */
#include "client/viewkit/turnstile.hpp"

#include <QtQml/QQmlEngine>

namespace talvane::views {

std::string HtmlAttributeEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands written here are not escaped again: a&"b gives
  // a&amp;&quot;b.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string PpanelTurnstileHtml(const std::string& siteKey, const std::string& scriptUrl) {
  const std::string key = QString::fromStdString(siteKey).trimmed().toStdString();
  return "<!DOCTYPE html>\n<html><head>\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
         "<script src=\"" + HtmlAttributeEscape(scriptUrl) + "\" async defer></script>\n"
         "<style>body{margin:0;padding:8px;font-family:system-ui,sans-serif;background:transparent;}</style>\n"
         "</head><body>\n"
         "<div class=\"cf-turnstile\" data-sitekey=\"" + HtmlAttributeEscape(key) + "\" data-callback=\"onTsOk\"></div>\n"
         "<script>function onTsOk(token){try{if(window.talvaneHost&&window.talvaneHost.callHandler)"
         "{window.talvaneHost.callHandler('cfToken',[token]);}}catch(e){}}</script>\n"
         "</body></html>\n";
}

void SecurityCheck::setSiteKey(const QString& key) {
  // An unchanged key stays silent, because the signal also makes bindings read html again.
  if (key == siteKey_) return;
  siteKey_ = key;
  Q_EMIT siteKeyChanged();
}

QString SecurityCheck::html() const {
  return QString::fromStdString(PpanelTurnstileHtml(siteKey_.toStdString(), scriptUrl.toStdString()));
}

void SecurityCheck::setOpen(bool on) {
  if (on == open_) return;
  open_ = on;
  Q_EMIT openChanged();
}

void SecurityCheck::callHandler(const QString& name, const QVariantList& args) {
  if (name != QLatin1String("cfToken") || !open_ || args.isEmpty()) return;
  const QString t = args.first().isValid() ? args.first().toString() : QString();
  if (t.isEmpty()) return;
  // The first token closes the check; later ones find it gone.
  setOpen(false);
  Q_EMIT token(t);
}

}  // namespace talvane::views
