#pragma once
// HTTP handlers of in-app messages under "/core/message". The token
// middleware skips this group, so each handler verifies the token itself:
// every route needs one except the two reads, which run for nobody (and so
// answer nothing) when the token is missing, invalid or of another project.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "errors/errors.h"
#include "internal/app/api/scope.h"
#include "internal/app/bll/b_message.h"
#include "service/pkg/auth/auth.h"
#include "service/web/context.h"

namespace nb::internal::app::api {

class Message {
 public:
  struct Deps {
    std::shared_ptr<service::pkg::auth::Auther> Auth;
    std::shared_ptr<bll::Message> MessageBll;
    std::chrono::seconds Timeout{};  // the server's limit per request (0: none)
  };
  // Refuses without Auth, MessageBll.
  static errors::Result<std::shared_ptr<Message>> New(Deps d);

  // POST /core/message: {"InsertedID": id}.
  void Create(service::web::Context& c);
  // DELETE, PATCH, PUT /core/message/:id and PATCH restore/:id, read/:id,
  // read/batch: {"status": "OK"}.
  void Delete(service::web::Context& c);
  void Update(service::web::Context& c);
  void Replace(service::web::Context& c);
  void Restore(service::web::Context& c);
  void Read(service::web::Context& c);
  void ReadBatch(service::web::Context& c);
  // GET /core/message/:id: the document ({} when not visible).
  void Get(service::web::Context& c);
  // GET /core/message: the documents, the total in header "count".
  void Query(service::web::Context& c);
  // GET /core/message/read: marks the page read; {"status": "OK"} and "count".
  void ReadQuery(service::web::Context& c);

 private:
  // The scope of a verified caller; nullopt after answering the refusal.
  std::optional<Scope> scope(service::web::Context& c);
  // The verified caller, or nobody (the empty user) without a usable token.
  bll::Caller reader(service::web::Context& c);
  explicit Message(Deps d) : d_(std::move(d)) {}
  Deps d_;
};

}  // namespace nb::internal::app::api
