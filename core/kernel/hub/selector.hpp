// The client chooses members of select groups by name; this is the one view
// of a group the host needs for that.
#pragma once

#include <memory>
#include <string>

#include "core/kernel/common/errors/errors.hpp"
#include "core/kernel/constant/adapters.hpp"

namespace ostrel::hub {

class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Chooses a member; "proxy not exist" for a name that is no member. Waits
  // for what the choice starts, so it is for threads outside the runtime.
  virtual Error Set(const std::string& name) = 0;
  // Stores the name without a check; the empty name clears the choice.
  virtual void ForceSet(const std::string& name) = 0;
  virtual std::string Now() const = 0;
};

// The select group behind an outbound, or null: only groups of the select
// type can be chosen by the client.
std::shared_ptr<SelectAble> AsSelector(const constant::ProxyPtr& proxy);

// Whether the outbound is one of the five group types.
bool IsGroup(constant::AdapterType t);

}  // namespace ostrel::hub
