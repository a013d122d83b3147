// The random-length padding of every XHTTP request and response: its text
// (letters X, or a base-62 token sized by its HPACK-compressed length), where
// it travels, and how the server finds and checks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/kernel/transport/xhttp/config.hpp"

namespace ostrel::transport::xhttp {

// Where one message's padding goes.
struct PaddingSpec {
  std::string placement;
  std::string key;
  std::string header;
  std::string urlText;
  std::string method;
};

std::string GeneratePadding(std::string_view method, std::int64_t n);
std::string GenerateTokenishPaddingBase62(std::int64_t n);
// n characters of chars from the cryptographic source; empty on failure.
std::string randStringFromCharset(std::int64_t n, std::string_view chars);
// Bytes of s once Huffman-coded as HPACK does.
std::size_t HpackSize(std::string_view s);

void ApplyXPaddingToHeader(transport::http::Fields& h, std::int64_t n, const PaddingSpec& s);
void ApplyXPaddingToRequest(Request& req, std::int64_t n, const PaddingSpec& s);
void ApplyXPaddingToResponse(transport::http::Fields& h, std::int64_t n, const PaddingSpec& s);
void ApplyPaddingToQuery(convert::URL& url, std::string_view key, std::string_view padding);

// The request padding settings of a configuration (urlText filled by the caller).
PaddingSpec RequestPadding(const Config& c, std::string urlText);
// The response padding settings of a configuration.
PaddingSpec ResponsePadding(const Config& c);

std::string ExtractXPaddingFromRequest(const Config& c, const Request& req, bool obfs);
bool IsPaddingValid(const Config& c, std::string_view padding, std::int64_t min, std::int64_t max,
                    std::string_view method);

}  // namespace ostrel::transport::xhttp
