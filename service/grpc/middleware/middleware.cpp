/*
 * Wraps gRPC handlers in middlewares that check the project id, verify or exchange the token, and
 * turn errors into localized replies. Each middleware takes the next handler and returns a new
 * one, and Chain nests them. The token step leaves the verified user in thread-local storage for
 * the duration of the inner call, where VerifiedUser finds it by the address of the call's
 * context. The error step reports through ctx.grpcCode as well as the result: a nonzero code marks
 * an error that must stay a gRPC status.
 */
#include "service/grpc/middleware/middleware.h"

#include <algorithm>

#include "logger/logger.h"
#include "service/web/middleware/i18n.h"
#include "service/util/projectx/projectx.h"

namespace nb::service::grpc::middleware {

namespace md = apiclient::metadata;

namespace {
// What the token middleware verified for the call running on this thread
// (the inner chain runs on the thread of the middleware; see VerifiedUser).
struct Verified {
  // Both pointers borrow objects from the token middleware's stack frame and are valid only while
  // its inner chain runs.
  const CallContext* ctx = nullptr;
  const pkg::auth::TokenUser* user = nullptr;
};
thread_local Verified tls_verified;

// Makes user the verified one of ctx for the inner chain; the outer value
// comes back however the chain ends.
class VerifiedScope {
 public:
  VerifiedScope(const CallContext& ctx, const pkg::auth::TokenUser& user) : saved_(tls_verified) {
    tls_verified = {&ctx, &user};
  }
  // Restoring in a destructor also covers exceptions, and bringing back the previous value rather
  // than null lets calls nest on one thread.
  ~VerifiedScope() { tls_verified = saved_; }
  VerifiedScope(const VerifiedScope&) = delete;
  VerifiedScope& operator=(const VerifiedScope&) = delete;

 private:
  Verified saved_;
};
}  // namespace

const pkg::auth::TokenUser* VerifiedUser(const CallContext& ctx) {
  // Comparing addresses makes a copied or replaced context miss, so a caller holding another
  // context gets nullptr instead of a user that was not verified for it.
  return tls_verified.ctx == &ctx ? tls_verified.user : nullptr;
}

UnaryHandler Chain(const std::vector<Middleware>& mws, UnaryHandler handler) {
  // Wrapping starts from the last element, so the first ends up outside: {A, B} around h gives
  // A(B(h)).
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

SkipperFunc AllowOperationSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const CallContext& ctx) {
    // An empty prefix would match a call with no method name, so such a call is refused a skip
    // before the prefixes are tried.
    if (ctx.method.empty()) return false;
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& p) { return ctx.method.starts_with(p); });
  };
}

bool SkipHandler(const CallContext& ctx, const std::vector<SkipperFunc>& skippers) {
  for (const auto& s : skippers)
    if (s(ctx)) return true;
  // With no skippers the answer is false, so an empty list exempts no call.
  return false;
}

Middleware ProjectIDMiddleware() {
  return [](UnaryHandler next) -> UnaryHandler {
    return [next = std::move(next)](CallContext& ctx, const Request& req) -> errors::Result<api::Response> {
      if (ctx.incoming)
        if (auto it = ctx.incoming->find(md::kProject);
            it != ctx.incoming->end() && !it->second.empty() && !util::projectx::ValidProjectID(it->second))
          return errors::Err(errors::New400Response(errors::kCodeBodyParse, "项目id格式错误"));
      return next(ctx, req);
    };
  };
}

Middleware TokenMiddleware(std::shared_ptr<pkg::auth::Auther> auther, std::string userId,
                           std::vector<SkipperFunc> skippers) {
  return [=](UnaryHandler next) -> UnaryHandler {
    return [=](CallContext& ctx, const Request& req) -> errors::Result<api::Response> {
      if (SkipHandler(ctx, skippers)) return next(ctx, req);
      auto meta = md::GetMetaData(ctx);
      NB_TRY(meta);
      if (meta->Token.empty()) return errors::Err(errors::New("元数据中无Token认证信息"));
      logger::WithContext(ctx.log).Debugf("grpc request project: %s", meta->ProjectId);
      auto user = auther->ParseUserID(ctx.log, meta->Token);
      NB_TRY(user);
      const auto& type = user->Custom->TokenType;
      // A token of this type is exchanged for a project token issued to the configured userId, and
      // the inner chain sees that token in its metadata. No VerifiedScope is opened here, because
      // the parsed user belongs to the old token.
      if (type == pkg::auth::kTokenTypeSpm) {
        pkg::auth::Custom custom{std::string(pkg::auth::kTokenTypeProject)};
        auto tok = auther->GenerateToken(ctx.log, custom, meta->ProjectId, userId);
        NB_TRY(tok);
        CallContext inner = md::GetGrpcInContext(
            ctx, {{md::kProject, meta->ProjectId}, {md::kAuthorization, (*tok)->GetAccessToken()}});
        inner.platform = true;
        auto res = next(inner, req);
        // The inner chain writes its status code to the copied context; without copying it back,
        // the outer layers would read 0 and lose the code.
        ctx.grpcCode = inner.grpcCode;
        return res;
      }
      if (type == pkg::auth::kTokenTypeProject && meta->ProjectId.empty())
        return errors::Err(errors::New("元数据中无项目id信息"));
      // The token is checked against the project the metadata names before the user is published,
      // so VerifiedUser does not show a user who failed this check.
      NB_TRY(pkg::auth::CheckTokenFor(*user, meta->ProjectId));
      VerifiedScope verified(ctx, *user);
      return next(ctx, req);
    };
  };
}

errors::Result<Middleware> UnaryError(const std::string& localePath) {
  // the catalogue the HTTP replies read, loaded by the same code
  auto loaded = web::middleware::Catalogue::Load(localePath);
  NB_TRY(loaded);
  // The catalogue is loaded once and shared read-only by the handlers wrapped here, which keep it
  // alive through their captures.
  std::shared_ptr<const web::middleware::Catalogue> cats = *loaded;
  return Middleware([cats](UnaryHandler next) -> UnaryHandler {
    return [cats, next](CallContext& ctx, const Request& req) -> errors::Result<api::Response> {
      auto res = next(ctx, req);
      // Successes pass through, as do errors that already carry a gRPC code; the rest become a
      // successful gRPC answer whose body holds the error.
      if (res || ctx.grpcCode != 0) return res;
      const errors::ResponseError& err = res.error();
      errors::ResponseError rec;
      // An error already shaped as a response keeps its codes and data, while a plain one is given
      // 400 for both status and code, with empty data.
      if (errors::UnWrapResponse(err)) {
        rec = err;
      } else {
        rec.StatusCode = 400;
        rec.Code = 400;
        rec.Data = errors::EmptyData();
        rec.Message = err.Error();
        rec.ERR = err.ERR;
      }
      std::string m0 = rec.Message.empty() && rec.ERR ? rec.ERR->Text() : rec.Message;
      if (rec.ERR) {
        // Both ranges are logged, but from 500 on the entry also carries a stack context.
        if (rec.StatusCode >= 400 && rec.StatusCode < 500) {
          logger::WithContext(ctx.log).Error(rec.ERR->Text());
        } else if (rec.StatusCode >= 500) {
          logger::WithContext(logger::NewStackContext(ctx.log, rec)).Error(rec.ERR->Text());
        }
      }
      std::string lang;
      if (ctx.incoming)
        if (auto it = ctx.incoming->find("lang"); it != ctx.incoming->end()) lang = it->second;
      if (lang.empty()) lang = "zh";
      api::Response reply;
      reply.set_detail(err.Error());
      // the message as the HTTP replies pick it, so that none is empty
      std::string m;
      const auto& langs = cats->Languages();
      // Without a catalogue for the language, the code becomes 400 and m stays empty. With one,
      // rec.Code is kept even if it has no text there, and m is then empty too.
      if (std::find(langs.begin(), langs.end(), lang) != langs.end()) {
        if (const std::string* t = cats->Text(lang, rec.Code))
          m = web::middleware::ExecuteTemplate(*t, rec.Data).value_or("");
        reply.set_code(static_cast<std::int32_t>(rec.Code));
      } else {
        reply.set_code(400);
      }
      reply.set_info(web::middleware::ReplyMessage(m, m0, rec.Code, rec.Data, err.Error(),
                                                   static_cast<int>(rec.StatusCode)));
      return reply;
    };
  });
}

}  // namespace nb::service::grpc::middleware
