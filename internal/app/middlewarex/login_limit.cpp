#include "internal/app/middlewarex/login_limit.h"

#include "internal/app/api/a_auth.h"
#include "internal/app/api/scope.h"
#include "service/flow/flow.h"
#include "service/web/middleware/middleware.h"
#include "service/web/reply/reply.h"

namespace nb::internal::app::middlewarex {

namespace mw = service::web::middleware;
namespace reply = service::web::reply;

std::vector<mw::SkipperFunc> LoginLimitSkippers() {
  return {
      mw::AllowPathPrefixSkipper({"/core/auth/login", "/core/users/register", "/core/auth/token",
                                  "/core/auth/projectToken", "/core/auth/user", "/core/auth/captcha",
                                  "/core/register/admin", "/core/register", "/core/time", "/core/catalog",
                                  "/core/auth/phone", "/core/user/setting", "/core/setting", "/core/wechat"}),
      mw::AllowMethodAndPathPrefixSkipper({"POST/core/configDb/upload"}),
      mw::AllowFileExtensionSkipper(
          {"html", "htm", "gif", "jpg", "jpeg", "bmp", "png", "ico", "txt", "js", "css", "json", "map", "svg", "wav",
           "mp3", "mp4"}),
  };
}

service::web::Handler LoginLimitMiddleware(std::shared_ptr<service::pkg::auth::Auther> auther,
                                           std::shared_ptr<bll::Auth> logic, std::vector<mw::SkipperFunc> skippers) {
  return service::web::NonBlocking([auther = std::move(auther), logic = std::move(logic),
                                     skippers = std::move(skippers)](service::web::Context& c) {
    if (mw::SkipHandler(c, skippers)) return;
    bll::Caller caller;
    caller.Ctx = c.ctx;
    caller.RequestType = service::flow::GetRequestType(c);
    if (caller.RequestType == "service") return;
    // the slot lives in Redis: a worker takes it from here
    if (c.OnIoThread()) return c.HandOff();
    // A bad or missing token is the token check's or the handler's to judge.
    // The token the token middleware verified for this request (and looked
    // up in the destroy list) is not asked again; a platform token it
    // swapped is.
    std::string userId;
    const auto* seen = c.Get<service::pkg::auth::TokenUser>(std::string(mw::kTokenUserKey));
    if (seen && !(seen->Custom && seen->Custom->TokenType == service::pkg::auth::kTokenTypeSpm)) {
      userId = seen->UserID;
    } else {
      auto user = auther->ParseUserID(c.ctx, reply::GetToken(c.req));
      if (!user) return;
      userId = user->UserID;
    }
    caller.ProjectID = reply::GetProjectID(c.req);
    caller.UserID = userId;
    caller.RemoteAddr = api::CallerAddress(c.req);
    if (auto r = logic->CheckRequestSlot(caller, api::ClientOf(c.req), userId); !r) {
      reply::ResError(c, r.error());
      return c.Abort();
    }
  });
}

}  // namespace nb::internal::app::middlewarex
