// DNS-side enumerations and the per-query context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/common/runtime/context.hpp"
#include "core/kernel/constant/enum.hpp"
#include "core/kernel/constant/listener.hpp"

namespace ostrel::constant {

// Address family preference.
struct DNSPrefer {
  enum E : std::int32_t { DualStack = 0, IPv4Only = 1, IPv6Only = 2, IPv4Prefer = 3, IPv6Prefer = 4 };
  static constexpr std::string_view kTypeName = "constant.DNSPrefer";
  OSTREL_ENUM_BODY(DNSPrefer);
  std::string AsTextForm() const { return String(); }
  // Lower-cases its input; an unknown text gives "dual" without an error.
  Error SetFromText(std::string_view text);
};

// How the fake-IP filter list is read.
struct FilterMode {
  enum E : std::int32_t { FilterBlackList = 0, FilterWhiteList = 1, FilterRule = 2 };
  static constexpr std::string_view kTypeName = "constant.FilterMode";
  OSTREL_ENUM_BODY(FilterMode);
  std::string AsTextForm() const { return String(); }
  // "blacklist", "whitelist" or "rule" (any case), else "invalid mode".
  Error SetFromText(std::string_view text);
};

// The context of one DNS query: a cancellation scope, an id and how the
// query was answered.
class DNSContext {
 public:
  DNSContext(ContextPtr ctx, UUID id) : ctx_(std::move(ctx)), id_(id) {}
  // A new context under ctx with a fresh id.
  static std::shared_ptr<DNSContext> New(ContextPtr ctx) {
    return std::make_shared<DNSContext>(std::move(ctx), utils::NewIDV4());
  }

  const ContextPtr& Context() const { return ctx_; }
  std::optional<TimePoint> Deadline() const { return ctx_->Deadline(); }
  bool Done() const { return ctx_->Done(); }
  Error Err() const { return ctx_->Err(); }

  UUID ID() const { return id_; }
  void SetType(std::string tp) { tp_ = std::move(tp); }
  const std::string& Type() const { return tp_; }

 private:
  ContextPtr ctx_;
  UUID id_;
  std::string tp_;
};

}  // namespace ostrel::constant
