#pragma once
// In-app message logic: creating and changing messages, and each reader's
// own state of a message (read, in the recycle bin, removed). The root user
// and administrators see every message of the project, everyone else the
// messages addressed to them; the read and recycle-bin filters and the state
// in the answers are always the caller's own.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "internal/app/model/model/m_message.h"
#include "internal/app/model/model/m_role.h"
#include "service/entitys/backup.h"
#include "service/reldb/query_option.h"

namespace nb::internal::app::bll {

inline constexpr std::int64_t kCodeBadTimeText = 120050006;

class Message {
 public:
  struct Deps {
    std::shared_ptr<model::Message> MessageModel;
    std::shared_ptr<model::Role> RoleModel;  // the administrator check
    std::string RootUserName;                // the configured root user ("" : none)
  };
  // The wiring's constructor: refuses without either data access.
  static errors::Result<std::shared_ptr<Message>> New(Deps d);

  // Stores the message and one unread row per entry of its "user" list. A
  // document without id gets a new object id, written into it.
  errors::Result<void> Create(const Caller& caller, service::entitys::MessageSchema& doc);
  // Writes the columns the document carries (a present data or record
  // replaces the stored object whole); the readers' rows stay.
  errors::Result<void> Update(const Caller& caller, const std::string& id, const service::entitys::MessageSchema& doc);
  // Writes every column, keeping the stored creation time; the readers' rows stay.
  errors::Result<void> Replace(const Caller& caller, const std::string& id,
                               const service::entitys::MessageSchema& doc);
  // The message with the caller's state; an empty document for a message
  // the caller may not see or that does not exist.
  errors::Result<service::entitys::MessageSchema> Get(const Caller& caller, const std::string& id);
  // The messages of the option the caller may see, each with the caller's
  // state where the caller has a row. The option is rewritten in place.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::MessageSchema>>> Query(
      const Caller& caller, service::reldb::QueryOption& query);
  // Into the caller's recycle bin, or, when it lies there already, the
  // caller's row away; the message itself stays.
  errors::Result<void> Delete(const Caller& caller, const std::string& id);
  errors::Result<void> Restore(const Caller& caller, const std::string& id);
  errors::Result<void> Read(const Caller& caller, const std::string& id);
  errors::Result<void> ReadBatch(const Caller& caller, const std::vector<std::string>& ids);
  // As Query, and marks the messages of the page read for the caller; the
  // documents carry no state.
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::MessageSchema>>> ReadQuery(
      const Caller& caller, service::reldb::QueryOption& query);

 private:
  explicit Message(Deps d) : d_(std::move(d)) {}
  Deps d_;
  // Root or administrator; never for the empty user id.
  errors::Result<bool> seesAll(const Caller& caller);
  // The scope, the caller's state filters and the creation-time texts of a
  // list; false when nothing can match (the store is not read then).
  errors::Result<bool> narrow(const Caller& caller, service::reldb::QueryOption& query);
  // The stored messages of a narrowed list (none when nothing can match).
  errors::Result<std::pair<std::int64_t, std::vector<service::entitys::Message>>> page(
      const Caller& caller, service::reldb::QueryOption& query);
  errors::Result<std::vector<service::entitys::MessageSchema>> documents(
      const std::vector<service::entitys::Message>& rows);
  // Sets isDelete and then isRead of each document from the caller's row.
  errors::Result<void> withState(const Caller& caller, std::vector<service::entitys::MessageSchema>& docs);
};

}  // namespace nb::internal::app::bll
