/*
 * Turns a text into a grid of booleans with libqrencode, which picks the symbol's size, and frees
 * the library's object once copied.
 */
#include "client/viewkit/qr.hpp"

#include <qrencode.h>

namespace talvane::views {

std::optional<std::vector<std::vector<bool>>> QrModules(const std::string& text) {
  if (text.empty()) return std::nullopt;
  QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!code) return std::nullopt;
  std::vector<std::vector<bool>> rows(code->width, std::vector<bool>(code->width));
  // One byte per module, row by row; the lowest bit means dark.
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x) rows[y][x] = code->data[y * code->width + x] & 1;
  QRcode_free(code);
  return rows;
}

}  // namespace talvane::views
