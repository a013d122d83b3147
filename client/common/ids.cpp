/*
 * Makes time-ordered 64-bit ids, random UUIDs, sortable order keys and random test text. Snowflake
 * keeps the last millisecond and a sequence number without a lock, so calls on one object must not
 * overlap. An order key is an integer part, whose first character fixes its length, followed by an
 * optional fraction. GenerateKeyBetween validates its bounds, steps the integer with Increment or
 * Decrement where that fits, and otherwise lets Midpoint find a fraction.
 */
#include "client/common/ids.hpp"

#include <chrono>
#include <random>
#include <string_view>

namespace talvane {

namespace {

int64_t NowMillis() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Division rounds down before the epoch as well: -1 microsecond gives -1 millisecond, where
  // plain division would give 0.
  return us >= 0 ? us / 1000 : -((-us + 999) / 1000);
}

// The digits stand in ascending ASCII order, so comparing two keys as plain bytes also compares
// their base-62 values. Reordering them would break sorting.
constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// The lowest integer part there is. ValidateKey refuses it without a fraction, because no key
// could be placed before it.
const std::string kSmallestInteger = "A" + std::string(26, '0');

int DigitValue(char c) {
  auto p = kDigits.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

// The length includes the head: 'a' and 'Z' give 2, 'b' and 'Y' give 3. Integers grow longer away
// from the middle, and capitals sort below lower-case letters, so longer negatives come first.
size_t IntegerLength(char head) {
  if (head >= 'a' && head <= 'z') return static_cast<size_t>(head - 'a') + 2;
  if (head >= 'A' && head <= 'Z') return static_cast<size_t>('Z' - head) + 2;
  throw OrderKeyError("Invalid order key head: " + std::string(1, head));
}

std::string IntegerPart(const std::string& key) {
  if (key.empty()) throw OrderKeyError("Invalid order key: " + key);
  const size_t n = IntegerLength(key[0]);
  if (n > key.size()) throw OrderKeyError("Invalid order key: " + key);
  return key.substr(0, n);
}

void ValidateKey(const std::string& key) {
  if (key == kSmallestInteger) throw OrderKeyError("Invalid order key: " + key);
  const std::string i = IntegerPart(key);
  const std::string f = key.substr(i.size());
  // A fraction ending in zero would leave no room: nothing sorts between "a0" and "a00".
  if (!f.empty() && f.back() == '0') throw OrderKeyError("Invalid order key: " + key);
}

void ValidateInteger(const std::string& i) {
  if (i.empty() || i.size() != IntegerLength(i[0])) throw OrderKeyError("Invalid integer part of order key: " + i);
}

// Adds one in base 62 from the last digit. A carry out of the first digit moves to the next head
// and its length: "az" gives "b00", "Yzz" gives "Z0", and "Zz" crosses to "a0". Nothing is
// returned past the largest integer.
std::optional<std::string> Increment(const std::string& x) {
  ValidateInteger(x);
  const char head = x[0];
  std::string digits = x.substr(1);
  bool carry = true;
  for (size_t i = digits.size(); carry && i-- > 0;) {
    const int d = DigitValue(digits[i]) + 1;
    if (d == 62) {
      digits[i] = '0';
    } else {
      digits[i] = kDigits[d];
      carry = false;
    }
  }
  if (!carry) return std::string(1, head) + digits;
  if (head == 'Z') return std::string("a0");
  if (head == 'z') return std::nullopt;
  const char h = static_cast<char>(head + 1);
  if (h > 'a')
    digits += '0';
  else
    digits.pop_back();
  return std::string(1, h) + digits;
}

// The mirror of Increment: "b00" gives "az", "Z0" gives "Yzz", and "a0" crosses to "Zz". Nothing
// is returned below the smallest integer.
std::optional<std::string> Decrement(const std::string& x) {
  ValidateInteger(x);
  const char head = x[0];
  std::string digits = x.substr(1);
  bool borrow = true;
  for (size_t i = digits.size(); borrow && i-- > 0;) {
    const int d = DigitValue(digits[i]) - 1;
    if (d == -1) {
      digits[i] = 'z';
    } else {
      digits[i] = kDigits[d];
      borrow = false;
    }
  }
  if (!borrow) return std::string(1, head) + digits;
  if (head == 'a') return std::string("Zz");
  if (head == 'A') return std::nullopt;
  const char h = static_cast<char>(head - 1);
  if (h < 'Z')
    digits += 'z';
  else
    digits.pop_back();
  return std::string(1, h) + digits;
}

// Finds a fraction strictly between a and b. An empty a stands for zero and an absent b for an
// open upper end.
std::string Midpoint(const std::string& a, const std::optional<std::string>& b) {
  if (b && a >= *b) throw OrderKeyError("Second order key must be greater than the first: " + a + ", " + *b);
  if ((!a.empty() && a.back() == '0') || (b && !b->empty() && b->back() == '0'))
    throw OrderKeyError("Trailing zeros are not allowed: " + a + ", " + (b ? *b : std::string("null")));
  if (b) {
    // The shared prefix is kept and the rest solved alone, reading a as if padded with zeros. For
    // "" and "01" the prefix is "0", and the result is "00V".
    size_t n = 0;
    while (n < b->size() && (n < a.size() ? a[n] : '0') == (*b)[n]) ++n;
    if (n > 0) {
      const std::string restA = n < a.size() ? a.substr(n) : std::string();
      return b->substr(0, n) + Midpoint(restA, b->substr(n));
    }
  }
  const int da = a.empty() ? 0 : DigitValue(a[0]);
  const int db = (b && !b->empty()) ? DigitValue((*b)[0]) : 62;
  // With a gap between the first digits, one digit in the middle is enough: 1 and 4 give 3.
  if (db - da > 1) return std::string(1, kDigits[(da + db + 1) / 2]);
  // For neighbouring digits, b's first digit alone sorts below the longer b: "1" and "25" give
  // "2".
  if (b && b->size() > 1) return b->substr(0, 1);
  // No digit fits, so a's digit stays and the search goes on behind it without an upper limit: "1"
  // and "2" give "1V".
  return std::string(1, kDigits[da]) + Midpoint(a.empty() ? std::string() : a.substr(1), std::nullopt);
}

}  // namespace

int64_t Snowflake::Now() const { return clock_ ? clock_() : NowMillis(); }

int64_t Snowflake::Id() {
  int64_t now = Now();
  // Behind the last id (clock stepped back, or a millisecond taken early):
  // go on counting in the last millisecond.
  if (now < lastMillis_) now = lastMillis_;
  if (now == lastMillis_) {
    // Twelve bits, so the step after 4095 wraps to 0, which marks the millisecond as spent.
    sequence_ = (sequence_ + 1) & 0xFFF;
    if (sequence_ == 0) {
      // Spent: wait briefly for the next millisecond, but never longer than
      // about one, since a clock that went back would not come past it soon.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
      while (now <= lastMillis_ && std::chrono::steady_clock::now() < until) now = Now();
      if (now <= lastMillis_) now = lastMillis_ + 1;
    }
  } else {
    sequence_ = 0;
  }
  lastMillis_ = now;
  // The milliseconds sit above bit 22, a constant bit 12 follows, and the sequence fills the low
  // 12 bits. One millisecond after the epoch, with sequence 5, gives 4194304 + 4096 + 5 = 4198405.
  return ((now - kEpochMillis) << 22) | 0x1000 | sequence_;
}

Snowflake& snowflake() {
  static Snowflake s;
  return s;
}

std::string UuidV4() {
  // Each thread seeds its own generator once, so no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    const uint64_t r = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  // The high four bits of byte 6 hold version 4, and the top two bits of byte 8 hold the variant,
  // so the fourth group starts with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

namespace indexing {

std::string GenerateKeyBetween(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a) ValidateKey(*a);
  if (b) ValidateKey(*b);
  if (a && b && *a >= *b) throw OrderKeyError("Second order key must be greater than the first: " + *a + ", " + *b);
  if (!a && !b) return "a0";
  if (!a) {
    const std::string ib = IntegerPart(*b);
    const std::string fb = b->substr(ib.size());
    if (ib == kSmallestInteger) return ib + Midpoint("", fb);
    // Dropping b's fraction already gives a lower key: "a1V" yields "a1".
    if (ib < *b) return ib;
    auto r = Decrement(ib);
    if (!r) throw OrderKeyError("cannot decrement any more");
    return *r;
  }
  const std::string ia = IntegerPart(*a);
  const std::string fa = a->substr(ia.size());
  if (!b) {
    auto i = Increment(ia);
    // Past the largest integer, the key grows in its fraction instead.
    return i ? *i : ia + Midpoint(fa, std::nullopt);
  }
  const std::string ib = IntegerPart(*b);
  const std::string fb = b->substr(ib.size());
  if (ia == ib) return ia + Midpoint(fa, fb);
  auto i = Increment(ia);
  if (!i) throw OrderKeyError("cannot increment any more");
  // The next integer is used if it stays below b: "a1" and "a3" give "a2". For "a1" and "a2" it
  // does not, so the fraction grows to "a1V".
  if (*i < *b) return *i;
  return ia + Midpoint(fa, std::nullopt);
}

std::vector<std::string> GenerateNKeysBetween(int n) {
  std::vector<std::string> out;
  if (n < 1) return out;
  out.reserve(static_cast<size_t>(n));
  out.push_back("a0");
  for (int i = 1; i < n; ++i) out.push_back(GenerateKeyBetween(out.back(), std::nullopt));
  return out;
}

}  // namespace indexing

}  // namespace talvane

namespace talvane {

std::string GenerateRandomString() {
  static const char* kAscii = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 rng{std::random_device{}()};
  // Counts characters, not bytes; ideographs take three bytes each, so the text can reach 600
  // bytes.
  const int length = 20 + static_cast<int>(rng() % 181);
  std::string out;
  for (int i = 0; i < length; ++i) {
    if (rng() % 2 == 1) {
      out += kAscii[rng() % 62];
    } else {
      const uint32_t cp = 0x4E00 + rng() % 20902;
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace talvane
