#include "service/grpc/middleware/middleware.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>

#include "logger/logger.h"
#include "service/web/middleware/i18n.h"
#include "service/util/projectx/projectx.h"

namespace nb::service::grpc::middleware {

namespace md = apiclient::metadata;

UnaryHandler Chain(const std::vector<Middleware>& mws, UnaryHandler handler) {
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

SkipperFunc AllowOperationSkipper(std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](const CallContext& ctx) {
    if (ctx.method.empty()) return false;
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& p) { return ctx.method.starts_with(p); });
  };
}

bool SkipHandler(const CallContext& ctx, const std::vector<SkipperFunc>& skippers) {
  for (const auto& s : skippers)
    if (s(ctx)) return true;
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
      if (!meta) return errors::Err(meta.error());
      if (meta->Token.empty()) return errors::Err(errors::New("元数据中无Token认证信息"));
      logger::WithContext(ctx.log).Debugf("grpc request project: %s", meta->ProjectId);
      auto user = auther->ParseUserID(ctx.log, meta->Token);
      if (!user) return errors::Err(user.error());
      const auto& type = user->Custom->TokenType;
      if (type == pkg::auth::kTokenTypeSpm) {
        pkg::auth::Custom custom{std::string(pkg::auth::kTokenTypeProject)};
        auto tok = auther->GenerateToken(ctx.log, custom, meta->ProjectId, userId);
        if (!tok) return errors::Err(tok.error());
        CallContext inner = md::GetGrpcInContext(
            ctx, {{md::kProject, meta->ProjectId}, {md::kAuthorization, (*tok)->GetAccessToken()}});
        auto res = next(inner, req);
        ctx.grpcCode = inner.grpcCode;
        return res;
      }
      if (type == pkg::auth::kTokenTypeProject && meta->ProjectId.empty())
        return errors::Err(errors::New("元数据中无项目id信息"));
      if (auto ok = pkg::auth::CheckTokenFor(*user, meta->ProjectId); !ok) return errors::Err(ok.error());
      return next(ctx, req);
    };
  };
}

namespace {

// code text -> message template, one per language file.
using Catalogue = std::map<std::string, std::string>;

std::string ValueText(const json::Value& v) {
  if (const std::string* s = v.if_string()) return *s;
  auto t = json::Marshal(v);
  return t ? *t : std::string();
}

// Fills "{{.Key}}" from the error's data.
std::string Render(std::string text, const std::optional<json::Value>& data) {
  if (!data || !data->is_plain_map()) return text;
  for (const auto& [k, v] : *data->if_map()) {
    std::string ph = "{{." + k + "}}";
    std::string val = ValueText(v);
    for (auto pos = text.find(ph); pos != std::string::npos; pos = text.find(ph, pos + val.size()))
      text.replace(pos, ph.size(), val);
  }
  return text;
}

void Flatten(const YAML::Node& n, Catalogue& out) {
  for (const auto& kv : n) {
    auto key = kv.first.as<std::string>();
    const auto& v = kv.second;
    if (v.IsScalar()) {
      out[key] = v.as<std::string>();
    } else if (v.IsMap()) {
      // Long form: {other: text} or {description:..., other: text}.
      if (v["other"]) out[key] = v["other"].as<std::string>();
    }
  }
}

}  // namespace

errors::Result<Middleware> UnaryError(const std::string& localePath) {
  namespace fs = std::filesystem;
  auto cats = std::make_shared<std::map<std::string, Catalogue>>();
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(localePath, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return errors::Err(errors::Errorf("读取语言目录失败: %s", ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  static const std::regex tagRe("^[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*$");
  for (const auto& e : entries) {
    if (e.is_directory()) continue;
    std::string name = e.path().filename().string();
    std::string tag = name.ends_with(".yaml") ? name.substr(0, name.size() - 5) : name;
    if (!std::regex_match(tag, tagRe)) return errors::Err(errors::Errorf("语言标签无效: %s", tag));
    Catalogue cat;
    try {
      Flatten(YAML::LoadFile((fs::path(localePath) / name).string()), cat);
    } catch (const std::exception& ex) {
      return errors::Err(errors::Errorf("加载语言文件失败 %s: %s", name, ex.what()));
    }
    // Canonical tag text: language lower case, region upper case.
    std::string canon = tag;
    auto dash = canon.find('-');
    std::transform(canon.begin(), canon.begin() + (dash == std::string::npos ? canon.size() : dash), canon.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    (*cats)[canon] = std::move(cat);
  }
  return Middleware([cats](UnaryHandler next) -> UnaryHandler {
    return [cats, next](CallContext& ctx, const Request& req) -> errors::Result<api::Response> {
      auto res = next(ctx, req);
      if (res || ctx.grpcCode != 0) return res;
      const errors::ResponseError& err = res.error();
      errors::ResponseError rec;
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
      if (auto c = cats->find(lang); c != cats->end()) {
        if (auto t = c->second.find(std::to_string(rec.Code)); t != c->second.end()) m = Render(t->second, rec.Data);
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
