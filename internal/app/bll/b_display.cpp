/*
 * Implements create, update, replace, read, query and delete once, as a template over an API form,
 * a stored record and a data-access model. A write settles the id, has the model check the name
 * where the rules ask for it, converts the form with RowOf and passes the row to the model; reads
 * go back through FormOf. Updates also carry the list of sent member names, which is trimmed
 * before the model sees it, so that empty values do not overwrite stored ones. The first error
 * ends an operation.
 */
#include "internal/app/bll/b_display.h"

#include "internal/app/bll/b_partial.h"

#include "internal/app/model/model/m_display.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

namespace {

// The stored record of an API form, and back; resource types have one form.
errors::Result<entitys::Style> RowOf(const entitys::StyleSchema& s) { return s.ToEntity(); }
errors::Result<entitys::Theme> RowOf(const entitys::ThemeSchema& s) { return s.ToEntity(); }
errors::Result<entitys::ScriptSetting> RowOf(const entitys::ScriptSettingSchema& s) { return s.ToEntity(); }
// Form and record are one type here, so the copy only lets the shared code call RowOf for this
// kind too.
errors::Result<entitys::ResourceType> RowOf(const entitys::ResourceType& s) { return s; }

// A style's object members sent empty leave the stored ones as they are
// (an empty object is no style); what the other kinds were sent is written.
template <class Schema>
void KeepEmptyObjects(const Schema&, std::vector<std::string>&) {}
// Overload resolution prefers this plain function to the template above, so only styles are
// trimmed. A member that is not an object at all counts as empty too.
void KeepEmptyObjects(const entitys::StyleSchema& s, std::vector<std::string>& sent) {
  for (auto [key, v] : {std::pair{"code", &s.Code}, std::pair{"config", &s.Config}, std::pair{"primary", &s.Primary},
                        std::pair{"chart", &s.Chart}})
    if (!v->is_map_kind() || v->empty()) Unsend(sent, key);
}

template <class Schema, class Row>
errors::Result<Schema> FormOf(const Row& row) {
  // The other branch is not instantiated when both types are the same, so such a type needs no
  // conversion here.
  if constexpr (std::is_same_v<Schema, Row>) {
    return row;
  } else {
    Schema s;
    NB_TRY(s.FromEntity(&row));
    return s;
  }
}

}  // namespace

template <class Schema, class Row, class Model>
errors::Result<std::shared_ptr<DisplayLogic<Schema, Row, Model>>> DisplayLogic<Schema, Row, Model>::New(
    std::shared_ptr<Model> model, bool nameOnReplace) {
  // Refused here, so the other methods use model_ without testing it.
  if (!model) return errors::Err(errors::New("组件[bll::DisplayLogic]缺少必需的协作者[Model]"));
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<DisplayLogic>(new DisplayLogic(std::move(model), nameOnReplace));
}

template <class Schema, class Row, class Model>
errors::Result<void> DisplayLogic<Schema, Row, Model>::checkName(const Caller& c, const std::string& id,
                                                                 const std::string& name) {
  if (auto r = model_->CheckName(c.Ctx, c.ProjectID, id, name); !r)
    return errors::Err(errors::WrapField(r.error(), "name"));
  return {};
}

template <class Schema, class Row, class Model>
errors::Result<void> DisplayLogic<Schema, Row, Model>::Create(const Caller& c, Schema& rec) {
  // rec is the caller's own object, so the new id is visible there, even when a later step fails.
  if (rec.ID.empty()) rec.ID = json::ObjectID::New().Hex();
  if (auto r = checkName(c, rec.ID, rec.Name); !r) return r;
  auto row = RowOf(rec);
  if (!row) return errors::Err(row.error());
  return model_->Create(c.Ctx, c.ProjectID, &*row);
}

template <class Schema, class Row, class Model>
errors::Result<void> DisplayLogic<Schema, Row, Model>::Update(const Caller& c, const std::string& id, Schema rec,
                                                              std::vector<std::string> sent) {
  // The id argument overrides whatever id the form carried.
  rec.ID = id;
  auto stored = model_->Get(c.Ctx, c.ProjectID, id);
  if (!stored) return errors::Err(stored.error());
  // nothing is written for a record that is not there
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  if (!rec.Name.empty()) {
    if (auto r = checkName(c, id, rec.Name); !r) return r;
  } else {
    // Left in the list, the name would count as sent and the stored one would be overwritten with
    // "".
    Unsend(sent, "name");
  }
  // Has to run before the model reads sent. For a style sent as "name" and "code" with the values
  // "" and {}, both names are gone by now and neither stored value is touched.
  KeepEmptyObjects(rec, sent);
  auto row = RowOf(rec);
  if (!row) return errors::Err(row.error());
  if (auto n = model_->Update(c.Ctx, c.ProjectID, id, std::move(*row), sent); !n)
    return errors::Err(n.error());
  return {};
}

template <class Schema, class Row, class Model>
errors::Result<void> DisplayLogic<Schema, Row, Model>::Replace(const Caller& c, const std::string& id, Schema rec) {
  rec.ID = id;
  // With nameOnReplace_ false, an empty name skips the check and is stored; with it true, the
  // empty name goes to the check as well.
  if (nameOnReplace_ || !rec.Name.empty())
    if (auto r = checkName(c, id, rec.Name); !r) return r;
  auto row = RowOf(rec);
  if (!row) return errors::Err(row.error());
  if (auto n = model_->Replace(c.Ctx, c.ProjectID, id, std::move(*row)); !n) return errors::Err(n.error());
  return {};
}

template <class Schema, class Row, class Model>
errors::Result<Schema> DisplayLogic<Schema, Row, Model>::Get(const Caller& c, const std::string& id) {
  auto row = model_->Get(c.Ctx, c.ProjectID, id);
  NB_TRY(row);
  // The model reports an unknown id as a row with an empty ID, not as an error. Update turns the
  // same sign into ErrNotFound.
  if (row->ID.empty()) return Schema{};
  return FormOf<Schema>(*row);
}

template <class Schema, class Row, class Model>
errors::Result<std::pair<std::int64_t, std::vector<Schema>>> DisplayLogic<Schema, Row, Model>::Query(
    const Caller& c, service::reldb::QueryOption query) {
  auto found = model_->Query(c.Ctx, c.ProjectID, std::move(query));
  NB_TRY(found);
  std::vector<Schema> out;
  out.reserve(found->second.size());
  for (const auto& row : found->second) {
    auto s = FormOf<Schema>(row);
    // One row that cannot be converted fails the whole query; no partial list is returned.
    NB_TRY(s);
    out.push_back(std::move(*s));
  }
  return std::pair{found->first, std::move(out)};
}

template <class Schema, class Row, class Model>
errors::Result<void> DisplayLogic<Schema, Row, Model>::Delete(const Caller& c, const std::string& id) {
  return model_->Delete(c.Ctx, c.ProjectID, id);
}

// The member definitions live in this file, so other files can link only against the kinds
// instantiated here. A new kind needs its own line, and a RowOf overload.
template class DisplayLogic<entitys::StyleSchema, entitys::Style, model::Style>;
template class DisplayLogic<entitys::ThemeSchema, entitys::Theme, model::Theme>;
template class DisplayLogic<entitys::ResourceType, entitys::ResourceType, model::ResourceType>;
template class DisplayLogic<entitys::ScriptSettingSchema, entitys::ScriptSetting, model::ScriptSetting>;

}  // namespace nb::internal::app::bll
