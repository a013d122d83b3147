// Small helpers shared by many parts of the client: identifiers, versions,
// locales, time and size texts, labels and download names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::utils {

// Microseconds since the epoch followed by 8 random letters a to z.
std::string Id();

// -1, 0 or 1; throws std::invalid_argument for a part that is no integer.
int CompareVersions(const std::string& a, const std::string& b);

struct LocaleParts {
  std::string language;
  std::optional<std::string> script;
  std::optional<std::string> country;
  bool operator==(const LocaleParts&) const = default;
};
// "zh", "zh_CN" or "zh_Hant_TW"; nothing for any other form.
std::optional<LocaleParts> GetLocaleForString(const std::optional<std::string>& text);

// n as at least two digits.
std::string GetDateStringLast2(int64_t n);
// HH:MM:SS, or "Nd HH:MM:SS" from one day on.
std::string GetTimeText(int64_t milliseconds);
// Home -> Home(1) -> Home(2) ...
std::string GetOverwriteLabel(const std::string& label);
// The file name of a Content-Disposition value, or nothing.
std::optional<std::string> GetFileNameForDisposition(const std::optional<std::string>& header);

enum class TrayIconColor { kNone, kDefault, kBlue, kGreen, kRed };
std::string GetTrayIconPath(TrayIconColor color);

// "Talvane_YYYY-MM-DD.log" for today's local date.
std::string LogFile();

// ---- texts ----------------------------------------------------------------------

bool IsUrl(std::string_view s);  // http, https or ftp followed by "://"
bool IsSvg(std::string_view s);
std::string ToMd5(std::string_view s);  // 32 lower-case hex digits
// Without leading and trailing white space (Unicode's).
std::string Trimmed(const std::string& s);
// Without leading and trailing ASCII white space; other bytes stay.
std::string AsciiTrimmed(std::string_view s);
// Only A to Z and a to z change; bytes of other characters stay.
std::string AsciiLower(std::string s);
std::string AsciiUpper(std::string s);
// The first non-blank text among first and the candidates, trimmed; "" if none.
std::string TakeFirstValid(const std::optional<std::string>& first,
                           const std::vector<std::optional<std::string>>& candidates = {});

// ---- numbers --------------------------------------------------------------------

// Sizes that follow the text scale t (0.8 to 1.4): at half its rate, and
// never above the plain size for mAp.
double Ap(double n, double textScale);
double MAp(double n, double textScale);

struct TrafficShow {
  std::string value;
  std::string unit;  // B, KB, MB, GB or TB
  std::string Show() const { return value + unit; }
  bool operator==(const TrafficShow&) const = default;
};
TrafficShow Traffic(double bytes);
// At most one decimal, no trailing zeros.
std::string Fixed(double n);
std::string FormatPlanTransferEnable(std::optional<double> value, bool inBytes, const std::string& fallback);

// ---- dates ----------------------------------------------------------------------

// Seconds or milliseconds (by magnitude) to milliseconds.
int64_t UnixEpochToMillis(int64_t value);
// Local "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS" of a moment in milliseconds.
std::string ShowDate(int64_t millis);
std::string ShowFull(int64_t millis);

// The age of a moment as a message key and its count ("justNow" has 0).
struct RelativeAge {
  std::string key;  // yearsAgo, monthsAgo, daysAgo, hoursAgo, minutesAgo, justNow
  int64_t count = 0;
  bool operator==(const RelativeAge&) const = default;
};
RelativeAge LastUpdateTimeDesc(int64_t thenMillis, int64_t nowMillis);

}  // namespace talvane::utils
