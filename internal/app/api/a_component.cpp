/*
 * Binds component requests to typed input, settles who is calling, and passes both to
 * ComponentBll. Most handlers act for the caller of an opened Scope; Export and SaveData go
 * through InstallCaller, which may drop the user id, and share BindInstall for their body. Export
 * alone streams its answer, so everything that can be refused with an ordinary error reply is
 * checked before the stream is set up.
 */
#include "internal/app/api/a_component.h"

#include "internal/app/api/a_package.h"
#include "internal/app/api/a_table_data.h"
#include "internal/app/api/record_routes.h"
#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "service/reldb/query_option.h"
#include "service/util/formatx/formatx.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

// Both pointers are checked before the move, since the handlers dereference them without a test of
// their own.
errors::Result<std::shared_ptr<Component>> Component::New(Deps d) {
  NB_TRY(module::Check("api::Component",
                       {module::Required("Auth", d.Auth), module::Required("ComponentBll", d.ComponentBll)}));
  return std::shared_ptr<Component>(new Component(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
namespace entitys = service::entitys;
using service::web::Context;

namespace {
// The export's and save's body, decoded as sent (no rewriting); "data" and
// "name" are required. A name with control characters could not name the
// download.
errors::Result<bll::ComponentInstall> BindInstall(const service::web::Request& r) {
  // Unreadable JSON and a body that is not an object are refused separately, so the lookups by key
  // below work on a map.
  auto v = json::Parse(r.body);
  if (!v) return errors::Err(errors::New(v.error().Error()));
  if (!v->is_map_kind()) return errors::Err(errors::New("请求参数应为对象"));
  // Separates absent from wrong: a missing or null member reads as empty text, while a member of
  // another type gives no value and is refused by the loop. So {"password": null} passes as an
  // empty password and {"password": 5} is an error.
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* m = v->find(key);
    if (!m || m->is_null()) return std::string();
    return m->get_string();
  };
  bll::ComponentInstall in;
  struct Member {
    std::string_view key;
    std::string* into;
    bool required;
  };
  // The table points into in, so the loop fills the struct directly. Members are checked in this
  // order and the first misfit is the one reported: {"data": "", "name": 5} is refused for the
  // empty data, before name is looked at.
  for (const auto& m : {Member{"data", &in.Data, true}, Member{"name", &in.Name, true},
                        Member{"password", &in.Password, false}, Member{"cutUrl", &in.CutUrl, false},
                        Member{"componentDir", &in.ComponentDir, false}}) {
    auto t = text(m.key);
    if (!t) return errors::Err(errors::Errorf("参数[%s]应为文本", m.key));
    if (m.required && t->empty()) return errors::Err(errors::Errorf("参数[%s]不能为空", m.key));
    *m.into = std::move(*t);
  }
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall
  // below 0x20. A name holding a line feed (0x0a) is refused, while one in Chinese passes.
  for (unsigned char ch : in.Name)
    if (ch < 0x20 || ch == 0x7f) return errors::Err(errors::New("参数[name]不合法"));
  return in;
}

// The caller of an export or a save: another platform service's request
// sending "Request-Token: none" acts for no user.
errors::Result<bll::Caller> InstallCaller(Context& c, service::pkg::auth::Auther& auth, std::chrono::seconds timeout) {
  auto s = Scope::Open(c, auth, timeout);
  NB_TRY(s);
  bll::Caller caller = s->Caller();
  // Both conditions must hold: the header alone, sent on an ordinary user's request, leaves the
  // user id in place. Only the copy in caller is changed.
  if (caller.RequestType == "service" && c.req.headers.Get("Request-Token") == "none") caller.UserID.clear();
  return caller;
}

}  // namespace

// Body first, then caller, then headers, then stream. The package headers are set only once
// nothing is left to refuse, so an error reply from the earlier steps does not carry them.
void Component::Export(Context& c) {
  auto in = BindInstall(c.req);
  if (!in) return reply::ResError(c, in.error());
  auto caller = InstallCaller(c, *d_.Auth, d_.Timeout);
  if (!caller) return reply::ResError(c, caller.error());
  SetPackageHeaders(c, in->Name + ".zip");
  // The callback owns what it uses: a shared pointer to the logic and its own caller and record.
  // It therefore does not depend on this handler's locals or on the Component still being alive
  // when it runs.
  reply::ResStream(
      c, [logic = d_.ComponentBll, who = std::move(*caller), rec = std::move(*in)](service::web::StreamWriter& w) {
        // Each piece goes straight to the writer, and the result of the write is returned to
        // Export. The reference to w is held only by the inner callback, for the length of this
        // call.
        return logic->Export(who, rec, [&w](std::string_view piece) { return w.Write(piece); });
      });
}

// Takes the same body and caller rules as Export, but answers with one JSON document.
void Component::SaveData(Context& c) {
  auto in = BindInstall(c.req);
  if (!in) return reply::ResError(c, in.error());
  auto caller = InstallCaller(c, *d_.Auth, d_.Timeout);
  if (!caller) return reply::ResError(c, caller.error());
  auto r = d_.ComponentBll->SaveData(*caller, *in);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

// The body is read by OnlineInstallOf, so its misfits are reported before the token is looked at.
void Component::OnlineImport(Context& c) {
  auto in = OnlineInstallOf(c.req);
  if (!in) return reply::ResError(c, in.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.ComponentBll->OnlineImport(s->Caller(), in->Id, in->Password, in->Url);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void Component::Query(Context& c) {
  service::reldb::QueryOption query;
  // Without "query" the default options are used. Bad query text is refused before the caller is
  // verified.
  if (auto text = c.req.Query("query"); !text.empty()) {
    auto q = service::reldb::ParseQueryOption(text);
    if (!q) return reply::ResError(c, errors::New(q.error().Error()));
    query = std::move(*q);
  }
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto found = d_.ComponentBll->Query(s->Caller(), std::move(query));
  if (!found) return reply::ResError(c, found.error());
  reply::ResList(c, found->first, found->second);
}

void Component::Get(Context& c) { records::Get(c, *d_.Auth, d_.Timeout, *d_.ComponentBll); }

void Component::Create(Context& c) {
  entitys::ComponentSchema rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // rec stays an lvalue because the answer below takes its ID after the call.
  if (auto r = d_.ComponentBll->Create(s->Caller(), rec); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, schema::NewInsertedIDResult(rec.ID));
}

// The folded body becomes a whole ComponentSchema before it reaches Update, so a member of the
// wrong type is refused here and nothing is changed.
void Component::Update(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto folded = s->FoldedBody();
  if (!folded) return reply::ResError(c, folded.error());
  json::Value body = std::move(*folded);
  // the folded object read as a component; a misfit is a plain error
  entitys::ComponentSchema rec;
  if (auto r = rec.UnmarshalJSON(body); !r) return reply::ResError(c, errors::New(r.error().Error()));
  reply::ResOK(c, d_.ComponentBll->Update(s->Caller(), c.Param("id"), std::move(rec)));
}

// Here the caller is verified before the body is decoded, the reverse of Create. The id comes from
// the path and is passed beside the record.
void Component::Replace(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  entitys::ComponentSchema rec;
  if (auto r = reply::ParseJSON(c, rec); !r) return reply::ResError(c, r.error());
  reply::ResOK(c, d_.ComponentBll->Replace(s->Caller(), c.Param("id"), std::move(rec)));
}

void Component::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  reply::ResOK(c, d_.ComponentBll->Delete(s->Caller(), c.Param("id")));
}

// The password and name come from the query string because the body is the form that carries the
// file. A missing form file is reported before the token is checked.
void Component::OfflineImport(Context& c) {
  const std::string password(c.req.Query("password"));
  const std::string name(c.req.Query("name"));
  auto file = FormFileOf(c.req, "file");
  if (!file) return reply::ResError(c, errors::New(file.error().Error()));
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.ComponentBll->OfflineImport(s->Caller(), name, password, file->Content);
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

}  // namespace nb::internal::app::api
