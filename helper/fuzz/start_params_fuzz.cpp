// Fuzz entry point of the body of the helper's /start, which any local
// process may send to the privileged helper: what the helper's own reader
// takes is strict JSON with the same texts as nlohmann's reading of it, and
// what the client writes for those parameters reads back the same.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "helper/client.hpp"
#include "helper/start_params.hpp"

namespace start_params_fuzz {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "start params fuzz: %s\n", what);
    std::abort();
  }
}

bool Same(const talvane::helper::StartParams& a, const talvane::helper::StartParams& b) {
  return a.path == b.path && a.arg == b.arg && a.home_dir == b.home_dir && a.ipc_auth == b.ipc_auth;
}

// The value nlohmann reads for one parameter, as the helper would hold it.
bool Agrees(const nlohmann::json& v, const std::optional<std::string>& held) {
  if (v.is_null()) return !held;
  return v.is_string() && held && v.get_ref<const std::string&>() == *held;
}

// The body with every number outside the texts written as 0: JSON sets no
// bound on a number's exponent, nlohmann refuses one past a double's range,
// and the helper skips the values of keys it does not know.
std::string NumbersAsZero(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, in.size());
      out.append(in.substr(start, i - start));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      while (i < in.size() && (std::isdigit(static_cast<unsigned char>(in[i])) || std::strchr("+-.eE", in[i]))) ++i;
      out += '0';
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace start_params_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using start_params_fuzz::Check;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)talvane::helper::IsJsonContentType(body);
  const talvane::helper::DecodedStartParams got = talvane::helper::DecodeStartParams(body);
  if (!got.params) {
    Check(!got.error.empty(), "a refused body without a reason");
    return 0;
  }
  const talvane::helper::StartParams& p = *got.params;
  const nlohmann::json j = nlohmann::json::parse(start_params_fuzz::NumbersAsZero(body), nullptr, false);
  Check(!j.is_discarded(), "a body taken that is not JSON");
  if (j.is_object()) {
    Check(j.contains("path") && j.contains("arg"), "an object taken without its keys");
    Check(start_params_fuzz::Agrees(j["path"], p.path) && start_params_fuzz::Agrees(j["arg"], p.arg),
          "path or arg read otherwise");
    Check(start_params_fuzz::Agrees(j.value("home_dir", nlohmann::json()), p.home_dir) &&
              start_params_fuzz::Agrees(j.value("ipc_auth", nlohmann::json()), p.ipc_auth),
          "home_dir or ipc_auth read otherwise");
  } else {
    Check(j.is_array() && (j.size() == 3 || j.size() == 4), "a body taken that is neither object nor list");
    Check(start_params_fuzz::Agrees(j[0], p.path) && start_params_fuzz::Agrees(j[1], p.arg) &&
              start_params_fuzz::Agrees(j[2], p.home_dir),
          "a list read otherwise");
    Check(start_params_fuzz::Agrees(j.size() == 4 ? j[3] : nlohmann::json(), p.ipc_auth), "a list's secret read otherwise");
  }
  const talvane::helper::DecodedStartParams again = talvane::helper::DecodeStartParams(talvane::helper::EncodeStartParams(p));
  Check(again.params && start_params_fuzz::Same(*again.params, p), "the client's form of the parameters reads otherwise");
  return 0;
}
