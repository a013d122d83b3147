/*
 * Packs many tile pictures into one byte buffer and looks them up again by key. The writer gathers
 * keys and distinct pictures first, and finish() lays them out in one pass. Parse checks the index
 * and blob bounds once, so tile() can search and slice without checking them again.
 */
#include "client/map/tile_pack.hpp"

#include <QtEndian>

#include <cstring>

namespace talvane::map {
namespace {

constexpr char kMagic[8] = {'T', 'A', 'L', 'V', 'T', 'I', 'L', 'E'};
constexpr quint32 kVersion = 1;
constexpr int kHeader = 16;
constexpr int kEntry = 16;

template <typename T>
void Put(QByteArray& out, T v) {
  char b[sizeof(T)];
  qToLittleEndian(v, b);
  out.append(b, sizeof(T));
}

template <typename T>
T Get(const char* p) {
  return qFromLittleEndian<T>(p);
}

}  // namespace

void TilePackWriter::add(TileKey key, const QByteArray& png) {
  // When the same bytes were added before, try_emplace keeps the old blob number, so two keys with
  // equal pictures share one blob.
  auto [it, fresh] = blobIndex_.try_emplace(png, int(blobs_.size()));
  if (fresh) blobs_.push_back(png);
  entries_[key] = it->second;
}

QByteArray TilePackWriter::finish() const {
  QByteArray out;
  out.append(kMagic, sizeof kMagic);
  Put<quint32>(out, kVersion);
  Put<quint32>(out, quint32(entries_.size()));
  std::vector<quint32> offsets;
  // Blobs start right after the index: with 2 entries the first lies at 16 + 2 * 16 = 48, and if
  // it has 100 bytes the next lies at 148.
  quint32 at = quint32(kHeader + kEntry * entries_.size());
  for (const auto& b : blobs_) {
    offsets.push_back(at);
    at += quint32(b.size());
  }
  // std::map iterates in key order, which the binary search in tile() depends on.
  for (const auto& [key, blob] : entries_) {
    Put<quint8>(out, quint8(key.z));
    Put<quint8>(out, 0);
    Put<quint16>(out, quint16(key.x));
    Put<quint16>(out, quint16(key.y));
    Put<quint16>(out, 0);
    Put<quint32>(out, offsets[size_t(blob)]);
    Put<quint32>(out, quint32(blobs_[size_t(blob)].size()));
  }
  for (const auto& b : blobs_) out.append(b);
  return out;
}

std::optional<TilePack> TilePack::Parse(QByteArray bytes) {
  if (bytes.size() < kHeader || std::memcmp(bytes.constData(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  const char* d = bytes.constData();
  if (Get<quint32>(d + 8) != kVersion) return std::nullopt;
  // Held in 64 bits so that neither count * kEntry nor offset + size below can wrap around and
  // slip past the bounds checks.
  const qint64 count = Get<quint32>(d + 12);
  if (kHeader + count * kEntry > bytes.size()) return std::nullopt;
  for (qint64 i = 0; i < count; ++i) {
    const char* e = d + kHeader + i * kEntry;
    const qint64 offset = Get<quint32>(e + 8), size = Get<quint32>(e + 12);
    if (offset + size > bytes.size()) return std::nullopt;
  }
  TilePack pack;
  pack.bytes_ = std::move(bytes);
  pack.count_ = int(count);
  return pack;
}

QByteArray TilePack::tile(TileKey key) const {
  const char* d = bytes_.constData() + kHeader;
  auto keyAt = [d](int i) {
    const char* e = d + qint64(i) * kEntry;
    return TileKey{Get<quint8>(e), Get<quint16>(e + 2), Get<quint16>(e + 4)};
  };
  int lo = 0, hi = count_;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (keyAt(mid) < key) lo = mid + 1;
    else hi = mid;
  }
  // The search ends on the first key not below the wanted one; lo == count_ is tested first
  // because no entry exists there to read.
  if (lo == count_ || keyAt(lo) != key) return {};
  const char* e = d + qint64(lo) * kEntry;
  return QByteArray::fromRawData(bytes_.constData() + Get<quint32>(e + 8), Get<quint32>(e + 12));
}

}  // namespace talvane::map
