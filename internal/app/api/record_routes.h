#pragma once
// The routes of a collection kept as one typed record per row: the request
// scope first, then the body as Record, then the logic's answer in the usual
// envelope. The logic object B offers Get(caller, id), Create(caller, Record&),
// Delete(caller, id), Update(caller, id, Record) and Replace(caller, id, Record).

#include <chrono>
#include <utility>

#include "internal/app/api/request.h"
#include "internal/app/api/scope.h"
#include "service/pkg/auth/auth.h"
#include "service/web/reply/reply.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::api::records {

// GET /:id: the logic's answer as it is.
template <class B>
void Get(service::web::Context& c, service::pkg::auth::Auther& auth, std::chrono::seconds timeout, B& logic) {
  auto s = Scope::Open(c, auth, timeout);
  if (!s) return service::web::reply::ResError(c, s.error());
  auto r = logic.Get(s->Caller(), c.Param("id"));
  if (!r) return service::web::reply::ResError(c, r.error());
  service::web::reply::ResJSON(c, 200, *r);
}

// POST: {"InsertedID": id}.
template <class Record, class B>
void Create(service::web::Context& c, service::pkg::auth::Auther& auth, std::chrono::seconds timeout, B& logic) {
  auto s = Scope::Open(c, auth, timeout);
  if (!s) return service::web::reply::ResError(c, s.error());
  Record rec;
  if (auto r = service::web::reply::ParseJSON(c, rec); !r) return service::web::reply::ResError(c, r.error());
  if (auto r = logic.Create(s->Caller(), rec); !r) return service::web::reply::ResError(c, r.error());
  service::web::reply::ResJSON(c, 200, service::web::schema::InsertedIDResult{rec.ID});
}

// DELETE /:id: {"status": "OK"}.
template <class B>
void Delete(service::web::Context& c, service::pkg::auth::Auther& auth, std::chrono::seconds timeout, B& logic) {
  auto s = Scope::Open(c, auth, timeout);
  if (!s) return service::web::reply::ResError(c, s.error());
  if (auto r = logic.Delete(s->Caller(), c.Param("id")); !r) return service::web::reply::ResError(c, r.error());
  service::web::reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

// PATCH /:id with a partial record: {"status": "OK"}.
template <class Record, class B>
void Update(service::web::Context& c, service::pkg::auth::Auther& auth, std::chrono::seconds timeout, B& logic) {
  auto s = Scope::Open(c, auth, timeout);
  if (!s) return service::web::reply::ResError(c, s.error());
  auto doc = s->BodyObject();
  if (!doc) return service::web::reply::ResError(c, doc.error());
  auto rec = PatchRecord<Record>(std::move(*doc));
  if (!rec) return service::web::reply::ResError(c, rec.error());
  if (auto r = logic.Update(s->Caller(), c.Param("id"), std::move(*rec)); !r)
    return service::web::reply::ResError(c, r.error());
  service::web::reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

// PUT /:id with the whole record: {"status": "OK"}.
template <class Record, class B>
void Replace(service::web::Context& c, service::pkg::auth::Auther& auth, std::chrono::seconds timeout, B& logic) {
  auto s = Scope::Open(c, auth, timeout);
  if (!s) return service::web::reply::ResError(c, s.error());
  Record rec;
  if (auto r = service::web::reply::ParseJSON(c, rec); !r) return service::web::reply::ResError(c, r.error());
  if (auto r = logic.Replace(s->Caller(), c.Param("id"), std::move(rec)); !r)
    return service::web::reply::ResError(c, r.error());
  service::web::reply::ResJSON(c, 200, service::web::schema::StatusResult{service::web::schema::kOKStatus});
}

}  // namespace nb::internal::app::api::records
