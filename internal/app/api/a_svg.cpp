/*
 * Serves the symbol library by passing path parameters, and for project symbols the caller's
 * project id, to the SVG logic. The four listings share Texts for their answer. Upload and Delete
 * open the scope first and take the project from the verified caller, not from a request
 * parameter.
 */
#include "internal/app/api/a_svg.h"

#include "internal/app/api/a_table_data.h"
#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<SVG>> SVG::New(Deps d) {
  NB_TRY(module::Check("api::SVG", {module::Required("Auth", d.Auth), module::Required("SVGBll", d.SVGBll)}));
  return std::shared_ptr<SVG>(new SVG(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
using service::web::Context;

namespace {

// Answers a listing as a JSON array of strings, or with its error.
void Texts(Context& c, const errors::Result<std::vector<std::string>>& r) {
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value::StringList(*r));
}

}  // namespace

void SVG::Category(Context& c) { Texts(c, d_.SVGBll->Category()); }

void SVG::CategoryFiles(Context& c) { Texts(c, d_.SVGBll->CategoryFiles(c.Param("category"))); }

void SVG::CategoryProject(Context& c) {
  // The caller is needed only for its ProjectID, which selects the project's own symbols.
  auto caller = CallerOrNobody(c, *d_.Auth, d_.Timeout);
  Texts(c, d_.SVGBll->CategoryProject(caller.ProjectID));
}

void SVG::CategoryProjectFiles(Context& c) {
  auto caller = CallerOrNobody(c, *d_.Auth, d_.Timeout);
  Texts(c, d_.SVGBll->CategoryProjectFiles(caller.ProjectID, c.Param("category")));
}

void SVG::Upload(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // The form file is looked up only after the scope has opened, so a refused caller gets the token
  // error even when the file is missing too.
  auto file = FormFileOf(c.req, "file");
  if (!file) return reply::ResError(c, file.error());
  if (auto r = d_.SVGBll->Upload(s->Caller().ProjectID, c.Param("category"), file->FileName, file->Content); !r)
    return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
}

void SVG::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  std::string category = c.Param("category");
  // Trims blanks at both ends: " icons " gives b = 1 and e = 5, so substr(1, 5) is "icons". A text
  // of blanks alone gives npos and becomes empty, as substr from npos would throw.
  auto b = category.find_first_not_of(" \t\r\n\v\f");
  auto e = category.find_last_not_of(" \t\r\n\v\f");
  category = b == std::string::npos ? std::string() : category.substr(b, e - b + 1);
  if (auto r = d_.SVGBll->DeleteProjectFile(s->Caller().ProjectID, category, c.req.Query("file")); !r)
    return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::StatusResult{schema::kOKStatus});
}

}  // namespace nb::internal::app::api
