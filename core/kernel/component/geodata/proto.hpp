// The records of GeoSite.dat and GeoIP.dat and a decoder of their
// protocol-buffer (proto3 wire format) form. Unknown fields are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::geodata {

struct Attribute {
  std::string Key;
  bool BoolValue = false;
  std::int64_t IntValue = 0;
};

struct Domain {
  // Values of the type field.
  enum Type : std::int32_t { Plain = 0, Regex = 1, Domain_ = 2, Full = 3 };
  std::int32_t Type = Plain;
  std::string Value;
  std::vector<Attribute> Attributes;
};

struct CIDR {
  std::string Ip;  // 4 or 16 bytes, network order
  std::uint32_t Prefix = 0;
};

struct GeoSite {
  std::string CountryCode;
  std::vector<Domain> Domains;
};

struct GeoIP {
  std::string CountryCode;
  std::vector<CIDR> Cidr;
  bool ReverseMatch = false;
};

// Decoders of one message each; errors read "proto: ..." and name the fault.
// A failed decode still hands back what was read before the fault.
errors::Result<GeoSite> DecodeGeoSite(std::string_view data);
errors::Result<GeoIP> DecodeGeoIP(std::string_view data);
errors::Result<std::vector<GeoSite>> DecodeGeoSiteList(std::string_view data);
errors::Result<std::vector<GeoIP>> DecodeGeoIPList(std::string_view data);

// Case-insensitive (ASCII) text equality.
bool EqualFold(std::string_view a, std::string_view b);
// ASCII lower-casing.
std::string ToLower(std::string_view s);

}  // namespace ostrel::geodata
