/*
 * Builds the caller that the logic layer receives: project, user, address, deadline and context of
 * one request. Open succeeds only with a verified token that fits the project, while Anonymous
 * fills in the request's data without a user. The body readers accept a JSON object and can fold
 * its dotted keys into nested members.
 */
#include "internal/app/api/scope.h"

#include "service/flow/flow.h"
#include "service/util/formatx/formatx.h"
#include "service/web/middleware/middleware.h"
#include "service/web/reply/reply.h"

namespace nb::internal::app::api {

namespace reply = service::web::reply;
namespace auth = service::pkg::auth;

namespace {

// "host:port", "[v6]:port" or a bare host to the host.
std::string HostOf(const std::string& addr) {
  // "[::1]:8080" gives "::1"; without a closing bracket the text is returned unchanged.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    return close == std::string::npos ? addr : addr.substr(1, close - 1);
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return addr;
  return addr.substr(0, colon);
}

}  // namespace

std::string ClientAddress(const service::web::Request& r) { return HostOf(r.remote_addr); }

std::string CallerAddress(const service::web::Request& r) {
  std::string fwd = r.headers.Get("X-Forwarded-For");
  // Takes the part before the first comma, or the whole header if there is none.
  std::string first = fwd.substr(0, fwd.find(','));
  if (!first.empty()) return first;
  std::string real = r.headers.Get("X-Real-Ip");
  if (!real.empty()) return real;
  return HostOf(r.remote_addr);
}

errors::Result<Scope> Scope::Open(service::web::Context& c, auth::Auther& auther, std::chrono::seconds timeout) {
  Scope s(c);
  auto& in = s.caller_;
  in.ProjectID = reply::GetProjectID(c.req);
  // The token middleware has verified the token already, except on the
  // routes it skips and where it swapped a platform token for a project one.
  auth::TokenUser verified;
  const auto* seen = c.Get<auth::TokenUser>(std::string(service::web::middleware::kTokenUserKey));
  if (seen && !(seen->Custom && seen->Custom->TokenType == auth::kTokenTypeSpm)) {
    verified = *seen;
  } else {
    auto parsed = auther.ParseUserID(c.ctx, reply::GetToken(c.req));
    NB_TRY(parsed);
    verified = std::move(*parsed);
  }
  // Applies to both sources of the user, so a token the middleware verified is still checked
  // against this request's project.
  NB_TRY(auth::CheckTokenFor(verified, in.ProjectID));
  in.UserID = verified.UserID;
  in.Claims = std::move(verified);
  in.RequestType = service::flow::GetRequestType(c);
  in.RemoteAddr = CallerAddress(c.req);
  // A timeout of zero or less leaves the deadline unset.
  if (timeout.count() > 0) in.Deadline = bll::Caller::Clock::now() + timeout;
  in.Ctx = c.ctx;
  return s;
}

bll::Caller Scope::Anonymous(service::web::Context& c, std::chrono::seconds timeout) {
  bll::Caller nobody;
  nobody.Ctx = c.ctx;
  nobody.ProjectID = reply::GetProjectID(c.req);
  nobody.RemoteAddr = CallerAddress(c.req);
  if (timeout.count() > 0) nobody.Deadline = bll::Caller::Clock::now() + timeout;
  return nobody;
}

bll::Caller CallerOrNobody(service::web::Context& c, auth::Auther& auther, std::chrono::seconds timeout) {
  // Any failure of Open, a bad token included, leads to the anonymous caller; the error is
  // dropped.
  if (auto s = Scope::Open(c, auther, timeout)) return s->Caller();
  return Scope::Anonymous(c, timeout);
}

errors::Result<json::Map> Scope::BodyObject() const { return BodyObjectOf(*c_); }

errors::Result<json::Value> Scope::FoldedBody() const {
  NB_ASSIGN_OR_RETURN(auto object, BodyObject());
  json::Value body(std::move(object));
  NB_TRY(service::util::formatx::NestingUpdateMerge(body));
  return body;
}

errors::Result<json::Map> BodyObjectOf(const service::web::Context& c) {
  json::Value v;
  NB_TRY(reply::ParseJSON(c, v));
  // A JSON null counts as an empty object; an array, string or number is refused below with 400.
  if (v.is_null()) return json::Map{};
  if (auto* m = v.if_map()) return std::move(*m);
  std::string why = std::string("json: cannot unmarshal ") + json::KindName(v.kind()) + " into object";
  return errors::Err(
      errors::Wrap400Response(errors::Plain(why), errors::kCodeBodyParse, "解析请求参数发生错误 - %s", why));
}

}  // namespace nb::internal::app::api
