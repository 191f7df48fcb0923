#pragma once
// The one road of operation logs: every domain hands its change to the
// writer, which stores the log, attaches its related objects and announces it on
// ["logHandle", project, log id]. A failure there never fails the change it
// records: it is logged and the writer ends.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "internal/app/bll/caller.h"
#include "json/json.h"
#include "json/value.h"
#include "service/entitys/log.h"

namespace nb::service::mq {
class MQ;
}
namespace nb::internal::app::model {
class Log;
}
namespace nb::service::reldb {
class Tx;
}

namespace nb::internal::app::bll {

// What a domain's logs announce: "logHandleType" and the "logHandleAction"
// of each of its type texts (a text it does not map goes without action).
struct LogKind {
  std::string_view HandleType;
  std::span<const std::pair<std::string_view, std::string_view>> Actions;
  std::string_view NameKey = "name";  // the member that names the logged object

  std::string_view ActionOf(std::string_view type) const;
};

// The domains' kinds, as the log readers and the platform's consumers know them.
const LogKind& RoleLogs();
const LogKind& UserLogs();
const LogKind& TableLogs();     // definitions: named by "title"
const LogKind& RowLogs();
const LogKind& LoginLogs();
const LogKind& LogoutLogs();
const LogKind& ShareLogs();     // a dashboard share

// One change to log.
struct LogEntry {
  const LogKind* Kind = nullptr;
  std::string Type;                // the log type text, also the message
  json::Value Data;                // the object after the change; a deletion's deleted object
  std::optional<json::Value> Old;  // the object before the change (changes only)
  // The object references (role, userops, table, tableData, ext, extName,
  // needPermission, dashboard ...); id, address, type, message, data, names
  // and user are the writer's.
  service::entitys::LogSchema Refs;
  std::string UserID;        // the acting user; the caller's when empty
  std::string ExtTableName;  // row logs: the work table, announced as "extTableName"
  // Data and Old are objects already in the form their JSON text reads back
  // as: the writer takes them as they are.
  bool Formed = false;
  // With Formed: the JSON text of Data, made by the caller already (lent
  // for the call). The writer stores and announces it instead of encoding
  // Data twice more, unless a password member had to leave Data. A text
  // without password members may come with a Data of only the kind's name
  // member (a change without Old, or with an empty one): the writer reads
  // nothing else of it then.
  const std::string* DataText = nullptr;
};

class LogWriter : public std::enable_shared_from_this<LogWriter> {
 public:
  struct Deps {
    std::shared_ptr<model::Log> LogModel;
    std::shared_ptr<service::mq::MQ> MQ;  // optional: without it logs are stored, not announced
  };
  static errors::Result<std::shared_ptr<LogWriter>> New(Deps d);

  // Where an announcement goes: the entry's place in the call (0 for Write),
  // topic parts, payload; the broker when empty. Row writes hand it to the
  // row's ordered lane.
  using Publish = std::function<void(std::size_t entry, std::vector<std::string> topic, std::string payload)>;

  // Stores and announces one log (with its related objects). Calls of another platform
  // service leave no log. Returns the log as stored (with its id); nothing
  // when no log was stored.
  std::optional<service::entitys::LogSchema> Write(const Caller& in, LogEntry entry, const Publish& via = {});

  // Runs a task later, in order with the caller's other work (a row's lane);
  // bytes: about what the task holds.
  using Later = std::function<void(std::function<void()> task, std::size_t bytes)>;
  // Stores the log as Write does, then hands its announcement (the related
  // objects read, the text made, via called) to later, so that the request
  // waits only for the insert. False when no log was stored.
  bool WriteThenAnnounce(const Caller& in, LogEntry entry, const Later& later, Publish via);

  // A log that commits with the change it records, in the change's own
  // transaction (one write instead of two): Hold makes it (nothing when
  // Write would store none), StoreTx stores it inside the transaction, and
  // after the commit Announce hands its announcement to later as
  // WriteThenAnnounce does (later empty: announced at once, as Write does).
  class Held {
   public:
    Held(Held&&) = default;
    Held& operator=(Held&&) = default;

   private:
    friend class LogWriter;
    Held() = default;
    Caller who;
    LogEntry entry;
    service::entitys::LogSchema log;
    service::entitys::Log row;
  };
  std::optional<Held> Hold(const Caller& in, LogEntry entry);
  errors::Result<void> StoreTx(service::reldb::Tx& tx, Held& held);
  void Announce(Held held, const Later& later, Publish via);

  // The logs of one bulk change: stored in one transaction, one
  // announcement each. False when none was stored.
  bool WriteMany(const Caller& in, std::vector<LogEntry> entries, const Publish& via = {});

  // Stores a log without reading it back or announcing it: a missing id is
  // made and written into log, and both content names become the "name" of
  // data (else of oldData) when either is empty.
  errors::Result<void> Store(const logger::Context& ctx, std::string_view project,
                             service::entitys::LogSchema& log);

 private:
  explicit LogWriter(Deps d) : d_(std::move(d)) {}
  // The row every road stores: no password member at any depth of the
  // log's documents (they are stripped in log itself, which announcements
  // then carry).
  // dataText: the text of log.Data, taken as the stored text when no
  // password member left Data (then cleared otherwise).
  errors::Result<service::entitys::Log> toRow(service::entitys::LogSchema& log,
                                              const std::string** dataText = nullptr);
  // toRow into a fresh row in place.
  errors::Result<void> toRow(service::entitys::LogSchema& log, service::entitys::Log& row,
                             const std::string** dataText);
  // The log of an entry: the states as JSON objects, the name,
  // the log. nullopt (logged) when a state is not an object.
  // user: the acting user's record of the entry before, shared when the
  // entry names the same one (else made and left there).
  std::optional<service::entitys::LogSchema> build(const Caller& in, LogEntry& entry,
                                                   std::shared_ptr<service::entitys::UserSchema>* user = nullptr);
  // The announcement of a read-back row; the entry's documents are lent to
  // its text and given back.
  // dataText: the text of entry.Data, written into the announcement as it is.
  // A batch's announcements share the texts of the acting user and the data
  // setting (shared): each is written again only for a row whose differ.
  struct Shared {
    const void* userRow = nullptr;
    std::string userId;
    std::optional<std::string> userText;
    std::optional<std::optional<std::string>> setting;
    std::optional<std::string> settingText;
    std::size_t textSize = 0;  // of the announcement before
  };
  void announce(const Caller& in, LogEntry& entry, service::entitys::Log& stored, const Publish& via,
                std::size_t at, const std::string* dataText = nullptr, Shared* shared = nullptr);
  // Write's steps before the insert: the log and its row, or nothing (logged).
  std::optional<service::entitys::Log> prepare(const Caller& in, LogEntry& entry,
                                               std::optional<service::entitys::LogSchema>& log);
  // Write's steps up to the insert: the row stored, or nothing (logged).
  std::optional<service::entitys::Log> store(const Caller& in, LogEntry& entry,
                                             std::optional<service::entitys::LogSchema>& log);
  // WriteThenAnnounce after the insert: the stored row's announcement handed
  // to later (empty: made now).
  void announceLater(const Caller& in, LogEntry entry, service::entitys::LogSchema& log, service::entitys::Log row,
                     const Later& later, Publish via);

  Deps d_;
};

// A record as the JSON value its text would read as.
template <class T>
errors::Result<json::Value> AsJSONValue(const T& t) {
  return json::ToValue(t);
}

// Removes the password members ("password", "old_password", "new_password",
// "password2") at any depth of v.
void StripPasswords(json::Value& v);
// Whether StripPasswords would remove a member of the object m.
bool HoldsPassword(const json::Map& m);

}  // namespace nb::internal::app::bll
