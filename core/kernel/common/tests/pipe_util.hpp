// Helpers for tests that drive the in-memory pipe.
#pragma once

#include <memory>
#include <string>

#include "core/kernel/common/buf/buffer.hpp"
#include "core/kernel/common/net/deadline/pipe.hpp"

namespace ostrel::testing {

using PipeEnd = std::shared_ptr<deadline::PipeEnd>;

inline Task<IoResult> WriteText(PipeEnd w, std::string s) { co_return co_await w->Write(buf::AsBytes(s)); }

}  // namespace ostrel::testing
