/*
 * Reads the body of an online import into its three texts and sets the headers of a package
 * download. Nothing is fetched or written here.
 */
#include "internal/app/api/a_package.h"

#include "json/json.h"

namespace nb::internal::app::api {

errors::Result<OnlineInstallURL> OnlineInstallOf(const service::web::Request& r) {
  auto bad = [](const std::string& why) {
    return errors::Err(errors::New400Response(errors::kCodeBodyParse, "解析请求参数发生错误 - %s", why));
  };
  auto v = json::Parse(r.body);
  if (!v) return bad(v.error().Error());
  if (!v->is_map_kind()) return bad("请求参数应为对象");
  // An absent member, or one that yields no string, reads as empty text. So {} is refused below
  // for its url, while a missing id or password passes.
  auto member = [&](std::string_view key) {
    const json::Value* m = v->find(key);
    return m ? m->get_string().value_or("") : std::string();
  };
  OnlineInstallURL out{member("url"), member("id"), member("password")};
  if (out.Url.empty()) return bad("参数[url]不能为空");
  return out;
}

void SetPackageHeaders(service::web::Context& c, const std::string& file) {
  c.res.headers.Set("Content-Type", "application/octet-stream");
  c.res.headers.Set("Content-Disposition", "attachment; filename=" + file);
  c.res.headers.Set("Content-Transfer-Encoding", "binary");
  c.res.headers.Set("Cache-Control", "no-cache");
}

}  // namespace nb::internal::app::api
