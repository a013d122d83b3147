/*
 * Turns one JSON traffic entry into a TrafficLog while tolerating different key names and value
 * types. Read looks up each value under a first key and then an alternative one, and passes it
 * through LenientInteger or TextOf. A value that is missing or cannot be read ends as the field's
 * default instead of an error. The time has one more source, a calendar date, used when neither
 * time key gives a nonzero number.
 */
#include "client/models/traffic_log.hpp"

#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>

#include <cctype>
#include <cmath>

#include "client/common/lenient_int.hpp"

namespace talvane {

namespace {

// Integers as they are, fractions toward zero, texts trimmed and parsed;
// anything else is absent.
std::optional<int64_t> LenientInteger(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) {
    // Checked before the signed read below, since an unsigned value above INT64_MAX does not fit
    // the result.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    // The bound lies just under 2^63, about 9.223e18, so the cast below stays in range; NaN and
    // infinities are refused first.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    s = s.substr(b, e - b);
    if (s.empty()) return std::nullopt;
    // One leading sign is allowed, but a sign alone is not a number. " +12 " passes, while "1.5"
    // is refused at the dot: unlike real numbers, texts with a fraction are not cut.
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k)
      if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
    return ParseWholeNumber(s);
  }
  return std::nullopt;
}

// Treats null like a missing key, which lets the alternative key take over. The pointer refers
// into `o` and is valid only as long as that object is.
const Json* Present(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string TextOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();  // 2 stays "2", 1.5 gives "1.5"
}

}  // namespace

TrafficLog TrafficLog::Read(const Json& o) {
  TrafficLog t;
  if (!o.is_object()) return t;
  // Presence decides which key is used, not whether its value can be read: an unreadable record_at
  // leads on to the date, not to timestamp.
  std::optional<int64_t> at = Present(o, "record_at") ? LenientInteger(Present(o, "record_at"))
                                                       : LenientInteger(Present(o, "timestamp"));
  if ((!at || *at == 0) && o.contains("date")) {
    const std::string text = TextOf(o["date"]);
    // Ten characters are the length of "2024-03-05"; a shorter text such as "2024-3-5" is passed
    // over.
    if (text.size() >= 10) {
      // Cuts off a time part after 'T'. Without a 'T', find gives npos and the whole text is kept.
      const std::string datePart = text.substr(0, text.find('T'));
      std::vector<std::string> parts;
      size_t s = 0;
      // Splits at the dashes and keeps empty pieces, so "2024-03-05" gives three parts and
      // "-2024-03-05" gives four and is passed over.
      for (;;) {
        size_t dash = datePart.find('-', s);
        parts.push_back(datePart.substr(s, dash == std::string::npos ? std::string::npos : dash - s));
        if (dash == std::string::npos) break;
        s = dash + 1;
      }
      if (parts.size() == 3) {
        auto y = ParseWholeNumber(parts[0]), m = ParseWholeNumber(parts[1]), d = ParseWholeNumber(parts[2]);
        if (y && m && d) {
          // Midnight in the system's time zone, so the same date gives different instants on
          // machines in different zones.
          const QDateTime midnight(QDate(static_cast<int>(*y), static_cast<int>(*m), static_cast<int>(*d)), QTime(0, 0),
                                   QTimeZone::systemTimeZone());
          // This source yields milliseconds, while the numbers read above keep whatever unit they
          // came in.
          if (midnight.isValid()) at = midnight.toMSecsSinceEpoch();
        }
      }
    }
  }
  t.recordAt = at.value_or(0);
  if (const Json* r = Present(o, "server_rate"))
    t.serverRate = TextOf(*r);
  else if (const Json* r2 = Present(o, "traffic_ratio"))
    t.serverRate = TextOf(*r2);
  // The short key wins whenever it is present and not null: {"u":"x","upload":7} gives 0, not 7.
  t.u = (Present(o, "u") ? LenientInteger(Present(o, "u")) : LenientInteger(Present(o, "upload"))).value_or(0);
  t.d = (Present(o, "d") ? LenientInteger(Present(o, "d")) : LenientInteger(Present(o, "download"))).value_or(0);
  return t;
}

}  // namespace talvane
