/*
 * Serves the gRPC calls on the rows of work tables, and builds the table and user providers. A
 * handler makes a Call, names locals for the parts of the request, and runs a chain of steps that
 * ends in a lambda. That lambda mostly starts from RequestOf, adds the id, document or query its
 * call needs, and passes the whole to Reads, Writes or BulkBll; the visibility calls go to Context
 * with no such request. The locals are moved out in the lambda, so it can run only once.
 */
#include "internal/app/grpc/provider/g_table_data.h"

#include "internal/app/module/require.h"
#include "logger/logger.h"

namespace nb::internal::app::provider {

// All five are checked up front because different methods use different ones: without this, a
// missing BulkBll would show only at the first bulk call.
errors::Result<std::shared_ptr<TableDataProvider>> TableDataProvider::New(Deps d) {
  NB_TRY(module::Check("provider::TableDataProvider",
                       {module::Required("Frame", d.F), module::Required("Reads", d.Reads),
                        module::Required("Writes", d.Writes), module::Required("BulkBll", d.BulkBll),
                        module::Required("Context", d.Context)}));
  return std::shared_ptr<TableDataProvider>(new TableDataProvider(std::move(d)));
}

errors::Result<std::shared_ptr<UserProvider>> UserProvider::New(Deps d) {
  NB_TRY(
      module::Check("provider::UserProvider", {module::Required("Frame", d.F), module::Required("UserBll", d.UserBll),
                                               module::Required("Context", d.Context)}));
  return std::shared_ptr<UserProvider>(new UserProvider(std::move(d)));
}

namespace {

// The row request every row method builds: the caller's project, user,
// request type and the table; no caller address, the live table.
entity::InputParam RequestOf(const bll::Caller& c, const std::string& table) {
  // The id, the documents and the query are left unset here, and each method must fill in the ones
  // its call needs.
  entity::InputParam in;
  in.ProjectID = c.ProjectID;
  in.UserID = c.UserID;
  in.RequestType = c.RequestType;
  in.TableId = table;
  return in;
}

// A new row without an id gets one, as on the HTTP road.
void GiveID(json::Map& doc) {
  // Only the presence of the key counts: {"name":"a"} gets a new id, while {"id":null} keeps its
  // null.
  if (!doc.count("id")) doc["id"] = json::Value(json::ObjectID::New().Hex());
}

}  // namespace

// These names repeat the twelve overrides of the class as plain strings, so a method added there
// must be added here by hand.
std::vector<std::string> TableDataProvider::Methods() const {
  return {"Query",  "QueryByTableId", "Get",        "Delete",
          "DeleteMany", "Update",     "Replace",    "Create",
          "CreateMany", "FindTableDataDeptByDeptIDs", "UpdateMany", "GetWarningFilterIDs"};
}

::grpc::Status TableDataProvider::query(::grpc::ServerContext* sc, const ::core::QueryDataRequest* req,
                                        ::api::Response* resp, bool byTable) {
  Call c(*d_.F, resp);
  // Only the plain Query logs the peer. The level is tested first so that the address text is not
  // built when debug logging is off, and sc is tested because it may be null.
  if (!byTable && sc && logger::IsLevelEnabled(logger::Level::Debug))
    if (std::string peer = sc->peer(); !peer.empty())
      logger::WithContext(c.Caller().Ctx).Debugf("查询表数据请求地址 %s", peer);
  service::reldb::QueryOption q;
  // Q stands after M, T and P here, while the lists in g_services.cpp begin with it. Mind the
  // difference when copying a chain.
  return c.M().T().P().Q(req->query(), q).U().R([&]() -> errors::Result<json::Array> {
    entity::InputParam in = RequestOf(c.Caller(), req->table());
    // The logic gets the query twice, as the text that was sent and as the option object.
    in.QueryString = req->query();
    in.Query = std::move(q);
    auto r = byTable ? d_.Reads->QueryByTableId(c.Caller(), std::move(in))
                     : d_.Reads->Query(c.Caller(), std::move(in));
    NB_TRY(r);
    // The number paired with the rows is dropped. Each row is a map and is wrapped as a JSON
    // object, moved and not copied, because r is not used afterwards.
    json::Array rows;
    rows.reserve(r->second.size());
    for (auto& row : r->second) rows.push_back(json::Value::Object(std::move(row)));
    return rows;
  });
}

::grpc::Status TableDataProvider::Query(::grpc::ServerContext* sc, const ::core::QueryDataRequest* req,
                                        ::api::Response* resp) {
  return query(sc, req, resp, false);
}

::grpc::Status TableDataProvider::QueryByTableId(::grpc::ServerContext* sc, const ::core::QueryDataRequest* req,
                                                 ::api::Response* resp) {
  return query(sc, req, resp, true);
}

::grpc::Status TableDataProvider::Get(::grpc::ServerContext*, const ::core::GetOrDeleteDataRequest* req,
                                      ::api::Response* resp) {
  Call c(*d_.F, resp);
  // The project is required here too: it names the store the row is read from.
  return c.M().P().U().R([&] { return d_.Reads->Get(c.Caller(), "", json::Value(req->id()), req->table()); });
}

::grpc::Status TableDataProvider::Delete(::grpc::ServerContext*, const ::core::GetOrDeleteDataRequest* req,
                                         ::api::Response* resp) {
  Call c(*d_.F, resp);
  // The id goes in as a JSON value beside the table, since RequestOf does not set it.
  return c.M().T().P().U().S([&] {
    entity::InputParam in = RequestOf(c.Caller(), req->table());
    in.ID = json::Value(req->id());
    return d_.Writes->Delete(c.Caller(), in);
  });
}

::grpc::Status TableDataProvider::DeleteMany(::grpc::ServerContext*, const ::core::QueryDataRequest* req,
                                             ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Map filter;
  // The query is read into a bare map, which becomes the Filter of a fresh QueryOption; the other
  // options keep their defaults. U gets Acting::Root here, unlike in the single-row Delete.
  return c.M().T().P().Q(req->query(), filter).U(Acting::Root).C([&] {
    service::reldb::QueryOption q;
    q.Filter = std::move(filter);
    return d_.BulkBll->DeleteMany(c.Caller(), req->table(), q);
  });
}

::grpc::Status TableDataProvider::Update(::grpc::ServerContext*, const ::core::UpdateDataRequest* req,
                                         ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Map doc;
  return c.D(req->data(), doc).M().T().P().U().S([&] {
    entity::InputParam in = RequestOf(c.Caller(), req->table());
    in.ID = json::Value(req->id());
    in.Doc = std::move(doc);
    return d_.Writes->Update(c.Caller(), in);
  });
}

::grpc::Status TableDataProvider::Replace(::grpc::ServerContext*, const ::core::UpdateDataRequest* req,
                                          ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Map doc;
  return c.D(req->data(), doc).M().T().P().U().S([&] {
    entity::InputParam in = RequestOf(c.Caller(), req->table());
    in.ID = json::Value(req->id());
    in.Doc = std::move(doc);
    // Apart from this call the method matches Update, so a change to how the request is built
    // belongs in both.
    return d_.Writes->Replace(c.Caller(), in);
  });
}

::grpc::Status TableDataProvider::UpdateMany(::grpc::ServerContext*, const ::core::MultiUpdateDataRequest* req,
                                             ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Map filter, doc;
  // Two locals are filled from two request fields: filter picks the rows and doc holds the new
  // values. D stands last before the lambda, whereas the single-row writes start with it.
  return c.M().T().P().Q(req->query(), filter).U().D(req->data(), doc).C([&] {
    entity::InputParam in = RequestOf(c.Caller(), req->table());
    in.Doc = std::move(doc);
    service::reldb::QueryOption q;
    q.Filter = std::move(filter);
    // The filter is handed over through SetQuery, where query() assigns the Query member directly;
    // no query text is set.
    in.SetQuery(std::move(q));
    return d_.BulkBll->UpdateMany(c.Caller(), in);
  });
}

::grpc::Status TableDataProvider::Create(::grpc::ServerContext*, const ::core::CreateDataRequest* req,
                                         ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Map doc;
  return c.D(req->data(), doc).M().T().P().U().R([&] {
    // The id must be given before doc is moved into the request, as the map is not to be used
    // after that.
    GiveID(doc);
    entity::InputParam in = RequestOf(c.Caller(), req->table());
    in.Doc = std::move(doc);
    return d_.Writes->Create(c.Caller(), in);
  });
}

::grpc::Status TableDataProvider::CreateMany(::grpc::ServerContext*, const ::core::CreateDataRequest* req,
                                             ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Array docs;
  // The whole list is checked before a row is built, so [{"a":1}, 5] is refused for its second
  // element. An empty list passes this check.
  return c.D(req->data(), docs)
      .Step([&]() -> errors::Result<void> {
        for (const auto& d : docs)
          if (!d.is_map_kind()) return errors::Err(NotAn(d, "object"));
        return {};
      })
      .M()
      .T()
      .P()
      .U()
      .R([&] {
        entity::InputParam in = RequestOf(c.Caller(), req->table());
        in.Docs.reserve(docs.size());
        for (auto& d : docs) {
          // if_map() is dereferenced without a test, which holds only because the step above has
          // refused every element that is not an object.
          json::Map doc = std::move(*d.if_map());
          GiveID(doc);
          // The documents keep the order in which they were sent.
          in.Docs.push_back(std::move(doc));
        }
        return d_.BulkBll->SaveMany(c.Caller(), in);
      });
}

::grpc::Status TableDataProvider::FindTableDataDeptByDeptIDs(::grpc::ServerContext*, const ::api::CreateRequest* req,
                                                             ::api::Response* resp) {
  Call c(*d_.F, resp);
  json::Map body;
  std::string table;
  json::Array depts;
  return c.D(req->data(), body)
      .M()
      .T()
      .P()
      .Step([&]() -> errors::Result<void> {
        // A missing "table", or one that is not a text, is no error: table then stays empty and
        // goes to the logic like that.
        if (auto it = body.find("table"); it != body.end())
          if (const std::string* t = it->second.if_string()) table = *t;
        auto it = body.find("data");
        const json::Array* list = it == body.end() ? nullptr : it->second.if_list();
        // A missing "data" and a "data" of another type end in the same error, so {"data":"7"} is
        // refused, while {"data":[]} passes with no departments.
        if (!list) return errors::Err(errors::New("未传入需要过滤的部门ID"));
        // list points into body, so the departments are copied into a local of their own.
        depts = *list;
        return {};
      })
      .R([&] { return d_.Context->QueryTableDataDeptByDept(c.Caller(), table, depts); });
}

::grpc::Status TableDataProvider::GetWarningFilterIDs(::grpc::ServerContext*, const ::api::EmptyRequest*,
                                                      ::api::Response* resp) {
  Call c(*d_.F, resp);
  // No request field is read; the caller alone decides which IDs come back.
  return c.M().T().P().U().R([&] { return d_.Context->GetWarningFilterIDs(c.Caller()); });
}

}  // namespace nb::internal::app::provider
