/*
 * Answers the unary calls of eight smaller gRPC services by handing each one to a logic object. A
 * provider comes from its New, which checks the dependencies before it builds anything. Each
 * handler makes a Call on the shared frame and the response, declares a local for the request's
 * query or data if it takes one, and runs a chain of steps whose last one gets a lambda with the
 * logic call. The locals and the Call are captured by reference, so a lambda must not outlive its
 * handler. The caller is read inside the lambda, after the earlier steps have run.
 */
#include "internal/app/grpc/provider/g_services.h"

#include "internal/app/module/require.h"

namespace nb::internal::app::provider {

// The constructor is private, so std::make_shared cannot reach it; the object is made with new and
// wrapped at once. The check comes first because the handlers dereference the frame and the logic
// pointer without testing them.
errors::Result<std::shared_ptr<CatalogProvider>> CatalogProvider::New(Deps d) {
  NB_TRY(module::Check("provider::CatalogProvider",
                       {module::Required("Frame", d.F), module::Required("CatalogBll", d.CatalogBll)}));
  return std::shared_ptr<CatalogProvider>(new CatalogProvider(std::move(d)));
}

errors::Result<std::shared_ptr<DeptProvider>> DeptProvider::New(Deps d) {
  NB_TRY(module::Check("provider::DeptProvider",
                       {module::Required("Frame", d.F), module::Required("DeptBll", d.DeptBll)}));
  return std::shared_ptr<DeptProvider>(new DeptProvider(std::move(d)));
}

errors::Result<std::shared_ptr<LogProvider>> LogProvider::New(Deps d) {
  NB_TRY(
      module::Check("provider::LogProvider", {module::Required("Frame", d.F), module::Required("LogBll", d.LogBll)}));
  return std::shared_ptr<LogProvider>(new LogProvider(std::move(d)));
}

errors::Result<std::shared_ptr<MessageProvider>> MessageProvider::New(Deps d) {
  NB_TRY(module::Check("provider::MessageProvider",
                       {module::Required("Frame", d.F), module::Required("MessageBll", d.MessageBll)}));
  return std::shared_ptr<MessageProvider>(new MessageProvider(std::move(d)));
}

errors::Result<std::shared_ptr<RoleProvider>> RoleProvider::New(Deps d) {
  NB_TRY(module::Check("provider::RoleProvider",
                       {module::Required("Frame", d.F), module::Required("RoleBll", d.RoleBll)}));
  return std::shared_ptr<RoleProvider>(new RoleProvider(std::move(d)));
}

errors::Result<std::shared_ptr<SettingProvider>> SettingProvider::New(Deps d) {
  NB_TRY(module::Check("provider::SettingProvider",
                       {module::Required("Frame", d.F), module::Required("SettingBll", d.SettingBll)}));
  return std::shared_ptr<SettingProvider>(new SettingProvider(std::move(d)));
}

errors::Result<std::shared_ptr<SystemVariableProvider>> SystemVariableProvider::New(Deps d) {
  NB_TRY(module::Check("provider::SystemVariableProvider",
                       {module::Required("Frame", d.F), module::Required("SystemVariableBll", d.SystemVariableBll)}));
  return std::shared_ptr<SystemVariableProvider>(new SystemVariableProvider(std::move(d)));
}

// A dependency added to Deps needs its own Required entry here, since Check sees only the ones
// listed.
errors::Result<std::shared_ptr<DataProvider>> DataProvider::New(Deps d) {
  NB_TRY(module::Check("provider::DataProvider",
                       {module::Required("Frame", d.F), module::Required("TsdbBll", d.TsdbBll)}));
  return std::shared_ptr<DataProvider>(new DataProvider(std::move(d)));
}

namespace {

// Keeps the rows of a list result and drops the number paired with them, so the lambdas return the
// rows alone: {42, three rows} becomes the three rows. An error is passed on before r->second is
// touched.
template <class T>
errors::Result<std::vector<T>> Page(errors::Result<std::pair<std::int64_t, std::vector<T>>> r) {
  NB_TRY(r);
  // r->second is a member and not a local, so a plain return would copy the whole vector.
  return std::move(r->second);
}

}  // namespace

// ---- catalogs ----

::grpc::Status CatalogProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::reldb::QueryOption q;
  // The lambda moves q out, so it is good for one run only. It sees q as the steps before it left
  // it, not as it was when the chain was written.
  return c.Q(req->query(), q).M().T().P().U().R([&] { return Page(d_.CatalogBll->Query(c.Caller(), std::move(q))); });
}

::grpc::Status CatalogProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req,
                                    ::api::Response* resp) {
  Call c(*d_.F, resp);
  // The single catalog is read through Answer, where the other services here call Get.
  return c.M().T().P().U().R([&] { return d_.CatalogBll->Answer(c.Caller(), req->id()); });
}

// ---- departments ----

::grpc::Status DeptProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::reldb::QueryOption q;
  return c.Q(req->query(), q).M().T().P().U().R([&] { return Page(d_.DeptBll->Query(c.Caller(), std::move(q))); });
}

::grpc::Status DeptProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  return c.M().T().P().U().R([&] { return d_.DeptBll->Get(c.Caller(), req->id()); });
}

// ---- operation logs ----

::grpc::Status LogProvider::Create(::grpc::ServerContext*, const ::api::CreateRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::entitys::LogSchema log;
  // The return type is written out because the error and the record are returned as different
  // types, from which the compiler could not deduce one. This chain has no T() step, while the one
  // in Get has.
  return c.D(req->data(), log).M().P().U().R([&]() -> errors::Result<service::entitys::LogSchema> {
    // The record is passed by name and not moved, because it is returned right after.
    NB_TRY(d_.LogBll->Create(c.Caller(), log));
    // log is captured by reference, so returning it without the move would make a copy.
    return std::move(log);
  });
}

::grpc::Status LogProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  return c.M().T().P().U().R([&] { return d_.LogBll->Get(c.Caller(), req->id()); });
}

// ---- messages ----

::grpc::Status MessageProvider::Create(::grpc::ServerContext*, const ::api::CreateRequest* req,
                                       ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::entitys::MessageSchema doc;
  // The lambda gives back only the outcome of Create, not the message, unlike the log handler
  // above, which returns its record.
  return c.D(req->data(), doc).M().T().P().U().S([&] { return d_.MessageBll->Create(c.Caller(), doc); });
}

// ---- roles ----

::grpc::Status RoleProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::reldb::QueryOption q;
  // q goes in by name here, while the other lists hand theirs over with std::move. Look at the
  // signature of RoleBll->Query before making them alike.
  return c.Q(req->query(), q).M().T().P().U().R([&] { return Page(d_.RoleBll->Query(c.Caller(), q)); });
}

::grpc::Status RoleProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  return c.M().T().P().U().R([&] { return d_.RoleBll->Get(c.Caller(), req->id()); });
}

::grpc::Status RoleProvider::AdminRoleCheck(::grpc::ServerContext*, const ::api::EmptyRequest*,
                                            ::api::Response* resp) {
  Call c(*d_.F, resp);
  // The request carries nothing, so the caller is the only input the logic gets.
  return c.M().T().P().U().R([&] { return d_.RoleBll->AdminRoleCheck(c.Caller()); });
}

// ---- settings ----

::grpc::Status SettingProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::reldb::QueryOption q;
  // one object, its secrets masked by the logic for every caller with a user
  return c.Q(req->query(), q).M().T().P().U().R([&]() -> errors::Result<service::entitys::SettingSchemaNoStruct> {
    // The second half of this pair is a single settings object and not a vector, so Page does not
    // fit and the pair is taken apart by hand.
    auto r = d_.SettingBll->Query(c.Caller(), std::move(q));
    NB_TRY(r);
    return std::move(r->second);
  });
}

// ---- system variables ----

::grpc::Status SystemVariableProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req,
                                             ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::reldb::QueryOption q;
  return c.Q(req->query(), q).M().T().P().U().R([&] {
    // The two reads of this service take just the context and the project ID; the writes below
    // take the whole caller.
    return Page(d_.SystemVariableBll->Query(c.Caller().Ctx, c.Caller().ProjectID, std::move(q)));
  });
}

::grpc::Status SystemVariableProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req,
                                           ::api::Response* resp) {
  Call c(*d_.F, resp);
  return c.M().T().P().U().R(
      [&] { return d_.SystemVariableBll->Get(c.Caller().Ctx, c.Caller().ProjectID, req->id()); });
}

::grpc::Status SystemVariableProvider::Delete(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req,
                                              ::api::Response* resp) {
  Call c(*d_.F, resp);
  // The four writes of this service pass Acting::Root to U and have no T() step, while its two
  // reads have T() and call U with no argument. Keep to that split when adding a method.
  return c.M().P().U(Acting::Root).S([&] { return d_.SystemVariableBll->Delete(c.Caller(), req->id()); });
}

::grpc::Status SystemVariableProvider::Update(::grpc::ServerContext*, const ::api::UpdateRequest* req,
                                              ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::entitys::SystemVariableSchema rec;
  return c.D(req->data(), rec).M().P().U(Acting::Root).S([&] {
    // The id comes from the request's own field and travels beside the record, which is not used
    // again and can be moved.
    return d_.SystemVariableBll->Update(c.Caller(), req->id(), std::move(rec));
  });
}

::grpc::Status SystemVariableProvider::Replace(::grpc::ServerContext*, const ::api::UpdateRequest* req,
                                               ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::entitys::SystemVariableSchema rec;
  return c.D(req->data(), rec).M().P().U(Acting::Root).S([&] {
    // The steps are the same as in Update, so whatever sets the two apart lies in the logic
    // methods.
    return d_.SystemVariableBll->Replace(c.Caller(), req->id(), std::move(rec));
  });
}

::grpc::Status SystemVariableProvider::Create(::grpc::ServerContext*, const ::api::CreateRequest* req,
                                              ::api::Response* resp) {
  Call c(*d_.F, resp);
  service::entitys::SystemVariableSchema rec;
  return c.D(req->data(), rec)
      .M()
      .P()
      .U(Acting::Root)
      .R([&]() -> errors::Result<service::entitys::SystemVariableSchema> {
        // Unlike in Update and Replace, rec is not moved in, since the next line returns it.
        NB_TRY(d_.SystemVariableBll->Create(c.Caller(), rec));
        return std::move(rec);
      });
}

// ---- time-series data ----

::grpc::Status DataProvider::PostLatest(::grpc::ServerContext*, const ::api::CreateRequest* req,
                                        ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Array items;
  return c.D(req->data(), items).M().T().P().U().R([&] {
    return d_.TsdbBll->FindQueryTagsRealtimeData(c.Caller(), std::move(items));
  });
}

::grpc::Status DataProvider::GetQuery(::grpc::ServerContext*, const ::api::QueryRequest* req, ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Array items;
  return c.Q(req->query(), items).M().T().P().U().R([&] {
    // The list of queries is filled from the request's query field here; PostQuery ends in the
    // same logic call.
    return d_.TsdbBll->FindQuery(c.Caller(), std::move(items));
  });
}

::grpc::Status DataProvider::PostQuery(::grpc::ServerContext*, const ::api::CreateRequest* req,
                                       ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Array items;
  // Differs from GetQuery only in taking the list from the request's data field.
  return c.D(req->data(), items).M().T().P().U().R([&] { return d_.TsdbBll->FindQuery(c.Caller(), std::move(items)); });
}

}  // namespace nb::internal::app::provider
