#pragma once
// printf-style formatting with the verbs the service's message texts use
// (%s %d %v %+v %q %t %f %.Nf %g %x %c %%). Message formats are kept exactly
// as the system writes them, so they are filled here rather than rewritten
// for another syntax.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nb::json {
class Value;
// Defined by the JSON codec, which sits above the errors: the reference is
// taken where a value is formatted, so the errors library needs no codec.
std::string ToDisplayString(const Value& v);
}

namespace nb::errors {

struct ResponseError;

// One argument, type-erased.
struct FmtArg {
  enum class T { Str, Int, Uint, Float, Bool, Value, Error, Null } t = T::Null;
  std::string_view s;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  const json::Value* v = nullptr;
  std::string (*show)(const json::Value&) = nullptr;
  const ResponseError* e = nullptr;
  std::string owned;  // for texts produced on the fly

  FmtArg() = default;
  FmtArg(const char* x) : t(T::Str), s(x ? x : "") {}
  FmtArg(std::string_view x) : t(T::Str), s(x) {}
  FmtArg(const std::string& x) : t(T::Str), s(x) {}
  FmtArg(bool x) : t(T::Bool), b(x) {}
  FmtArg(char x) : t(T::Int), i(x) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, char>)
  FmtArg(I x) : t(T::Int), i(x) {}
  template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>)
  FmtArg(I x) : t(T::Uint), u(x) {}
  FmtArg(double x) : t(T::Float), f(x) {}
  FmtArg(float x) : t(T::Float), f(x) {}
  FmtArg(const json::Value& x) : t(T::Value), v(&x), show(&json::ToDisplayString) {}
  FmtArg(const ResponseError& x) : t(T::Error), e(&x) {}
  FmtArg(std::nullptr_t) : t(T::Null) {}
};

std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    return SprintfArgs(format, std::vector<FmtArg>{FmtArg(args)...});
  }
}

// Go's shortest float text for %v: 'g' style with exponent for exp < -4 || exp >= 21.
std::string FormatFloatV(double f, int bits = 64);

}  // namespace nb::errors
