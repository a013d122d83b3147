// The parallel query of a list of upstream clients: all are asked at once,
// the first good answer wins.
#pragma once

#include <vector>

#include "core/kernel/dns/client/client.hpp"

namespace ostrel::dns {

struct BatchResult {
  dnsmsg::Msg msg;
  bool cacheable = true;
  Error err;  // nil: msg is the answer
};

// A SERVFAIL or REFUSED reply counts as a failed client. A bare fixed-answer
// client in the list answers at once (not cacheable).
Task<BatchResult> BatchExchange(ContextPtr ctx, std::vector<ClientPtr> clients, dnsmsg::Msg m);

const Error& ErrAllFailed();  // "all DNS requests failed"

}  // namespace ostrel::dns
