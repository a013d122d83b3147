// The generated tile set in one file: a sorted index of (z, x, y) to PNG
// bytes, identical pictures (open sea, inland) stored once.
//
//   "TALVTILE" | u32 version | u32 count | count x entry | blobs
//   entry: u8 z, u8 0, u16 x, u16 y, u16 0, u32 offset, u32 size
//
// All numbers little-endian; offsets count from the start of the file.
#pragma once

#include <QByteArray>

#include <map>
#include <optional>

#include "client/map/projection.hpp"

namespace talvane::map {

class TilePackWriter {
 public:
  void add(TileKey key, const QByteArray& png);
  QByteArray finish() const;
  int distinctBlobs() const { return int(blobs_.size()); }

 private:
  std::map<TileKey, int> entries_;
  std::map<QByteArray, int> blobIndex_;
  std::vector<QByteArray> blobs_;
};

class TilePack {
 public:
  // The bytes must outlive the pack (a resource's data, say). Nothing when
  // they are no well-formed pack.
  static std::optional<TilePack> Parse(QByteArray bytes);

  int count() const { return count_; }
  // Empty when the pack has no such tile.
  QByteArray tile(TileKey key) const;

 private:
  QByteArray bytes_;
  int count_ = 0;
};

}  // namespace talvane::map
