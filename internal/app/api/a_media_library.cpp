/*
 * Turns media library requests into logic calls. Each handler first opens a Scope, which yields
 * the caller, then reads its query, JSON body or form, and answers either the first error met or
 * the result. Rename, move and copy share one template, as they differ only in the logic call.
 * Uploading in chunks takes two routes: Prepare reports which chunks of a content hash are already
 * there, and UploadChunk writes one chunk; both need the logic's Recycled() part.
 */
#include "internal/app/api/a_media_library.h"

#include "internal/app/api/a_table_data.h"
#include "internal/app/api/scope.h"
#include "internal/app/bll/media/b_media_library_recycled.h"
#include "internal/app/module/require.h"
#include "logger/logger.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"
#include "json/text.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<MediaLibrary>> MediaLibrary::New(Deps d) {
  // The handlers dereference Auth and MediaLibraryBll without a check of their own, so an object
  // lacking either must never come into being. Timeout is not checked, since zero is an accepted
  // value.
  NB_TRY(module::Check("api::MediaLibrary",
                       {module::Required("Auth", d.Auth), module::Required("MediaLibraryBll", d.MediaLibraryBll)}));
  // The constructor is private, so std::make_shared could not call it; hence the plain new.
  return std::shared_ptr<MediaLibrary>(new MediaLibrary(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
using service::web::Context;

namespace {


// The text members of a body object; another kind is refused.
errors::Result<std::string> TextMember(const json::Map& body, std::string_view key) {
  // An absent member and an explicit null both read as empty text and count as success, so whether
  // empty is acceptable is left to the logic. For {"catalog": 5} the result is an error naming the
  // key.
  auto it = body.find(key);
  if (it == body.end() || it->second.kind() == json::Kind::Null) return std::string();
  if (const auto* s = it->second.if_string()) return *s;
  return errors::Err(errors::Errorf("json: cannot unmarshal %s into a text", std::string(key)));
}

// The base name of a form file's name.
std::string BaseName(std::string name) {
  // Both separators count, whichever comes last: "x/y\z.zip" gives "z.zip", and a name without a
  // separator comes back whole.
  auto at = name.find_last_of("/\\");
  return at == std::string::npos ? name : name.substr(at + 1);
}

}  // namespace

void MediaLibrary::Query(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // A reference into the scope held by s, so it is valid only while s lives. The reads pass
  // context, project and user separately, whereas the writes hand over the whole caller.
  const auto& in = s->Caller();
  auto r = d_.MediaLibraryBll->Query(in.Ctx, in.ProjectID, in.UserID, c.req.Query("catalog"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, bll::ToValue(*r));
}

void MediaLibrary::FindByName(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  const auto& in = s->Caller();
  auto r = d_.MediaLibraryBll->FindByName(in.Ctx, in.ProjectID, in.UserID, c.req.Query("name"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, bll::ToValue(*r));
}

void MediaLibrary::QueryAllFile(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  const auto& in = s->Caller();
  auto r = d_.MediaLibraryBll->QueryAllFile(in.Ctx, in.ProjectID, in.UserID, c.req.Query("category"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, bll::ToValue(*r));
}

void MediaLibrary::QueryAllDir(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  const auto& in = s->Caller();
  auto r = d_.MediaLibraryBll->QueryAllDir(in.Ctx, in.ProjectID, in.UserID);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void MediaLibrary::Upload(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto file = FormFileOf(c.req, "file");
  if (!file) return reply::ResError(c, file.error());
  // Moving the content out while the name is read in the same call is fine whatever the evaluation
  // order, because they are separate members. The content in file must not be used afterwards.
  auto r = d_.MediaLibraryBll->Upload(s->Caller(), nb::text::Trim(c.req.Query("catalog")), nb::text::Trim(c.req.Query("action")),
                                      BaseName(file->FileName), std::move(file->Content));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value::Object({{"url", json::Value(*r)}}));
}

void MediaLibrary::MkDir(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto body = s->BodyObject();
  if (!body) return reply::ResError(c, body.error());
  auto catalog = TextMember(*body, "catalog");
  if (!catalog) return reply::ResError(c, catalog.error());
  auto dirName = TextMember(*body, "dirName");
  if (!dirName) return reply::ResError(c, dirName.error());
  // ResOK is given the logic's result itself here, so success and failure both go through this one
  // call.
  reply::ResOK(c, d_.MediaLibraryBll->MkDir(s->Caller(), *catalog, *dirName));
}

namespace {
// Op receives the caller, then the old path, then the new one; a lambda that swapped the two texts
// would still compile, so keep the order. Both members are read before op runs, which means a body
// with a member of the wrong kind changes nothing.
template <class Op>
void MoveLike(Context& c, service::pkg::auth::Auther& auth, std::chrono::seconds timeout, Op op) {
  auto s = Scope::Open(c, auth, timeout);
  if (!s) return reply::ResError(c, s.error());
  auto body = s->BodyObject();
  if (!body) return reply::ResError(c, body.error());
  auto oldPath = TextMember(*body, "oldPath");
  if (!oldPath) return reply::ResError(c, oldPath.error());
  auto newPath = TextMember(*body, "newPath");
  if (!newPath) return reply::ResError(c, newPath.error());
  reply::ResOK(c, op(s->Caller(), *oldPath, *newPath));
}
}  // namespace

void MediaLibrary::Rename(Context& c) {
  MoveLike(c, *d_.Auth, d_.Timeout, [this](const bll::Caller& in, const std::string& a, const std::string& b) {
    return d_.MediaLibraryBll->RenameFile(in, a, b);
  });
}

void MediaLibrary::Move(Context& c) {
  MoveLike(c, *d_.Auth, d_.Timeout, [this](const bll::Caller& in, const std::string& a, const std::string& b) {
    return d_.MediaLibraryBll->MoveFile(in, a, b);
  });
}

void MediaLibrary::CopyFile(Context& c) {
  MoveLike(c, *d_.Auth, d_.Timeout, [this](const bll::Caller& in, const std::string& a, const std::string& b) {
    return d_.MediaLibraryBll->CopyFile(in, a, b);
  });
}

void MediaLibrary::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // Without the parameter, or with an empty one, the delete is not a complete one.
  bool complete = false;
  if (auto text = c.req.Query("completeDelete"); !text.empty()) {
    // Only these spellings are accepted. "tRUE" or "yes" matches neither list and is refused
    // before Delete runs, rather than being quietly taken as false.
    if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
      complete = true;
    } else if (!(text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False")) {
      return reply::ResError(c, errors::New("彻底删除字段转布尔值失败"));
    }
  }
  reply::ResOK(c, d_.MediaLibraryBll->Delete(s->Caller(), c.req.Query("path"), complete));
}

void MediaLibrary::UploadCompressFile(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto file = FormFileOf(c.req, "file");
  if (!file) return reply::ResError(c, file.error());
  reply::ResOK(c, d_.MediaLibraryBll->UploadCompressFile(s->Caller(), nb::text::Trim(c.req.Query("catalog")),
                                                     BaseName(file->FileName), file->Content));
}

void MediaLibrary::DecompressFile(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  reply::ResOK(c, d_.MediaLibraryBll->CompressFile(s->Caller(), nb::text::Trim(c.req.Query("path"))));
}

void MediaLibrary::Prepare(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  const auto& in = s->Caller();
  // Recycled() is empty when chunked upload is switched off. It has to be tested before the call
  // below, which dereferences it.
  if (!d_.MediaLibraryBll->Recycled()) return reply::ResError(c, errors::New("切片上传未开启"));
  bll::FormValues values;
  // A form that cannot be read is not refused at this point: values stays empty, and the fields
  // below then read as empty text.
  if (auto form = FormValuesOf(c.req)) values = std::move(form->Values);
  // Takes the first value of a field sent several times, and empty text for a field that is absent
  // or has no values.
  auto first = [&](const char* k) { return values.contains(k) && !values[k].empty() ? values[k].front() : std::string(); };
  auto r = d_.MediaLibraryBll->Recycled()->VerifyContentHash(
      in.Ctx, in.ProjectID, in.UserID, first("catalog"), first("contentHash"), bll::ParseIntBase(first("fileSize")));
  if (!r) return reply::ResError(c, r.error());
  json::Array list;
  for (const auto& chunk : r->first) list.push_back(chunk.ToValue());
  // The pair returned by VerifyContentHash is split over two members: its first half becomes the
  // chunk list, its second the "uploaded" value.
  reply::ResJSON(c, 200, json::Value::Object({{"uploadedChunkList", json::Value::List(std::move(list))},
                                              {"uploaded", json::Value(r->second)}}));
}

void MediaLibrary::UploadChunk(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  const auto& in = s->Caller();
  auto log = logger::WithContext(in.Ctx);
  if (!d_.MediaLibraryBll->Recycled()) return reply::ResError(c, errors::New("切片上传未开启"));
  auto form = FormValuesOf(c.req);
  // An unreadable form and one without fields get the same 400 answer. Only the log tells them
  // apart, and form.error() may be asked only when reading failed, hence the fixed text for the
  // other case.
  if (!form || form->Values.empty()) {
    log.Errorf("%s", form ? std::string("解析chunk出错") : form.error().Error());
    return reply::ResError(c, errors::New400Response(bll::kCodeChunkParse, "解析切片错误"));
  }
  auto chunk = bll::GetChunkFromValue(form->Values);
  // A chunk needs at least one file part. This is tested apart from the fields so that the client
  // gets a code of its own for missing data.
  if (form->Files.empty()) {
    log.Errorf("文件为空");
    return reply::ResError(c, errors::New400Response(bll::kCodeChunkEmpty, "切片数据为空"));
  }
  std::map<std::string, std::vector<std::string>> files;
  // Regroups the contents by form field, keeping parts of the same field in the order they came.
  // The bytes are moved rather than copied, so form->Files holds no usable content after this
  // loop.
  for (auto& [name, parts] : form->Files)
    for (auto& p : parts) files[name].push_back(std::move(p.Content));
  auto r = d_.MediaLibraryBll->Recycled()->WriteChunk(in.Ctx, in.ProjectID, in.UserID, *chunk, files);
  // The cause goes to the log alone; the client sees a fixed text and code whatever went wrong in
  // the write.
  if (!r) {
    log.Errorf("%s", r.error().Error());
    return reply::ResError(c, errors::New400Response(bll::kCodeChunkWrite, "写入切片数据错误"));
  }
  reply::ResJSON(c, 200, json::Value(true));
}

}  // namespace nb::internal::app::api
