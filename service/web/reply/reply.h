#pragma once
// Request accessors and the reply envelope of the HTTP API.

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "errors/errors.h"
#include "json/json.h"
#include "service/web/context.h"
#include "service/web/schema/schema.h"

namespace nb::service::web::reply {

inline constexpr std::string_view kProjectPlaceholder = "__project_id__";
inline constexpr std::string_view kQuoteForm = "u+0027";

// The token of "Authorization: Bearer <token>", else of the query parameter "token".
std::string GetToken(const Request& r);
// Header "x-request-project", else the query parameter of that name, else "default".
std::string GetProjectID(const Request& r);
std::string GetProjectName(const Request& r);

// Replaces every occurrence of from in s by to.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

// Raised by ResJSON when a reply cannot be encoded; the recovery middleware
// answers it with the internal-server error.
struct EncodeFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Rewrites of an encoded request body before it is decoded for the handler.
// Returns false when the body is taken as sent (paths under "/core/data").
bool RewriteRequestText(const Request& r, std::string& encoded);

template <class T>
concept Validatable = requires(const T& t) {
  { t.Validate() } -> std::same_as<errors::Result<void>>;
};

// Fills target from the request body (decode, validate, then the project
// placeholder and quote-form rewrites).
// A text value of the body past the request's value limit: 400 naming its
// member, checked before anything is decoded.
errors::Result<void> CheckValueSizes(const Request& r);

// The rewrites of RewriteRequestText made in place on a decoded body: the
// same texts change, and the body is never encoded and read again.
void RewriteRequestValue(const Request& r, json::Value& v);

template <class T>
errors::Result<void> ParseJSON(const Context& c, T& target) {
  if (auto big = CheckValueSizes(c.req); !big) return big;
  auto r = json::Unmarshal(c.req.body, target);
  if (r) {
    if constexpr (Validatable<T>) r = target.Validate();
  }
  if (!r)
    return errors::Err(
        errors::Wrap400Response(r.error(), errors::kCodeBodyParse, "解析请求参数发生错误 - %s", r.error().Error()));
  if constexpr (std::is_same_v<T, json::Value>) {
    RewriteRequestValue(c.req, target);
    return {};
  }
  auto text = json::Marshal(target);
  if (!text)
    return errors::Err(errors::Wrap400Response(text.error(), errors::kCodeBodyParse,
                                               "替换图片项目标识时序列化请求参数发生错误 - %s", text.error().Error()));
  if (!RewriteRequestText(c.req, *text)) return {};
  auto again = json::Unmarshal(*text, target);
  if (!again)
    return errors::Err(errors::Wrap400Response(again.error(), errors::kCodeBodyParse,
                                               "替换特殊符号时解序列化请求参数发生错误 - %s", again.error().Error()));
  return {};
}

// Writes an already encoded JSON body with the reply rewrites and ends the chain.
void WriteJSONText(Context& c, int status, std::string text);

template <class T>
void ResJSON(Context& c, int status, const T& value) {
  auto text = json::Marshal(value);
  if (!text) throw EncodeFault(text.error().Error());
  WriteJSONText(c, status, std::move(*text));
}

template <class T>
void ResSuccess(Context& c, const T& value) {
  ResJSON(c, 200, value);
}

// A list reply: the total in header "count", the items as the body.
template <class T>
void ResList(Context& c, std::int64_t count, const T& items) {
  c.res.headers.Set("count", std::to_string(count));
  ResJSON(c, 200, items);
}

// The same with the items already encoded as JSON.
void ResListText(Context& c, std::int64_t count, std::string text);

void ResOK(Context& c);
// ResOK when r succeeded, else r's error reply.
void ResOK(Context& c, const errors::Result<void>& r);

// The error reply for err (nullptr: the internal-server error).
void ResError(Context& c, const errors::ResponseError* err, std::optional<int> status = std::nullopt);
inline void ResError(Context& c, const errors::ResponseError& err, std::optional<int> status = std::nullopt) {
  ResError(c, &err, status);
}

// A reply whose body produce writes piece by piece (see Stream); a failure
// before its first piece is answered as ResError answers it.
void ResStream(Context& c, std::function<errors::Result<void>(StreamWriter&)> produce);

}  // namespace nb::service::web::reply
