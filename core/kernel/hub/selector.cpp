/*
 * Wraps an outbound's adapter, when it is a select group, in an object that sets and reads the
 * group's choice by name. AsSelector makes the checks and casts, and GroupSelector forwards the
 * calls. Changes go through the group's selecting interface and reads through its general one, two
 * views of the same object. Setting by name blocks the calling thread until the group's task has
 * finished.
 */
#include "core/kernel/hub/selector.hpp"

#include "core/kernel/adapter/outboundgroup/groupbase.hpp"
#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::hub {
namespace {

using constant::AdapterType;

class GroupSelector final : public SelectAble {
 public:
  GroupSelector(constant::ProxyAdapterPtr keep, outboundgroup::SelectAble* s, outboundgroup::ProxyGroup* g)
      : keep_(std::move(keep)), s_(s), g_(g) {}
  // Off the runtime only (the host runs requests on a pool of its own).
  Error Set(const std::string& name) override { return rt::RunAndWait(s_->Set(name)); }
  void ForceSet(const std::string& name) override { s_->ForceSet(name); }
  std::string Now() const override { return g_->Now(); }

 private:
  constant::ProxyAdapterPtr keep_;  // the group the two views point into
  outboundgroup::SelectAble* s_;
  outboundgroup::ProxyGroup* g_;
};

}  // namespace

std::shared_ptr<SelectAble> AsSelector(const constant::ProxyPtr& proxy) {
  if (!proxy) return nullptr;
  constant::ProxyAdapterPtr a = proxy->Adapter();
  if (!a || a->Type() != AdapterType::Selector) return nullptr;
  // The type alone is not enough: an adapter lacking either interface gives null too.
  auto* s = dynamic_cast<outboundgroup::SelectAble*>(a.get());
  auto* g = dynamic_cast<outboundgroup::ProxyGroup*>(a.get());
  if (s && g) return std::make_shared<GroupSelector>(a, s, g);
  return nullptr;
}

bool IsGroup(constant::AdapterType t) {
  switch (t) {
    case AdapterType::Relay:
    case AdapterType::Selector:
    case AdapterType::Fallback:
    case AdapterType::URLTest:
    case AdapterType::LoadBalance:
      return true;
    default:
      return false;
  }
}

}  // namespace ostrel::hub
