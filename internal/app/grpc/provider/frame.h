#pragma once
// The one procedure of every unary provider method. A method is its row of
// steps, written in the order they run:
//
//   Q / D  decode the query / data bytes of the request
//   M      read project and token from the call's metadata
//   T      require a token            ("无Token认证信息")
//   P      require a project          ("无项目信息"; its form was checked
//          by the server before any handler)
//   U      the caller from the token, and whom the call acts as
//   Step   a method's own step (user normalisation, department check)
//   R/S/C  call the logic and answer its result / {"status":"ok"} /
//          {"count": n}
//
// The first failing step ends the call; the later ones do not run. Errors
// leave through ProviderError, so the error conversion answers them.
//
// Whom a call acts as: another platform service only when it came with a
// platform token (exchanged by the token middleware) or with a token issued
// to an application user (type "app") that root or an administrator made;
// then the request type is "service"
// and, where a method acts as root, the caller is the root user. Any other
// token acts as its own user with request type "user", in every method.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "api/api.pb.h"
#include "apiclient/metadata/metadata.h"
#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "json/json.h"
#include "service/grpc/server/server.h"
#include "service/pkg/auth/auth.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::provider {

// What every provider's calls need of the wiring; built once, before the
// first provider.
class Frame {
 public:
  // Whether a call made with the token of a user id of a project acts as
  // another platform service (an application that root or an
  // administrator made); asked on every call that is not a platform
  // service's (the wiring reads the user's kind through model::AppUsers,
  // which keeps people's, and decides with bll::ActsAsService).
  using ServiceUser =
      std::function<errors::Result<bool>(const logger::Context&, const std::string& project,
                                         const std::string& userId)>;

  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::string RootUserName;
    std::chrono::seconds Timeout{0};  // of every call; 0: none
    ServiceUser IsService;
  };
  // Refuses without the token service or the service-user reader.
  static errors::Result<std::shared_ptr<Frame>> New(Deps d);

  service::pkg::auth::Auther& Auth() const { return *d_.Auth; }
  const std::string& RootUserName() const { return d_.RootUserName; }
  std::chrono::seconds Timeout() const { return d_.Timeout; }
  errors::Result<bool> IsService(const logger::Context& ctx, const std::string& project,
                                 const std::string& userId) const {
    return d_.IsService(ctx, project, userId);
  }

 private:
  explicit Frame(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

// Whom a method acts as when the call is another service's: its own token
// user, or the root user where the method acts as root.
enum class Acting { Token, Root };

// The frame's own texts.
inline constexpr const char* kMsgQuery = "unmarshal query err,%s";
inline constexpr const char* kMsgNoToken = "无Token认证信息";
inline constexpr const char* kMsgNoProject = "无项目信息";
inline constexpr const char* kMsgEncode = "序列化数据错误,%s";

// The decoder's message for a document that is not an object / a list.
errors::ResponseError NotAn(const json::Value& v, const char* what);

// One call through the frame.
class Call {
 public:
  Call(const Frame& f, ::api::Response* resp);

  // Q: non-empty bytes decoded into a query option; empty bytes leave it empty.
  Call& Q(const std::string& bytes, service::reldb::QueryOption& target);
  // Q into a plain object (a filter, statistics parameters) or a list.
  Call& Q(const std::string& bytes, json::Map& target);
  Call& Q(const std::string& bytes, json::Array& target);
  // D: the bytes decoded into target, also when empty (then the decoder
  // fails); the decoder's error is returned as it is.
  Call& D(const std::string& bytes, json::Map& target);
  Call& D(const std::string& bytes, json::Array& target);
  template <class T>
  Call& D(const std::string& bytes, T& target) {
    if (failed()) return *this;
    if (auto r = json::Unmarshal(bytes, target); !r) fail(r.error());
    return *this;
  }
  Call& M();
  Call& T();
  Call& P();
  Call& U(Acting acting = Acting::Token);
  // A method's own step.
  template <class F>
  Call& Step(F&& f) {
    if (failed()) return *this;
    if (errors::Result<void> r = f(); !r) fail(r.error());
    return *this;
  }

  // L then R: the logic's value encoded as the result.
  template <class F>
  ::grpc::Status R(F&& logic) {
    if (failed()) return end();
    auto value = logic();
    if (!value) return fail(value.error()), end();
    auto text = json::Marshal(*value);
    if (!text) return fail(errors::Errorf(kMsgEncode, text.error().Error())), end();
    return ok(std::move(*text));
  }
  // L then S: {"status":"ok"}.
  template <class F>
  ::grpc::Status S(F&& logic) {
    if (failed()) return end();
    if (errors::Result<void> r = logic(); !r) return fail(r.error()), end();
    return ok(R"({"status":"ok"})");
  }
  // L then C: {"count": n}.
  template <class F>
  ::grpc::Status C(F&& logic) {
    if (failed()) return end();
    errors::Result<std::int64_t> n = logic();
    if (!n) return fail(n.error()), end();
    return ok(R"({"count":)" + std::to_string(*n) + "}");
  }
  // L then the logic's text as the result, as it is (no JSON).
  template <class F>
  ::grpc::Status Text(F&& logic) {
    if (failed()) return end();
    errors::Result<std::string> t = logic();
    if (!t) return fail(t.error()), end();
    return ok(std::move(*t));
  }

  // After M: the call's metadata; after U: the caller as the logic takes it.
  const apiclient::metadata::MetaData& Meta() const { return md_; }
  const bll::Caller& Caller() const { return caller_; }
  bll::Caller& Caller() { return caller_; }
  // Whether the call is another platform service's (known after U).
  bool Service() const { return caller_.RequestType == "service"; }
  // The call's metadata and log context (none outside a served call).
  const apiclient::metadata::CallContext* Context() const { return call_; }

 private:
  bool failed() const { return err_.has_value(); }
  void fail(errors::ResponseError e) {
    if (!err_) err_ = std::move(e);
  }
  ::grpc::Status end();
  ::grpc::Status ok(std::string result);

  const Frame& f_;
  ::api::Response* resp_;
  const apiclient::metadata::CallContext* call_;
  apiclient::metadata::MetaData md_;
  bll::Caller caller_;
  std::optional<errors::ResponseError> err_;
};

// The provider side of a router row: the names of the methods a provider
// serves, declared once beside its overrides. Registration compares them
// with the service's descriptor.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual std::vector<std::string> Methods() const = 0;
};

// The user keys no answer carries.
void DropPasswords(json::Map& user);

}  // namespace nb::internal::app::provider
