/*
 * Serves messages within what a caller may see, and changes messages and the caller's state rows
 * through MessageModel. A list goes through page, where narrow first turns scope and state filters
 * into id conditions and only then is the store queried; the rows become documents, and Query adds
 * the caller's state last. Get checks the same visibility itself. Changes of state end in SetState
 * or RemoveState under the caller's user id. Apart from the dependencies set in New, the object
 * keeps nothing between calls.
 */
#include "internal/app/bll/b_message.h"

#include <algorithm>
#include <map>

#include "internal/app/module/require.h"
#include "pkg/utils/relate_query.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace reldb = service::reldb;
namespace timex = service::util::timex;
using model::MessageState;

namespace {

// Requires the message id to be one of ids, beside whatever else the filter asks.
errors::Result<void> JoinIDs(reldb::QueryOption& query, const std::vector<std::string>& ids) {
  // The filter is moved out and rebuilt, so iterators and pointers into it taken before the call
  // are no longer usable; narrow therefore looks up its keys anew on each pass.
  json::Value filter(std::move(query.Filter));
  nb::pkg::utils::RelateFieldQueryToIDQuery(filter, "and", "$in", ids);
  query.Filter = filter.is_map_kind() ? std::move(*filter.if_map()) : json::Map{};
  return {};
}

// The text members of a "createTime" object as the local times they denote.
errors::Result<void> CreateTimesAsTimes(json::Map& filter) {
  // Only an object of bounds is converted: in {"$gte":"2024-01-02"} the text becomes local
  // midnight of that day. A createTime of another kind, and bounds that are not text, stay as they
  // are.
  auto it = filter.find("createTime");
  if (it == filter.end()) return {};
  json::Map* bounds = it->second.if_map();
  if (!bounds) return {};
  for (auto& [op, v] : *bounds) {
    const std::string* text = v.if_string();
    if (!text) continue;
    auto t = timex::ReadTimeText(*text, timex::Zone::Local());
    if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeBadTimeText));
    v = json::Value(*t);
  }
  return {};
}

}  // namespace

errors::Result<std::shared_ptr<Message>> Message::New(Deps d) {
  NB_TRY(module::Check("bll::Message",
                       {module::Required("MessageModel", d.MessageModel), module::Required("RoleModel", d.RoleModel)}));
  return std::shared_ptr<Message>(new Message(std::move(d)));
}

errors::Result<bool> Message::seesAll(const Caller& caller) {
  // Has to come before the comparison: with no root configured RootUserName is "" and would equal
  // an empty user id.
  if (caller.UserID.empty()) return false;
  if (caller.UserID == d_.RootUserName) return true;
  return d_.RoleModel->AdminRoleCheck(caller.Ctx, caller.ProjectID, caller.UserID);
}

errors::Result<void> Message::Create(const Caller& caller, entitys::MessageSchema& doc) {
  // The id is set before ToEntity so that the row and the caller's document carry the same one.
  if (doc.ID.empty()) doc.ID = json::ObjectID::New().Hex();
  auto row = doc.ToEntity();
  NB_TRY(row);
  return d_.MessageModel->CreateWrap(caller.Ctx, caller.ProjectID, &*row, doc);
}

errors::Result<void> Message::Update(const Caller& caller, const std::string& id, const entitys::MessageSchema& doc) {
  entitys::MessageSchema copy = doc;
  copy.ID = id;
  auto row = copy.ToEntity();
  NB_TRY(row);
  auto stored = d_.MessageModel->Get(caller.Ctx, caller.ProjectID, id);
  NB_TRY(stored);
  // An unknown id shows as a row with an empty ID, not as an error from the model.
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  return d_.MessageModel->Update(caller.Ctx, caller.ProjectID, *row);
}

errors::Result<void> Message::Replace(const Caller& caller, const std::string& id,
                                      const entitys::MessageSchema& doc) {
  entitys::MessageSchema copy = doc;
  copy.ID = id;
  auto stored = d_.MessageModel->Get(caller.Ctx, caller.ProjectID, id);
  NB_TRY(stored);
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  auto row = copy.ToEntity();
  NB_TRY(row);
  // Set after the conversion, so the stored creation time overrides whatever the document brought.
  row->CreateTime = stored->CreateTime;
  return d_.MessageModel->Replace(caller.Ctx, caller.ProjectID, std::move(*row));
}

errors::Result<entitys::MessageSchema> Message::Get(const Caller& caller, const std::string& id) {
  entitys::MessageSchema doc;
  // Nobody is addressed by the empty user id.
  if (caller.UserID.empty()) return doc;
  auto all = seesAll(caller);
  NB_TRY(all);
  if (!*all) {
    auto mine = d_.MessageModel->MessageIDsOfUser(caller.Ctx, caller.ProjectID, caller.UserID);
    NB_TRY(mine);
    // Ends as an unknown id does, with an empty document and no error.
    if (std::find(mine->begin(), mine->end(), id) == mine->end()) return doc;
  }
  auto row = d_.MessageModel->Get(caller.Ctx, caller.ProjectID, id);
  NB_TRY(row);
  NB_TRY(doc.FromEntity(&*row));
  std::vector<entitys::MessageSchema> one{std::move(doc)};
  NB_TRY(withState(caller, one));
  return std::move(one.front());
}

errors::Result<bool> Message::narrow(const Caller& caller, reldb::QueryOption& query) {
  if (caller.UserID.empty()) return false;
  auto all = seesAll(caller);
  NB_TRY(all);
  if (!*all) {
    auto mine = d_.MessageModel->MessageIDsOfUser(caller.Ctx, caller.ProjectID, caller.UserID);
    NB_TRY(mine);
    if (mine->empty()) return false;
    NB_TRY(JoinIDs(query, *mine));
  }
  // The read and recycle-bin filters are the caller's own rows, for
  // administrators too.
  for (auto [key, state] : {std::pair{"isRead", MessageState::Read}, std::pair{"isDelete", MessageState::Deleted}}) {
    auto it = query.Filter.find(key);
    if (it == query.Filter.end()) continue;
    const bool* want = it->second.if_bool();
    if (!want) continue;
    // Each state yields an id list joined to the filter by "and", so scope, isRead and isDelete
    // must all hold. When u1 has read a and recycled b, isRead true gives {a}, isDelete true gives
    // {b}, and together they match nothing.
    auto ids = d_.MessageModel->MessageIDsOfUser(caller.Ctx, caller.ProjectID, caller.UserID, std::pair{state, *want});
    NB_TRY(ids);
    if (ids->empty()) return false;
    // The key goes before JoinIDs runs, because that call replaces the map the iterator belongs
    // to.
    query.Filter.erase(it);
    NB_TRY(JoinIDs(query, *ids));
  }
  NB_TRY(CreateTimesAsTimes(query.Filter));
  return true;
}

errors::Result<std::vector<entitys::MessageSchema>> Message::documents(const std::vector<entitys::Message>& rows) {
  std::vector<entitys::MessageSchema> docs(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    NB_TRY(docs[i].FromEntity(&rows[i]));
  return docs;
}

errors::Result<void> Message::withState(const Caller& caller, std::vector<entitys::MessageSchema>& docs) {
  std::vector<std::string> ids;
  ids.reserve(docs.size());
  for (const auto& d : docs) ids.push_back(d.ID);
  auto rows = d_.MessageModel->QueryReadDeleteStatus(caller.Ctx, caller.ProjectID, caller.UserID, ids);
  NB_TRY(rows);
  // Points into rows, which has to outlive the map.
  std::map<std::string, const entitys::MessageStatus*> byID;
  for (const auto& s : *rows) byID.emplace(s.MessageId, &s);
  for (auto& d : docs) {
    auto it = byID.find(d.ID);
    if (it == byID.end()) continue;
    // Tests whether the column has a value, not whether it is true, so a stored false is copied
    // too.
    if (it->second->IsDelete) d.IsDelete = it->second->IsDelete;
    if (it->second->IsRead) d.IsRead = it->second->IsRead;
  }
  return {};
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::Message>>> Message::page(const Caller& caller,
                                                                                     reldb::QueryOption& query) {
  auto open = narrow(caller, query);
  NB_TRY(open);
  if (!*open) return std::pair{std::int64_t{0}, std::vector<entitys::Message>{}};
  return d_.MessageModel->Query(caller.Ctx, caller.ProjectID, query);
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::MessageSchema>>> Message::Query(
    const Caller& caller, reldb::QueryOption& query) {
  auto found = page(caller, query);
  NB_TRY(found);
  auto docs = documents(found->second);
  NB_TRY(docs);
  NB_TRY(withState(caller, *docs));
  return std::pair{found->first, std::move(*docs)};
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::MessageSchema>>> Message::ReadQuery(
    const Caller& caller, reldb::QueryOption& query) {
  auto found = page(caller, query);
  NB_TRY(found);
  std::vector<std::string> ids;
  ids.reserve(found->second.size());
  for (const auto& m : found->second) ids.push_back(m.ID);
  // The page is already fetched, so marking cannot change what a filter on isRead false returned.
  // If marking fails, the caller gets the error and no page.
  NB_TRY(ReadBatch(caller, ids));
  auto docs = documents(found->second);
  NB_TRY(docs);
  return std::pair{found->first, std::move(*docs)};
}

errors::Result<void> Message::Delete(const Caller& caller, const std::string& id) {
  auto stored = d_.MessageModel->Get(caller.Ctx, caller.ProjectID, id);
  NB_TRY(stored);
  if (stored->ID.empty()) return errors::Err(errors::ErrNotFound);
  auto recycled = d_.MessageModel->CountRecycled(caller.Ctx, caller.ProjectID, caller.UserID, id);
  NB_TRY(recycled);
  // The first delete counts 0 and sets the flag; the second finds the message recycled and removes
  // the caller's row, after which only root and administrators could still see it through this
  // caller's id.
  if (*recycled == 0)
    return d_.MessageModel->SetState(caller.Ctx, caller.ProjectID, caller.UserID, {id}, MessageState::Deleted, true);
  return d_.MessageModel->RemoveState(caller.Ctx, caller.ProjectID, caller.UserID, id);
}

errors::Result<void> Message::Restore(const Caller& caller, const std::string& id) {
  return d_.MessageModel->SetState(caller.Ctx, caller.ProjectID, caller.UserID, {id}, MessageState::Deleted, false);
}

errors::Result<void> Message::Read(const Caller& caller, const std::string& id) {
  return ReadBatch(caller, {id});
}

errors::Result<void> Message::ReadBatch(const Caller& caller, const std::vector<std::string>& ids) {
  return d_.MessageModel->SetState(caller.Ctx, caller.ProjectID, caller.UserID, ids, MessageState::Read, true);
}

}  // namespace nb::internal::app::bll
