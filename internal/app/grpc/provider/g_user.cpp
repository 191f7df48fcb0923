/*
 * Answers the gRPC calls on users and prepares user documents for the logic. A write decodes the
 * request into a typed record, turns that into a map without empty members, and puts the passwords
 * back from the raw text before the logic sees it. Users returned by Query, Get and Create pass
 * through DropPasswords first. Update and Replace share one chain in write, while Create has its
 * own because it also returns the new user.
 */
#include "internal/app/grpc/provider/g_table_data.h"

namespace nb::internal::app::provider {

namespace {

// Null, "", {} and [] count as empty. Numbers and booleans do not, so 0 and false survive and a
// flag can be switched off by a write.
bool Empty(const json::Value& v) {
  if (v.is_null()) return true;
  if (const std::string* s = v.if_string()) return s->empty();
  if (const json::Map* m = v.if_map()) return m->empty();
  if (const json::Array* a = v.if_list()) return a->empty();
  return false;
}

// Leaves out the members without a value, in nested objects too.
void DropEmpty(json::Value& v) {
  if (json::Map* m = v.if_map()) {
    for (auto it = m->begin(); it != m->end();) {
      // Children go first, so an object that loses its last member is removed as well:
      // {"a":{"b":""}} becomes {"a":{}} and then {}.
      DropEmpty(it->second);
      it = Empty(it->second) ? m->erase(it) : std::next(it);
    }
  } else if (json::Array* a = v.if_list()) {
    // Elements are cleaned inside but never removed, which keeps positions and length: [{"x":""}]
    // becomes [{}], and that list is not empty.
    for (auto& e : *a) DropEmpty(e);
  }
}

json::Array Answered(std::vector<json::Map> users) {
  json::Array out;
  out.reserve(users.size());
  for (auto& u : users) {
    // Must come before the move in the next line, which leaves u without its contents.
    DropPasswords(u);
    out.push_back(json::Value::Object(std::move(u)));
  }
  return out;
}

}  // namespace

// Example: {"name":"n","password":"","password2":"x"} gives name "n", password2 "x", and
// old_password and new_password as "". The password key is absent.
errors::Result<json::Map> NormalisedUser(const service::entitys::UserSchemaNoStruct& rec, const std::string& data) {
  auto v = json::ToValue(rec);
  NB_TRY(v);
  DropEmpty(*v);
  json::Map out;
  if (json::Map* m = v->if_map()) out = std::move(*m);
  // The record never writes its password members; they come from the
  // document as sent, texts only (D has checked their types).
  auto raw = json::Parse(data);
  NB_TRY(raw);
  for (const char* k : {"password", "old_password", "new_password", "password2"}) {
    const std::string* sent = nullptr;
    // sent stays null when the document is no object, the key is missing or its value is no text;
    // all three are treated like an empty text. It points into raw, which therefore has to outlive
    // the loop body.
    if (const json::Map* m = raw->if_map())
      if (auto it = m->find(k); it != m->end()) sent = it->second.if_string();
    if (sent && !sent->empty()) {
      out[k] = json::Value(*sent);
    } else if (std::string_view(k) != "password") {
      // The three other keys are always present, if only as "", whereas an empty password is taken
      // out altogether.
      out[k] = json::Value("");
    } else {
      out.erase(k);
    }
  }
  return out;
}

std::vector<std::string> UserProvider::Methods() const {
  return {"Query", "Get", "Delete", "Update", "Replace", "Create", "GetCurrentUserInfo"};
}

::grpc::Status UserProvider::GetCurrentUserInfo(::grpc::ServerContext*, const ::core::LoginUserRequest*,
                                                ::api::Response* resp) {
  Call c(*d_.F, resp);
  // The one call answered by d_.Context instead of d_.UserBll.
  return c.M().T().P().U().R([&] { return d_.Context->GetCurrentUserInfo(c.Caller()); });
}

::grpc::Status UserProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::reldb::QueryOption q;
  return c.Q(req->query(), q).M().T().P().U().R([&]() -> errors::Result<json::Array> {
    auto r = d_.UserBll->QueryV2(c.Caller(), q);
    NB_TRY(r);
    return Answered(std::move(r->second));
  });
}

::grpc::Status UserProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  return c.M().T().P().U().R([&]() -> errors::Result<json::Map> {
    auto r = d_.UserBll->GetV2(c.Caller(), req->id());
    NB_TRY(r);
    // Strips the map in place before it is moved into the reply.
    DropPasswords(*r);
    return std::move(*r);
  });
}

::grpc::Status UserProvider::Delete(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req,
                                    ::api::Response* resp) {
  Call c(*d_.F, resp);
  return c.M().P().U(Acting::Root).S([&] { return d_.UserBll->Delete(c.Caller(), req->id()); });
}

::grpc::Status UserProvider::write(const ::api::UpdateRequest* req, ::api::Response* resp, bool whole) {
  Call c(*d_.F, resp);
  service::entitys::UserSchemaNoStruct rec;
  json::Map doc;
  return c.D(req->data(), rec)
      .M()
      .P()
      .U(Acting::Root)
      .Step([&]() -> errors::Result<void> {
        // Normalising needs rec decoded and the lambda below needs doc filled, so this step has to
        // stay between the two.
        NB_ASSIGN_OR_RETURN(doc, NormalisedUser(rec, req->data()));
        return {};
      })
      .S([&] {
        // whole selects the logic method; everything before it is the same for Replace and Update.
        return whole ? d_.UserBll->Replace(c.Caller(), req->id(), doc) : d_.UserBll->Update(c.Caller(), req->id(), doc);
      });
}

::grpc::Status UserProvider::Update(::grpc::ServerContext*, const ::api::UpdateRequest* req, ::api::Response* resp) {
  return write(req, resp, false);
}

::grpc::Status UserProvider::Replace(::grpc::ServerContext*, const ::api::UpdateRequest* req, ::api::Response* resp) {
  return write(req, resp, true);
}

::grpc::Status UserProvider::Create(::grpc::ServerContext*, const ::api::CreateRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::entitys::UserSchemaNoStruct rec;
  json::Map doc;
  return c.D(req->data(), rec)
      .M()
      .P()
      .U(Acting::Root)
      .Step([&]() -> errors::Result<void> {
        NB_ASSIGN_OR_RETURN(doc, NormalisedUser(rec, req->data()));
        return {};
      })
      .R([&]() -> errors::Result<json::Map> {
        bll::User::AppCredentials generated;
        // The logic gets doc with its passwords, so they may be dropped only after this call. An
        // error returns here, before any reply is built.
        NB_TRY(d_.UserBll->Create(c.Caller(), doc, nullptr, &generated));
        DropPasswords(doc);
        // A generated application key and secret are shown here once, as on HTTP.
        if (!generated.Secret.empty()) {
          doc["appKey"] = json::Value(generated.Key);
          doc["appSecret"] = json::Value(generated.Secret);
        }
        return std::move(doc);
      });
}

}  // namespace nb::internal::app::provider
