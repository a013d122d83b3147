// Replacing a running listener of the port manager without losing it to a
// replacement that cannot open.
#pragma once

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel::listener {

// Closes and forgets the listener in slot, if any.
template <class P>
void CloseSlot(P& slot) {
  if (slot) {
    slot->Close();
    slot.reset();
  }
}

// Puts open()'s listener into slot. The new one is opened while the old one
// still serves, so one that cannot open leaves the old running. Only when
// the old one may itself be in the way (onPort: it holds a port of the new
// one) is it closed and the open tried again; should that fail too,
// reopen() puts the old one back. The error is open()'s.
template <class P, class Open, class Reopen>
Error Replace(P& slot, bool onPort, Open open, Reopen reopen) {
  auto r = open();
  if (r.err() && slot && onPort) {
    CloseSlot(slot);
    r = open();
    if (r.err()) {
      auto back = reopen();
      if (!back.err()) slot = back.value();
    }
  }
  if (r.err()) return r.err();
  CloseSlot(slot);
  slot = r.value();
  return {};
}

}  // namespace ostrel::listener
