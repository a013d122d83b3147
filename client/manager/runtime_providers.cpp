/*
 * Defines the notifier providers for core status, logs, requests and delay data, each given its
 * own name as a string and the keep-alive lifetime.
 */
#include "client/manager/runtime_providers.hpp"

namespace talvane::manager {

using state::Lifetime;

const state::NotifierProvider<CoreStatusNotifier> coreStatusProvider{"coreStatusProvider", Lifetime::kKeepAlive};
const state::NotifierProvider<LogsNotifier> logsProvider{"logsProvider", Lifetime::kKeepAlive};
const state::NotifierProvider<RequestsNotifier> requestsProvider{"requestsProvider", Lifetime::kKeepAlive};
const state::NotifierProvider<DelayDataSourceNotifier> delayDataSourceProvider{"delayDataSourceProvider",
                                                                               Lifetime::kKeepAlive};

}  // namespace talvane::manager
