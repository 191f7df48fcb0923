/*
 * Keeps messages in one table and each addressee's read and delete flags in another, linked by
 * message id. CreateWrap writes both in one transaction; the later calls work either on the
 * message or on one user's flag rows. Those flag calls start from RowsOf, so they are limited to
 * the given user. Putting a message in the recycle bin only sets a flag on that user's row, and
 * RemoveState drops the row while the message stays for the others.
 */
#include "internal/app/model/model/m_message.h"

#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/model/model/m_wrap.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

// The user's rows, of the listed messages when ids is given.
reldb::QueryOption RowsOf(const std::string& userId, const std::vector<std::string>* ids = nullptr) {
  reldb::QueryOption q;
  q.Filter["userId"] = json::Value(userId);
  // A null pointer means no condition on messages, while a pointer to an empty list would still
  // add one. The callers that pass a list therefore return early when it is empty.
  if (ids) q.Filter["messageId"] = json::Value::StringList(*ids);
  return q;
}

// Used both as a filter key and as the column to write. Every value but Read maps to "isDelete",
// so a new state needs its own branch here and in SetState, which makes the same choice of field.
std::string ColumnOf(MessageState s) { return s == MessageState::Read ? "isRead" : "isDelete"; }

}  // namespace

errors::Result<std::shared_ptr<Message>> Message::New(std::shared_ptr<reldb::Store> store) {
  if (!store) return errors::Err(MissingCollaborator("model::Message", "DB"));
  return std::shared_ptr<Message>(new Message(std::move(store)));
}

errors::Result<std::pair<std::int64_t, std::vector<entitys::Message>>> Message::Query(const nb::logger::Context& ctx,
                                                                                      std::string_view project,
                                                                                      reldb::QueryOption& query) {
  query.Project["id"] = json::Value(std::int64_t{1});
  query.Project["name"] = json::Value(std::int64_t{1});
  std::vector<entitys::Message> found;
  auto n = reldb::FindManyAs(*store_, ctx, project, query, found);
  NB_TRY(n);
  // The count stays 0 unless the query sets WithCount, even when rows were found: one match
  // without it gives 0 and a single row.
  return std::pair{*n, std::move(found)};
}

errors::Result<entitys::Message> Message::Get(const nb::logger::Context& ctx, std::string_view project,
                                              const std::string& id) {
  entitys::Message m;
  // A missing row is no error, so callers recognise it by the empty ID.
  NB_TRY(reldb::FindByIDAs(*store_, ctx, project, json::Value(id), m));
  return m;
}

errors::Result<std::vector<entitys::MessageStatus>> Message::QueryReadDeleteStatus(
    const nb::logger::Context& ctx, std::string_view project, const std::string& userId,
    const std::vector<std::string>& messageIds) {
  std::vector<entitys::MessageStatus> rows;
  if (messageIds.empty()) return rows;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, RowsOf(userId, &messageIds), rows));
  return rows;
}

errors::Result<void> Message::CreateWrap(const nb::logger::Context& ctx, std::string_view project,
                                         const entitys::Message* row, const entitys::MessageSchema& doc) {
  // Checked before the transaction starts, because the lambda below dereferences the pointer.
  if (!row) return errors::Err(errors::New400Response(kCodeNoRowValue, ""));
  // The two tables are named so that the transaction can create them when they are missing and
  // then run the lambda again. The lambda must therefore be repeatable; CreateWrapTx builds its
  // row vectors afresh on each run.
  return RunTransaction(*store_, project,
                        {reldb::TableOf<entitys::Message>(), reldb::TableOf<entitys::MessageStatus>()},
                        [&](reldb::Tx& tx) { return CreateWrapTx(tx, ctx, project, *row, doc); });
}

errors::Result<void> Message::CreateWrapTx(reldb::Tx& tx, const nb::logger::Context& ctx, std::string_view project,
                                           const entitys::Message& row, const entitys::MessageSchema& doc) {
  std::vector<entitys::Message> message{row};
  NB_TRY(reldb::InsertAs(tx, ctx, project, message));
  // A message without addressees is valid and simply gets no state rows.
  if (doc.User.empty()) return {};
  std::vector<entitys::MessageStatus> states;
  states.reserve(doc.User.size());
  for (const auto& u : doc.User) {
    // The message is already inserted by now; returning the error makes the transaction undo it.
    // With users "u1" and "", neither the message nor a row for "u1" remains.
    if (u.ID.empty()) return errors::Err(errors::New400Response(kCodeEmptyAddressee, "用户id为空"));
    entitys::MessageStatus s;
    // The link comes from the document while the message was inserted from row, so both must carry
    // the same id.
    s.MessageId = doc.ID;
    s.UserId = u.ID;
    // The flags are stored as an explicit false because an unread query compares with false, which
    // a NULL column would not match.
    s.IsRead = false;
    s.IsDelete = false;
    states.push_back(std::move(s));
  }
  NB_TRY(reldb::InsertAs(tx, ctx, project, states));
  return {};
}

errors::Result<void> Message::Update(const nb::logger::Context& ctx, std::string_view project,
                                     const entitys::Message& row) {
  // Empty fields are skipped, so this call cannot clear a stored column; Replace can.
  NB_TRY(reldb::UpdateByIDAs(*store_, ctx, project, json::Value(row.ID), row, reldb::Columns::NonEmpty()));
  return {};
}

errors::Result<void> Message::Replace(const nb::logger::Context& ctx, std::string_view project, entitys::Message row) {
  auto item = row.ToValueRow();
  NB_TRY(store_->ReplaceByID(ctx, project, entitys::Message::TableName(), json::Value(row.ID), item,
                             reldb::LayoutOf<entitys::Message>()));
  return {};
}

errors::Result<std::vector<std::string>> Message::MessageIDsOfUser(const nb::logger::Context& ctx,
                                                                   std::string_view project,
                                                                   const std::string& userId,
                                                                   std::optional<std::pair<MessageState, bool>> state) {
  reldb::QueryOption q = RowsOf(userId);
  // For example, {Read, false} adds isRead = false and leaves the unread messages; without a state
  // the user's rows all match.
  if (state) q.Filter[ColumnOf(state->first)] = json::Value(state->second);
  std::vector<entitys::MessageStatus> rows;
  NB_TRY(reldb::FindManyAs(*store_, ctx, project, std::move(q), rows));
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& s : rows) ids.push_back(s.MessageId);
  return ids;
}

// With one row per message and user the result is 0 or 1, so it answers whether this user has
// recycled the message.
errors::Result<std::int64_t> Message::CountRecycled(const nb::logger::Context& ctx, std::string_view project,
                                                    const std::string& userId, const std::string& messageId) {
  reldb::QueryOption q = RowsOf(userId);
  q.Filter["messageId"] = json::Value(messageId);
  q.Filter["isDelete"] = json::Value(true);
  return reldb::CountAs<entitys::MessageStatus>(*store_, ctx, project, std::move(q));
}

errors::Result<void> Message::SetState(const nb::logger::Context& ctx, std::string_view project,
                                       const std::string& userId, const std::vector<std::string>& messageIds,
                                       MessageState state, bool value) {
  if (messageIds.empty()) return {};
  entitys::MessageStatus change;
  (state == MessageState::Read ? change.IsRead : change.IsDelete) = value;
  // Only the chosen flag may be written: change has an empty message id and user id, which would
  // otherwise overwrite those of the matched rows.
  NB_TRY(reldb::UpdateManyAs(*store_, ctx, project, RowsOf(userId, &messageIds), change,
                             reldb::Columns::Only({ColumnOf(state)})));
  return {};
}

errors::Result<void> Message::RemoveState(const nb::logger::Context& ctx, std::string_view project,
                                          const std::string& userId, const std::string& messageId) {
  reldb::QueryOption q = RowsOf(userId);
  // Without this condition the delete would take all of the user's rows.
  q.Filter["messageId"] = json::Value(messageId);
  NB_TRY(reldb::DeleteManyAs<entitys::MessageStatus>(*store_, ctx, project, std::move(q)));
  return {};
}

}  // namespace nb::internal::app::model
