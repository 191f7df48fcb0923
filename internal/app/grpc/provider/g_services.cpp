#include "internal/app/grpc/provider/g_services.h"

namespace nb::internal::app::provider {

namespace {

template <class T>
errors::Result<std::vector<T>> Page(errors::Result<std::pair<std::int64_t, std::vector<T>>> r) {
  NB_TRY(r);
  return std::move(r->second);
}

}  // namespace

// ---- catalogs ----

::grpc::Status CatalogProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req, ::api::Response* resp) {
  Call c(*F, resp);
  service::reldb::QueryOption q;
  return c.Q(req->query(), q).M().T().P().U().R([&] { return Page(CatalogBll->Query(c.Caller(), std::move(q))); });
}

::grpc::Status CatalogProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req,
                                    ::api::Response* resp) {
  Call c(*F, resp);
  return c.M().T().P().U().R([&] { return CatalogBll->Get(c.Caller(), req->id()); });
}

// ---- departments ----

::grpc::Status DeptProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req, ::api::Response* resp) {
  Call c(*F, resp);
  service::reldb::QueryOption q;
  return c.Q(req->query(), q).M().T().P().U().R([&] { return Page(DeptBll->Query(c.Caller(), std::move(q))); });
}

::grpc::Status DeptProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req, ::api::Response* resp) {
  Call c(*F, resp);
  return c.M().T().P().U().R([&] { return DeptBll->Get(c.Caller(), req->id()); });
}

// ---- operation logs ----

::grpc::Status LogProvider::Create(::grpc::ServerContext*, const ::api::CreateRequest* req, ::api::Response* resp) {
  Call c(*F, resp);
  service::entitys::LogSchema log;
  return c.D(req->data(), log).M().P().U().R([&]() -> errors::Result<service::entitys::LogSchema> {
    NB_TRY(LogBll->Create(c.Caller(), log));
    return std::move(log);
  });
}

::grpc::Status LogProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req, ::api::Response* resp) {
  Call c(*F, resp);
  return c.M().T().P().U().R([&] { return LogBll->Get(c.Caller(), req->id()); });
}

// ---- messages ----

::grpc::Status MessageProvider::Create(::grpc::ServerContext*, const ::api::CreateRequest* req,
                                       ::api::Response* resp) {
  Call c(*F, resp);
  service::entitys::MessageSchema doc;
  return c.D(req->data(), doc).M().T().P().U().S([&] { return MessageBll->Create(c.Caller(), doc); });
}

// ---- roles ----

::grpc::Status RoleProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req, ::api::Response* resp) {
  Call c(*F, resp);
  service::reldb::QueryOption q;
  return c.Q(req->query(), q).M().T().P().U().R([&] { return Page(RoleBll->Query(c.Caller(), q)); });
}

::grpc::Status RoleProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req, ::api::Response* resp) {
  Call c(*F, resp);
  return c.M().T().P().U().R([&] { return RoleBll->Get(c.Caller(), req->id()); });
}

::grpc::Status RoleProvider::AdminRoleCheck(::grpc::ServerContext*, const ::api::EmptyRequest*,
                                            ::api::Response* resp) {
  Call c(*F, resp);
  return c.M().T().P().U().R([&] { return RoleBll->AdminRoleCheck(c.Caller()); });
}

// ---- settings ----

::grpc::Status SettingProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req, ::api::Response* resp) {
  Call c(*F, resp);
  service::reldb::QueryOption q;
  // one object, its secrets masked by the logic for every caller with a user
  return c.Q(req->query(), q).M().T().P().U().R(
      [&]() -> errors::Result<service::entitys::SettingSchemaNoStruct> {
        auto r = SettingBll->Query(c.Caller(), std::move(q));
        NB_TRY(r);
        return std::move(r->second);
      });
}

// ---- system variables ----

::grpc::Status SystemVariableProvider::Query(::grpc::ServerContext*, const ::api::QueryRequest* req,
                                             ::api::Response* resp) {
  Call c(*F, resp);
  service::reldb::QueryOption q;
  return c.Q(req->query(), q).M().T().P().U().R([&] {
    return Page(SystemVariableBll->Query(c.Caller().Ctx, c.Caller().ProjectID, std::move(q)));
  });
}

::grpc::Status SystemVariableProvider::Get(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req,
                                           ::api::Response* resp) {
  Call c(*F, resp);
  return c.M().T().P().U().R(
      [&] { return SystemVariableBll->Get(c.Caller().Ctx, c.Caller().ProjectID, req->id()); });
}

::grpc::Status SystemVariableProvider::Delete(::grpc::ServerContext*, const ::api::GetOrDeleteRequest* req,
                                              ::api::Response* resp) {
  Call c(*F, resp);
  return c.M().P().U(Acting::Root).S([&] { return SystemVariableBll->Delete(c.Caller(), req->id()); });
}

::grpc::Status SystemVariableProvider::Update(::grpc::ServerContext*, const ::api::UpdateRequest* req,
                                              ::api::Response* resp) {
  Call c(*F, resp);
  service::entitys::SystemVariableSchema rec;
  return c.D(req->data(), rec).M().P().U(Acting::Root).S(
      [&] { return SystemVariableBll->Update(c.Caller(), req->id(), std::move(rec)).second; });
}

::grpc::Status SystemVariableProvider::Replace(::grpc::ServerContext*, const ::api::UpdateRequest* req,
                                               ::api::Response* resp) {
  Call c(*F, resp);
  service::entitys::SystemVariableSchema rec;
  return c.D(req->data(), rec).M().P().U(Acting::Root).S(
      [&] { return SystemVariableBll->Replace(c.Caller(), req->id(), std::move(rec)).second; });
}

::grpc::Status SystemVariableProvider::Create(::grpc::ServerContext*, const ::api::CreateRequest* req,
                                              ::api::Response* resp) {
  Call c(*F, resp);
  service::entitys::SystemVariableSchema rec;
  return c.D(req->data(), rec).M().P().U(Acting::Root).R(
      [&]() -> errors::Result<service::entitys::SystemVariableSchema> {
        NB_TRY(SystemVariableBll->Create(c.Caller(), rec).second);
        return std::move(rec);
      });
}

// ---- time-series data ----

::grpc::Status DataProvider::PostLatest(::grpc::ServerContext*, const ::api::CreateRequest* req,
                                        ::api::Response* resp) {
  Call c(*F, resp);
  json::Array items;
  return c.D(req->data(), items).M().T().P().U().R(
      [&] { return TsdbBll->FindQueryTagsRealtimeData(c.Caller(), std::move(items)); });
}

::grpc::Status DataProvider::GetQuery(::grpc::ServerContext*, const ::api::QueryRequest* req, ::api::Response* resp) {
  Call c(*F, resp);
  json::Array items;
  return c.Q(req->query(), items).M().T().P().U().R([&] { return TsdbBll->FindQuery(c.Caller(), std::move(items)); });
}

::grpc::Status DataProvider::PostQuery(::grpc::ServerContext*, const ::api::CreateRequest* req,
                                       ::api::Response* resp) {
  Call c(*F, resp);
  json::Array items;
  return c.D(req->data(), items).M().T().P().U().R([&] { return TsdbBll->FindQuery(c.Caller(), std::move(items)); });
}

}  // namespace nb::internal::app::provider
