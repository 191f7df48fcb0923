#pragma once
// Data access of in-app messages ("message") and of each addressee's own
// read and recycle-bin state ("message_user", one row per message and user).
//
// Built by Message::New(store); the store is required.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "logger/context.h"
#include "service/entitys/backup.h"
#include "internal/app/model/model/m_store.h"

namespace nb::internal::app::model {

inline constexpr std::int64_t kCodeEmptyAddressee = 120060001;

// The two state columns of a reader's row: "isRead" and "isDelete".
enum class MessageState { Read, Deleted };

class Message {
 public:
  static errors::Result<std::shared_ptr<Message>> New(std::shared_ptr<service::reldb::Store> store);

  // The messages of the option. "id" and "name" are set in the caller's
  // projection; the store reads only projected columns of "message", so an
  // option without a projection reads ids only.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Message>>> Query(
      const nb::logger::Context& ctx, std::string_view project, service::reldb::QueryOption& query);
  // The stored message; an id without a row gives an empty record.
  errors::Result<service::entitys::Message> Get(const nb::logger::Context& ctx, std::string_view project,
                                                const std::string& id);
  // The user's state rows of the listed messages; an empty list reads nothing.
  errors::Result<std::vector<service::entitys::MessageStatus>> QueryReadDeleteStatus(
      const nb::logger::Context& ctx, std::string_view project, const std::string& userId,
      const std::vector<std::string>& messageIds);

  // Creates the message with one unread state row per entry of the
  // document's "user" list, all or nothing (a missing database or table is
  // made and the whole write runs once more). A null row is 120050015; a
  // failed write is 120020016 with its cause (120060001 for an entry
  // without id, the store's error for a user named twice).
  errors::Result<void> CreateWrap(const nb::logger::Context& ctx, std::string_view project,
                                  const service::entitys::Message* row, const service::entitys::MessageSchema& doc);
  // The writes of CreateWrap inside its transaction.
  static errors::Result<void> CreateWrapTx(service::reldb::Tx& tx, const nb::logger::Context& ctx,
                                           std::string_view project, const service::entitys::Message& row,
                                           const service::entitys::MessageSchema& doc);

  // Writes the row's non-empty columns into the message with its id.
  errors::Result<void> Update(const nb::logger::Context& ctx, std::string_view project,
                              const service::entitys::Message& row);
  // Writes every column of the message with the row's id.
  errors::Result<void> Replace(const nb::logger::Context& ctx, std::string_view project,
                               service::entitys::Message row);

  // The ids of the messages with a state row of the user, in row order;
  // with a state, only the rows holding that value in it.
  errors::Result<std::vector<std::string>> MessageIDsOfUser(const nb::logger::Context& ctx, std::string_view project,
                                                            const std::string& userId,
                                                            std::optional<std::pair<MessageState, bool>> state = {});
  // The number of the user's rows of the message that lie in the recycle bin.
  errors::Result<std::int64_t> CountRecycled(const nb::logger::Context& ctx, std::string_view project,
                                             const std::string& userId, const std::string& messageId);
  // Sets the state to value on the user's rows of the listed messages; no
  // such row is no error.
  errors::Result<void> SetState(const nb::logger::Context& ctx, std::string_view project, const std::string& userId,
                                const std::vector<std::string>& messageIds, MessageState state, bool value);
  // Removes the user's row of the message (the message stays).
  errors::Result<void> RemoveState(const nb::logger::Context& ctx, std::string_view project,
                                   const std::string& userId, const std::string& messageId);

 private:
  explicit Message(std::shared_ptr<service::reldb::Store> store) : store_(std::move(store)) {}
  std::shared_ptr<service::reldb::Store> store_;
};

}  // namespace nb::internal::app::model
