#include "internal/app/grpc/provider/frame.h"

#include "internal/app/module/require.h"

namespace nb::internal::app::provider {

namespace grpcserver = service::grpc::server;

errors::ResponseError NotAn(const json::Value& v, const char* what) {
  return errors::Plain(std::string("json: cannot unmarshal ") + json::KindName(v.kind()) + " into " + what);
}

errors::Result<std::shared_ptr<Frame>> Frame::New(Deps d) {
  NB_TRY(module::Check("provider::Frame", {module::Required("Auth", d.Auth),
                                          module::Need{"IsService", static_cast<bool>(d.IsService)}}));
  return std::shared_ptr<Frame>(new Frame(std::move(d)));
}

Call::Call(const Frame& f, ::api::Response* resp) : f_(f), resp_(resp), call_(grpcserver::CurrentCall()) {
  if (call_) caller_.Ctx = call_->log;
  caller_.RequestType = "user";
  // the earlier of the server's limit and the caller's own deadline
  if (f_.Timeout().count() > 0) caller_.Deadline = bll::Caller::Clock::now() + f_.Timeout();
  if (call_ && call_->deadline && (!caller_.Deadline || *call_->deadline < *caller_.Deadline))
    caller_.Deadline = call_->deadline;
}

Call& Call::Q(const std::string& bytes, service::reldb::QueryOption& target) {
  if (failed() || bytes.empty()) return *this;
  auto q = service::reldb::ParseQueryOption(bytes);
  if (!q) {
    fail(errors::Errorf(kMsgQuery, q.error().Error()));
  } else {
    target = std::move(*q);
  }
  return *this;
}

Call& Call::Q(const std::string& bytes, json::Map& target) {
  if (failed() || bytes.empty()) return *this;
  auto v = json::Parse(bytes);
  if (!v) return fail(errors::Errorf(kMsgQuery, v.error().Error())), *this;
  if (json::Map* m = v->if_map()) {
    target = std::move(*m);
  } else {
    fail(errors::Errorf(kMsgQuery, NotAn(*v, "object").Error()));
  }
  return *this;
}

Call& Call::Q(const std::string& bytes, json::Array& target) {
  if (failed() || bytes.empty()) return *this;
  auto v = json::Parse(bytes);
  if (!v) return fail(errors::Errorf(kMsgQuery, v.error().Error())), *this;
  if (json::Array* a = v->if_list()) {
    target = std::move(*a);
  } else {
    fail(errors::Errorf(kMsgQuery, NotAn(*v, "list").Error()));
  }
  return *this;
}

Call& Call::D(const std::string& bytes, json::Map& target) {
  if (failed()) return *this;
  auto v = json::Parse(bytes);
  if (!v) return fail(v.error()), *this;
  if (json::Map* m = v->if_map()) {
    target = std::move(*m);
  } else {
    fail(NotAn(*v, "object"));
  }
  return *this;
}

Call& Call::D(const std::string& bytes, json::Array& target) {
  if (failed()) return *this;
  auto v = json::Parse(bytes);
  if (!v) return fail(v.error()), *this;
  if (json::Array* a = v->if_list()) {
    target = std::move(*a);
  } else {
    fail(NotAn(*v, "list"));
  }
  return *this;
}

Call& Call::M() {
  if (failed()) return *this;
  if (!call_) return fail(errors::New("failed to get metadata")), *this;
  auto md = apiclient::metadata::GetMetaData(*call_);
  if (!md) return fail(md.error()), *this;
  md_ = std::move(*md);
  caller_.ProjectID = md_.ProjectId;
  return *this;
}

Call& Call::T() {
  if (!failed() && md_.Token.empty()) fail(errors::New(kMsgNoToken));
  return *this;
}

Call& Call::P() {
  if (!failed() && md_.ProjectId.empty()) fail(errors::New(kMsgNoProject));
  return *this;
}

Call& Call::U(Acting acting) {
  if (failed()) return *this;
  // The token middleware has verified this call's token already, except on
  // the calls it skips and where it exchanged a platform token.
  service::pkg::auth::TokenUser user;
  if (const auto* seen = call_ ? service::grpc::middleware::VerifiedUser(*call_) : nullptr) {
    user = *seen;
  } else {
    auto parsed = f_.Auth().ParseUserID(caller_.Ctx, md_.Token);
    if (!parsed) return fail(parsed.error()), *this;
    user = std::move(*parsed);
  }
  // The server has compared the token's project with the call's already;
  // asked again here so that no road reaches logic without the check.
  if (auto same = service::pkg::auth::CheckTokenFor(user, md_.ProjectId); !same) return fail(same.error()), *this;
  caller_.UserID = user.UserID;
  caller_.Claims = std::move(user);
  bool service = call_ && call_->platform;
  if (!service && !caller_.UserID.empty()) {
    auto app = f_.IsService(caller_.Ctx, caller_.ProjectID, caller_.UserID);
    // A user that cannot be read is not taken for an application.
    service = app && *app;
  }
  caller_.RequestType = service ? "service" : "user";
  if (service && acting == Acting::Root) caller_.UserID = f_.RootUserName();
  return *this;
}

::grpc::Status Call::end() {
  // a failure met past the caller's own deadline ends the call as that
  // deadline, as the caller's side ends it (the logic's own error then is
  // that deadline, met first on this side)
  if (call_ && call_->deadline && bll::Caller::Clock::now() >= *call_->deadline)
    return ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  return grpcserver::ProviderError(std::move(*err_));
}

::grpc::Status Call::ok(std::string result) {
  resp_->set_status(true);
  resp_->set_code(200);
  resp_->set_info("ok");
  resp_->set_result(std::move(result));
  return ::grpc::Status::OK;
}

void DropPasswords(json::Map& user) {
  for (const char* k : {"password", "old_password", "new_password", "password2"}) user.erase(k);
}

}  // namespace nb::internal::app::provider
