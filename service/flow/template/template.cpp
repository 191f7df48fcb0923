/*
 * Turns a JSON document into its evaluated form by walking it recursively: maps and lists are
 * rebuilt, strings are parsed and evaluated as templates, other values are copied. ConvertVariable
 * needs an expression Context inside ctx and stores the variables there before the walk. The
 * table-flow hook gets one from Evaluating first, then converts its content as a single string
 * value.
 */
#include "service/flow/template/template.h"

#include "service/flow/expr/expr.h"

namespace nb::service::flow::tmpl {

namespace {

std::string Dollar(std::string s) {
  // Stepping past the written "$" means the result is not rescanned: "@#@#$" becomes "@#$" and
  // stays so.
  for (std::size_t at = 0; (at = s.find("@#$", at)) != std::string::npos; ++at) s.replace(at, 3, "$");
  return s;
}

errors::Result<json::Value> Convert(const logger::Context& ctx, const json::Value& v) {
  if (const std::string* s = v.if_string()) {
    auto e = expr::Parse(*s);
    if (!e) return errors::Err(errors::Errorf("解析模版[%s]错误,%s", *s, e.error().Error()));
    auto r = (*e)->Call(ctx);
    if (!r) return errors::Err(errors::Errorf("处理模版[%s]变量错误,%s", *s, r.error().Error()));
    if (const std::string* text = r->if_string()) return json::Value(Dollar(*text));
    return r;
  }
  if (const json::Map* m = v.if_map()) {
    json::Map out;
    for (const auto& [k, e] : *m) {
      NB_ASSIGN_OR_RETURN(auto c, Convert(ctx, e));
      // Keys can meet after the replacement: of "@#$gt" and "$gt" the one visited later wins.
      out.insert_or_assign(Dollar(k), std::move(c));
    }
    json::Value res(std::move(out));
    res.set_kind(v.kind());
    return res;
  }
  if (const json::Array* l = v.if_list()) {
    json::Array out;
    out.reserve(l->size());
    for (const auto& e : *l) {
      NB_ASSIGN_OR_RETURN(auto c, Convert(ctx, e));
      out.push_back(std::move(c));
    }
    json::Value res(std::move(out));
    // Converted elements may differ in kind: a typed list becomes a plain one.
    if (v.kind() == json::Kind::DocList) res.set_kind(json::Kind::DocList);
    return res;
  }
  return v;
}

}  // namespace

errors::Result<json::Value> ConvertVariable(const logger::Context& ctx, std::string_view variables,
                                            const json::Value& value) {
  auto c = expr::FromContext(ctx);
  if (!c) return errors::Err(errors::New("模版上下文不存在"));
  // This writes into the Context that ctx shares, so conversions over one Context replace each
  // other's variables.
  c->Variables = std::string(variables);
  return Convert(ctx, value);
}

logger::Context Evaluating(const logger::Context& ctx, const ContentDeps& d, std::string_view project) {
  auto c = std::make_shared<expr::Context>();
  c->Ctx = ctx;
  c->DataClient = d.Data;
  c->RedisClient = d.Redis;
  c->Project = std::string(project);
  c->Scripts = d.Scripts;
  c->Clock = d.Clock;
  return expr::WithContext(ctx, c);
}

decltype(TableFlowHooks::Content) ContentHook(ContentDeps d) {
  return [d = std::move(d)](const logger::Context& ctx, std::string_view project, const std::string& content,
                            const std::string& dataJSON) -> errors::Result<json::Value> {
    // A fresh Context per call keeps one trigger's variables from another's, while d's clients and
    // script runtime are shared.
    return ConvertVariable(Evaluating(ctx, d, project), dataJSON, json::Value(content));
  };
}

}  // namespace nb::service::flow::tmpl
