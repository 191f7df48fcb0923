// The domains' routes. A domain adds one function here and lists it in kRoutes.

#include "internal/app/api/a_table_schema.h"
#include "internal/app/api/a_time.h"
#include "internal/app/router/router.h"

namespace nb::internal::app::router {

namespace web = service::web;

namespace {

// Binds a handler method of one domain object, shared by all its requests.
template <class T>
web::Handler bind(const std::shared_ptr<T>& obj, void (T::*fn)(web::Context&)) {
  return [obj, fn](web::Context& c) { ((*obj).*fn)(c); };
}

void time_routes(const Router& r, const web::RouterGroup& core) {
  if (!r.TimeAPI) return;
  auto g = core.Group("time");
  g.GET("", bind(r.TimeAPI, &api::Time::GetTime));
  g.GET("ws", bind(r.TimeAPI, &api::Time::RealTime));
}

// Work-table definitions: the writes ("/t/schema"; PATCH on "*id" is an
// update or, with "change/", a change of id).
void table_schema_routes(const Router& r, const web::RouterGroup& core) {
  if (!r.TableSchemaAPI) return;
  auto g = core.Group("t").Group("schema");
  g.POST("", bind(r.TableSchemaAPI, &api::TableSchema::Create));
  g.PUT(":id", bind(r.TableSchemaAPI, &api::TableSchema::Replace));
  g.PATCH("*id", bind(r.TableSchemaAPI, &api::TableSchema::GetHandler));
}

constexpr RouteFunc kRoutes[] = {
    time_routes,
    table_schema_routes,
};

}  // namespace

void RegisterDomains(const Router& r, const web::RouterGroup& core) {
  for (auto fn : kRoutes) fn(r, core);
}

}  // namespace nb::internal::app::router
