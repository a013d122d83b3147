// The security check (Cloudflare Turnstile) as a page for the web view: the
// page text for a site key, and the host side of its "cfToken" handler.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <string>

namespace talvane::views {

inline constexpr const char* kTurnstileScript = "https://challenges.cloudflare.com/turnstile/v0/api.js";

// Text safe inside an HTML attribute value.
std::string HtmlAttributeEscape(const std::string& text);
// One HTML5 document: the provider's script, one challenge for the trimmed
// site key, and onTsOk handing the token to the host's "cfToken" handler
// (through window.talvaneHost when the web view provides it).
std::string PpanelTurnstileHtml(const std::string& siteKey, const std::string& scriptUrl = kTurnstileScript);

// The host end of the page's handlers; the web view's bridge calls
// callHandler. The first non-empty token is reported once.
class SecurityCheck : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString siteKey READ siteKey WRITE setSiteKey NOTIFY siteKeyChanged)
  Q_PROPERTY(QString html READ html NOTIFY siteKeyChanged)
  Q_PROPERTY(bool open READ open WRITE setOpen NOTIFY openChanged)

 public:
  explicit SecurityCheck(QObject* parent = nullptr) : QObject(parent) {}
  QString siteKey() const { return siteKey_; }
  void setSiteKey(const QString& key);
  QString html() const;
  bool open() const { return open_; }
  void setOpen(bool on);
  QString scriptUrl = QString::fromLatin1(kTurnstileScript);

  Q_INVOKABLE void callHandler(const QString& name, const QVariantList& args);

 Q_SIGNALS:
  void siteKeyChanged();
  void openChanged();
  void token(const QString& token);

 private:
  QString siteKey_;
  bool open_ = false;
};

}  // namespace talvane::views
