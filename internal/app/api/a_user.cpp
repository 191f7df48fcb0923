/*
 * Manages users and applications over HTTP, with one private method behind each pair of similar
 * routes and a flag that tells them apart. Handlers that take passwords read the body twice: once
 * through the normal parser, and once raw for the passwords, which then replace the parsed values.
 * Application secrets that the business layer generates come back through an out parameter and are
 * put in the reply. Registering an administrator is the one route that runs under an anonymous
 * caller, and it hands back a token.
 */
#include "internal/app/api/a_user.h"

#include "internal/app/api/request.h"
#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<User>> User::New(Deps d) {
  NB_TRY(module::Check("api::User", {module::Required("Auth", d.Auth), module::Required("UserBll", d.UserBll)}));
  return std::shared_ptr<User>(new User(std::move(d)));
}

namespace reply = service::web::reply;
namespace schema = service::web::schema;
namespace entitys = service::entitys;
using service::web::Context;

namespace {

// The password as the client sent it: the body rewrites (project
// placeholder, quote form) are for stored references, not for secrets.
std::optional<std::string> SentText(const Context& c, std::string_view key) {
  // Malformed JSON, a body that is no object, an absent key and a value that is no string all give
  // nullopt, and the callers then keep what the normal parser produced.
  auto raw = json::Parse(c.req.body);
  if (!raw || !raw->is_map_kind()) return std::nullopt;
  const auto* p = raw->find(key);
  if (!p || !p->is_string()) return std::nullopt;
  return *p->if_string();
}
std::optional<std::string> SentPassword(const Context& c) { return SentText(c, "password"); }


}  // namespace

void User::Create(Context& c) { create(c, false); }
void User::CreateApp(Context& c) { create(c, true); }

void User::create(Context& c, bool app) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto doc = s->BodyObject();
  if (!doc) return reply::ResError(c, doc.error());
  // This has to come before Create, which gets the document and must see the password untouched by
  // the rewrites.
  if (auto sent = SentPassword(c)) (*doc)["password"] = json::Value(*sent);
  if (!doc->count("id")) (*doc)["id"] = json::Value(json::ObjectID::New().Hex());
  // Assigned after the body is read, so it overwrites a "type" that the client sent.
  if (app) (*doc)["type"] = json::Value("app");
  bll::User::AppCredentials generated;
  if (auto r = d_.UserBll->Create(s->Caller(), *doc, nullptr, &generated); !r) return reply::ResError(c, r.error());
  const auto* id = (*doc)["id"].if_string();
  // The pointer is null when the id is no string, and the reply then carries an empty text.
  json::Map answer{{"InsertedID", json::Value(id ? *id : std::string())}};
  // An empty secret means that none was generated, and the reply then holds the id alone.
  if (!generated.Secret.empty()) {
    answer["appKey"] = json::Value(generated.Key);
    answer["appSecret"] = json::Value(generated.Secret);
  }
  reply::ResJSON(c, 200, json::Value(std::move(answer)));
}

void User::Update(Context& c) { change(c, false); }
void User::Replace(Context& c) { change(c, true); }

void User::change(Context& c, bool whole) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto doc = s->BodyObject();
  if (!doc) return reply::ResError(c, doc.error());
  // Both keys take the raw text, so neither reaches the business call in rewritten form; a key the
  // client left out is not added.
  for (const char* k : {"password", "password2"})
    if (auto sent = SentText(c, k)) (*doc)[k] = json::Value(*sent);
  bll::User::AppCredentials generated;
  // Only Replace is given the out parameter, so after an Update it is still empty and the reply is
  // a plain OK.
  auto r = whole ? d_.UserBll->Replace(s->Caller(), c.Param("id"), *doc, nullptr, &generated)
                 : d_.UserBll->Update(s->Caller(), c.Param("id"), *doc);
  if (!r) return reply::ResError(c, r.error());
  if (generated.Secret.empty()) return reply::ResOK(c);
  // An application that the replace created shows its generated secret once.
  reply::ResJSON(c, 200,
                 json::Value(json::Map{{"status", json::Value(schema::kOKStatus.String())},
                                       {"appKey", json::Value(generated.Key)},
                                       {"appSecret", json::Value(generated.Secret)}}));
}

void User::Delete(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = d_.UserBll->Delete(s->Caller(), c.Param("id")); !r) return reply::ResError(c, r.error());
  reply::ResOK(c);
}

void User::UpdateCurrentUserPassword(Context& c) {
  entitys::UserSchema body;
  // The body is parsed before the scope opens, so a malformed one is answered ahead of a bad
  // token, the reverse of create and change.
  if (auto r = reply::ParseJSON(c, body); !r) return reply::ResError(c, r.error());
  // Passwords as sent (see SentText).
  if (auto sent = SentText(c, "password")) body.Password = *sent;
  if (auto sent = SentText(c, "old_password")) body.OldPassword = *sent;
  if (auto sent = SentText(c, "new_password")) body.NewPassword = *sent;
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  if (auto r = d_.UserBll->UpdateCurrentUserPassword(s->Caller(), body); !r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value(bll::kMsgOwnPasswordRight));
}

void User::Get(Context& c) {
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto r = d_.UserBll->GetV2(s->Caller(), c.Param("id"));
  if (!r) return reply::ResError(c, r.error());
  reply::ResJSON(c, 200, json::Value(std::move(*r)));
}

void User::Query(Context& c) { query(c, false); }
void User::QueryApp(Context& c) { query(c, true); }

void User::query(Context& c, bool app) {
  // A faulty query option is refused before the token is checked.
  auto q = QueryParam(c);
  if (!q) return reply::ResError(c, q.error());
  auto s = Scope::Open(c, *d_.Auth, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  // The user list holds users without a type, the application list only
  // applications, whatever the client filtered on.
  q->Filter["type"] = app ? json::Value("app") : json::Value();
  auto r = d_.UserBll->QueryV2(s->Caller(), *q);
  if (!r) return reply::ResError(c, r.error());
  json::Array items;
  for (auto& m : r->second) items.push_back(json::Value(std::move(m)));
  reply::ResList(c, r->first, json::Value(std::move(items)));
}

void User::RegisterAdmin(Context& c) {
  entitys::UserSchema body;
  if (auto r = reply::ParseJSON(c, body); !r) return reply::ResError(c, r.error());
  if (auto sent = SentPassword(c)) body.Password = *sent;
  // No scope is opened here, so no token is asked for; the timeout still applies through the
  // anonymous caller.
  auto done = d_.UserBll->RegisterAdmin(Scope::Anonymous(c, d_.Timeout), std::move(body));
  if (!done) return reply::ResError(c, done.error());
  // The token goes out in a header, the login result in the body.
  c.res.headers.Set("token", done->Token);
  reply::ResJSON(c, 200, json::Value(std::move(done->LoginResult)));
}

}  // namespace nb::internal::app::api
