/*
 * Converts Encrypted Client Hello configurations between wire bytes and structs, and derives two
 * values of the handshake from such bytes. List parsing walks the entries and hands the remaining
 * bytes to the single-configuration parser, which reports a parsed configuration, an error or a
 * skip. The marshalling half writes the same field order that the parser reads, so the two must
 * change together.
 */
#include "core/kernel/transport/tls13/ech.hpp"

#include "core/kernel/transport/tls13/wire.hpp"

namespace ostrel::transport::tls13 {

Error EchConfigErr(const std::string& field) {
  if (field.empty()) return Error::New("tls: malformed ECHConfig");
  return Error::New("tls: malformed ECHConfig, invalid " + field + " field");
}

ParsedECHConfig ParseECHConfig(ByteView b) {
  ParsedECHConfig out;
  Reader r(b);
  ECHConfig& c = out.config;
  // Clears the config so that a failure never returns half-filled fields.
  auto fail = [&](const char* f) {
    out.err = EchConfigErr(f);
    out.config = {};
    return out;
  };
  if (!r.U16(c.Version)) return fail("version");
  if (!r.U16(c.Length)) return fail("length");
  // Checked before the version, so the list parser can step over a skipped entry without leaving
  // its bytes. Length excludes the 4 header bytes: a Length of 64 needs 68 bytes here.
  if (b.size() < static_cast<std::size_t>(c.Length) + 4) return fail("length");
  c.raw.assign(b.begin(), b.begin() + c.Length + 4);
  if (c.Version != kEchVersion) {
    out.skip = true;
    out.config = {};
    return out;
  }
  ByteView pk, name;
  Reader suites, exts;
  if (!r.U8(c.ConfigID)) return fail("config_id");
  if (!r.U16(c.KemID)) return fail("kem_id");
  if (!r.Vec(2, pk)) return fail("public_key");
  c.PublicKey.assign(pk.begin(), pk.end());
  if (!r.Vec(2, suites)) return fail("cipher_suites");
  // Suites are 4-byte pairs; a 6-byte vector yields one pair, then fails on aead_id.
  while (!suites.Empty()) {
    ECHCipher s;
    if (!suites.U16(s.KDFID)) return fail("cipher_suites kdf_id");
    if (!suites.U16(s.AEADID)) return fail("cipher_suites aead_id");
    c.SymmetricCipherSuite.push_back(s);
  }
  if (!r.U8(c.MaxNameLength)) return fail("maximum_name_length");
  if (!r.Vec(1, name)) return fail("public_name");
  c.PublicName.assign(name.begin(), name.end());
  if (!r.Vec(2, exts)) return fail("extensions");
  while (!exts.Empty()) {
    ECHExtension e;
    ByteView d;
    if (!exts.U16(e.Type)) return fail("extensions type");
    if (!exts.Vec(2, d)) return fail("extensions data");
    e.Data.assign(d.begin(), d.end());
    c.Extensions.push_back(std::move(e));
  }
  return out;
}

errors::Result<std::vector<ECHConfig>> ParseECHConfigList(ByteView b) {
  std::vector<ECHConfig> out;
  // The size test must come first, as it guards b[0] and b[1]. The bytes 00 00 are a valid, empty
  // list.
  if (b.size() < 2 || static_cast<std::size_t>(b[0] << 8 | b[1]) != b.size() - 2)
    return {{}, Error::New("tls: malformed ECHConfigList")};
  ByteView rest = b.subspan(2);
  while (!rest.empty()) {
    if (rest.size() < 4) return {{}, Error::New("tls: malformed ECHConfig")};
    ParsedECHConfig p = ParseECHConfig(rest);
    if (p.err) return {{}, p.err};
    // Taken from the bytes because a skipped entry comes back with its config cleared, Length
    // included.
    std::size_t len = static_cast<std::size_t>(rest[2] << 8 | rest[3]);
    rest = rest.subspan(4 + len);
    if (!p.skip) out.push_back(std::move(p.config));
  }
  return {out, {}};
}

Bytes MarshalECHConfig(std::uint8_t configId, ByteView publicKey, const std::vector<ECHCipher>& suites,
                       std::uint8_t maxNameLength, const std::string& publicName) {
  Writer w;
  w.U16(kEchVersion);
  auto len = w.Open(2);
  w.U8(configId);
  w.U16(0x0020);
  auto pk = w.Open(2);
  w.Put(publicKey);
  w.Close(pk);
  auto cs = w.Open(2);
  for (const auto& s : suites) {
    w.U16(s.KDFID);
    w.U16(s.AEADID);
  }
  w.Close(cs);
  w.U8(maxNameLength);
  auto n = w.Open(1);
  w.Put(publicName);
  w.Close(n);
  // No extensions, but the parser still requires their two length bytes.
  w.U16(0);
  w.Close(len);
  return std::move(w.Out());
}

Bytes MarshalECHConfigList(const std::vector<Bytes>& configs) {
  Writer w;
  auto l = w.Open(2);
  for (const auto& c : configs) w.Put(c);
  w.Close(l);
  return std::move(w.Out());
}

// The zero byte separates the label from the configuration and is part of the result.
Bytes EchInfo(ByteView configRaw) {
  Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
  info.insert(info.end(), configRaw.begin(), configRaw.end());
  return info;
}

// The inner random is the key material, extracted with an empty salt; the transcript hash enters
// only as the label's context.
Bytes EchAcceptConfirmation(HashKind h, ByteView innerRandom, ByteView transcriptHash) {
  Bytes prk = HkdfExtract(h, {}, innerRandom);
  return HkdfExpandLabel(h, prk, "ech accept confirmation", transcriptHash, 8);
}

}  // namespace ostrel::transport::tls13
