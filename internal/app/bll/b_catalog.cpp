/*
 * Carries out catalog operations by turning schema records into rows for the catalog model and
 * rows back into records. Writes that carry a name pass it through the model's name check first,
 * and changes to an existing catalog load the stored row beforehand, both to prove it exists and
 * to fill gaps in the input. Deletion works on a whole subtree and can extend to its tables
 * through the table logic. The methods keep no state between calls beyond the collaborators handed
 * over at construction.
 */
#include "internal/app/bll/b_catalog.h"

#include "internal/app/bll/b_partial.h"
#include "internal/app/bll/b_relation_filter.h"
#include "internal/app/bll/definitions/b_table_schema.h"
#include "internal/app/model/model/m_catalog.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

errors::Result<std::shared_ptr<Catalog>> Catalog::New(Deps d) {
  // The first absent collaborator in this order is reported: with TableBll and Clock both null,
  // the error names TableBll.
  const char* missing = !d.CatalogModel ? "CatalogModel" : !d.TableBll ? "TableBll" : !d.Clock ? "Clock" : nullptr;
  if (missing) return errors::Err(errors::Errorf("组件[bll::Catalog]缺少必需的协作者[%s]", missing));
  return std::shared_ptr<Catalog>(new Catalog(std::move(d)));
}

errors::Result<void> Catalog::checkName(const Caller& c, const entitys::CatalogSchema& rec) {
  if (auto r = d_.CatalogModel->CheckName(c.Ctx, c.ProjectID, rec); !r)
    return errors::Err(errors::WrapField(r.error(), "name"));
  return {};
}

// Fills in rec in place, so after success the caller can read the id, user, parent and order that
// were passed to the save.
errors::Result<void> Catalog::Create(const Caller& c, entitys::CatalogSchema& rec) {
  if (rec.ID.empty()) rec.ID = json::ObjectID::New().Hex();
  if (auto r = checkName(c, rec); !r) return r;
  // Overwrites any user in the incoming record, so the creator is always the caller.
  rec.User = std::make_shared<entitys::UserSchema>();
  rec.User->ID = c.UserID;
  if (rec.Parent.is_null()) rec.Parent = json::Value(json::Map{{"id", json::Value("")}});
  if (!rec.Order) {
    auto next = d_.CatalogModel->NextOrder(c.Ctx, c.ProjectID);
    if (!next) return errors::Err(next.error());
    rec.Order = *next;
  }
  return d_.CatalogModel->Save(c.Ctx, c.ProjectID, rec.ToEntity());
}

errors::Result<void> Catalog::Update(const Caller& c, const std::string& id, json::Map doc) {
  entitys::CatalogSchema rec;
  if (auto r = rec.UnmarshalJSON(json::Value(doc)); !r) return errors::Err(r.error());
  // Keys sent as explicit null are gathered from the raw document: {"name":"A","x":null} gives
  // ["x"].
  std::vector<std::string> nulls;
  for (const auto& [k, v] : doc)
    if (v.is_null()) nulls.push_back(k);
  rec.ID = id;
  auto stored = d_.CatalogModel->Get(c.Ctx, c.ProjectID, id);
  if (!stored) return errors::Err(stored.error());
  // nothing is written for a catalog that is not there
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  // Filled in before checkName so that the check sees the effective type. The sent set is built
  // from doc alone, so this value does not count as sent.
  if (rec.Type.empty() && stored->Type) rec.Type = *stored->Type;
  auto sent = SentMembers(doc);
  if (!rec.Name.empty()) {
    if (auto r = checkName(c, rec); !r) return r;
  } else {
    Unsend(sent, "name");
  }
  // a parent object without a text id keeps the catalog where it is
  const json::Value* parent = rec.Parent.is_map_kind() ? rec.Parent.find("id") : nullptr;
  // {"id":""} drops parent from the sent set, while {"id":"p1"} leaves it in. The string test must
  // precede the dereference.
  if (!parent || !parent->is_string() || parent->if_string()->empty()) Unsend(sent, "parent");
  if (auto r = d_.CatalogModel->Update(c.Ctx, c.ProjectID, rec.ToEntity(), sent); !r) return r;
  // Nulls go in a second call, made only once the update has succeeded.
  if (!nulls.empty())
    if (auto r = d_.CatalogModel->SetNull(c.Ctx, c.ProjectID, id, nulls); !r) return r;
  return {};
}

errors::Result<void> Catalog::Replace(const Caller& c, const std::string& id, entitys::CatalogSchema rec) {
  rec.ID = id;
  auto stored = d_.CatalogModel->Get(c.Ctx, c.ProjectID, id);
  if (!stored) return errors::Err(stored.error());
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  if (rec.Type.empty() && stored->Type) rec.Type = *stored->Type;
  if (!rec.Name.empty())
    if (auto r = checkName(c, rec); !r) return r;
  auto row = rec.ToEntity();
  // The row is rebuilt from the input, so the original creation time has to be carried over.
  row.CreateTime = stored->CreateTime;
  return d_.CatalogModel->Replace(c.Ctx, c.ProjectID, row);
}

// Makes no empty-id test, so unlike Update and Replace it does not itself answer ErrNotFound.
errors::Result<entitys::CatalogSchema> Catalog::Get(const Caller& c, const std::string& id) {
  auto row = d_.CatalogModel->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(row);
  entitys::CatalogSchema out;
  NB_TRY(out.FromEntity(&*row));
  return out;
}

errors::Result<json::Value> Catalog::Answer(const Caller& c, const std::string& id) {
  NB_ASSIGN_OR_RETURN(auto rec, Get(c, id));
  NB_ASSIGN_OR_RETURN(auto out, json::ToValue(rec));
  // Must come before the parent step, which writes through if_map(). A null parent then becomes
  // {}.
  if (!out.is_map_kind()) out = json::Value::Object();
  if (const json::Value* p = out.find("parent"); !p || !p->is_map_kind()) (*out.if_map())["parent"] = json::Value::Object();
  return out;
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::CatalogSchema>>> Catalog::Query(
    const Caller& c, service::reldb::QueryOption query) {
  if (!query.Filter.empty()) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(d_.Clock->Now().time_since_epoch()).count();
    // Rewrites the query in place, so it has to run before the query is moved into the model.
    NB_TRY(RewriteRelationKeys(query, RelationKeys{}, json::Time::FromUnixNano(ns, true)));
  }
  auto found = d_.CatalogModel->Query(c.Ctx, c.ProjectID, std::move(query));
  NB_TRY(found);
  std::vector<entitys::CatalogSchema> out;
  out.reserve(found->second.size());
  for (const auto& row : found->second) {
    entitys::CatalogSchema s;
    // One row that fails to convert fails the whole query.
    NB_TRY(s.FromEntity(&row));
    out.push_back(std::move(s));
  }
  return std::pair{found->first, std::move(out)};
}

errors::Result<std::vector<std::string>> Catalog::RecursionFindCatalogByID(const Caller& c, const std::string& id) {
  return d_.CatalogModel->Subtree(c.Ctx, c.ProjectID, id);
}

// Returns the ids of deleted tables, not catalogs; the list is empty unless cascade is exactly
// "true".
errors::Result<std::vector<std::string>> Catalog::Delete(const Caller& c, const std::string& id,
                                                         const std::string& cascade) {
  NB_TRY(d_.CatalogModel->Get(c.Ctx, c.ProjectID, id));
  auto tree = RecursionFindCatalogByID(c, id);
  NB_TRY(tree);
  const bool withTables = cascade == "true";
  std::vector<std::string> tables;
  if (withTables) {
    // The table list is taken before the tree is deleted, and the permission check and the final
    // loop both work from it.
    auto in = d_.CatalogModel->TablesIn(c.Ctx, c.ProjectID, *tree);
    NB_TRY(in);
    tables = std::move(*in);
    // every table of the subtree must be the caller's to delete before
    // anything is deleted
    if (c.RequestType != "service")
      for (const auto& t : tables) {
        auto may = d_.TableBll->CanSee(c, t);
        NB_TRY(may);
        if (!*may) return errors::Err(errors::ErrNoPerm);
      }
  }
  // The last argument is the inverse of the cascade choice: cascade "true" passes false, anything
  // else passes true.
  NB_TRY(d_.CatalogModel->DeleteTree(c.Ctx, c.ProjectID, *tree, !withTables));
  std::vector<std::string> deleted;
  for (const auto& t : tables) {
    // The first failure ends the loop with its error, and the ids collected so far are not
    // returned.
    NB_TRY(d_.TableBll->Delete(c, t));
    deleted.push_back(t);
  }
  return deleted;
}

}  // namespace nb::internal::app::bll
