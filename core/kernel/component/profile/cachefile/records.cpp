/*
 * Converts the cache records to and from MessagePack maps keyed by field name. Encoding writes the
 * fields in a fixed order. Decoding runs ReadMap over the entries and lets a lambda fill the
 * record, so order does not matter, unknown names are skipped and missing ones keep their
 * defaults. Any error discards the whole record.
 */
#include "core/kernel/component/profile/cachefile/records.hpp"

#include <algorithm>

#include "core/kernel/component/profile/cachefile/msgpack.hpp"

namespace ostrel::cachefile {

namespace {

std::string_view AsText(const std::uint8_t* p, std::size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// Calls field(name, reader) for every entry of the map at the front of data;
// field returns false for a name it does not know, whose value is skipped.
template <class F>
Error ReadMap(std::string_view data, F&& field) {
  // Bytes left after the last entry are not looked at.
  msgpack::Reader r(data);
  auto [entries, err] = r.MapHeader();
  if (err) return err;
  for (std::uint32_t i = 0; i < entries; ++i) {
    auto [name, nerr] = r.Bytes();
    if (nerr) return nerr;
    if (!name) return Error::New("msgpack: nil map key");
    // Set by field, whose return value carries only errors. With known true, field must have
    // consumed the value, or the next name would be read from the wrong place.
    bool known = false;
    if (Error err = field(*name, r, known)) return err;
    if (!known) {
      if (Error err = r.Skip()) return err;
    }
  }
  return {};
}

}  // namespace

std::string EncodeEtagWithHash(const EtagWithHash& v) {
  msgpack::Writer w;
  // Must equal the number of name and value pairs written below.
  w.MapHeader(3);
  w.Str("Hash");
  w.Bin(AsText(v.Hash.data(), v.Hash.size()));
  w.Str("ETag");
  w.Str(v.ETag);
  w.Str("Time");
  w.Time(v.Time);
  return w.Take();
}

errors::Result<EtagWithHash> DecodeEtagWithHash(std::string_view data) {
  EtagWithHash v;
  Error err = ReadMap(data, [&v](const std::string& name, msgpack::Reader& r, bool& known) -> Error {
    known = true;
    if (name == "Hash") {
      auto [raw, e] = r.Bytes();
      if (e) return e;
      // A nil hash leaves the digest as it was, all zero unless an earlier entry set it.
      if (!raw) return {};
      // The copy below does not check bounds, so any length but 16 has to stop here.
      if (raw->size() != v.Hash.size()) return Error::New("invalid hash length");
      std::copy(raw->begin(), raw->end(), v.Hash.begin());
      return {};
    }
    if (name == "ETag") {
      auto [raw, e] = r.Bytes();
      if (e) return e;
      v.ETag = raw.value_or(std::string());
      return {};
    }
    if (name == "Time") {
      auto [t, e] = r.Time();
      if (!e) v.Time = t;
      return e;
    }
    known = false;
    return {};
  });
  if (err) return err;
  return {std::move(v), Error()};
}

std::string EncodeStorageData(const StorageData& v) {
  msgpack::Writer w;
  w.MapHeader(2);
  w.Str("Data");
  if (v.Data) {
    w.Bin(AsText(v.Data->data(), v.Data->size()));
  } else {
    // Nil keeps an absent payload distinct from an empty one, which is written as a zero-length
    // blob.
    w.Nil();
  }
  w.Str("Time");
  w.Time(v.Time);
  return w.Take();
}

errors::Result<StorageData> DecodeStorageData(std::string_view data) {
  StorageData v;
  Error err = ReadMap(data, [&v](const std::string& name, msgpack::Reader& r, bool& known) -> Error {
    known = true;
    if (name == "Data") {
      auto [raw, e] = r.Bytes();
      if (e) return e;
      if (raw) {
        v.Data.emplace(raw->begin(), raw->end());
      } else {
        // Matters when the name occurs twice: the later nil then clears the earlier payload.
        v.Data.reset();
      }
      return {};
    }
    if (name == "Time") {
      auto [t, e] = r.Time();
      if (!e) v.Time = t;
      return e;
    }
    known = false;
    return {};
  });
  if (err) return err;
  return {std::move(v), Error()};
}

}  // namespace ostrel::cachefile
