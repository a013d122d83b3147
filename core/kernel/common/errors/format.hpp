// Printf-style formatting with the verbs the kernel's messages use:
//   %v  natural form     %s  text          %d  decimal      %q  quoted text
//   %w  wrapped error    %x/%X  hex         %t  boolean      %f/%g/%e  reals
//   %c  character        %%  a percent sign
// Flags "-", "0", "+", " " and "#", a width and a precision work as in printf.
// Errorf returns an Error that wraps the first %w argument.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/kernel/common/errors/errors.hpp"

namespace ostrel {

namespace fmtdetail {

struct Arg {
  enum class Kind : std::uint8_t { Int, Uint, Double, Bool, Text, Error, Char, Pointer, Custom };
  Kind kind;
  union {
    long long i;
    unsigned long long u;
    double d;
    bool b;
    std::string_view s;
    const Error* e;
    const void* p;
  };
  // For Custom: renders the value's natural form.
  std::string (*render)(const void*) = nullptr;

  Arg(bool v) : kind(Kind::Bool), b(v) {}
  Arg(char v) : kind(Kind::Char), i(static_cast<unsigned char>(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char>)
  Arg(T v) : kind(Kind::Int), i(v) {}
  template <class T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  Arg(T v) : kind(Kind::Uint), u(v) {}
  template <class T>
    requires std::is_enum_v<T>
  Arg(T v) : kind(Kind::Int), i(static_cast<long long>(v)) {}
  Arg(double v) : kind(Kind::Double), d(v) {}
  Arg(float v) : kind(Kind::Double), d(v) {}
  Arg(std::string_view v) : kind(Kind::Text), s(v) {}
  Arg(const std::string& v) : kind(Kind::Text), s(v) {}
  Arg(const char* v) : kind(Kind::Text), s(v ? std::string_view(v) : std::string_view("<nil>")) {}
  Arg(const Error& v) : kind(Kind::Error), e(&v) {}
  // Any type with a String() member prints through it.
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  Arg(const T& v)
      : kind(Kind::Custom), p(&v), render([](const void* q) -> std::string {
          return static_cast<const T*>(q)->String();
        }) {}
};

std::string Format(std::string_view format, std::span<const Arg> args, Error* wrapped);

}  // namespace fmtdetail

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const fmtdetail::Arg list[] = {fmtdetail::Arg(args)..., fmtdetail::Arg(false)};
  return fmtdetail::Format(format, std::span(list, sizeof...(A)), nullptr);
}

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const fmtdetail::Arg list[] = {fmtdetail::Arg(args)..., fmtdetail::Arg(false)};
  Error cause;
  std::string text = fmtdetail::Format(format, std::span(list, sizeof...(A)), &cause);
  return cause ? Error::Wrap(std::move(text), std::move(cause)) : Error::New(std::move(text));
}

// A text in double quotes with Go-style escapes ("\n", "\x01", "\u00e9" stays).
std::string Quote(std::string_view s);

}  // namespace ostrel
