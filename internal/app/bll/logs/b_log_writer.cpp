#include "internal/app/bll/logs/b_log_writer.h"

#include <algorithm>
#include <array>

#include "internal/app/bll/json_form.h"
#include "internal/app/model/model/logs/m_log.h"
#include "internal/app/module/require.h"
#include "logger/logger.h"
#include "pkg/utils/analyze.h"
#include "service/flow/flow.h"
#include "service/mq/mq.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;

namespace {

using Action = std::pair<std::string_view, std::string_view>;
constexpr std::array<Action, 3> kRoleActions{{{"角色增加", "add"}, {"角色修改", "edit"}, {"角色删除", "delete"}}};
constexpr std::array<Action, 4> kUserActions{
    {{"用户增加", "add"}, {"用户修改", "edit"}, {"用户删除", "delete"}, {"密码修改", "pwd"}}};
constexpr std::array<Action, 3> kTableActions{{{"表增加", "add"}, {"表修改", "edit"}, {"表删除", "delete"}}};
constexpr std::array<Action, 3> kRowActions{
    {{"表记录增加", "add"}, {"表记录修改", "edit"}, {"表记录删除", "delete"}}};
constexpr std::array<Action, 1> kLoginActions{{{"用户登录", "login"}}};
constexpr std::array<Action, 1> kLogoutActions{{{"用户登出", "logout"}}};
constexpr std::array<Action, 1> kShareActions{{{"分享画面", "share"}}};

constexpr std::array<std::string_view, 4> kPasswordKeys{"password", "old_password", "new_password", "password2"};

const std::string* TextAt(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_map_kind() ? v.find(key) : nullptr;
  return m ? m->if_string() : nullptr;
}

// A state as the JSON object its text reads back as; a null state stays null.
std::optional<json::Value> AsLoggedObject(const json::Value& v) {
  if (v.is_null()) return json::Value(nullptr);
  auto back = TryJSONForm(v);
  if (!back || !back->is_map_kind()) return std::nullopt;
  return back;
}

// A member's text as the read-back writer writes it in its record; nullopt
// when writing it fails (the record's own writing then says why).
template <class M>
std::optional<std::string> MemberText(const M& member) {
  std::string text;
  json::Writer w(text, json::Writer::AsReadBack{});
  entitys::Codec<M>::write(w, member);
  if (w.failed()) return std::nullopt;
  return text;
}

}  // namespace

std::string_view LogKind::ActionOf(std::string_view type) const {
  for (const auto& [text, action] : Actions)
    if (text == type) return action;
  return {};
}

const LogKind& RoleLogs() {
  static const LogKind k{"role", kRoleActions};
  return k;
}
const LogKind& UserLogs() {
  static const LogKind k{"user", kUserActions};
  return k;
}
const LogKind& TableLogs() {
  static const LogKind k{"table", kTableActions, "title"};
  return k;
}
const LogKind& RowLogs() {
  static const LogKind k{"tableData", kRowActions};
  return k;
}
const LogKind& LoginLogs() {
  static const LogKind k{"login", kLoginActions};
  return k;
}
const LogKind& LogoutLogs() {
  static const LogKind k{"logout", kLogoutActions};
  return k;
}
const LogKind& ShareLogs() {
  static const LogKind k{"dashboard", kShareActions};
  return k;
}

namespace {
bool IsPasswordKey(std::string_view key) {
  return std::find(kPasswordKeys.begin(), kPasswordKeys.end(), key) != kPasswordKeys.end();
}

// StripPasswords, telling whether a member went.
bool Strip(json::Value& v) {
  bool removed = false;
  if (auto* m = v.if_map()) {
    // one walk of the members: every log's documents go through it
    for (auto it = m->begin(); it != m->end();) {
      if (IsPasswordKey(it->first)) {
        it = m->erase(it);
        removed = true;
      } else {
        removed |= Strip(it->second);
        ++it;
      }
    }
  } else if (auto* a = v.if_list()) {
    for (auto& member : *a) removed |= Strip(member);
  }
  return removed;
}
}  // namespace

void StripPasswords(json::Value& v) { Strip(v); }

namespace {
bool Holds(const json::Value& v) {
  if (const auto* m = v.if_map()) return HoldsPassword(*m);
  if (const auto* a = v.if_list())
    for (const auto& member : *a)
      if (Holds(member)) return true;
  return false;
}
}  // namespace

bool HoldsPassword(const json::Map& m) {
  // one walk of the members: every logged document is asked this
  for (const auto& [key, member] : m)
    if (IsPasswordKey(key) || Holds(member)) return true;
  return false;
}

errors::Result<std::shared_ptr<LogWriter>> LogWriter::New(Deps d) {
  NB_TRY(module::Check("bll::LogWriter", {module::Required("LogModel", d.LogModel)}));
  return std::shared_ptr<LogWriter>(new LogWriter(std::move(d)));
}

errors::Result<entitys::Log> LogWriter::toRow(entitys::LogSchema& log, const std::string** dataText) {
  entitys::Log row;
  NB_TRY(toRow(log, row, dataText));
  return row;
}

errors::Result<void> LogWriter::toRow(entitys::LogSchema& log, entitys::Log& row, const std::string** dataText) {
  const bool dataStripped = Strip(log.Data);
  for (json::Value* doc : {&log.OldData, &log.TableData, &log.TableDatas, &log.Ext, &log.Extra, &log.Signatures})
    Strip(*doc);
  if (!dataText || !*dataText || dataStripped || log.Data.is_null()) {
    if (dataText) *dataText = nullptr;
    return log.ToEntity(row);
  }
  // the document's text is the caller's: the row takes a copy of it
  json::Value data = std::move(log.Data);
  log.Data = json::Value();
  auto filled = log.ToEntity(row);
  log.Data = std::move(data);
  NB_TRY(filled);
  row.Data = **dataText;
  return {};
}

errors::Result<void> LogWriter::Store(const logger::Context& ctx, std::string_view project, entitys::LogSchema& log) {
  if (log.ID.empty()) log.ID = json::ObjectID::New().Hex();
  if (log.DataTmpName.empty() || log.ObjTmpName.empty()) {
    std::string name;
    if (const auto* n = TextAt(log.Data, "name")) name = *n;
    else if (const auto* o = TextAt(log.OldData, "name")) name = *o;
    log.DataTmpName = log.ObjTmpName = name;
  }
  NB_ASSIGN_OR_RETURN(auto row, toRow(log));
  NB_TRY(d_.LogModel->Create(ctx, project, &row));
  return {};
}

std::optional<entitys::LogSchema> LogWriter::build(const Caller& in, LogEntry& entry,
                                                  std::shared_ptr<entitys::UserSchema>* user) {
  std::optional<json::Value> data, old;
  if (entry.Formed && entry.Data.is_map_kind() && (!entry.Old || entry.Old->is_map_kind())) {
    // the callers put the documents back after the write
    data = std::move(entry.Data);
    if (entry.Old) old = std::move(*entry.Old);
  } else {
    data = AsLoggedObject(entry.Data);
    if (entry.Old) old = AsLoggedObject(*entry.Old);
  }
  if (!data || (entry.Old && !old)) {
    logger::WithContext(in.Ctx).Errorf("操作日志[%s]的数据不是对象, 未写入", entry.Type);
    return std::nullopt;
  }
  const std::string_view key = entry.Kind ? entry.Kind->NameKey : std::string_view("name");
  std::string name;
  if (old)
    if (const auto* n = TextAt(*old, key)) name = *n;
  if (const auto* n = TextAt(*data, key)) name = *n;

  // returned as it is made (a log is a wide record)
  std::optional<entitys::LogSchema> out(std::in_place, std::move(entry.Refs));
  entitys::LogSchema& log = *out;
  log.ID = json::ObjectID::New().Hex();
  log.RemoteAddr = in.RemoteAddr;
  log.Type = entry.Type;
  log.Message = entry.Type;
  log.Data = std::move(*data);
  if (old) log.OldData = std::move(*old);
  const std::string& userId = entry.UserID.empty() ? in.UserID : entry.UserID;
  if (user && *user && (*user)->ID == userId) {
    log.User = *user;
  } else {
    log.User = std::make_shared<entitys::UserSchema>();
    log.User->ID = userId;
    if (user) *user = log.User;
  }
  log.DataTmpName = log.ObjTmpName = std::move(name);
  return out;
}

void LogWriter::announce(const Caller& in, LogEntry& entry, entitys::Log& stored, const Publish& via,
                         std::size_t at, const std::string* dataText, Shared* shared) {
  if (!d_.MQ && !via) return;
  // the user and the setting are read back from what the row holds of them;
  // a user whose text the batch has is not read back again for every row
  const bool userWritten = shared && shared->userText && shared->userRow == stored.User.get() &&
                           shared->userId == stored.UserID;
  std::shared_ptr<entitys::User> lentUser;
  std::string lentUserId;
  if (userWritten) {
    lentUser = std::move(stored.User);
    lentUserId = std::move(stored.UserID);
    stored.User.reset();
    stored.UserID.clear();
  }
  entitys::LogSchema back;
  auto read = back.FromEntity(&stored);
  if (userWritten) {
    stored.User = std::move(lentUser);
    stored.UserID = std::move(lentUserId);
  }
  if (!read) return logger::Dropped(in.Ctx, read, "操作日志的发布");
  const bool hasUser = userWritten || back.User;
  if (shared && !userWritten && back.User) {
    shared->userText = MemberText(back.User);
    shared->userRow = stored.User.get();
    shared->userId = stored.UserID;
  }
  if (shared && back.DataSetting && (!shared->setting || *shared->setting != stored.DataSetting)) {
    shared->settingText = MemberText(back.DataSetting);
    shared->setting = stored.DataSetting;
  }
  // The log as its JSON object reads, with the writer's members set on it,
  // written in one pass. The documents were read back without their texts:
  // the writer holds them and lends them to the text (a large row is never
  // copied for it); a document whose text is at hand is written as that text.
  std::vector<entitys::ExtraMember> extras;
  extras.reserve(7);  // oldData, data, the kind's two, extTableName, user, dataSetting
  json::Value narrowedOld;
  if (entry.Old && entry.Old->is_map_kind() && entry.Old->empty()) {
    // an empty state narrows to itself (an added row's)
    extras.push_back({.key = "oldData", .value = &*entry.Old});
  } else if (entry.Old) {
    auto narrowed = nb::pkg::utils::GenerateTotalMatchOldData(*entry.Old, entry.Data);
    if (narrowed) narrowedOld = json::Value::Object(std::move(*narrowed));
    extras.push_back({.key = "oldData", .value = narrowed ? &narrowedOld : &*entry.Old});
  }
  if (!entry.Data.is_null()) {
    if (dataText) extras.push_back({.key = "data", .raw = dataText});
    else extras.push_back({.key = "data", .value = &entry.Data});
  }
  json::Value handleType, action, extTable;
  if (entry.Kind) {
    handleType = json::Value(entry.Kind->HandleType);
    extras.push_back({.key = "logHandleType", .value = &handleType});
    if (auto a = entry.Kind->ActionOf(entry.Type); !a.empty()) {
      action = json::Value(a);
      extras.push_back({.key = "logHandleAction", .value = &action});
    }
  }
  if (!entry.ExtTableName.empty()) {
    extTable = json::Value(entry.ExtTableName);
    extras.push_back({.key = "extTableName", .value = &extTable});
  }
  if (shared && hasUser && shared->userText) extras.push_back({.key = "user", .raw = &*shared->userText});
  if (shared && back.DataSetting && shared->settingText)
    extras.push_back({.key = "dataSetting", .raw = &*shared->settingText});
  std::string text;
  // a batch's texts are about as long as the one before
  if (shared && shared->textSize) text.reserve(shared->textSize + 64);
  json::Writer w(text, json::Writer::AsReadBack{});
  entitys::LogSchema::Def().MarshalWith(back, w, std::move(extras));
  if (shared) shared->textSize = text.size();
  if (w.failed()) return logger::DroppedError(in.Ctx, errors::Plain(w.error()), "操作日志的发布");
  std::vector<std::string> topic{"logHandle", in.ProjectID, stored.ID};
  if (via) return via(at, std::move(topic), std::move(text));
  logger::Dropped(in.Ctx, d_.MQ->Publish(in.Ctx, topic, text), "操作日志的发布");
}

std::optional<entitys::Log> LogWriter::prepare(const Caller& in, LogEntry& entry,
                                               std::optional<entitys::LogSchema>& log) {
  if (in.RequestType == service::flow::kTriggerService) return std::nullopt;
  log = build(in, entry);
  if (!log) return std::nullopt;
  auto row = toRow(*log);
  if (!row) {
    logger::Dropped(in.Ctx, row, "操作日志的写入");
    return std::nullopt;
  }
  return std::move(*row);
}

std::optional<entitys::Log> LogWriter::store(const Caller& in, LogEntry& entry,
                                             std::optional<entitys::LogSchema>& log) {
  auto row = prepare(in, entry, log);
  if (!row) return std::nullopt;
  if (auto r = d_.LogModel->Create(in.Ctx, in.ProjectID, &*row); !r) {
    logger::Dropped(in.Ctx, r, "操作日志的写入");
    return std::nullopt;
  }
  return row;
}

void LogWriter::announceLater(const Caller& in, LogEntry entry, entitys::LogSchema& log, entitys::Log row,
                              const Later& later, Publish via) {
  if (!d_.MQ && !via) return;
  // what the task holds: the documents, about their stored text
  const std::size_t bytes = (row.Data ? row.Data->size() : 0) + (row.OldData ? row.OldData->size() : 0);
  row.Data.reset();
  row.OldData.reset();
  entry.Data = std::move(log.Data);
  if (entry.Old) entry.Old = std::move(log.OldData);
  // the task owns its copies: who, the documents, the stored row
  Caller who{.Ctx = in.Ctx, .ProjectID = in.ProjectID, .UserID = in.UserID, .RemoteAddr = in.RemoteAddr};
  auto task = [self = shared_from_this(), who = std::move(who), entry = std::move(entry), row = std::move(row),
               via = std::move(via)]() mutable {
    if (auto r = self->d_.LogModel->Attach(who.Ctx, who.ProjectID, row); !r)
      logger::Dropped(who.Ctx, r, "操作日志的发布");
    else
      self->announce(who, entry, row, via, 0);
  };
  if (!later) return task();
  later(std::move(task), bytes);
}

bool LogWriter::WriteThenAnnounce(const Caller& in, LogEntry entry, const Later& later, Publish via) {
  std::optional<entitys::LogSchema> log;
  auto row = store(in, entry, log);
  if (!row) return false;
  announceLater(in, std::move(entry), *log, std::move(*row), later, std::move(via));
  return true;
}

std::optional<LogWriter::Held> LogWriter::Hold(const Caller& in, LogEntry entry) {
  std::optional<entitys::LogSchema> log;
  auto row = prepare(in, entry, log);
  if (!row) return std::nullopt;
  Held h;
  h.who = Caller{.Ctx = in.Ctx, .ProjectID = in.ProjectID, .UserID = in.UserID, .RemoteAddr = in.RemoteAddr};
  h.entry = std::move(entry);
  h.log = std::move(*log);
  h.row = std::move(*row);
  return h;
}

errors::Result<void> LogWriter::StoreTx(service::reldb::Tx& tx, Held& held) {
  return d_.LogModel->CreateTx(tx, held.who.Ctx, held.who.ProjectID, &held.row);
}

void LogWriter::Announce(Held held, const Later& later, Publish via) {
  announceLater(held.who, std::move(held.entry), held.log, std::move(held.row), later, std::move(via));
}

std::optional<entitys::LogSchema> LogWriter::Write(const Caller& in, LogEntry entry, const Publish& via) {
  std::optional<entitys::LogSchema> log;
  auto row = store(in, entry, log);
  if (!row) return std::nullopt;
  if (!d_.MQ && !via) return log;
  // The announcement carries the logged documents, held here in the form
  // they were stored in; the row came back from the insert with its times,
  // so only its related objects are read.
  row->Data.reset();
  row->OldData.reset();
  entry.Data = std::move(log->Data);
  if (entry.Old) entry.Old = std::move(log->OldData);
  if (auto r = d_.LogModel->Attach(in.Ctx, in.ProjectID, *row); !r) logger::Dropped(in.Ctx, r, "操作日志的发布");
  else announce(in, entry, *row, via, 0);
  log->Data = std::move(entry.Data);
  if (entry.Old) log->OldData = std::move(*entry.Old);
  return log;
}

bool LogWriter::WriteMany(const Caller& in, std::vector<LogEntry> entries, const Publish& via) {
  if (in.RequestType == service::flow::kTriggerService || entries.empty()) return false;
  // the entries stay where they are: a batch of logs is several megabytes,
  // and moving them once more only touches fresh memory
  std::vector<entitys::Log> rows;
  std::vector<std::size_t> place;
  rows.reserve(entries.size());
  place.reserve(entries.size());
  // per stored row: the text of its document when it is the caller's
  std::vector<const std::string*> texts;
  texts.reserve(entries.size());
  // the logs of one acting user name him through one record: the row
  // takes only his id from it
  std::shared_ptr<entitys::UserSchema> user;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    auto& e = entries[k];
    // a document taken as it is has the caller's text
    const std::string* text =
        e.Formed && e.Data.is_map_kind() && (!e.Old || e.Old->is_map_kind()) ? e.DataText : nullptr;
    auto log = build(in, e, &user);
    if (!log) continue;
    // the row is made where it is stored from
    auto filled = toRow(*log, rows.emplace_back(), &text);
    if (!filled) {
      rows.pop_back();
      logger::Dropped(in.Ctx, filled, "操作日志的写入");
      continue;
    }
    e.Data = std::move(log->Data);
    if (e.Old) e.Old = std::move(log->OldData);
    place.push_back(k);
    texts.push_back(text);
  }
  if (rows.empty()) return false;
  if (auto r = d_.LogModel->CreateMany(in.Ctx, in.ProjectID, rows); !r) {
    logger::Dropped(in.Ctx, r, "操作日志的写入");
    return false;
  }
  if (!d_.MQ && !via) return true;
  // The rows came back from the insert with their times: what a read gives,
  // but for the users, read once for all of them.
  for (auto& r : rows) {
    r.Data.reset();
    r.OldData.reset();
  }
  if (auto r = d_.LogModel->AttachUsers(in.Ctx, in.ProjectID, rows); !r) logger::Dropped(in.Ctx, r, "操作日志用户的读取");
  Shared shared;
  for (std::size_t k = 0; k < rows.size(); ++k)
    announce(in, entries[place[k]], rows[k], via, place[k], texts[k], &shared);
  return true;
}

}  // namespace nb::internal::app::bll
