// A trie of domain labels that keeps a value per pattern and finds the value
// that applies to a name: an exact label wins over "*" at the same position,
// "*" wins over the dot wildcard, and deeper patterns win over shorter ones.
// The trie is entered at the rightmost label.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/component/trie/domain.hpp"
#include "core/kernel/component/trie/domain_set.hpp"

namespace ostrel::trie {

// The value of tries that only record membership.
struct Empty {};

template <class T>
class DomainTrie;

template <class T>
class Node {
 public:
  // The stored value; only nodes given out by Search are sure to hold one.
  const T& Data() const { return *data_; }
  bool HasData() const noexcept { return data_.has_value(); }

 private:
  friend class DomainTrie<T>;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using ChildMap = std::unordered_map<std::string, std::unique_ptr<Node>, Hash, std::equal_to<>>;

  Node* GetChild(std::string_view label) const {
    if (childMap_) {
      auto it = childMap_->find(label);
      return it == childMap_->end() ? nullptr : it->second.get();
    }
    if (childNode_ && childStr_ == label) return childNode_.get();
    return nullptr;
  }

  Node* GetOrNewChild(std::string_view label) {
    if (Node* n = GetChild(label)) return n;
    auto fresh = std::make_unique<Node>();
    Node* raw = fresh.get();
    if (!childMap_ && !childNode_) {
      childNode_ = std::move(fresh);
      childStr_ = std::string(label);
      return raw;
    }
    if (!childMap_) {
      childMap_ = std::make_unique<ChildMap>();
      childMap_->emplace(std::move(childStr_), std::move(childNode_));
      childStr_.clear();
      childNode_.reset();
    }
    childMap_->emplace(std::string(label), std::move(fresh));
    return raw;
  }

  // Calls f(label, child) for every child until it returns false; false
  // when stopped.
  template <class F>
  bool ForeachChild(F&& f) const {
    if (childMap_) {
      for (const auto& [label, child] : *childMap_)
        if (!f(std::string_view(label), *child)) return false;
    } else if (childNode_) {
      return f(std::string_view(childStr_), *childNode_);
    }
    return true;
  }

  void Optimize() {
    if (childNode_) {
      childStr_.shrink_to_fit();
      childNode_->Optimize();
    }
    if (!childMap_) return;
    if (childMap_->empty()) {
      childMap_.reset();
    } else if (childMap_->size() == 1) {
      auto it = childMap_->begin();
      childStr_ = it->first;
      childNode_ = std::move(it->second);
      childMap_.reset();
      Optimize();
    } else {
      auto rebuilt = std::make_unique<ChildMap>();
      rebuilt->reserve(childMap_->size());
      for (auto& [label, child] : *childMap_) {
        child->Optimize();
        rebuilt->emplace(std::string(label), std::move(child));
      }
      childMap_ = std::move(rebuilt);
    }
  }

  std::unique_ptr<ChildMap> childMap_;  // set once there are two or more children
  std::unique_ptr<Node> childNode_;     // the single child while there is no map
  std::string childStr_;
  std::optional<T> data_;
};

template <class T>
class DomainTrie {
 public:
  // Stores `value` for `pattern`, replacing the value of an equal pattern.
  // Fails with ErrInvalidDomain.
  Error Insert(std::string_view pattern, T value) {
    std::string lowered;
    std::vector<std::string_view> labels;
    if (!detail::ValidAndSplitDomain(pattern, lowered, labels)) return ErrInvalidDomain();
    std::span<const std::string_view> all(labels);
    if (labels.front() == kComplexWildcard) {
      auto rest = all.subspan(1);
      InsertLabels(rest, value);
      InsertLabels(rest, std::move(value), kDotWildcard);
    } else {
      InsertLabels(all, std::move(value));
    }
    return {};
  }

  // The node whose value applies to `name`; null when none does.
  const Node<T>* Search(std::string_view name) const {
    // Scratch kept per thread: lookups run for every connection, and the
    // search never calls back into another one.
    thread_local std::string lowered;
    thread_local std::vector<std::string_view> labels;
    if (!detail::ValidAndSplitDomain(name, lowered, labels) || labels.front().empty()) return nullptr;
    const Node<T>* n = SearchFrom(&root_, labels);
    return n && n->HasData() ? n : nullptr;
  }

  // Compacts the trie after the last insertion.
  void Optimize() { root_.Optimize(); }

  bool IsEmpty() const noexcept { return !root_.childMap_ && !root_.childNode_; }

  // Calls visitor(pattern, value) for every stored pattern until it returns
  // false. Dot-wildcard entries are given in their "+." form.
  void Foreach(const std::function<bool(std::string_view, const T&)>& visitor) const {
    std::vector<std::string_view> path;
    root_.ForeachChild([&](std::string_view label, const Node<T>& child) {
      return Walk(child, label, path, visitor);
    });
  }

  // The patterns as a succinct set; null when the trie holds none.
  std::shared_ptr<DomainSet> NewDomainSet() const {
    std::vector<std::string> patterns;
    Foreach([&](std::string_view pattern, const T&) {
      patterns.emplace_back(pattern);
      return true;
    });
    return DomainSet::FromPatterns(std::move(patterns));
  }

 private:
  // Walks from the last label to the first, then `front` when given.
  void InsertLabels(std::span<const std::string_view> labels, T value,
                    std::optional<std::string_view> front = std::nullopt) {
    Node<T>* n = &root_;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) n = n->GetOrNewChild(*it);
    if (front) n = n->GetOrNewChild(*front);
    n->data_ = std::move(value);
  }

  static const Node<T>* SearchFrom(const Node<T>* n, std::span<const std::string_view> labels) {
    if (labels.empty()) return n;
    const std::string_view last = labels.back();
    auto rest = labels.first(labels.size() - 1);
    if (const Node<T>* c = n->GetChild(last)) {
      if (const Node<T>* r = SearchFrom(c, rest); r && r->HasData()) return r;
    }
    if (const Node<T>* c = n->GetChild(kWildcard)) {
      if (const Node<T>* r = SearchFrom(c, rest); r && r->HasData()) return r;
    }
    return n->GetChild(kDotWildcard);
  }

  // Depth first; `path` holds the labels from the root down to the parent.
  // False once the visitor asked to stop.
  static bool Walk(const Node<T>& n, std::string_view label, std::vector<std::string_view>& path,
                   const std::function<bool(std::string_view, const T&)>& visitor) {
    path.push_back(label);
    bool more = true;
    if (n.HasData()) {
      // A dot-wildcard entry (its first label empty) is given as "+.".
      std::string pattern;
      if (path.size() > 1 && path.back().empty()) pattern += kComplexWildcard;
      for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (it != path.rbegin()) pattern += kDomainStep;
        pattern += *it;
      }
      more = visitor(pattern, *n.data_);
    }
    if (more) {
      more = n.ForeachChild([&](std::string_view childLabel, const Node<T>& child) {
        return Walk(child, childLabel, path, visitor);
      });
    }
    path.pop_back();
    return more;
  }

  Node<T> root_;
};

}  // namespace ostrel::trie
