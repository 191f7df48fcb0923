/*
 * Guards the uniqueness of a language pack's code and name and passes the plain record operations
 * on to the shared records helpers. CheckID and CheckName both rest on taken, which narrows the
 * candidates in the store and decides on the decoded JSON. Neither check takes the lock itself: a
 * caller holds HoldNames from before the check until its write is done, or two writers could both
 * find the same name free.
 */
#include "internal/app/model/model/m_i18n.h"

#include "internal/app/model/model/records/m_record_store.h"
#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "json/text.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace reldb = service::reldb;

// The store is checked once here, so the other methods dereference store_ without a test.
errors::Result<std::shared_ptr<I18N>> I18N::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::I18N", "DB"));
  return std::shared_ptr<I18N>(new I18N(std::move(store)));
}

// The store's containment operator passes LIKE wildcards through and the
// dialects escape quotes in the stored JSON differently, so the read only
// narrows to packs whose basic names the member at all; the decoded value
// then decides, exactly.
errors::Result<bool> I18N::taken(const Ctx& ctx, std::string_view project, const std::string& id,
                                 const std::string& member, const std::string& value) {
  reldb::QueryOption q;
  // The pack's own row is left out, so saving it with an unchanged code or name does not collide
  // with itself.
  q.Filter["id"] = json::Value(json::Map{{"$ne", json::Value(id)}});
  // For member "code" the pattern is "code": with its quotes and colon. A nested "code" matches it
  // too, but the lookup below sees only the top level of basic.
  q.Filter["basic"] = json::Value(json::Map{{"$regex", json::Value("\"" + member + "\":")}});
  q.Project = json::Map{{"id", json::Value(std::int64_t{1})}, {"basic", json::Value(std::int64_t{1})}};
  std::vector<Record> found;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, std::move(q), found));
  for (const auto& rec : found) {
    if (!rec.Basic) continue;
    auto basic = json::Parse(*rec.Basic);
    if (!basic) continue;  // a pack this service did not write cannot hold the value
    if (const auto* v = basic->find(member); v && v->if_string() && *v->if_string() == value) return true;
  }
  return false;
}

errors::Result<void> I18N::CheckID(const Ctx& ctx, std::string_view project, const std::string& id,
                                   const std::string& code) {
  // Trimming serves the blank test only; the comparison takes the code as given, so "en" and " en"
  // count as different codes.
  if (nb::text::Trim(code).empty()) return errors::Err(errors::New400Response(kCodePackCodeEmpty, ""));
  auto t = taken(ctx, project, id, "code", code);
  NB_TRY(t);
  if (*t) return errors::Err(errors::New400Response(kCodePackCodeTaken, kMsgPackCodeTaken, code));
  return {};
}

errors::Result<void> I18N::CheckName(const Ctx& ctx, std::string_view project, const std::string& id,
                                     const std::string& name) {
  if (nb::text::Trim(name).empty()) return errors::Err(errors::New400Response(kCodePackNameEmpty, ""));
  auto t = taken(ctx, project, id, "name", name);
  NB_TRY(t);
  // Unlike the code's error, this one also carries the name as a JSON object beside the message.
  if (*t)
    return errors::Err(errors::New400ErrResponse(kCodePackNameTaken, json::Value::Object({{"name", json::Value(name)}}),
                                                 kMsgPackNameTaken, name));
  return {};
}

errors::Result<std::pair<std::int64_t, std::vector<I18N::Record>>> I18N::Query(const Ctx& ctx, std::string_view project,
                                                                        reldb::QueryOption query) {
  // "id" is handed over as the field that is read whatever the caller's projection names.
  return records::Query<Record>(*store_, ctx, project, std::move(query), {"id"});
}

errors::Result<I18N::Record> I18N::Get(const Ctx& ctx, std::string_view project, const std::string& id) {
  return records::Get<Record>(*store_, ctx, project, id);
}

errors::Result<void> I18N::Save(const Ctx& ctx, std::string_view project, Record& row) {
  return records::Save(*store_, ctx, project, row);
}

errors::Result<void> I18N::Update(const Ctx& ctx, std::string_view project, const Record& row) {
  return records::Update(*store_, ctx, project, row);
}

errors::Result<void> I18N::Replace(const Ctx& ctx, std::string_view project, Record row) {
  return records::Replace(*store_, ctx, project, std::move(row));
}

errors::Result<void> I18N::Delete(const Ctx& ctx, std::string_view project, const std::string& id) {
  return records::Delete<Record>(*store_, ctx, project, id);
}

}  // namespace nb::internal::app::model
