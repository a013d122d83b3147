#include "core/kernel/common/singleflight/singleflight.hpp"

#include <typeinfo>

namespace ostrel::singleflight {

Error NewPanicError(std::exception_ptr raised) {
  // No portable stack trace of the failing task: the stack text stays empty.
  const std::string stack;
  try {
    std::rethrow_exception(raised);
  } catch (const Error& e) {
    return Error::Wrap(e.Text() + "\n\n" + stack, e);
  } catch (const std::exception& e) {
    return Error::New(std::string(e.what()) + "\n\n" + stack);
  } catch (...) {
    return Error::New("unknown exception\n\n" + stack);
  }
}

}  // namespace ostrel::singleflight
