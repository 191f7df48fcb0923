#pragma once
// The one error record of the service and its constructors. Every operation
// that can fail returns Result<T>; no exception crosses a component boundary.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/format.h"
#include "json/value.h"

namespace nb::errors {

// Return addresses captured where an error was made; symbolised only when rendered.
struct StackTrace {
  std::vector<void*> frames;
  static StackTrace Capture(int skip = 1);
  std::string Render() const;
};

struct ResponseError;

// A cause in the chain behind an error: either a plain text error or another
// ResponseError, optionally with the stack captured where it was wrapped.
struct CauseNode {
  std::string text;
  std::shared_ptr<const ResponseError> response;  // set when the cause is a ResponseError
  std::optional<StackTrace> stack;
  std::string Text() const;
};
using Cause = std::shared_ptr<const CauseNode>;

struct ResponseError {
  std::int64_t Code = 0;
  std::string Message;
  std::int64_t StatusCode = 0;
  Cause ERR;
  std::string Field;
  std::optional<json::Value> Data;
  // A plain error value (text and stack, no status of its own). It travels in
  // the same record so that every Result has one error type; replies answer
  // it as a bad request.
  bool plain = false;

  // The text of ERR when present, else Message.
  std::string Error() const;
  // The detailed rendering: the text and every captured stack along the chain.
  std::string Detail() const;
};

// The outcome of every operation that can fail. A Result that is thrown away
// is a compile error (-Werror=unused-result): a failure is either returned,
// answered, or logged where it is dropped (logger::Dropped).
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, ResponseError> {
  using Base = std::expected<T, ResponseError>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline std::unexpected<ResponseError> Err(ResponseError e) { return std::unexpected<ResponseError>(std::move(e)); }

// NB_TRY(expr): returns the error of a failed Result from the enclosing
// function. A named Result keeps its error (it is copied); a temporary's is
// moved.
#define NB_TRY(...)                                                                               \
  do {                                                                                            \
    if (auto&& nb_try_result_ = (__VA_ARGS__); !nb_try_result_)                                   \
      return ::nb::errors::Err(std::forward<decltype(nb_try_result_)>(nb_try_result_).error());   \
  } while (false)

// NB_ASSIGN_OR_RETURN(lhs, expr): lhs takes the value of a Result, or the
// enclosing function returns its error. `NB_ASSIGN_OR_RETURN(auto rows, m.List(q));`
#define NB_ASSIGN_OR_RETURN(lhs, ...) NB_ASSIGN_OR_RETURN_AT_(NB_TRY_CONCAT_(nb_aor_, __LINE__), lhs, __VA_ARGS__)
#define NB_TRY_CONCAT_(a, b) NB_TRY_CONCAT2_(a, b)
#define NB_TRY_CONCAT2_(a, b) a##b
#define NB_ASSIGN_OR_RETURN_AT_(tmp, lhs, ...)                         \
  auto tmp = (__VA_ARGS__);                                            \
  if (!tmp) return ::nb::errors::Err(std::move(tmp).error());          \
  lhs = std::move(*tmp)

using OptErr = std::optional<ResponseError>;

// ---- plain errors ----------------------------------------------------------

// A plain error with a captured call stack.
ResponseError New(std::string_view text);
template <class... A>
ResponseError Errorf(std::string_view format, const A&... args) {
  return New(Sprintf(format, args...));
}
// A plain error without stack (for hot paths such as value readers).
ResponseError Plain(std::string_view text);
ResponseError WithStack(const ResponseError& err);

// ---- constructors -------------------------------------------------------------

ResponseError MakeWrapped(const OptErr& err, std::int64_t status, std::string field, std::int64_t code,
                          std::optional<json::Value> data, std::string message);
ResponseError MakeOwn(std::int64_t status, std::string field, std::int64_t code, std::optional<json::Value> data,
                      std::string message);
json::Value EmptyData();

template <class... A>
ResponseError WrapResponseWithField(const OptErr& err, std::int64_t status, std::string field, std::int64_t code,
                                    std::optional<json::Value> data, std::string_view format, const A&... args) {
  return MakeWrapped(err, status, std::move(field), code, std::move(data), Sprintf(format, args...));
}
template <class... A>
ResponseError Wrap400ErrResponse(const OptErr& err, std::int64_t code, std::optional<json::Value> data,
                                 std::string_view format, const A&... args) {
  return MakeWrapped(err, 400, "", code, std::move(data), Sprintf(format, args...));
}
template <class... A>
ResponseError Wrap400Response(const OptErr& err, std::int64_t code, std::string_view format, const A&... args) {
  return MakeWrapped(err, 400, "", code, std::nullopt, Sprintf(format, args...));
}
template <class... A>
ResponseError Wrap400ResponseWithField(const OptErr& err, std::string field, std::int64_t code,
                                       std::optional<json::Value> data, std::string_view format, const A&... args) {
  return MakeWrapped(err, 400, std::move(field), code, std::move(data), Sprintf(format, args...));
}
inline ResponseError Wrap400Err(const OptErr& err, std::int64_t code) {
  return MakeWrapped(err, 400, "", code, std::nullopt, "");
}
inline ResponseError Wrap400ErrWithField(const OptErr& err, std::string field, std::int64_t code) {
  return MakeWrapped(err, 400, std::move(field), code, std::nullopt, "");
}
template <class... A>
ResponseError NewResponse(std::int64_t status, std::int64_t code, std::optional<json::Value> data,
                          std::string_view format, const A&... args) {
  return MakeOwn(status, "", code, std::move(data), Sprintf(format, args...));
}
template <class... A>
ResponseError NewResponseWithField(std::int64_t status, std::string field, std::int64_t code,
                                   std::optional<json::Value> data, std::string_view format, const A&... args) {
  return MakeOwn(status, std::move(field), code, std::move(data), Sprintf(format, args...));
}
template <class... A>
ResponseError New400ErrResponse(std::int64_t code, std::optional<json::Value> data, std::string_view format,
                                const A&... args) {
  return MakeOwn(400, "", code, std::move(data), Sprintf(format, args...));
}
template <class... A>
ResponseError New400ErrResponseWithField(std::string field, std::int64_t code, std::optional<json::Value> data,
                                         std::string_view format, const A&... args) {
  return MakeOwn(400, std::move(field), code, std::move(data), Sprintf(format, args...));
}
template <class... A>
ResponseError New400Response(std::int64_t code, std::string_view format, const A&... args) {
  return MakeOwn(400, "", code, EmptyData(), Sprintf(format, args...));
}
template <class... A>
ResponseError New400ResponseWithField(std::string field, std::int64_t code, std::string_view format,
                                      const A&... args) {
  return MakeOwn(400, std::move(field), code, EmptyData(), Sprintf(format, args...));
}

// A ResponseError carrying the field (a copy; the standard values never change).
// A plain error is returned unchanged.
ResponseError WrapField(const ResponseError& err, std::string field);
// The ResponseError that err is, or nullptr for a plain error.
const ResponseError* UnWrapResponse(const ResponseError& err);
// True when target is err or lies on err's chain of causes.
bool Is(const ResponseError& err, const ResponseError& target);

// ---- standard values ------------------------------------------------------------

extern const ResponseError ErrBadRequest;
extern const ResponseError ErrInvalidParent;
extern const ResponseError ErrNotAllowDeleteWithChild;
extern const ResponseError ErrNotAllowDelete;
extern const ResponseError ErrInvalidUserName;
extern const ResponseError ErrInvalidPassword;
extern const ResponseError ErrInvalidUser;
extern const ResponseError ErrUserDisable;
extern const ResponseError ErrNoPerm;
extern const ResponseError ErrInvalidToken;
extern const ResponseError ErrNotToken;
extern const ResponseError ErrNotFound;
extern const ResponseError ErrMethodNotAllow;
extern const ResponseError ErrTooManyRequests;
extern const ResponseError ErrInternalServer;

// Codes of the shared kit.
inline constexpr std::int64_t kCodeTokenParse = 100010001;
inline constexpr std::int64_t kCodeTokenInvalid = 100010002;
inline constexpr std::int64_t kCodeTokenStore = 100010003;
inline constexpr std::int64_t kCodeTokenSign = 100010004;
inline constexpr std::int64_t kCodeTokenProject = 100010005;
inline constexpr std::int64_t kCodeBodyParse = 100020001;
inline constexpr std::int64_t kCodeStore = 100030001;
inline constexpr std::int64_t kCodeNotFound = 100030002;
inline constexpr std::int64_t kCodeNoRoute = 100030003;
inline constexpr std::int64_t kCodeTooManyRequests = 100030004;

}  // namespace nb::errors
