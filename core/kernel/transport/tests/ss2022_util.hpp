// Keys, clocks and methods for the 2022 tests.
#pragma once

#include <sodium.h>

#include <gtest/gtest.h>

#include "core/kernel/transport/sscipher/cipher.hpp"

namespace ostrel::transport::shadowsocks::ss2022test {

inline std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

inline std::string Base64(const Bytes& b) {
  // The encoded length counts the ending null, which pop_back removes below: 16 bytes need 25, of
  // which 24 are text.
  std::string out(sodium_base64_encoded_len(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}
// Bytes count up from seed and wrap past 255, so different seeds give different keys without any
// random source.
inline Bytes KeyOf(std::size_t n, std::uint8_t seed) {
  Bytes k(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}
inline std::size_t KeySize(std::string_view name) { return name.find("-128-") != std::string_view::npos ? 16 : 32; }

// A clock the test sets.
struct TestClock {
  // Held by shared pointer so that clocks already handed out by Fn follow when the test sets
  // *unix, and stay valid after this struct is gone.
  std::shared_ptr<std::int64_t> unix = std::make_shared<std::int64_t>(1'800'000'000);
  Clock Fn() const {
    return [u = unix] { return clock::WallTime(std::chrono::seconds(*u)); };
  }
};

inline MethodPtr Must(std::string_view name, const std::string& password, Clock clk = {}) {
  auto [m, err] = NewMethod2022(name, password, std::move(clk));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns one.
  EXPECT_FALSE(err) << name << ": " << err.Text();
  return m;
}

inline const Bytes kTarget = {1, 127, 0, 0, 1, 0x1f, 0x90};  // 127.0.0.1:8080
inline std::string TargetText() { return std::string(kTarget.begin(), kTarget.end()); }

}  // namespace ostrel::transport::shadowsocks::ss2022test
