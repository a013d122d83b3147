// The headers of the kernel's test peers and servers that the protocol
// benches include, precompiled once for them in the test build (see
// bench/CMakeLists.txt): without it they took about two thirds of each
// bench's compile. It is compiled on its own, so it has no include guard.

#include "cmake/pch.hpp"

#include <benchmark/benchmark.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bench/report.hpp"
#include "bench/upload_sink.hpp"
#include "core/kernel/adapter/outbound/trojan.hpp"
#include "core/kernel/adapter/outbound/vless.hpp"
#include "core/kernel/adapter/tests/daemons.hpp"
#include "core/kernel/adapter/tests/peers.hpp"
#include "core/kernel/common/net/relay.hpp"
#include "core/kernel/common/net/socket.hpp"
#include "core/kernel/common/tests/run_task.hpp"
#include "core/kernel/component/tests/tls_fixtures.hpp"
#include "core/kernel/constant/path.hpp"
#include "core/kernel/listener/inbound/access.hpp"
#include "core/kernel/listener/tests/listener_test_util.hpp"
#include "core/kernel/listener/trojan/trojan.hpp"
#include "core/kernel/listener/vless/vless.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/process.hpp"
#include "testsupport/tempdir.hpp"
