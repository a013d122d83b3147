// Typed atomic variables: read and replaced by any task without a lock, and
// serialised as their plain value (JSON glue in atomic_json.hpp, YAML glue in
// atomic_yaml.hpp, so that users of the atomics alone pull in neither library).
//
// The variables are neither copyable nor movable, like std::atomic; the New*
// constructors return them as prvalues.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "core/kernel/common/errors/errors.hpp"

// AddressSanitizer builds, by g++'s mark or clang's.
#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_ATOMIC_SHOW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_ATOMIC_SHOW 1
#endif
#endif
#ifndef OSTREL_ATOMIC_SHOW
#define OSTREL_ATOMIC_SHOW 0
#endif

namespace ostrel::atomic {

// A decode function for SetFromYAML: fills the given target from the YAML
// node being read, returning the decoder's error.
template <class D, class T>
concept DecodeFunc = std::is_invocable_r_v<Error, D&, T&>;

namespace detail {
// Decodes into a fresh value and hands it over only when decoding succeeded.
template <class T, class D, class S>
Error DecodeInto(D& decode, S&& store) {
  T fresh{};
  if (Error err = std::invoke(decode, fresh)) return err;
  std::forward<S>(store)(std::move(fresh));
  return {};
}
}  // namespace detail

class Bool {
 public:
  constexpr Bool() noexcept = default;
  constexpr explicit Bool(bool v) noexcept : value_(v ? 1u : 0u) {}
  Bool(const Bool&) = delete;
  Bool& operator=(const Bool&) = delete;

  bool Load() const noexcept { return value_.load() != 0; }
  void Store(bool v) noexcept { value_.store(v ? 1u : 0u); }
  bool Swap(bool v) noexcept { return value_.exchange(v ? 1u : 0u) != 0; }

  std::string String() const { return Load() ? "true" : "false"; }

  bool AsYAML() const noexcept { return Load(); }
  template <DecodeFunc<bool> D>
  Error SetFromYAML(D&& decode) {
    return detail::DecodeInto<bool>(decode, [this](bool v) { Store(v); });
  }

 private:
  std::atomic<std::uint32_t> value_{0};
};

class Int32 {
 public:
  constexpr Int32() noexcept = default;
  constexpr explicit Int32(std::int32_t v) noexcept : value_(v) {}
  Int32(const Int32&) = delete;
  Int32& operator=(const Int32&) = delete;

  std::int32_t Load() const noexcept { return value_.load(); }
  void Store(std::int32_t v) noexcept { value_.store(v); }
  std::int32_t Swap(std::int32_t v) noexcept { return value_.exchange(v); }
  bool CompareAndSwap(std::int32_t old, std::int32_t desired) noexcept {
    return value_.compare_exchange_strong(old, desired);
  }

 private:
  std::atomic<std::int32_t> value_{0};
};

class Int64 {
 public:
  constexpr Int64() noexcept = default;
  constexpr explicit Int64(std::int64_t v) noexcept : value_(v) {}
  Int64(const Int64&) = delete;
  Int64& operator=(const Int64&) = delete;

  std::int64_t Load() const noexcept { return value_.load(); }
  void Store(std::int64_t v) noexcept { value_.store(v); }
  std::int64_t Swap(std::int64_t v) noexcept { return value_.exchange(v); }
  // Returns the new value; overflow wraps around as two's complement.
  std::int64_t Add(std::int64_t delta) noexcept {
    std::int64_t prev = value_.fetch_add(delta);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(prev) + static_cast<std::uint64_t>(delta));
  }

  std::string String() const { return std::to_string(Load()); }

  std::int64_t AsYAML() const noexcept { return Load(); }
  template <DecodeFunc<std::int64_t> D>
  Error SetFromYAML(D&& decode) {
    return detail::DecodeInto<std::int64_t>(decode, [this](std::int64_t v) { Store(v); });
  }

 private:
  std::atomic<std::int64_t> value_{0};
};

// An enumeration kept in a signed 32-bit integer.
template <class E>
class Int32Enum {
  static_assert(std::is_enum_v<E>, "Int32Enum holds an enumeration");
  static_assert(sizeof(E) <= sizeof(std::int32_t), "the enumeration's values must fit 32 bits");

 public:
  constexpr Int32Enum() noexcept = default;
  constexpr explicit Int32Enum(E v) noexcept : value_(static_cast<std::int32_t>(v)) {}
  Int32Enum(const Int32Enum&) = delete;
  Int32Enum& operator=(const Int32Enum&) = delete;

  E Load() const noexcept { return static_cast<E>(value_.load()); }
  void Store(E v) noexcept { value_.store(static_cast<std::int32_t>(v)); }

  E AsYAML() const noexcept { return Load(); }
  template <DecodeFunc<E> D>
  Error SetFromYAML(D&& decode) {
    return detail::DecodeInto<E>(decode, [this](E v) { Store(v); });
  }

 private:
  std::atomic<std::int32_t> value_{0};
};

// An atomic pointer to an immutable copy of a T. Null means nothing was ever
// stored; reads then give T{}.
//
// Reclamation uses split reference counts: the one 64-bit word holds the
// copy's address (16-byte aligned, kept shifted right by 4 in the low 44 bits)
// and, in the high 20 bits, how many readers took the copy through this word.
// A reader adds one to the word, reads the copy, then takes its count back off
// the word while the word still points at that copy. The writer that replaces
// the copy moves the word's reader count onto the copy's own counter; readers
// that come back after that count down the copy's counter instead. Whoever
// brings that counter to zero frees the copy. A copy is installed exactly once,
// so "the word still points at it" cannot be fooled by a reused address while
// a reader holds it. Everything is lock-free and sequentially consistent; the
// reader count allows about a million readers inside one Load at a time.
//
// CompareAndSwap compares with T's operator==. For interface holders that
// means shared_ptr identity (same object, or both empty); holders without an
// operator== (std::any, std::function) cannot be compared and are refused at
// compile time.
template <class T>
class TypedValue {
  static_assert(std::is_default_constructible_v<T>, "reads of an empty TypedValue give T{}");
  static_assert(sizeof(void*) == 8, "the packed word needs 64-bit addresses");

 public:
  constexpr TypedValue() noexcept = default;
  // Counts as stored even when v is T{}.
  explicit TypedValue(T v) : word_(Pack(MakeNode(std::move(v)))) { Show(NodeOf(word_.load())); }
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;
  ~TypedValue() {
    std::uint64_t w = word_.load();
    if (Node* n = NodeOf(w)) Unref(n, static_cast<std::int64_t>(CountOf(w)));
  }

  T Load() const { return LoadOk().first; }

  std::pair<T, bool> LoadOk() const {
    Ref r(*this);
    if (!r.node) return {T{}, false};
    return {r.node->value, true};
  }

  void Store(T v) {
    Node* fresh = MakeNode(std::move(v));
    Retire(word_.exchange(Pack(fresh)));
    Show(fresh);
    version_.fetch_add(1);
  }

  // Returns the replaced value, or T{} when nothing was stored.
  T Swap(T v) {
    Node* fresh = MakeNode(std::move(v));
    Retirer prev{word_.exchange(Pack(fresh))};
    Show(fresh);
    version_.fetch_add(1);
    Node* old = NodeOf(prev.word);
    // The old copy stays alive until its reader count is handed over.
    return old ? old->value : T{};
  }

  bool CompareAndSwap(const T& old, T desired)
    requires std::equality_comparable<T>
  {
    std::unique_ptr<Node> fresh(MakeNode(std::move(desired)));
    for (;;) {
      Ref r(*this);
      bool same = r.node ? r.node->value == old : T{} == old;
      if (!same) return false;
      // Only the address matters; reader counts change under us all the time.
      std::uint64_t expected = word_.load();
      while (NodeOf(expected) == r.node) {
        if (word_.compare_exchange_weak(expected, Pack(fresh.get()))) {
          Show(fresh.release());
          version_.fetch_add(1);
          // Our own reader count moves with the others; r gives it back
          // through the copy's counter.
          Retire(expected);
          return true;
        }
      }
    }
  }

  // Counts the stores: a reader that saw a version before a Load holds a
  // value that is still current while the version stays the same. A plain
  // load, for hot paths that keep what they derived from the value.
  std::uint64_t Version() const noexcept { return version_.load(); }

  T AsYAML() const { return Load(); }
  template <DecodeFunc<T> D>
  Error SetFromYAML(D&& decode) {
    return detail::DecodeInto<T>(decode, [this](T&& v) { Store(std::move(v)); });
  }

 private:
  struct alignas(16) Node {
    explicit Node(T v) : value(std::move(v)) {}
    const T value;
    // Reader counts handed over by the writer minus readers that came back
    // after the handover; may dip below zero until the handover arrives.
    std::atomic<std::int64_t> refs{0};
  };

  static constexpr int kAddrBits = 44;
  static constexpr std::uint64_t kAddrMask = (std::uint64_t{1} << kAddrBits) - 1;
  static constexpr std::uint64_t kOneReader = std::uint64_t{1} << kAddrBits;

  static Node* MakeNode(T v) {
    Node* n = new Node(std::move(v));
    auto a = reinterpret_cast<std::uintptr_t>(n);
    if ((a & 15) != 0 || (a >> 4) > kAddrMask) {
      delete n;
      throw std::runtime_error("TypedValue: copy address does not fit the packed word");
    }
    return n;
  }
  static std::uint64_t Pack(Node* n) noexcept { return reinterpret_cast<std::uintptr_t>(n) >> 4; }
  static Node* NodeOf(std::uint64_t w) noexcept {
    return reinterpret_cast<Node*>(static_cast<std::uintptr_t>((w & kAddrMask) << 4));
  }
  static std::uint64_t CountOf(std::uint64_t w) noexcept { return w >> kAddrBits; }

  static void Unref(Node* n, std::int64_t delta) noexcept {
    if (n->refs.fetch_add(delta) + delta == 0) delete n;
  }
  // Hands the reader count of a replaced word over to its copy.
  static void Retire(std::uint64_t replaced) noexcept {
    if (Node* n = NodeOf(replaced)) Unref(n, static_cast<std::int64_t>(CountOf(replaced)));
  }

  struct Retirer {
    std::uint64_t word;
    ~Retirer() { Retire(word); }
  };

  // One reader's hold on the current copy (node null when nothing was stored).
  struct Ref {
    explicit Ref(const TypedValue& v) : owner(v) {
      // The word never returns to null once stored, so a non-null look-ahead
      // guarantees the increment lands on a copy.
      if (NodeOf(v.word_.load()) == nullptr) return;
      node = NodeOf(v.word_.fetch_add(kOneReader));
    }
    ~Ref() {
      if (!node) return;
      std::uint64_t w = owner.word_.load();
      while (NodeOf(w) == node) {
        if (owner.word_.compare_exchange_weak(w, w - kOneReader)) return;
      }
      Unref(node, -1);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    const TypedValue& owner;
    Node* node = nullptr;
  };

  mutable std::atomic<std::uint64_t> word_{0};
  std::atomic<std::uint64_t> version_{0};
#if OSTREL_ATOMIC_SHOW
  // The leak checker cannot read the packed word: a plain copy of the
  // current address keeps the copy in its sight.
  std::atomic<Node*> shown_{nullptr};
  void Show(Node* n) noexcept { shown_.store(n, std::memory_order_relaxed); }
#else
  static void Show(Node*) noexcept {}
#endif
};

inline Bool NewBool(bool v) noexcept { return Bool(v); }
inline Int32 NewInt32(std::int32_t v) noexcept { return Int32(v); }
inline Int64 NewInt64(std::int64_t v) noexcept { return Int64(v); }
template <class E>
Int32Enum<E> NewInt32Enum(E v) noexcept {
  return Int32Enum<E>(v);
}
template <class T>
TypedValue<T> NewTypedValue(T v) {
  return TypedValue<T>(std::move(v));
}

}  // namespace ostrel::atomic
