/*
 * Replaces sensitive parts of log text using regular expressions that are compiled once and kept.
 * FilterSensitiveDomains runs its steps in a fixed order, each on the result of the one before:
 * DNS lines, IPv4, bracketed IPv6, secrets, URLs, then remaining host names. ReplaceEach serves
 * the steps whose replacement depends on the match; the others put in fixed text.
 */
#include "client/common/log_mask.hpp"

#include <QtCore/QRegularExpression>
#include <QtCore/QString>

namespace talvane {
namespace {

using Re = QRegularExpression;

const QString& Mask() {
  static const QString m = QString::fromLatin1(kMask);
  return m;
}

const Re& UrlRe() {
  static const Re re(QStringLiteral(R"((?i)https?://[^\s<>")]+)"));
  return re;
}

// Replaces every match of re by what f makes of it.
template <class F>
QString ReplaceEach(const QString& in, const Re& re, F&& f) {
  // Copies the text between matches unchanged and adds the tail at the end. What f returns is not
  // searched again in the same pass.
  QString out;
  qsizetype last = 0;
  auto it = re.globalMatch(in);
  while (it.hasNext()) {
    auto m = it.next();
    out += QStringView(in).mid(last, m.capturedStart() - last);
    out += f(m);
    last = m.capturedEnd();
  }
  out += QStringView(in).mid(last);
  return out;
}

QString MaskDnsDomains(QString s) {
  static const QString d = QStringLiteral(R"([a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)+)");
  // Each pattern must capture the domain as group 1, since the lambda below masks that group and
  // keeps the words around it.
  static const Re patterns[] = {
      Re(QStringLiteral(R"(\[DNS\]\s+resolve\s+()") + d + QStringLiteral(")")),
      Re(QStringLiteral(R"(\[DNS\]\s+()") + d + QStringLiteral(R"()\s+-->)")),
      Re(QStringLiteral(R"(\[DNS\]\s+cache\s+hit\s+()") + d + QStringLiteral(")")),
      Re(QStringLiteral(R"(\[DNS\]\s+resolve\s+()") + d + QStringLiteral(R"()\s+error)")),
  };
  for (const Re& re : patterns) {
    s = ReplaceEach(s, re, [](const QRegularExpressionMatch& m) {
      QString whole = m.captured(0);
      const QString domain = m.captured(1);
      if (domain.isEmpty() || !domain.contains(QLatin1Char('.'))) return whole;
      qsizetype at = whole.indexOf(domain);
      return whole.replace(at, domain.size(), Mask());
    });
  }
  return s;
}

bool PrivateIpv4(const QStringList& parts) {
  // Private and loopback ranges stay readable, among them 172.16 to 172.31.
  int a = parts[0].toInt(), b = parts[1].toInt();
  return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

// Values of keys that carry credentials; the key stays so the line still
// says what was there.
QString MaskSecrets(QString s) {
  // Groups 1 and 2 are the key and its separator, which are put back. The value ends at a space,
  // quote or delimiter, so "token=abc&x=1" becomes "token=****&x=1". A value starting with Bearer
  // is left to the next pattern, which keeps that word and masks what follows it.
  static const Re keyed(QStringLiteral(
      R"((?i)\b((?:access[_-]?|refresh[_-]?|auth[_-]?|api[_-]?|ipc[_-]?)?token|pass(?:word|wd)?|secret|ipc-auth|api[_-]?key|authorization|uuid)("?\s*[:=]\s*"?)(?!Bearer\b)([^\s"',;&}]+))"));
  s.replace(keyed, QStringLiteral("\\1\\2****"));
  static const Re bearer(QStringLiteral(R"((?i)\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+)"));
  s.replace(bearer, QStringLiteral("\\1 ****"));
  return s;
}

}  // namespace

std::string MaskUrls(const std::string& text) {
  QString s = QString::fromStdString(text);
  // Without "http" no URL can match, so the text is returned without a conversion back.
  if (!s.contains(QLatin1String("http"), Qt::CaseInsensitive)) return text;
  return s.replace(UrlRe(), Mask()).toStdString();
}

std::string FilterSensitiveDomains(const std::string& text) {
  QString s = MaskDnsDomains(QString::fromStdString(text));

  static const Re ipv4(QStringLiteral(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)"));
  s = ReplaceEach(s, ipv4, [](const QRegularExpressionMatch& m) {
    QString ip = m.captured(0);
    const QStringList parts = ip.split(QLatin1Char('.'));
    if (PrivateIpv4(parts)) return ip;
    // The first part and the final digit remain: a last part of 57 ends as "*7".
    return parts[0] + QStringLiteral(".***.***.*") + parts[3].right(1);
  });

  static const Re ipv6(QStringLiteral(R"(\[([0-9a-fA-F:]+)\])"));
  s = ReplaceEach(s, ipv6, [](const QRegularExpressionMatch& m) {
    const QString inside = m.captured(1);
    // Hexadecimal digits in brackets without a colon, such as "[1234]", are no address and stay.
    if (!inside.contains(QLatin1Char(':'))) return m.captured(0);
    return QStringLiteral("[") + inside.left(inside.indexOf(QLatin1Char(':'))) + QStringLiteral(":****:****:****]");
  });

  // Secrets before URLs and hosts, so a key inside a URL's query is caught
  // even when the URL pattern stops early.
  s = MaskSecrets(s);
  s.replace(UrlRe(), Mask());

  // The last label needs at least two letters and no digits, so a version like "1.2.3" is not
  // taken for a host.
  static const Re host(QStringLiteral(R"(\b(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?\.)+[a-zA-Z]{2,63}\b)"));
  s.replace(host, Mask());
  return s.toStdString();
}

}  // namespace talvane
