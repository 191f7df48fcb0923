/*
 * Answers the gRPC calls for table definitions and table records by passing them to the business
 * logic objects held in Deps. Each handler builds its own Call from the shared Frame and the
 * response, runs a chain of steps on it, and ends with a lambda that calls the logic with
 * c.Caller(). Request data that needs decoding is given to the chain's first step, ahead of the
 * lambda that reads it. The handlers keep their working state in locals, so concurrent calls share
 * just the pointers in d_.
 */
#include "internal/app/grpc/provider/g_table_schema.h"

#include "internal/app/module/require.h"
#include "logger/logger.h"
#include "service/web/schema/schema.h"

namespace nb::internal::app::provider {

errors::Result<std::shared_ptr<TableSchemaProvider>> TableSchemaProvider::New(Deps d) {
  // The check comes before construction because the handlers dereference d_.F and the logic
  // pointer without testing them. A failed check returns its error and no provider exists.
  NB_TRY(module::Check("provider::TableSchemaProvider",
                       {module::Required("Frame", d.F), module::Required("TableBll", d.TableBll)}));
  // The constructor is private, so std::make_shared could not reach it; the plain new inside this
  // member function can.
  return std::shared_ptr<TableSchemaProvider>(new TableSchemaProvider(std::move(d)));
}

errors::Result<std::shared_ptr<TableRecordProvider>> TableRecordProvider::New(Deps d) {
  // Same rule as for the definitions: a record provider exists only once both pointers have passed
  // the check.
  NB_TRY(module::Check("provider::TableRecordProvider",
                       {module::Required("Frame", d.F), module::Required("TableRecordBll", d.TableRecordBll)}));
  return std::shared_ptr<TableRecordProvider>(new TableRecordProvider(std::move(d)));
}

namespace {

// The token's own claims on debug level, as the definition reads log them.
void LogClaims(const bll::Caller& c) {
  // Claims may be null, in which case there is nothing to log; Custom below is tested separately,
  // and its token type is then logged as an empty text.
  if (!c.Claims) return;
  logger::WithContext(c.Ctx).Debugf("custom %s, project: %s", c.Claims->Custom ? c.Claims->Custom->TokenType : "",
                                    c.Claims->ProjectID);
}

}  // namespace

std::vector<std::string> TableSchemaProvider::Methods() const {
  // These names are kept by hand beside the overrides: a handler added to or removed from the
  // class needs the same change here.
  return {"Query", "QueryDeviceByDriverAndGroup", "QueryEmulator", "Get", "Delete", "Update", "Replace", "Create",
          "StatsQuery"};
}

::grpc::Status TableSchemaProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req,
                                          ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::reldb::QueryOption q;
  // The return type is spelled out because NB_TRY returns an error and the last line returns rows,
  // two types from which a lambda could not deduce one.
  return c.Q(req->query(), q).M().T().P().U().R([&]() -> errors::Result<std::vector<json::Map>> {
    LogClaims(c.Caller());
    // q is moved out, so this lambda is good for a single run. Nothing after it reads q.
    auto r = d_.TableBll->Query(c.Caller(), std::move(q));
    NB_TRY(r);
    // The logic answers a pair and only its second half, the rows, goes into the reply. The move
    // is needed because a member of r would otherwise be copied.
    return std::move(r->second);
  });
}

::grpc::Status TableSchemaProvider::QueryDeviceByDriverAndGroup(::grpc::ServerContext*,
                                                                const ::core::GetDeviceRequest* req,
                                                                ::api::Response* resp) {
  Call c(*d_.F, resp);
  // Acting::Root is passed here and the chain has no T() step, unlike Query and Get. Keep that
  // difference when copying a chain from one handler to another.
  return c.M().P().U(Acting::Root).R([&] {
    return d_.TableBll->QueryDeviceByDriverAndGroupId(c.Caller(), req->driver(), req->group());
  });
}

::grpc::Status TableSchemaProvider::QueryEmulator(::grpc::ServerContext*, const ::api::QueryRequest*,
                                                  ::api::Response* resp) {
  Call c(*d_.F, resp);
  // The request parameter is unnamed: a query sent with this call has no influence on the result.
  return c.M().P().U(Acting::Root).R([&] { return d_.TableBll->QueryEmulator(c.Caller()); });
}

::grpc::Status TableSchemaProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req,
                                        ::api::Response* resp) {
  Call c(*d_.F, resp);
  return c.M().T().P().U().R([&] { return d_.TableBll->Get(c.Caller(), req->id()); });
}

::grpc::Status TableSchemaProvider::Delete(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req,
                                           ::api::Response* resp) {
  Call c(*d_.F, resp);
  return c.M().T().P().U().S([&] { return d_.TableBll->Delete(c.Caller(), req->id()); });
}

::grpc::Status TableSchemaProvider::Update(::grpc::ServerContext*, const ::api::UpdateRequest* req,
                                           ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Map doc;
  // The row to change is named by req->id(), separately from the document. doc is declared ahead
  // of the chain because the first step is given it and the lambda later reads it by reference.
  return c.D(req->data(), doc).M().T().P().U().S([&] { return d_.TableBll->Update(c.Caller(), req->id(), doc); });
}

::grpc::Status TableSchemaProvider::Replace(::grpc::ServerContext*, const ::api::UpdateRequest* req,
                                            ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Map doc;
  // Differs from Update only in the logic method called, so a change to one chain normally belongs
  // in the other too.
  return c.D(req->data(), doc).M().T().P().U().S([&] { return d_.TableBll->Replace(c.Caller(), req->id(), doc); });
}

::grpc::Status TableSchemaProvider::Create(::grpc::ServerContext*, const ::api::CreateRequest* req,
                                           ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Map doc;
  // Ends in R rather than S, as the logic's result for the new definition is passed on unchanged;
  // the record provider's Create wraps its result instead.
  return c.D(req->data(), doc).M().T().P().U().R([&] { return d_.TableBll->Create(c.Caller(), doc); });
}

::grpc::Status TableSchemaProvider::StatsQuery(::grpc::ServerContext*, const ::api::QueryRequest* req,
                                               ::api::Response* resp) {
  Call c(*d_.F, resp);
  // A plain json map is used here, where Query decodes the same request field into a QueryOption.
  json::Map query;
  return c.Q(req->query(), query).M().T().P().U().R([&] {
    LogClaims(c.Caller());
    return d_.TableBll->StatsQuery(c.Caller(), query);
  });
}

std::vector<std::string> TableRecordProvider::Methods() const {
  return {"Query", "Get", "Delete", "Update", "Replace", "Create"};
}

::grpc::Status TableRecordProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req,
                                          ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::reldb::QueryOption q;
  return c.Q(req->query(), q).M().T().P().U().R([&]() -> errors::Result<std::vector<json::Map>> {
    // q is passed as it is, not moved as in the definitions' Query.
    auto r = d_.TableRecordBll->Query(c.Caller(), "", q);
    NB_TRY(r);
    return std::move(r->second);
  });
}

::grpc::Status TableRecordProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req,
                                        ::api::Response* resp) {
  Call c(*d_.F, resp);
  return c.M().T().P().U().R([&] { return d_.TableRecordBll->Get(c.Caller(), "", req->id()); });
}

::grpc::Status TableRecordProvider::Delete(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req,
                                           ::api::Response* resp) {
  Call c(*d_.F, resp);
  return c.M().T().P().U().S([&] { return d_.TableRecordBll->Delete(c.Caller(), req->id()); });
}

::grpc::Status TableRecordProvider::Update(::grpc::ServerContext*, const ::api::UpdateRequest* req,
                                           ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Map doc;
  return c.D(req->data(), doc).M().T().P().U().S([&] { return d_.TableRecordBll->Update(c.Caller(), req->id(), doc); });
}

::grpc::Status TableRecordProvider::Replace(::grpc::ServerContext*, const ::api::UpdateRequest* req,
                                            ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Map doc;
  return c.D(req->data(), doc).M().T().P().U().S([&] {
    return d_.TableRecordBll->Replace(c.Caller(), req->id(), doc);
  });
}

::grpc::Status TableRecordProvider::Create(::grpc::ServerContext*, const ::api::CreateRequest* req,
                                           ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Map doc;
  return c.D(req->data(), doc).M().T().P().U().R([&]() -> errors::Result<service::web::schema::InsertedIDResult> {
    // The logic returns a bare id. It is wrapped in InsertedIDResult below so that the reply is an
    // object with a named member; an error leaves through NB_TRY before that.
    auto id = d_.TableRecordBll->Create(c.Caller(), doc);
    NB_TRY(id);
    return service::web::schema::InsertedIDResult{std::move(*id)};
  });
}

}  // namespace nb::internal::app::provider
