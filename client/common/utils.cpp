/*
 * Turns raw values into the short texts and keys the client shows or compares, and reads versions,
 * locale tags and download names out of text. The functions share no data; the only state kept
 * between calls is a random generator per thread behind Id and the compiled pattern for copy
 * labels. Text goes through Qt where Unicode white space, percent escapes or local time matter,
 * while the Ascii helpers work byte by byte. CompareVersions reports bad text by throwing; the
 * functions with an optional result return nothing instead.
 */
#include "client/common/utils.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace talvane::utils {
namespace {

// Each thread seeds its own generator on first use, so callers need no lock.
std::mt19937_64& Rng() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Empty fields are kept: "" gives one empty part, "a_" gives "a" and "". GetLocaleForString relies
// on the exact count.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// The character check comes first because stoll would skip leading blanks and accept a plus sign.
// The check of used then refuses "1-2", where stoll stops at the second dash. A number beyond 64
// bits leaves as std::out_of_range.
int64_t ParseInt(const std::string& s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; }))
    throw std::invalid_argument("Invalid version part: " + s);
  size_t used = 0;
  int64_t v = std::stoll(s, &used);
  if (used != s.size()) throw std::invalid_argument("Invalid version part: " + s);
  return v;
}

}  // namespace

std::string Trimmed(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

std::string AsciiTrimmed(std::string_view s) {
  // The kept range is [b, e); blank text ends with b == e and gives "". isspace is undefined for
  // negative values, hence the casts for bytes from 0x80 up.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string AsciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Calls within the same microsecond get the same number, so only the random letters tell their ids
// apart.
std::string Id() {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string out = std::to_string(micros);
  std::uniform_int_distribution<int> letter(0, 25);
  for (int i = 0; i < 8; ++i) out += static_cast<char>('a' + letter(Rng()));
  return out;
}

// Compares four numbers, missing ones counting as 0: "1.10" is above "1.9", and "1.2" equals
// "1.2.0+0". The build number decides only when the first three are equal; dotted parts past the
// third are not read.
int CompareVersions(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    size_t plus = v.find('+');
    std::vector<std::string> nums = Split(v.substr(0, plus), '.');
    std::vector<int64_t> out{0, 0, 0, 0};
    for (size_t i = 0; i < 3 && i < nums.size(); ++i) out[i] = ParseInt(nums[i]);
    if (plus != std::string::npos) {
      std::string build = v.substr(plus + 1);
      // Text from a second plus on is dropped: "1.2.3+45+x" gives 1, 2, 3, 45.
      size_t next = build.find('+');
      out[3] = ParseInt(build.substr(0, next));
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < 4; ++i)
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  return 0;
}

std::optional<LocaleParts> GetLocaleForString(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto p = Split(*text, '_');
  if (p.size() == 1) return LocaleParts{p[0], std::nullopt, std::nullopt};
  if (p.size() == 2) return LocaleParts{p[0], std::nullopt, p[1]};
  if (p.size() == 3) return LocaleParts{p[0], p[1], p[2]};
  return std::nullopt;
}

// Keeps exactly the last two characters: 7 becomes "07", but 123 becomes "23". GetTimeText stays
// below 100 by taking remainders.
std::string GetDateStringLast2(int64_t n) {
  std::string s = "0" + std::to_string(n);
  return s.substr(s.size() - 2);
}

std::string GetTimeText(int64_t milliseconds) {
  int64_t s = milliseconds / 1000;
  // For 90061000 ms, s is 90061 and h is 25, so the text is "1d 01:01:01".
  int64_t h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  if (h < 24) return GetDateStringLast2(h) + ":" + GetDateStringLast2(m) + ":" + GetDateStringLast2(sec);
  return std::to_string(s / 86400) + "d " + GetDateStringLast2(h % 24) + ":" + GetDateStringLast2(m) + ":" +
         GetDateStringLast2(sec);
}

std::string GetOverwriteLabel(const std::string& label) {
  static const QRegularExpression re(QStringLiteral(R"(\((\d+)\)$)"));
  QString l = QString::fromStdString(label);
  auto m = re.match(l);
  if (!m.hasMatch()) return label + "(1)";
  // Digits of any length: add one on the text, never overflowing.
  std::string digits = m.captured(1).toStdString();
  // Carries from the right: "199" becomes "200", while "99" turns into "00" with i at -1 and needs
  // a new leading 1.
  int i = static_cast<int>(digits.size()) - 1;
  while (i >= 0 && digits[static_cast<size_t>(i)] == '9') digits[static_cast<size_t>(i--)] = '0';
  if (i < 0) digits.insert(digits.begin(), '1');
  else ++digits[static_cast<size_t>(i)];
  return l.left(m.capturedStart(0)).toStdString() + "(" + digits + ")";
}

// Reads the parameters from left to right and keeps the first of each name; filename* wins over
// filename wherever it stands.
std::optional<std::string> GetFileNameForDisposition(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  // value; name=value; name="quoted value"
  std::optional<std::string> plain, extended;
  const std::string& h = *header;
  // Starting at the first semicolon skips the disposition type; a header without one gives
  // nothing.
  size_t i = h.find(';');
  while (i != std::string::npos && i < h.size()) {
    ++i;
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t')) ++i;
    size_t eq = h.find('=', i);
    if (eq == std::string::npos) break;
    std::string name = Trimmed(h.substr(i, eq - i));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = eq + 1;
    while (v < h.size() && (h[v] == ' ' || h[v] == '\t')) ++v;
    std::string value;
    // Inside quotes a semicolon belongs to the name and a backslash makes the next character
    // literal, so the value cannot simply be cut at the next semicolon.
    if (v < h.size() && h[v] == '"') {
      ++v;
      while (v < h.size() && h[v] != '"') {
        if (h[v] == '\\' && v + 1 < h.size()) ++v;
        value += h[v++];
      }
      i = h.find(';', v);
    } else {
      size_t end = h.find(';', v);
      value = Trimmed(h.substr(v, end == std::string::npos ? std::string::npos : end - v));
      i = end;
    }
    if (name == "filename*" && !extended) extended = value;
    else if (name == "filename" && !plain) plain = value;
  }
  if (extended) {
    // What follows the two adjacent quotes is percent-decoded and read as UTF-8:
    // "UTF-8''a%20b.txt" gives "a b.txt". Without such a pair the plain name is used.
    size_t sep = extended->find("''");
    if (sep != std::string::npos) {
      QByteArray raw = QByteArray::fromStdString(extended->substr(sep + 2));
      return QString::fromUtf8(QByteArray::fromPercentEncoding(raw)).toStdString();
    }
  }
  return plain;
}

std::string GetTrayIconPath(TrayIconColor color) {
  switch (color) {
    case TrayIconColor::kBlue: return "assets/images/icon_blue.ico";
    case TrayIconColor::kGreen: return "assets/images/icon_green.ico";
    case TrayIconColor::kRed: return "assets/images/icon_red.ico";
    default: return "assets/images/icon.ico";
  }
}

std::string LogFile() {
  return "Talvane_" + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd")).toStdString() + ".log";
}

bool IsUrl(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://") || s.starts_with("ftp://"); }
bool IsSvg(std::string_view s) { return s.ends_with(".svg"); }

std::string ToMd5(std::string_view s) {
  return QCryptographicHash::hash(QByteArray(s.data(), static_cast<qsizetype>(s.size())), QCryptographicHash::Md5)
      .toHex()
      .toStdString();
}

std::string TakeFirstValid(const std::optional<std::string>& first,
                           const std::vector<std::optional<std::string>>& candidates) {
  if (first) {
    std::string t = Trimmed(*first);
    if (!t.empty()) return t;
  }
  for (const auto& c : candidates) {
    if (!c) continue;
    std::string t = Trimmed(*c);
    if (!t.empty()) return t;
  }
  return "";
}

// With n = 10, a scale of 1.4 gives 12 and 0.8 gives 9; MAp gives 10 and 9.
double Ap(double n, double t) { return n * ((t - 1) * 0.5 + 1); }
double MAp(double n, double t) { return n * std::min(1.0, (t - 1) * 0.5 + 1); }

std::string Fixed(double n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", n);
  std::string s = buf;
  // Stripping stops at the point, so "10.0" becomes "10" and keeps its own zero. Texts such as
  // "inf" have no point and pass unchanged.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

// The unit is chosen before rounding, so 1048575 bytes show as 1024 KB, not 1 MB. TB is the last
// unit, and larger values just grow.
TrafficShow Traffic(double bytes) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = bytes;
  int i = 0;
  while (v >= 1024 && i < 4) {
    v /= 1024;
    ++i;
  }
  return {Fixed(v), units[i]};
}

// A value not in bytes is already in GB: 100 gives "100 GB". Bytes go through Traffic, whose text
// has no blank: 1536 gives "1.5KB".
std::string FormatPlanTransferEnable(std::optional<double> value, bool inBytes, const std::string& fallback) {
  if (!value || *value == 0) return fallback;
  if (!inBytes) return Fixed(*value) + " GB";
  return Traffic(*value).Show();
}

// Up to eleven digits count as seconds, which reaches past the year 5000. Milliseconds that small,
// within about three years of 1970, would be multiplied too.
int64_t UnixEpochToMillis(int64_t value) {
  if (value > 99'999'999'999 || value < -99'999'999'999) return value;
  return value * 1000;
}

std::string ShowDate(int64_t millis) {
  return QDateTime::fromMSecsSinceEpoch(millis).toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}
std::string ShowFull(int64_t millis) {
  return QDateTime::fromMSecsSinceEpoch(millis).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

// Tries the largest unit first and drops remainders, with months of 30 days and years of 365: 364
// days give monthsAgo 12. A moment in the future falls through to justNow.
RelativeAge LastUpdateTimeDesc(int64_t thenMillis, int64_t nowMillis) {
  int64_t diff = nowMillis - thenMillis;
  int64_t days = diff / 86'400'000;
  if (days >= 365) return {"yearsAgo", days / 365};
  if (days >= 30) return {"monthsAgo", days / 30};
  if (days >= 1) return {"daysAgo", days};
  int64_t hours = diff / 3'600'000;
  if (hours >= 1) return {"hoursAgo", hours};
  int64_t minutes = diff / 60'000;
  if (minutes < 1) return {"justNow", 0};
  return {"minutesAgo", minutes};
}

}  // namespace talvane::utils
