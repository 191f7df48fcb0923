/*
 * Serves backup files, the configuration database routes and backup schedules. Each handler first
 * calls admitted, which opens the scope, asks the permission gate and sends the refusal itself, so
 * an empty result means the handler just returns. An upload takes two steps: UploadSpool has the
 * body written to a file in the project's folder, then Upload finds the archive inside that file
 * and passes on its position instead of its content. Business errors go mostly through Coded,
 * which gives each operation its own code. Both classes follow the same pattern with different
 * gates.
 */
#include "internal/app/api/a_backup.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "internal/app/api/a_table_data.h"
#include "internal/app/api/request.h"
#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/entitys/backup.h"
#include "service/web/reply/reply.h"
#include "service/web/server.h"

namespace nb::internal::app::api {

// ConfigDbBll is required even for plain backup routes, because admitted uses it as the gate.
errors::Result<std::shared_ptr<Backup>> Backup::New(Deps d) {
  NB_TRY(module::Check("api::Backup", {module::Required("Auth", d.Auth), module::Required("BackupBll", d.BackupBll),
                                       module::Required("ConfigDbBll", d.ConfigDbBll)}));
  return std::shared_ptr<Backup>(new Backup(std::move(d)));
}

// The gate is a dependency of its own here, where Backup asks ConfigDbBll.
errors::Result<std::shared_ptr<BackupCycle>> BackupCycle::New(Deps d) {
  NB_TRY(module::Check("api::BackupCycle",
                       {module::Required("Auth", d.Auth), module::Required("BackupCycleBll", d.BackupCycleBll),
                        module::Required("Gate", d.Gate)}));
  return std::shared_ptr<BackupCycle>(new BackupCycle(std::move(d)));
}

namespace reply = service::web::reply;
using service::web::Context;

namespace {

// Turns a business error into a 400 with the code of the operation that failed, which lets a
// client tell a failed export from a failed import.
errors::ResponseError Coded(const errors::ResponseError& e, std::int64_t code) {
  // the gate's refusal keeps its own status and code
  if (errors::Is(e, errors::ErrNoPerm)) return e;
  return errors::Wrap400Err(e, code);
}

// "collections": a JSON list of texts.
errors::Result<std::vector<std::string>> Collections(std::string_view text) {
  std::vector<std::string> names;
  if (auto r = json::Unmarshal(std::string(text), names); !r)
    return errors::Err(errors::Wrap400Err(r.error(), errors::kCodeBodyParse));
  return names;
}

// Where the part named field of a multipart body spooled to path lies:
// (offset, length) of its content. The file is read in pieces.
errors::Result<std::pair<std::uint64_t, std::uint64_t>> SpooledPart(const std::string& path,
                                                                    const std::string& contentType,
                                                                    const std::string& field) {
  auto b = contentType.find("boundary=");
  if (contentType.rfind("multipart/form-data", 0) != 0 || b == std::string::npos)
    return errors::Err(errors::New("request Content-Type isn't multipart/form-data"));
  // Skips the 9 characters of "boundary=". Later parameters are cut off before the quotes are
  // removed, so boundary="XYZ"; charset=utf-8 gives XYZ.
  std::string boundary = contentType.substr(b + 9);
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  if (boundary.empty()) return errors::Err(errors::New("no multipart boundary param in Content-Type"));
  // The line end belongs to the delimiter, so the same dashes and text in the middle of a line do
  // not count as a boundary.
  const std::string delim = "\r\n--" + boundary;
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Err(errors::New("http: no such file"));
  // The offset of every "--boundary" that follows a line end (or opens
  // the body).
  std::vector<std::int64_t> marks;
  // The first boundary may open the file with no line end before it. This made-up line end lets
  // the same search find it: a match at 0 with base -2 gives the mark -2 + 0 + 2 = 0.
  std::string window = "\r\n";
  std::int64_t base = -2;  // the file offset of window[0]
  // Reading 1 MiB at a time keeps memory use independent of the size of the upload.
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::size_t n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    window.append(buf.data(), n);
    // The 2 skips the line end, so a mark is the file offset of the first dash.
    for (std::size_t at = window.find(delim); at != std::string::npos; at = window.find(delim, at + 1))
      marks.push_back(base + static_cast<std::int64_t>(at) + 2);
    // keep the tail that could begin a delimiter
    const std::size_t keep = std::min(window.size(), delim.size() - 1);
    base += static_cast<std::int64_t>(window.size() - keep);
    window.erase(0, window.size() - keep);
  }
  // A part ends where the next mark begins, so the last mark only closes the part before it. A
  // body cut off before its closing boundary therefore loses its last part.
  for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
    // the part's header: after the "--boundary" line, up to the blank line
    const std::int64_t head = marks[i] + 2 + static_cast<std::int64_t>(boundary.size()) + 2;
    // A new stream for each part, because a short read near the end of the file leaves a stream in
    // a failed state that would spoil the next seek.
    std::ifstream part(path, std::ios::binary);
    part.seekg(head);
    std::string header(8192, '\0');
    part.read(header.data(), static_cast<std::streamsize>(header.size()));
    header.resize(static_cast<std::size_t>(part.gcount()));
    const auto end = header.find("\r\n\r\n");
    // A header that does not end within the 8192 bytes read is passed over.
    if (end == std::string::npos) continue;
    header.resize(end);
    // The leading "; " keeps filename="file" from being taken for the field name.
    if (header.find("; name=\"" + field + "\"") == std::string::npos) continue;
    // Content starts after the blank line and ends before the line end that belongs to the next
    // delimiter. With head 7, a header of 40 bytes and the next mark at 153, from is 51, to is 151
    // and the length is 100.
    const std::int64_t from = head + static_cast<std::int64_t>(end) + 4, to = marks[i + 1] - 2;
    // Happens when the blank line found lies beyond the next mark and so belongs to a later part.
    if (to < from) continue;
    return std::make_pair(static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to - from));
  }
  return errors::Err(errors::New("http: no such file"));
}

}  // namespace

// The caller is admitted before the body is spooled, so a refused upload leaves no file. The
// folder has to exist before SpoolBody writes into it. On an error c.Next is not called and the
// chain stops here.
void Backup::UploadSpool(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  auto dir = d_.BackupBll->ProjectFolderMade(caller->ProjectID);
  if (!dir) return reply::ResError(c, errors::Wrap400Err(dir.error(), bll::kCodeBackupUpload));
  service::web::SpoolBody(c, service::web::BodySpool{*dir, d_.UploadLimit});
  c.Next();
}

// Needs the file left by the spooling step; an empty body_file is answered as a missing file. The
// caller is admitted again, since this handler keeps nothing from the step before.
void Backup::Upload(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  if (c.req.body_file.empty())
    return reply::ResError(c, errors::Wrap400Err(errors::New("http: no such file"), errors::kCodeBodyParse));
  std::string type;
  // Of several Content-Type headers the last multipart one counts. If there is none, type stays
  // empty and SpooledPart refuses it.
  for (const auto& v : c.req.headers.Values("Content-Type"))
    if (v.rfind("multipart/form-data", 0) == 0) type = v;
  auto part = SpooledPart(c.req.body_file, type, "file");
  if (!part) return reply::ResError(c, errors::Wrap400Err(part.error(), errors::kCodeBodyParse));
  // the password comes with the URL only and is never logged
  if (auto r = d_.BackupBll->Upload(*caller, c.req.body_file, part->first, part->second, c.req.Query("password")); !r)
    return reply::ResError(c, Coded(r.error(), bll::kCodeBackupUpload));
  reply::ResOK(c);
}

// On an empty result the reply has already been sent, so a handler must return without writing
// another.
std::optional<bll::Caller> Backup::admitted(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) {
    reply::ResError(c, s.error());
    return std::nullopt;
  }
  if (auto r = d_.ConfigDbBll->Allowed(s->Caller()); !r) {
    reply::ResError(c, r.error());
    return std::nullopt;
  }
  return s->Caller();
}

void Backup::Query(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  // Text that cannot be parsed gets the general parsing code; a failure of the lookup itself gets
  // the query code.
  auto q = service::reldb::ParseQueryOption(c.req.Query("query"));
  if (!q) return reply::ResError(c, errors::Wrap400Err(q.error(), errors::kCodeBodyParse));
  auto found = d_.BackupBll->Query(*caller, std::move(*q));
  if (!found) return reply::ResError(c, Coded(found.error(), bll::kCodeBackupQuery));
  reply::ResList(c, found->first, found->second);
}

void Backup::Export(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  service::entitys::ExportPara para;
  const std::string text = c.req.Query("query");
  // Checked apart from the parsing, so that a missing parameter is named in the message instead of
  // showing as a JSON error.
  if (text.empty())
    return reply::ResError(c, errors::Wrap400Err(errors::New("参数[query]不能为空"), errors::kCodeBodyParse));
  if (auto r = json::Unmarshal(text, para); !r)
    return reply::ResError(c, errors::Wrap400Err(r.error(), errors::kCodeBodyParse));
  auto id = d_.BackupBll->Export(*caller, c.req.headers.Get("Request-Token"), para);
  if (!id) return reply::ResError(c, Coded(id.error(), bll::kCodeBackupExport));
  reply::ResJSON(c, 200, json::Value::Object({{"id", json::Value(*id)}}));
}

void Backup::Download(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  const std::string id = c.Param("id");
  // the password never reaches a log line
  std::string password = c.req.Query("password");
  // The header is a fallback; a password in the URL takes precedence.
  if (password.empty()) password = c.req.headers.Get("X-Backup-Password");
  // Done before the headers are set, so a backup that cannot be delivered is answered as an
  // ordinary error and not as an attachment.
  auto d = d_.BackupBll->PrepareDownload(*caller, id);
  if (!d) return reply::ResError(c, Coded(d.error(), bll::kCodeBackupDownload));
  c.res.headers.Set("Content-Type", "application/octet-stream");
  c.res.headers.Set("Content-Disposition", "attachment; filename=" + id + ".zip");
  c.res.headers.Set("Content-Transfer-Encoding", "binary");
  c.res.headers.Set("Cache-Control", "no-cache");
  // The closure owns the prepared download and the password, so the writing does not depend on the
  // handler's local variables.
  reply::ResStream(c, [d = std::move(*d), password = std::move(password)](service::web::StreamWriter& w) {
    auto r = bll::Backup::WriteDownload(d, password, [&w](std::string_view b) { return w.Write(b); });
    // The type is spelled out because both returns of the lambda must have the same one for its
    // return type to be deduced.
    if (!r) return errors::Result<void>(errors::Err(errors::Wrap400Err(r.error(), bll::kCodeBackupDownload)));
    return r;
  });
}

// The parameters come as JSON in the URL's "query", as for Export, and the body is not read. The
// reply carries the id that the business layer returned.
void Backup::Import(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  service::entitys::ImportPara para;
  const std::string text = c.req.Query("query");
  if (text.empty())
    return reply::ResError(c, errors::Wrap400Err(errors::New("参数[query]不能为空"), errors::kCodeBodyParse));
  if (auto r = json::Unmarshal(text, para); !r)
    return reply::ResError(c, errors::Wrap400Err(r.error(), errors::kCodeBodyParse));
  auto id = d_.BackupBll->Import(*caller, para);
  if (!id) return reply::ResError(c, Coded(id.error(), bll::kCodeBackupImport));
  reply::ResJSON(c, 200, json::Value::Object({{"id", json::Value(*id)}}));
}

void Backup::Get(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  auto found = d_.BackupBll->Get(*caller, c.Param("id"));
  if (!found) return reply::ResError(c, Coded(found.error(), bll::kCodeBackupGet));
  reply::ResJSON(c, 200, json::Value(std::move(*found)));
}

void Backup::Update(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  auto body = BodyObjectOf(c);
  if (!body) return reply::ResError(c, body.error());
  json::Value doc(std::move(*body));
  // The merge changes the document in place, so the map is fetched from it only afterwards. If the
  // outcome is not an object, an empty map is passed on.
  if (auto r = service::util::formatx::NestingUpdateMerge(doc); !r) return reply::ResError(c, r.error());
  const json::Map* m = doc.if_map();
  if (auto r = d_.BackupBll->Update(*caller, c.Param("id"), m ? *m : json::Map{}); !r)
    return reply::ResError(c, Coded(r.error(), bll::kCodeBackupUpdate));
  reply::ResOK(c);
}

void Backup::Delete(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  if (auto r = d_.BackupBll->Delete(*caller, c.Param("id")); !r)
    return reply::ResError(c, Coded(r.error(), bll::kCodeBackupDelete));
  reply::ResOK(c);
}

void Backup::ConfigDbDownload(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  // The list is parsed just to refuse a malformed one; the reply does not depend on the names.
  auto names = Collections(c.req.Query("collections"));
  if (!names) return reply::ResError(c, names.error());
  // the feature makes no file: an empty attachment
  c.res.status = 200;
  c.res.headers.Set("Content-Type", "application/octet-stream");
  c.res.body.clear();
  c.res.written = true;
}

void Backup::ConfigDbCollectionNames(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  auto names = d_.ConfigDbBll->CollectionNames(*caller);
  if (!names) return reply::ResError(c, names.error());
  reply::ResJSON(c, 200, *names);
}

void Backup::ConfigDbUpload(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  auto form = FormValuesOf(c.req);
  if (!form) return reply::ResError(c, errors::Wrap400Err(form.error(), errors::kCodeBodyParse));
  // A form without a "file" part is refused before its "collections" are looked at.
  if (form->Files.find("file") == form->Files.end())
    return reply::ResError(c, errors::Wrap400Err(errors::New("http: no such file"), errors::kCodeBodyParse));
  auto values = form->Values.find("collections");
  // The first value of a repeated field is used, and a missing field is treated as empty text.
  auto names = Collections(values == form->Values.end() || values->second.empty() ? "" : values->second[0]);
  if (!names) return reply::ResError(c, names.error());
  reply::ResOK(c);
}

// Keeps the same contract as Backup::admitted: an empty result means the refusal has been sent.
std::optional<bll::Caller> BackupCycle::admitted(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) {
    reply::ResError(c, s.error());
    return std::nullopt;
  }
  if (auto r = d_.Gate->Allowed(s->Caller()); !r) {
    reply::ResError(c, r.error());
    return std::nullopt;
  }
  return s->Caller();
}

// The plan is parsed after the caller is admitted, so a refused caller learns nothing about errors
// in the body.
void BackupCycle::Create(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  service::entitys::BackupCycleSchema plan;
  if (auto r = reply::ParseJSON(c, plan); !r) return reply::ResError(c, r.error());
  if (auto r = d_.BackupCycleBll->Create(*caller, c.req.headers.Get("Request-Token"), plan); !r)
    return reply::ResError(c, Coded(r.error(), bll::kCodeBackupCycleCreate));
  // Success is answered with an empty JSON string, unlike Update and Delete, which use ResOK.
  reply::ResJSON(c, 200, json::Value(std::string()));
}

void BackupCycle::Update(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  service::entitys::BackupCycleSchema plan;
  if (auto r = reply::ParseJSON(c, plan); !r) return reply::ResError(c, r.error());
  // The id is passed separately from the path, next to the plan read from the body.
  if (auto r = d_.BackupCycleBll->Update(*caller, c.req.headers.Get("Request-Token"), c.Param("id"), std::move(plan));
      !r)
    return reply::ResError(c, Coded(r.error(), bll::kCodeBackupCycleUpdate));
  reply::ResOK(c);
}

void BackupCycle::Delete(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  if (auto r = d_.BackupCycleBll->Delete(*caller, c.Param("id")); !r)
    return reply::ResError(c, Coded(r.error(), bll::kCodeBackupCycleDelete));
  reply::ResOK(c);
}

void BackupCycle::Get(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  auto plan = d_.BackupCycleBll->Get(*caller, c.Param("id"));
  // The schedule has its own set of codes, so its errors stay distinct from those of backup files.
  if (!plan) return reply::ResError(c, Coded(plan.error(), bll::kCodeBackupCycleGet));
  reply::ResJSON(c, 200, *plan);
}

void BackupCycle::Query(Context& c) {
  auto caller = admitted(c);
  if (!caller) return;
  auto q = service::reldb::ParseQueryOption(c.req.Query("query"));
  if (!q) return reply::ResError(c, errors::Wrap400Err(q.error(), errors::kCodeBodyParse));
  // The parsed option is moved into the call, so q must not be used after this line.
  auto found = d_.BackupCycleBll->Query(*caller, std::move(*q));
  if (!found) return reply::ResError(c, Coded(found.error(), bll::kCodeBackupCycleQuery));
  reply::ResList(c, found->first, found->second);
}

}  // namespace nb::internal::app::api
