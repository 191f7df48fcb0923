// The archive and clean settings: name checks, writes by the root user and
// administrators, reads in the API form.
#include "internal/app/bll/rows/b_table_data_archive.h"

#include "internal/app/module/require.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
using service::reldb::QueryOption;

// Root is recognised by name alone, with no role lookup; everyone else needs AdminRoleCheck to say
// yes for the project. An empty user id is refused and does not pass as root, not even when
// rootUserName is empty too. A failing lookup is handed on as its own error, not as ErrNoPerm.
errors::Result<void> CheckRetentionWriter(model::Role& roles, const std::string& rootUserName, const Caller& c) {
  if (!c.UserID.empty() && c.UserID == rootUserName) return {};
  if (c.UserID.empty()) return errors::Err(errors::ErrNoPerm);
  auto admin = roles.AdminRoleCheck(c.Ctx, c.ProjectID, c.UserID);
  NB_TRY(admin);
  if (!*admin) return errors::Err(errors::ErrNoPerm);
  return {};
}

namespace {

// The operations both kinds share over their store S and API form A.
template <class S, class A>
struct Settings {
  // These refer into the Deps that Of was given: a Settings serves one call and must not outlast
  // the component.
  S& store;
  model::Role& roles;
  const std::string& root;

  // Any failure of CheckName is laid to the member: field, where the caller passed one, is set to
  // "name" and the error is wrapped with the same word. On success field keeps what it held.
  errors::Result<void> Name(const Caller& c, const std::string& id, const std::string& name, std::string* field) {
    if (auto r = store.CheckName(c.Ctx, c.ProjectID, id, name); !r) {
      if (field) *field = "name";
      return errors::Err(errors::WrapField(r.error(), "name"));
    }
    return {};
  }
  // record is the caller's own object, so an id made here is visible to him afterwards, also when
  // a later step refuses. A record that brings an id keeps it.
  errors::Result<void> Create(const Caller& c, A& record, std::string* field) {
    if (auto r = CheckRetentionWriter(roles, root, c); !r) return r;
    if (record.ID.empty()) record.ID = json::ObjectID::New().Hex();
    // names is not read again but lives until the return, so what HoldNames gives for the project
    // spans both the check and the write. Let go after the check, two requests could each find the
    // same name free and both store it.
    auto names = store.HoldNames(c.ProjectID);
    if (auto r = Name(c, record.ID, record.Name, field); !r) return r;
    auto row = record.ToEntity();
    NB_TRY(row);
    return store.Create(c.Ctx, c.ProjectID, &*row);
  }
  // Change and replace share one path: writer check, name check, conversion, and then the store
  // call that replace selects. field is set only when the name check fails.
  errors::Result<void> Write(bool replace, const Caller& c, const std::string& id, A record, std::string* field) {
    if (auto r = CheckRetentionWriter(roles, root, c); !r) return r;
    // a change names a setting that exists; a replace may make it
    if (!replace) {
      auto stored = store.Get(c.Ctx, c.ProjectID, id);
      NB_TRY(stored);
      // The store answers an unknown id with an empty entity instead of an error, so the empty ID
      // is the sign that nothing is there.
      if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
    }
    // The id the caller addressed wins over any id inside the record: a body that says b, sent to
    // a, still changes a.
    record.ID = id;
    auto names = store.HoldNames(c.ProjectID);
    if (!record.Name.empty())
      if (auto r = Name(c, id, record.Name, field); !r) return r;
    auto row = record.ToEntity();
    NB_TRY(row);
    return replace ? store.Replace(c.Ctx, c.ProjectID, id, std::move(*row)) : store.Update(c.Ctx, c.ProjectID, id, *row);
  }
  // There is no writer check here or in Query; only the writing methods ask for root or an
  // administrator.
  errors::Result<A> Get(const Caller& c, const std::string& id) {
    auto row = store.Get(c.Ctx, c.ProjectID, id);
    NB_TRY(row);
    A out;
    NB_TRY(out.FromEntity(&*row));
    return out;
  }
  errors::Result<std::pair<std::int64_t, std::vector<A>>> Query(const Caller& c, QueryOption q) {
    auto rows = store.Query(c.Ctx, c.ProjectID, std::move(q));
    NB_TRY(rows);
    // out has the length of the rows returned, while the count is passed on as the store gave it:
    // a count of 57 with 20 rows gives 57 and 20 records. One row that fails to convert fails the
    // whole answer.
    std::vector<A> out(rows->second.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      NB_TRY(out[i].FromEntity(&rows->second[i]));
    return std::make_pair(rows->first, std::move(out));
  }
  errors::Result<void> Delete(const Caller& c, const std::string& id) {
    if (auto r = CheckRetentionWriter(roles, root, c); !r) return r;
    auto row = store.Get(c.Ctx, c.ProjectID, id);
    NB_TRY(row);
    if (row->ID.empty()) return errors::Err(errors::ErrNotFound);
    return store.Delete(c.Ctx, c.ProjectID, id);
  }
};

}  // namespace

// ---- archive settings ----

namespace {
// The collaborators both retention runs need, asked after a run's own.
template <class D>
errors::Result<void> CheckRunParts(std::string_view component, const D& parts) {
  // D is either of the two Deps structs; this works because the members have the same names in
  // both. RootUserName is a plain string and is not checked.
  return module::Check(component, {module::Required("TableSchemaModel", parts.TableSchemaModel),
                                   module::Required("Reads", parts.Reads),
                                   module::Required("Writes", parts.Writes),
                                   module::Required("Bulk", parts.Bulk),
                                   module::Required("Context", parts.Context),
                                   module::Required("TableDataModel", parts.TableDataModel),
                                   module::Required("RoleModel", parts.RoleModel),
                                   module::Required("Background", parts.Background)});
}
}  // namespace

errors::Result<std::shared_ptr<TableDataArchive>> TableDataArchive::New(Deps parts) {
  NB_TRY(module::Check("bll::TableDataArchive", {module::Required("TableDataArchiveModel", parts.TableDataArchiveModel),
                                                 module::Required("TableRecordModel", parts.TableRecordModel)}));
  // parts must still be whole here: it is moved into the component only after both checks have
  // read it.
  NB_TRY(CheckRunParts("bll::TableDataArchive", parts));
  return std::shared_ptr<TableDataArchive>(new TableDataArchive(std::move(parts)));
}

namespace {
// The pointers are dereferenced without a test because New refuses to build a component that lacks
// one. The overload for the clean settings is told apart by its Deps type alone.
Settings<model::TableDataArchive, entitys::ArchiveTableDataSettingSchema> Of(const TableDataArchive::Deps& t) {
  return {*t.TableDataArchiveModel, *t.RoleModel, t.RootUserName};
}
}  // namespace

errors::Result<void> TableDataArchive::CreateArchiveTableDataSetting(const Caller& c,
                                                                     entitys::ArchiveTableDataSettingSchema& record,
                                                                     std::string* field) {
  return Of(d_).Create(c, record, field);
}
errors::Result<void> TableDataArchive::UpdateArchiveTableDataSetting(const Caller& c, const std::string& id,
                                                                     entitys::ArchiveTableDataSettingSchema record,
                                                                     std::string* field) {
  // false asks for a change: an id without a setting ends in ErrNotFound.
  return Of(d_).Write(false, c, id, std::move(record), field);
}
errors::Result<void> TableDataArchive::ReplaceArchiveTableDataSetting(const Caller& c, const std::string& id,
                                                                      entitys::ArchiveTableDataSettingSchema record,
                                                                      std::string* field) {
  // true skips the existence check and ends in the store's Replace.
  return Of(d_).Write(true, c, id, std::move(record), field);
}
errors::Result<entitys::ArchiveTableDataSettingSchema> TableDataArchive::GetArchiveTableDataSetting(
    const Caller& c, const std::string& id) {
  return Of(d_).Get(c, id);
}
errors::Result<std::pair<std::int64_t, std::vector<entitys::ArchiveTableDataSettingSchema>>>
TableDataArchive::QueryArchiveTableDataSetting(const Caller& c, QueryOption query) {
  return Of(d_).Query(c, std::move(query));
}
errors::Result<void> TableDataArchive::DeleteArchiveTableDataSetting(const Caller& c, const std::string& id) {
  return Of(d_).Delete(c, id);
}

// ---- clean settings ----

errors::Result<std::shared_ptr<TableDataClean>> TableDataClean::New(Deps parts) {
  // The archive also asks for TableRecordModel, as its runs and the restore move asset records;
  // the clean has no such member.
  NB_TRY(module::Check("bll::TableDataClean", {module::Required("TableDataCleanModel", parts.TableDataCleanModel)}));
  NB_TRY(CheckRunParts("bll::TableDataClean", parts));
  return std::shared_ptr<TableDataClean>(new TableDataClean(std::move(parts)));
}

namespace {
Settings<model::TableDataClean, entitys::DeleteTableDataSettingSchema> Of(const TableDataClean::Deps& t) {
  return {*t.TableDataCleanModel, *t.RoleModel, t.RootUserName};
}
}  // namespace

errors::Result<void> TableDataClean::CreateDeleteSetting(const Caller& c, entitys::DeleteTableDataSettingSchema& record,
                                                         std::string* field) {
  return Of(d_).Create(c, record, field);
}
errors::Result<void> TableDataClean::UpdateDeleteSetting(const Caller& c, const std::string& id,
                                                         entitys::DeleteTableDataSettingSchema record,
                                                         std::string* field) {
  return Of(d_).Write(false, c, id, std::move(record), field);
}
errors::Result<void> TableDataClean::ReplaceDeleteSetting(const Caller& c, const std::string& id,
                                                          entitys::DeleteTableDataSettingSchema record,
                                                          std::string* field) {
  return Of(d_).Write(true, c, id, std::move(record), field);
}
errors::Result<entitys::DeleteTableDataSettingSchema> TableDataClean::GetDeleteSetting(const Caller& c,
                                                                                       const std::string& id) {
  return Of(d_).Get(c, id);
}
errors::Result<std::pair<std::int64_t, std::vector<entitys::DeleteTableDataSettingSchema>>>
TableDataClean::QueryDeleteSetting(const Caller& c, QueryOption query) {
  return Of(d_).Query(c, std::move(query));
}
errors::Result<void> TableDataClean::DeleteDeleteSetting(const Caller& c, const std::string& id) {
  return Of(d_).Delete(c, id);
}

}  // namespace nb::internal::app::bll
