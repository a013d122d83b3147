// The runtime providers the manager feeds, under the manager's names.
#pragma once

#include "client/providers/runtime_providers.hpp"

namespace talvane::manager {

using providers::coreMixedPortProvider;
using providers::coreStatusProvider;
using providers::CoreStatusNotifier;
using providers::delayDataSourceProvider;
using providers::DelayDataSourceNotifier;
using providers::kLogsBound;
using providers::kRequestsBound;
using providers::logsProvider;
using providers::LogsNotifier;
using providers::requestsProvider;
using providers::RequestsNotifier;

}  // namespace talvane::manager
