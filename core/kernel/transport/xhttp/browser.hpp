// Browser-like request headers: a User-Agent, client hints, fetch metadata
// and cache headers of a current desktop browser, whose versions follow the
// browsers' release calendars from today's date with a random lag per start.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/kernel/transport/http/h1.hpp"

namespace ostrel::transport::xhttp {

// The User-Agent keyword that leaves the User-Agent to the HTTP layer.
inline constexpr std::string_view kHTTPLayerAgent = "ostrel";

using SysTime = std::chrono::system_clock::time_point;

// Versions at `now` with the random lag factor r in [0, 1).
int ChromeVersionAt(SysTime now, double r);
int FirefoxVersionAt(SysTime now, double r);
std::string SafariVersionAt(SysTime now, double r);
std::string CurlVersionAt(SysTime now, double r);

// The same with today's date and a fresh lag.
int ChromeVersion();
int FirefoxVersion();
std::string SafariVersion();
std::string CurlVersion();

// The Sec-CH-UA brand list of Chrome version v; brand "Google Chrome" or
// "Microsoft Edge".
std::string getGreasedChUa(int v, std::string_view brand);

// Completes h for mode "fetch", "nav" or "ws", as the browser its
// User-Agent keyword names (chrome when none); any other User-Agent leaves
// h unchanged.
void TryDefaultHeadersWith(transport::http::Fields& h, std::string_view mode);
void applyMasqueradedHeaders(transport::http::Fields& h, std::string_view browser, std::string_view mode);

}  // namespace ostrel::transport::xhttp
