#include "internal/app/guard.h"

#include "service/web/middleware/middleware.h"
#include "service/web/middleware/skipper.h"
#include "service/web/reply/reply.h"
#include "service/web/server.h"

namespace nb::internal::app {

namespace {
// "/core/x" lies under "/core" and "/core/x", not under "/core/xy".
bool under(const std::string& path, const std::string& prefix) {
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}
}  // namespace

std::vector<std::string> OpenWritePrefixes() {
  // The official account's callback cannot carry a token: WeChat's signature
  // guards it; the writes below it verify their token themselves.
  return {"/core/auth/login", "/core/auth/captcha", "/core/auth/phone", "/core/time", "/core/register/admin",
          "/core/wechat"};
}

service::web::Handler RequireTokenForWrites(std::shared_ptr<service::pkg::auth::Auther> auther,
                                            std::vector<std::string> open) {
  return service::web::NonBlocking([auther = std::move(auther), open = std::move(open)](service::web::Context& c) {
    // Only a caller whose token verified may send a large body.
    if (c.Get<service::pkg::auth::TokenUser>(std::string(service::web::middleware::kTokenUserKey)))
      service::web::MarkCallerVerified(c);
    const auto& m = c.req.method;
    if (m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") return;
    if (!under(c.req.path, "/core")) return;
    for (const auto& p : open)
      if (under(c.req.path, p)) return;
    if (service::web::CallerVerified(c)) return;
    std::string token = service::web::reply::GetToken(c.req);
    // a token the token check skipped is looked up in the token store, on a worker
    if (!token.empty() && auther && c.OnIoThread()) return c.HandOff();
    if (!token.empty() && auther && auther->ParseUserID(c.ctx, token)) {
      service::web::MarkCallerVerified(c);
      return;
    }
    service::web::reply::ResError(c, service::pkg::auth::ErrInvalidToken);
  });
}

std::vector<std::string> TokenSkipPrefixes(bool diagnostics) {
  std::vector<std::string> out{"/core/site",         "/core/message",           "/core/theme",
                               "/core/wechat",       "/core/sms",               "/core/auth/login",
                               "/core/auth/user",    "/core/auth/token",        "/core/auth/oauth",
                               "/core/catalog",      "/core/ws",                "/core/auth/phone",
                               "/core/auth/captcha", "/core/auth/projectToken", "/core/media/systemDefaultIcon",
                               "/core/register",     "/core/systemVariable",    "/core/time",
                               "/core/auth/tag",     "/core/setting"};
  if (diagnostics) out.push_back("/core/pprof");
  return out;
}

std::vector<std::string> TokenSkipExtensions() {
  return {"html", "htm", "gif", "jpg", "jpeg", "bmp", "png", "ico", "txt",  "js",   "css",  "json",
          "map",  "svg", "wav", "mp3", "mp4",  "obj", "glb", "gltf", "fbx", "mtl",  "ply",  "3mf",
          "bin",  "wasm", "ppt", "doc", "xlsx", "pdf", "xls", "docx", "dwg"};
}

}  // namespace nb::internal::app
