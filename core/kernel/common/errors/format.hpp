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


// What kind of value an argument is, for checking formats at compile time.
enum class ArgClass : std::uint8_t { Integer, Real, Bool, Text, Error, Char, Custom };

template <class T>
consteval ArgClass ClassOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) return ArgClass::Bool;
  else if constexpr (std::is_same_v<U, char>) return ArgClass::Char;
  else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) return ArgClass::Integer;
  else if constexpr (std::is_floating_point_v<U>) return ArgClass::Real;
  else if constexpr (std::is_same_v<U, Error>) return ArgClass::Error;
  else if constexpr (std::is_convertible_v<const U&, std::string_view> || std::is_same_v<U, const char*> ||
                     std::is_same_v<std::decay_t<U>, char*>)
    return ArgClass::Text;
  else return ArgClass::Custom;
}

// Never defined as constexpr: reaching one of these during constant
// evaluation makes the compiler name the fault in its error.
void format_has_more_verbs_than_arguments();
void format_has_more_arguments_than_verbs();
void format_has_an_unknown_verb();
void format_ends_inside_a_verb();
void format_wraps_a_value_that_is_not_an_error();
void format_prints_a_non_number_as_a_number();

consteval bool IsNumberClass(ArgClass c) {
  return c == ArgClass::Integer || c == ArgClass::Real || c == ArgClass::Char || c == ArgClass::Bool;
}

template <std::size_t N>
consteval void CheckFormat(std::string_view f, const ArgClass (&classes)[N], std::size_t count) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    ++i;
    while (i < f.size() && (f[i] == '-' || f[i] == '0' || f[i] == '+' || f[i] == ' ' || f[i] == '#')) ++i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    if (i < f.size() && f[i] == '.') {
      ++i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    }
    if (i >= f.size()) format_ends_inside_a_verb();
    char verb = f[i];
    if (verb == '%') continue;
    if (next >= count) format_has_more_verbs_than_arguments();
    ArgClass c = classes[next++];
    switch (verb) {
      case 'v': case 's': case 'q': case 'x': case 'X': case 't': break;
      case 'w':
        if (c != ArgClass::Error) format_wraps_a_value_that_is_not_an_error();
        break;
      case 'd': case 'c': case 'f': case 'F': case 'e': case 'g':
        if (!IsNumberClass(c)) format_prints_a_non_number_as_a_number();
        break;
      default: format_has_an_unknown_verb();
    }
  }
  if (next != count) format_has_more_arguments_than_verbs();
}

}  // namespace fmtdetail

// A format whose text the program builds at run time; it is not checked.
struct RuntimeFormat {
  std::string_view text;
};

// A printf-style format checked against its arguments when it is compiled:
// the verbs, their count and their kinds must fit the arguments.
template <class... A>
class FormatString {
 public:
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& s) : text_(s) {
    constexpr fmtdetail::ArgClass classes[] = {fmtdetail::ClassOf<A>()..., fmtdetail::ArgClass::Custom};
    fmtdetail::CheckFormat(text_, classes, sizeof...(A));
  }
  FormatString(RuntimeFormat r) : text_(r.text) {}
  std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

template <class... A>
using CheckedFormat = FormatString<std::type_identity_t<A>...>;

template <class... A>
std::string Sprintf(CheckedFormat<A...> format, const A&... args) {
  const fmtdetail::Arg list[] = {fmtdetail::Arg(args)..., fmtdetail::Arg(false)};
  return fmtdetail::Format(format.get(), std::span(list, sizeof...(A)), nullptr);
}

template <class... A>
Error Errorf(CheckedFormat<A...> format, const A&... args) {
  const fmtdetail::Arg list[] = {fmtdetail::Arg(args)..., fmtdetail::Arg(false)};
  Error cause;
  std::string text = fmtdetail::Format(format.get(), std::span(list, sizeof...(A)), &cause);
  return cause ? Error::Wrap(std::move(text), std::move(cause)) : Error::New(std::move(text));
}

// A text in double quotes with Go-style escapes ("\n", "\x01", "\u00e9" stays).
std::string Quote(std::string_view s);

}  // namespace ostrel
