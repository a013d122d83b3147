/*
 * Queues the function on the shared io_context, so it never runs inside the call to Go, and
 * reports whatever it throws under name.
 */
#include "core/kernel/common/utils/go.hpp"

#include <boost/asio/post.hpp>

#include <exception>
#include <utility>

#include "core/kernel/common/runtime/runtime.hpp"

namespace ostrel::utils {

void Go(std::function<void()> fn, std::string_view name) {
  asio::post(rt::IoContext(), [fn = std::move(fn), name] {
    try {
      fn();
    } catch (...) {
      rt::ReportFault(name, std::current_exception());
    }
  });
}

}  // namespace ostrel::utils
