/*
 * Answers the login, captcha and token routes. Credential checks run in two halves: a Begin call
 * on the business layer finds the stored password, AfterVerify waits for the comparison without
 * holding a worker, and the matching End call turns the outcome into a user. Login and Check share
 * this path through verifyThen, while GetAppToken follows the same pattern with its own pending
 * state. Whatever the second half needs must be owned by its callback, because the handler has
 * returned by then. The routes for signed-in callers open a Scope on the token instead.
 */
#include "internal/app/api/a_auth.h"

#include <sodium.h>

#include <cstdio>

#include "internal/app/api/scope.h"
#include "internal/app/module/require.h"
#include "json/json.h"
#include "service/flow/flow.h"
#include "service/web/reply/reply.h"

namespace nb::internal::app::api {

errors::Result<std::shared_ptr<Auth>> Auth::New(Deps d) {
  // Runs before construction, so the handlers can use both pointers without a null test.
  NB_TRY(module::Check("api::Auth", {module::Required("Token", d.Token), module::Required("AuthBll", d.AuthBll)}));
  return std::shared_ptr<Auth>(new Auth(std::move(d)));
}

namespace reply = service::web::reply;
namespace entitys = service::entitys;
using service::web::Context;

namespace {

constexpr const char* kCaptchaCookie = "sessionCaptchaId";

// The value of cookie name in the request ("" when absent).
std::string CookieOf(const service::web::Request& r, std::string_view name) {
  // Cookies are split at ';' and then at the first '=', so a value may itself contain '='. In
  // "a=1; sessionCaptchaId=x" the second part starts with a space, which is dropped before the
  // names are compared. The first match wins, across repeated Cookie headers too.
  for (const auto& header : r.headers.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      auto eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    }
  }
  return {};
}

std::string NewUUID() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Marks the random bytes as a version 4 UUID: the high half of byte 6 becomes 4 and the top two
  // bits of byte 8 become 10. For example 0xAB turns into 0x4B and 0xC5 into 0x85.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 dashes and the closing NUL.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// The caller of a route without token: project, request type and address.
bll::Caller Anonymous(Context& c, std::chrono::seconds timeout) {
  bll::Caller in = Scope::Anonymous(c, timeout);
  in.RequestType = service::flow::GetRequestType(c);
  return in;
}

// The body as sent, decoded once: the name and password are read without
// the rewrites made for stored references. Malformed text gets the
// envelope's parsing error (the envelope reads the text again only then).
errors::Result<json::Map> LoginBody(Context& c) {
  auto raw = json::Parse(c.req.body);
  const auto not_object = [] {
    return errors::Err(errors::Wrap400Err(errors::New("json: cannot unmarshal into object"), 100020001));
  };
  if (!raw) {
    // The second parse is there for its error, which NB_TRY returns. Should it accept the text
    // after all, the body is still refused as not being an object.
    json::Value v;
    NB_TRY(reply::ParseJSON(c, v));
    return not_object();
  }
  if (json::Map* m = raw->if_map()) return std::move(*m);
  // A body of JSON null counts as an empty object, so the missing name and password are left to
  // the credential check to judge.
  if (raw->is_null()) return json::Map{};
  return not_object();
}

// Compares a stored password (or secret) with the one given on the password
// work: it takes a core for tens of milliseconds, so the request waits for
// it holding no worker, and then goes on on one.
void AfterVerify(Context& c, std::string stored, std::string given,
                 std::function<void(Context&, const errors::Result<bool>&)> then) {
  // The texts are moved into the closure because the wait outlasts the calling handler. The
  // comparison's callback does not touch the request; it passes the work to resume, and the
  // continuation uses the Context given to it there, not the one of the first half.
  c.Await([stored = std::move(stored), given = std::move(given), then = std::move(then)](service::web::Resume resume) {
    bll::VerifyStoredPasswordThen(stored, given, [then, resume](errors::Result<bool> verified) {
      resume([then, verified = std::move(verified)](Context& c) { then(c, verified); });
    });
  });
}
}  // namespace

bll::LoginClient ClientOf(const service::web::Request& r) {
  bll::LoginClient client;
  client.Address = ClientAddress(r);
  client.UserAgent = r.headers.Get("User-Agent");
  client.AccessPath = r.headers.Values("X-Access-Path");
  client.Fingerprint = r.headers.Get("X-Fingerprint");
  return client;
}

// Caller, client and body may be temporaries of the handler: body is read by BeginVerify before
// this returns, and the other two are copied for the second half. A failure in BeginVerify is
// answered at once and then is not called.
void Auth::verifyThen(Context& c, const bll::Caller& caller, const bll::LoginClient& client, const json::Map& body,
                      Verified then) {
  auto pending = d_.AuthBll->BeginVerify(caller, client, body);
  if (!pending) return reply::ResError(c, pending.error());
  struct Held {
    bll::Caller caller;
    bll::LoginClient client;
    bll::Auth::PendingVerify pending;
    Verified then;
  };
  // Shared ownership lets the callback be copied as a std::function while the copies refer to one
  // state. The Auth object is captured as a plain this, so it has to outlive the wait.
  auto held = std::make_shared<Held>(Held{caller, client, std::move(*pending), std::move(then)});
  AfterVerify(c, held->pending.User.Password, held->pending.Password,
              [this, held](Context& c, const errors::Result<bool>& verified) {
                // Moves the pending state out, so this callback may run just once.
                auto user = d_.AuthBll->EndVerify(held->caller, held->client, std::move(held->pending), verified);
                held->then(c, held->caller, held->client, std::move(user));
              });
}

void Auth::Login(Context& c) {
  auto body = LoginBody(c);
  if (!body) return reply::ResError(c, body.error());
  const bll::Caller caller = Anonymous(c, d_.Timeout);
  const bll::LoginClient client = ClientOf(c.req);
  // Requests of type "service" skip the captcha. For the others it is checked before the password,
  // so a wrong captcha costs no password work.
  if (caller.RequestType != "service")
    if (auto r = d_.AuthBll->VerifyCaptcha(caller, CookieOf(c.req, kCaptchaCookie), client, *body); !r)
      return reply::ResError(c, r.error());
  verifyThen(c, caller, client, *body,
             [this](Context& c, const bll::Caller& caller, const bll::LoginClient& client,
                    errors::Result<entitys::User> user) {
               if (!user) return reply::ResError(c, user.error());
               auto result = d_.AuthBll->Login(caller, client, *user);
               if (!result) return reply::ResError(c, result.error());
               // The pointer refers into the result, so the header must be set before the next
               // line moves the result away.
               if (const auto* t = (*result)["token"].if_string()) c.res.headers.Set("token", *t);
               reply::ResJSON(c, 200, json::Value(std::move(*result)));
             });
}

void Auth::Check(Context& c) {
  auto body = LoginBody(c);
  if (!body) return reply::ResError(c, body.error());
  verifyThen(c, Anonymous(c, d_.Timeout), ClientOf(c.req), *body,
             [](Context& c, const bll::Caller&, const bll::LoginClient&, errors::Result<entitys::User> user) {
               if (!user) return reply::ResError(c, user.error());
               // Cleared before the conversion, so the view is built from a user that no longer
               // carries the password.
               user->Password.clear();
               entitys::UserSchema view;
               if (auto r = view.FromEntity(&*user); !r) return reply::ResError(c, r.error());
               reply::ResJSON(c, 200, view);
             });
}

void Auth::GenerateCaptcha(Context& c) {
  std::string session = CookieOf(c.req, kCaptchaCookie);
  // A valid session from the cookie is kept and no cookie is sent; otherwise a new one is issued
  // for 300 seconds. Login reads the same cookie to find the captcha to compare with.
  if (!bll::ValidCaptchaSession(session)) {
    session = NewUUID();
    c.res.headers.Add("Set-Cookie", std::string(kCaptchaCookie) + "=" + session + "; Path=/; Max-Age=300");
  }
  auto image = d_.AuthBll->GenerateCaptcha(Anonymous(c, d_.Timeout), session);
  if (!image) return reply::ResError(c, image.error());
  reply::ResJSON(c, 200, json::Value(json::Map{{"data", json::Value(std::move(*image))}}));
}

void Auth::GetAppToken(Context& c) {
  const bll::Caller caller = Anonymous(c, d_.Timeout);
  const bll::LoginClient client = ClientOf(c.req);
  auto pending = d_.AuthBll->BeginVerifyApp(caller, client, c.req.Query("appkey"), c.req.Query("appsecret"));
  if (!pending) return reply::ResError(c, pending.error());
  auto held = std::make_shared<bll::Auth::PendingApp>(std::move(*pending));
  // AfterVerify takes both texts by value, so the pending state is still complete when the
  // callback moves it into EndVerifyApp.
  AfterVerify(c, held->User.Password, held->Secret,
              [this, caller, client, held](Context& c, const errors::Result<bool>& verified) {
                auto user = d_.AuthBll->EndVerifyApp(caller, std::move(*held), verified);
                if (!user) return reply::ResError(c, user.error());
                auto result = d_.AuthBll->LoginApp(caller, client, *user);
                if (!result) return reply::ResError(c, result.error());
                if (const auto* t = (*result)["token"].if_string()) c.res.headers.Set("token", *t);
                reply::ResJSON(c, 200, json::Value(std::move(*result)));
              });
}

void Auth::RefreshToken(Context& c) {
  auto s = Scope::Open(c, *d_.Token, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto t = d_.AuthBll->RefreshToken(s->Caller(), ClientOf(c.req), s->Caller().UserID);
  if (!t) return reply::ResError(c, t.error());
  reply::ResJSON(c, 200,
                 json::Value(json::Map{{"accessToken", json::Value(t->AccessToken)},
                                       {"tokenType", json::Value(t->TokenType)},
                                       {"expiresAt", json::Value(t->ExpiresAt)},
                                       {"userId", json::Value(t->UserId)},
                                       {"isAdmin", json::Value(t->IsAdmin)}}));
}

// The scope must open first, so a request whose token is refused gets an error instead of "OK".
// The raw token is passed along with the caller because it is the token that is to be ended.
void Auth::Logout(Context& c) {
  auto s = Scope::Open(c, *d_.Token, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  d_.AuthBll->LoginOut(s->Caller(), reply::GetToken(c.req), s->Caller().UserID);
  reply::ResJSON(c, 200, json::Value(json::Map{{"status", json::Value("OK")}}));
}

void Auth::GetCurrentUserInfo(Context& c) {
  // Asked without a token, since a project with no users has nobody who could hold one. Only when
  // users exist does the request need a scope.
  auto any = d_.AuthBll->HasUsers(Anonymous(c, d_.Timeout));
  if (!any) return reply::ResError(c, any.error());
  if (!*any) {
    c.res.status = 204;
    c.res.body.clear();
    // No reply helper runs on this path, so the response is marked as written by hand.
    c.res.written = true;
    return;
  }
  auto s = Scope::Open(c, *d_.Token, d_.Timeout);
  if (!s) return reply::ResError(c, s.error());
  auto info = d_.AuthBll->CurrentUserInfo(s->Caller());
  if (!info) return reply::ResError(c, info.error());
  reply::ResJSON(c, 200, json::Value(std::move(*info)));
}

}  // namespace nb::internal::app::api
