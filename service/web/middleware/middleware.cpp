#include "service/web/middleware/middleware.h"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <filesystem>

#include "json/text.h"
#include "logger/logger.h"
#include "service/contextx/contextx.h"
#include "service/util/projectx/projectx.h"
#include "service/util/trace/trace.h"
#include "service/web/middleware/i18n.h"
#include "service/web/reply/reply.h"

namespace nb::service::web::middleware {

const errors::ResponseError ErrTooManyRequests =
    errors::NewResponse(429, errors::kCodeTooManyRequests, std::nullopt, "请求过于频繁");

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

Handler TraceMiddleware(std::vector<SkipperFunc> skippers) {
  return NonBlocking([skippers = std::move(skippers)](Context& c) {
    if (SkipHandler(c, skippers)) return;
    std::string id = c.req.headers.Get("X-Request-Id");
    if (id.empty()) id = util::trace::NewTraceID();
    c.ctx = logger::NewTraceIDContext(contextx::NewTraceID(c.ctx, id), id);
    c.res.headers.Set("X-Trace-Id", std::move(id));
  });
}

Handler RecoveryMiddleware() {
  return NonBlocking([](Context& c) {
    c.OnFault([](Context& c, const std::string& what) {
      std::string stack = errors::StackTrace::Capture(1).Render();
      logger::WithContext(c.ctx).WithField("stack", stack).Errorf("[panic]: %v", what);
      c.res.body.clear();
      c.res.file.reset();
      reply::ResError(c, nullptr);
    });
  });
}

errors::Result<Handler> GinI18nLocalize(const std::string& localePath) {
  auto cat = Catalogue::Load(localePath);
  NB_TRY(cat);
  return NonBlocking([cat = *cat](Context& c) {
    std::string lang = RequestLanguage(c.req, *cat);
    c.localize = [cat, lang = std::move(lang)](std::int64_t code, const std::optional<json::Value>& data) {
      return cat->Localize(lang, code, data);
    };
  });
}

Handler ProjectIDMiddleware() {
  return NonBlocking([](Context& c) {
    std::string p = reply::GetProjectID(c.req);
    if (util::projectx::ValidProjectID(p)) return;
    reply::ResError(c, errors::New400Response(errors::kCodeBodyParse, "无效的项目id: %q", p));
  });
}

Handler TokenMiddleware(std::shared_ptr<pkg::auth::Auther> auther, std::string userId,
                        std::vector<SkipperFunc> skippers) {
  return NonBlocking([auther = std::move(auther), userId = std::move(userId), skippers = std::move(skippers)](Context& c) {
    if (SkipHandler(c, skippers)) return;
    std::string project = reply::GetProjectID(c.req);
    std::string token = reply::GetToken(c.req);
    if (token.empty()) return;
    if (c.OnIoThread()) {
      // A token that fails its signature is refused here; the look-up in
      // the token store (and all after it) runs on a worker.
      auto checked = auther->CheckSigned(token);
      if (!checked) return reply::ResError(c, checked.error());
      if (*checked) c.Set(std::string(kCheckedTokenKey), std::move(*checked));
      return c.HandOff();
    }
    // what the token check reads for the request's later steps is kept here,
    // for as long as the request's handlers run
    c.ctx = contextx::WithReadAhead(c.ctx);
    c.OnFinish([](Context& done) {
      if (auto* ahead = contextx::ReadAheadOf(done.ctx)) ahead->Close();
    });
    const auto* checked = c.Get<std::shared_ptr<const pkg::auth::CheckedToken>>(std::string(kCheckedTokenKey));
    auto user = auther->ParseChecked(c.ctx, token, checked ? checked->get() : nullptr);
    if (!user) return reply::ResError(c, user.error());
    const std::string type = user->Custom ? user->Custom->TokenType : std::string();
    if (type == pkg::auth::kTokenTypeSpm) {
      pkg::auth::Custom custom{std::string(pkg::auth::kTokenTypeProject)};
      auto info = auther->GenerateToken(c.ctx, custom, project, userId);
      if (!info) return reply::ResError(c, info.error());
      c.req.headers.Set("Authorization", errors::Sprintf("%s %s", (*info)->GetTokenType(), (*info)->GetAccessToken()));
      c.Set(std::string(kTokenUserKey), std::move(*user));
      return;
    }
    if (auto ok = pkg::auth::CheckTokenFor(*user, project); !ok) return reply::ResError(c, ok.error());
    c.Set(std::string(kTokenUserKey), std::move(*user));
  });
}

errors::Result<Handler> CORSMiddleware(const config::CORSConf& conf) {
  if (conf.AllowOrigins.empty()) return errors::Err(errors::New("跨域设置已启用, 但没有允许的来源(AllowOrigins)"));
  bool all = false;
  std::vector<std::string> origins;
  for (const auto& raw : conf.AllowOrigins) {
    std::string o = text::Trim(raw);
    if (o == "*") {
      all = true;
      continue;
    }
    if (!contains(o, "*") && !o.starts_with("http://") && !o.starts_with("https://"))
      return errors::Err(errors::Errorf("跨域设置的来源[%s]无效: 来源须以 http:// 或 https:// 开头", raw));
    origins.push_back(text::ToLower(o));
  }
  std::vector<std::string> methods;
  for (const auto& m : conf.AllowMethods) {
    methods.push_back(text::ToUpper(text::TrimView(m)));
  }
  std::vector<std::string> headers;
  for (const auto& h : conf.AllowHeaders) headers.push_back(text::Trim(h));
  std::string allow_methods = text::Join(methods, ",");
  std::string allow_headers = text::Join(headers, ",");
  std::string max_age = std::to_string(conf.MaxAge);
  bool credentials = conf.AllowCredentials;
  return NonBlocking([=](Context& c) {
    std::string origin = c.req.headers.Get("Origin");
    if (origin.empty()) return;
    std::string host = c.req.headers.Get("Host");
    if (origin == "http://" + host || origin == "https://" + host) return;
    bool ok = all;
    if (!ok) {
      std::string lo = text::ToLower(origin);
      ok = std::find(origins.begin(), origins.end(), lo) != origins.end();
    }
    if (!ok) {
      c.res.status = 403;
      c.res.body.clear();
      c.res.written = true;
      c.Abort();
      return;
    }
    c.res.headers.Set("Access-Control-Allow-Origin", all ? std::string("*") : origin);
    if (credentials) c.res.headers.Set("Access-Control-Allow-Credentials", "true");
    if (c.req.method == "OPTIONS") {
      c.res.headers.Set("Access-Control-Allow-Methods", allow_methods);
      c.res.headers.Set("Access-Control-Allow-Headers", allow_headers);
      c.res.headers.Set("Access-Control-Max-Age", max_age);
      c.res.status = 204;
      c.res.body.clear();
      c.res.written = true;
      c.Abort();
    }
  });
}

namespace {

std::optional<std::string> gzip_best(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(n);
  return out;
}

// The extension of the path's last segment, dot included ("" when none).
std::string path_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

constexpr std::uintmax_t kMaxCompressedFile = 16u << 20;

void gzip_reply(Context& c) {
  auto& res = c.res;
  if (res.status == 204 || res.status == 304 || res.status == 206 || res.status < 200) return;
  if (res.headers.Has("Content-Encoding")) return;
  if (res.file) {
    // Small whole files are compressed in memory; larger ones go out as they are.
    std::error_code ec;
    auto size = std::filesystem::file_size(res.file->path, ec);
    if (ec || size > kMaxCompressedFile || res.file->length || c.req.method == "HEAD") return;
    std::ifstream f(res.file->path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.good() && !f.eof()) return;
    res.body = std::move(data);
    res.file.reset();
  }
  auto z = gzip_best(res.body);
  if (!z) return;
  res.body = std::move(*z);
  res.headers.Set("Content-Encoding", "gzip");
  res.headers.Set("Vary", "Accept-Encoding");
  res.headers.Del("Content-Length");
}

}  // namespace

Handler GzipMiddleware(const config::GZIPConf& conf) {
  return NonBlocking([exts = conf.ExcludedExtentions, paths = conf.ExcludedPaths](Context& c) {
    if (!contains(c.req.headers.Get("Accept-Encoding"), "gzip")) return;
    if (contains(c.req.headers.Get("Connection"), "Upgrade")) return;
    if (contains(c.req.headers.Get("Accept"), "text/event-stream")) return;
    std::string ext = path_extension(c.req.path);
    if (!ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end()) return;
    for (const auto& p : paths)
      if (c.req.path.starts_with(p)) return;
    c.OnFinish(gzip_reply);
  });
}

Handler NoRouteHandler() {
  return NonBlocking([](Context& c) {
    reply::ResError(c, errors::NewResponse(404, errors::kCodeNoRoute, errors::EmptyData(), "未找到请求路由"));
  });
}

Handler NoMethodHandler() {
  return NonBlocking([](Context& c) { reply::ResError(c, errors::ErrMethodNotAllow); });
}

}  // namespace nb::service::web::middleware
