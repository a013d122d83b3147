// Fuzz entry point of the certificate inputs the configuration takes from
// users and servers: pin texts, root certificates (PEM or DER), key pairs
// and peer chains. Nothing may crash; a pin made from bytes accepts exactly
// a leaf of those bytes; a chain that does not parse is refused.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/component/tls/certs.hpp"
#include "core/kernel/component/tls/config.hpp"

namespace {

using namespace ostrel::tls;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "tls input fuzz: %s\n", what);
    std::abort();
  }
}

// The input split at "\n--\n" into parts.
std::vector<std::string> Parts(std::string_view in) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t at = in.find("\n--\n");
    out.emplace_back(in.substr(0, at));
    if (at == std::string_view::npos) return out;
    in.remove_prefix(at + 4);
  }
}

// A real certificate (DER) and its PEM pair, made once, for inputs that
// edit a valid encoding rather than start from nothing.
struct Sample {
  std::string der, certPEM, keyPEM;
};
const Sample& TheSample() {
  static const Sample s = [] {
    RandomKeyPair r = NewRandomTLSKeyPair("p256");
    auto [pair, err] = Certificate::FromPEM(r.CertPEM, r.KeyPEM);
    Check(!err, "the sample pair loads");
    return Sample{pair->ChainDER().front(), r.CertPEM, r.KeyPEM};
  }();
  return s;
}

// The sample DER with the input laid over it from an offset the input's
// first two bytes choose; a third byte may cut it short.
std::string Edited(std::string_view in) {
  std::string der = TheSample().der;
  if (in.size() < 3) return der;
  std::size_t at = (static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1])) % der.size();
  std::size_t cut = static_cast<unsigned char>(in[2]) % 8 == 0 ? at + (in.size() - 3) : der.size();
  for (std::size_t i = 3; i < in.size() && at < der.size(); ++i, ++at) der[at] = in[i];
  if (cut < der.size()) der.resize(cut);
  return der;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char selector = static_cast<char>(data[0] % 5);
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (selector) {
    case 0: {  // a pin text, and the pin of the bytes themselves
      auto [v, err] = NewFingerprintVerifier(in, nullptr);
      Check(static_cast<bool>(v) != static_cast<bool>(err), "a pin is either a verifier or an error");
      auto [own, ownErr] = NewFingerprintVerifier(CalculateFingerprint(in), nullptr);
      Check(!ownErr, "a calculated fingerprint is a valid pin");
      Check(!own({std::string(in)}, "x.test"), "a pin accepts the leaf it was made from");
      if (!in.empty()) {
        std::string other(in);
        other[0] = static_cast<char>(other[0] ^ 1);
        Check(static_cast<bool>(own({other}, "x.test")), "a pin refuses another leaf");
      }
      break;
    }
    case 1: {  // roots
      CertPool pool;
      int n = pool.AppendPEM(in);
      bool der = pool.AddDER(in);
      Check(pool.Size() <= static_cast<std::size_t>(n) + (der ? 1 : 0), "a pool holds no more than was added");
      std::size_t size = pool.Size();
      for (const auto& d : pool.DER()) Check(pool.AddDER(d), "a pool certificate adds again");
      Check(pool.Size() == size, "adding a certificate twice keeps one");
      break;
    }
    case 2: {  // a peer chain
      Config cfg;
      cfg.ServerName = "x.test";
      cfg.RootCAs = std::make_shared<CertPool>();
      std::vector<std::string> chain = Parts(in);
      Check(static_cast<bool>(VerifyPeerChain(chain, cfg)), "nothing chains up to an empty pool");
      cfg.InsecureSkipVerify = true;
      (void)VerifyPeerChain(chain, cfg);
      break;
    }
    case 4: {  // an edited real certificate as root, chain and pinned leaf
      std::string der = Edited(in);
      CertPool pool;
      bool added = pool.AddDER(der);
      Config cfg;
      cfg.ServerName = "x.test";
      cfg.RootCAs = std::make_shared<CertPool>();
      ostrel::Error e = VerifyPeerChain({der}, cfg);
      Check(static_cast<bool>(e), "an untrusted certificate is refused");
      if (added) {
        auto [pin, perr] = NewFingerprintVerifier(CalculateFingerprint(der), nullptr);
        Check(!perr && !pin({der}, "x.test"), "a parsed certificate is accepted by its own pin");
      }
      break;
    }
    case 3: {  // a key pair
      std::vector<std::string> p = Parts(in);
      auto [pair, err] = Certificate::FromPEM(p[0], p.size() > 1 ? p[1] : std::string());
      Check(static_cast<bool>(pair) != static_cast<bool>(err), "a pair is either made or an error");
      if (pair) Check(!pair->ChainDER().empty() && !pair->PrivateKeyDER().empty(), "a pair has a chain and a key");
      break;
    }
  }
  return 0;
}
