// A shared library opened on its first use rather than at the program's
// start: each library the core links costs its start-up the loading and
// symbol binding, whether or not a configuration ever needs it.
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace ostrel::lazylib {

class Library {
 public:
  explicit Library(const char* soname) : soname_(soname) {}

  // The named symbol, nullptr when the library or the symbol is missing
  // (Error() then says why).
  template <typename Fn>
  Fn* Symbol(const char* name) {
    std::call_once(once_, [this] {
      handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
      if (!handle_) error_ = Text(::dlerror());
    });
    if (!handle_) return nullptr;
    return reinterpret_cast<Fn*>(::dlsym(handle_, name));
  }

  const std::string& Error() const { return error_; }
  const char* Name() const { return soname_; }

 private:
  static std::string Text(const char* e) { return e ? e : "cannot be opened"; }

  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace ostrel::lazylib

// Defines the C function NAME of the library that LIB (a Library&) opens,
// with the signature its header declares (the compiler holds the two
// together), forwarding each call to the library's own; FAIL is the result
// when the library or the function is missing. The program's definitions
// are not exported, so the library's own calls still reach its own code.
#define OSTREL_LAZY_FN(lib, ret, name, fail, params, args) \
  extern "C" ret name params {                             \
    static auto* target = (lib).Symbol<ret params>(#name); \
    if (!target) return fail;                              \
    return target args;                                    \
  }
