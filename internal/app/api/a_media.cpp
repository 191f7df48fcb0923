/*
 * Serves the category folders over HTTP. The three uploads share one template that opens the
 * caller's scope, reads the form file, runs the logic call it was given and answers the resulting
 * URL. The listing skips the scope and asks the logic directly.
 */
#include "internal/app/api/a_media.h"

#include "internal/app/api/a_table_data.h"
#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "service/web/reply/reply.h"
#include "json/text.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<Media>> Media::New(Deps d) {
  NB_TRY(module::Check("api::Media", {module::Required("Auth", d.Auth), module::Required("MediaBll", d.MediaBll)}));
  return std::shared_ptr<Media>(new Media(std::move(d)));
}

namespace reply = service::web::reply;
using service::web::Context;

namespace {

// Op is the one step in which the uploads differ. The scope is opened before the form is read, so
// a refused caller is answered without the file being looked at.
template <class Op>
void UploadWith(Context& c, service::pkg::auth::Auther& auth, std::chrono::seconds timeout, Op op) {
  auto s = Scope::Open(c, auth, timeout);
  if (!s) return reply::ResError(c, s.error());
  auto file = FormFileOf(c.req, "file");
  if (!file) return reply::ResError(c, file.error());
  std::string name = file->FileName;
  // Clients may send a path as the file name. Only what follows the last slash or backslash stays:
  // "a\b/c.png" becomes "c.png", and "dir/" becomes an empty name.
  if (auto at = name.find_last_of("/\\"); at != std::string::npos) name = name.substr(at + 1);
  auto r = op(s->Caller().ProjectID, nb::text::Trim(c.Param("category")), name, file->Content);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value::Object({{"url", json::Value(*r)}}));
}

}  // namespace

void Media::Upload(Context& c) {
  UploadWith(c, *d_.Auth, d_.Timeout, [this](const auto& p, const auto& cat, const auto& n, const auto& b) {
    return d_.MediaBll->Upload(p, cat, n, b);
  });
}

void Media::UploadFixed(Context& c) {
  UploadWith(c, *d_.Auth, d_.Timeout, [this](const auto& p, const auto& cat, const auto& n, const auto& b) {
    return d_.MediaBll->UploadFixed(p, cat, n, b);
  });
}

void Media::ReplaceUploadFixed(Context& c) {
  UploadWith(c, *d_.Auth, d_.Timeout, [this](const auto& p, const auto& cat, const auto& n, const auto& b) {
    return d_.MediaBll->ReplaceUploadFixed(p, cat, n, b);
  });
}

void Media::GetIcon(Context& c) { reply::ResJSON(c, 200, d_.MediaBll->GetIcon(nb::text::Trim(c.Param("category")))); }

}  // namespace nb::internal::app::api
