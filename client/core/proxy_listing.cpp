#include "client/core/proxy_listing.hpp"

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvane::core {

namespace {

// The keys of a proxy (an object three levels down) that are kept.
constexpr std::array<std::string_view, 7> kKept = {"name", "type", "now", "all", "hidden", "testUrl", "icon"};
constexpr size_t kProxyDepth = 3;
// Up to this many keys an object is searched by walking it.
constexpr size_t kIndexFrom = 16;

bool Kept(std::string_view key) {
  for (const auto k : kKept)
    if (k == key) return true;
  return false;
}

// Builds the document as the JSON library's own reader would (a repeated key
// keeps its first place and takes the last value), without its walk over an
// object's keys for every key added.
class ListingBuilder {
 public:
  explicit ListingBuilder(Json& root) : root_(root) {}

  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Put(Json(v)); }
  bool string(Json::string_t& v) { return Put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return Put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Json::string_t& k) {
    if (skipping_) return true;
    if (open_.size() == kProxyDepth && !Kept(k)) {
      skipping_ = true;
      skipNest_ = 0;
      return true;
    }
    slot_ = &Slot(open_.back(), std::move(k));
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  struct Frame {
    Json* value;
    // Key to place, made once the object is large.
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  static Json& Slot(Frame& f, std::string&& key) {
    auto& object = f.value->get_ref<Json::object_t&>();
    if (!f.index && object.size() >= kIndexFrom) {
      f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      f.index->reserve(object.size() * 2);
      for (size_t i = 0; i < object.size(); ++i) f.index->emplace(object.begin()[static_cast<std::ptrdiff_t>(i)].first, i);
    }
    if (f.index) {
      const auto [at, added] = f.index->emplace(key, object.size());
      if (!added) return object.begin()[static_cast<std::ptrdiff_t>(at->second)].second;
    } else {
      for (auto& entry : object)
        if (entry.first == key) return entry.second;
    }
    object.emplace_back(std::move(key), nullptr);
    return object.back().second;
  }

  // Where the next value goes.
  Json* Place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* parent = open_.back().value;
    if (parent->is_array()) {
      auto& array = parent->get_ref<Json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool Put(Json&& value) {
    if (skipping_) {
      skipping_ = skipNest_ > 0;
      return true;
    }
    Place(std::move(value));
    return true;
  }

  bool Open(Json&& container) {
    if (skipping_) {
      ++skipNest_;
      return true;
    }
    open_.push_back(Frame{Place(std::move(container)), nullptr});
    return true;
  }

  bool Close() {
    if (skipping_) {
      skipping_ = --skipNest_ > 0;
      return true;
    }
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Frame> open_;
  Json* slot_ = nullptr;
  // Inside a value under a key that is dropped, and how deep in it.
  bool skipping_ = false;
  int skipNest_ = 0;
};

}  // namespace

Json ReadProxyListing(std::string_view text) {
  Json root;
  ListingBuilder builder(root);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return root;
}

}  // namespace talvane::core
