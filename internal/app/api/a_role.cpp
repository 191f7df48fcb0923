/*
 * Serves roles over HTTP. Each handler opens the caller's scope first, then parses its input and
 * passes both to the role logic, answering the first error it meets. Whether the caller may do
 * what is asked is not decided here, so the caller has to reach the logic with every call.
 */
#include "internal/app/api/a_role.h"

#include "internal/app/api/request.h"
#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<Role>> Role::New(Deps d) {
  // The handlers dereference both pointers without testing them, so a set of dependencies lacking
  // either is turned down here.
  NB_TRY(module::Check("api::Role", {module::Required("Auth", d.Auth), module::Required("RoleBll", d.RoleBll)}));
  return std::shared_ptr<Role>(new Role(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
using service::entitys::RoleSchema;
using service::web::Context;

namespace {


}  // namespace

void Role::Query(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // A query that cannot be parsed ends the request before the logic runs. The parsed one is moved
  // on and must not be used again.
  auto q = QueryParam(c);
  if (!q) return reply::ResError(c, q.error());
  auto r = d_.RoleBll->Query(s->Caller(), std::move(*q));
  if (!r) return reply::ResError(c, r.error());
  reply::ResList(c, r->first, r->second);
}

void Role::Get(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.RoleBll->Get(s->Caller(), c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, *r);
}

void Role::Create(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  RoleSchema role;
  if (auto r = reply::ParseJSON(c, role); !r) return reply::ResError(c, r.error());
  if (auto r = d_.RoleBll->Create(s->Caller(), role); !r) return reply::ResError(c, r.error());
  // The id is read from role after Create has worked on it, so this line depends on the logic
  // receiving the object itself and not a copy.
  reply::ResJSON(c, 200, schema::InsertedIDResult{role.ID});
}

void Role::Update(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto doc = s->BodyObject();
  if (!doc) return reply::ResError(c, doc.error());
  // A patch starts from the body as an object and not from ParseJSON as in Replace, since
  // PatchRecord needs the members as they were sent. The object is moved in, leaving doc spent.
  auto body = PatchRecord<RoleSchema>(std::move(*doc));
  if (!body) return reply::ResError(c, body.error());
  // The role to change is named by the path's id, passed beside the body; an id inside the body
  // does not replace it in this argument.
  if (auto r = d_.RoleBll->Update(s->Caller(), {c.Param("id"), std::move(*body)}); !r)
    return reply::ResError(c, r.error());
  reply::ResOK(c);
}

void Role::Replace(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  RoleSchema role;
  if (auto r = reply::ParseJSON(c, role); !r) return reply::ResError(c, r.error());
  // Same pairing of path id and body as in Update, but with a whole role, parsed straight from the
  // request.
  if (auto r = d_.RoleBll->Replace(s->Caller(), {c.Param("id"), std::move(role)}); !r)
    return reply::ResError(c, r.error());
  reply::ResOK(c);
}

void Role::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = d_.RoleBll->Delete(s->Caller(), c.Param("id")); !r) return reply::ResError(c, r.error());
  reply::ResOK(c);
}

void Role::AdminRoleCheck(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.RoleBll->AdminRoleCheck(s->Caller());
  if (!r) return reply::ResError(c, r.error());
  // The outcome is answered as a bare JSON value without a member around it, so clients read the
  // body itself. An error from the check has already been answered above.
  reply::ResJSON(c, 200, json::Value(std::move(*r)));
}

}  // namespace nb::internal::app::api
