// Sudoku protocol configuration shared by client and server, the table sets
// built from it, key seeds and the target address codec.
#pragma once

#include <string>
#include <vector>

#include "core/kernel/common/net/conn.hpp"
#include "core/kernel/transport/sudoku/table.hpp"

namespace ostrel::transport::sudoku {

struct ProtocolConfig {
  std::string ServerAddress;
  std::string Key;
  std::string AEADMethod;
  TablePtr Table;
  std::vector<TablePtr> Tables;
  int PaddingMin = 0;
  int PaddingMax = 0;
  bool EnablePureDownlink = false;
  std::string TargetAddress;
  int HandshakeTimeoutSeconds = 0;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  bool HTTPMaskTLSEnabled = false;
  std::string HTTPMaskHost;
  std::string HTTPMaskPathRoot;
  std::string HTTPMaskMultiplex;

  Error Validate() const;
  Error ValidateClient() const;
  // Tables when non-empty, else Table alone (absent entries kept).
  std::vector<TablePtr> Candidates() const;
};

errors::Result<std::string> NormalizeTableType(std::string_view text);
errors::Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view table_type,
                                                                  std::string_view custom_table,
                                                                  const std::vector<std::string>& custom_tables);
errors::Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view seed, std::string_view table_type, std::string_view custom_table,
    const std::vector<std::string>& custom_tables);

// Hexadecimal text in either case to bytes; false on odd length or a bad digit.
bool DecodeHex(std::string_view s, std::vector<std::uint8_t>& out);
std::string HexString(std::span<const std::uint8_t> b);

std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);

// Ed25519 point of a private key given in hex (32-byte scalar or two halves).
errors::Result<std::array<std::uint8_t, 32>> RecoverPublicKey(std::string_view hex_key);
std::string EncodePoint(const std::array<std::uint8_t, 32>& point);

errors::Result<std::vector<std::uint8_t>> EncodeAddress(std::string_view host_port);
// Decodes one address from the front of b; `used` gets the bytes taken.
errors::Result<std::string> DecodeAddressBytes(std::span<const std::uint8_t> b, std::size_t* used = nullptr);

}  // namespace ostrel::transport::sudoku
