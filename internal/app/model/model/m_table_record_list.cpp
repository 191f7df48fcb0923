// The asset record listing with its related objects, the focus rows of a
// caller and the realtime and online states of the listed rows.

#include <set>
#include <utility>
#include <vector>

#include "internal/app/model/model/m_realtime.h"
#include "internal/app/model/model/m_table_record.h"
#include "internal/app/model/model/m_wrap.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/cache/cache.h"
#include "service/entitys/user.h"
#include "service/redisdb/redisdb.h"
#include "service/reldb/typed.h"

namespace nb::internal::app::model {

namespace entitys = service::entitys;
namespace reldb = service::reldb;

namespace {

inline constexpr std::int64_t kCodeRecordCreators = 120050024;

// What the caller's projection asks of one related kind.
struct Related {
  bool on = false;
  json::Map fields;  // the related read's projection
};

// The ids of the texts, once each, in order of first appearance.
void AddID(std::vector<std::string>& ids, std::set<std::string>& seen, const json::Value* v) {
  if (!v) return;
  const std::string* s = v->if_string();
  if (!s || s->empty()) return;
  if (seen.insert(*s).second) ids.push_back(*s);
}

json::Value InList(const std::vector<std::string>& ids) {
  json::Array a;
  for (const auto& id : ids) a.push_back(json::Value(id));
  return json::Value::Object({{"$in", json::Value::List(std::move(a))}});
}

// The members of the object that the projection names ("id" always), empty
// ones left out.
json::Value Projected(json::Map whole, const json::Map& fields) {
  json::Map out;
  for (auto& [k, v] : whole) {
    if (k != "id" && !fields.count(k)) continue;
    if (v.is_null()) continue;
    if (const std::string* s = v.if_string(); s && s->empty()) continue;
    out[k] = std::move(v);
  }
  return json::Value::Object(std::move(out));
}

std::string RecordListTable(std::string_view archive) {
  return archive == "true" ? kRecordArchiveTable : kRecordTable;
}

}  // namespace

errors::Result<std::pair<std::int64_t, std::vector<json::Map>>> TableRecord::List(
    const nb::logger::Context& ctx, std::string_view project, std::string_view archive,
    const entitys::TableSchema& def, QueryOption query, const std::vector<std::string>& bare) {
  using Out = std::pair<std::int64_t, std::vector<json::Map>>;
  NB_TRY(NeedStore());
  // 1. the store projection and the related ones
  Related creator, modifier, table, row;
  json::Map store;
  DynRows rows(RecordReadType(def));
  std::set<std::string, std::less<>> columns;
  for (const auto& col : rows.Columns()) columns.insert(col.name);
  if (!query.Project.empty()) {
    struct Line {
      const char* name;
      Related* rel;  // null: read nothing
    };
    const Line lines[] = {{"creator", &creator}, {"modifyUser", &modifier}, {"tableInfo", &table},
                          {"tableData", &row},   {"department", nullptr},   {"parent", nullptr}};
    for (auto& [k, v] : query.Project) {
      bool matched = false;
      for (const auto& line : lines) {
        std::string_view name = line.name;
        if (k != name && !(k.size() > name.size() && k.compare(0, name.size(), name) == 0 && k[name.size()] == '.'))
          continue;
        matched = true;
        if (!line.rel) break;
        line.rel->on = true;
        store[std::string(name)] = json::Value(std::int64_t{1});
        if (k.size() > name.size()) line.rel->fields[k.substr(name.size() + 1)] = v;
        break;
      }
      // other keys read only the record's own columns
      if (!matched && columns.count(k)) store[k] = v;
    }
  }
  for (Related* users : {&creator, &modifier}) {
    users->fields.erase("password");
    users->fields["name"] = json::Value(std::int64_t{1});
  }
  store["id"] = json::Value(std::int64_t{1});
  // the rows are found through their work table
  if (row.on) store["tableInfo"] = json::Value(std::int64_t{1});
  for (const auto& b : bare) store[b] = json::Value(std::int64_t{1});
  query.Project = std::move(store);

  // 2. the records
  auto n = reldb::FindManyDyn(*store_, ctx, project, RecordListTable(archive), std::move(query), rows);
  NB_TRY(n);
  auto maps = rows.ToMaps();
  NB_TRY(maps);
  Out out{*n, std::move(*maps)};
  if (!creator.on && !modifier.on && !table.on && !row.on) return out;

  // 3. the ids named by the records
  std::vector<std::string> creatorIDs, modifierIDs, tableIDs;
  std::set<std::string> seenC, seenM, seenT;
  std::map<std::string, std::vector<std::string>> rowIDs;
  std::map<std::string, std::set<std::string>> seenR;
  for (const auto& rec : out.second) {
    if (creator.on) AddID(creatorIDs, seenC, rec.count("creator") ? &rec.at("creator") : nullptr);
    if (modifier.on) AddID(modifierIDs, seenM, rec.count("modifyUser") ? &rec.at("modifyUser") : nullptr);
    auto t = rec.find("tableInfo");
    if (t == rec.end() || !t->second.if_string() || t->second.if_string()->empty()) continue;
    AddID(tableIDs, seenT, &t->second);
    if (row.on) AddID(rowIDs[*t->second.if_string()], seenR[*t->second.if_string()],
                      rec.count("tableData") ? &rec.at("tableData") : nullptr);
  }

  // 4. users, one read per kind
  auto readUsers = [&](const std::vector<std::string>& ids, const Related& rel,
                       std::int64_t code) -> errors::Result<std::map<std::string, json::Value>> {
    std::map<std::string, json::Value> byID;
    if (ids.empty()) return byID;
    QueryOption q;
    q.Filter["id"] = InList(ids);
    q.Project = rel.fields;
    q.Project["id"] = json::Value(std::int64_t{1});
    std::vector<entitys::User> users;
    if (auto r = reldb::FindManyAs(*store_, ctx, project, std::move(q), users); !r)
      return errors::Err(errors::Wrap400Err(r.error(), code));
    for (const auto& u : users) {
      auto v = json::ToValue(u);
      if (!v || !v->if_map()) continue;
      v->erase("password");
      byID[u.ID] = Projected(std::move(*v->if_map()), rel.fields);
    }
    return byID;
  };
  auto creators = readUsers(creatorIDs, creator, kCodeRecordCreators);
  NB_TRY(creators);
  auto modifiers = readUsers(modifierIDs, modifier, kCodeRecordModifiers);
  NB_TRY(modifiers);

  // 5. work tables, then the rows of each
  std::map<std::string, json::Value> tables;
  std::map<std::string, std::map<std::string, json::Value>> linked;
  if (!tableIDs.empty() && (table.on || row.on)) {
    QueryOption q;
    q.Filter["id"] = InList(tableIDs);
    // the schema gives the row layout
    q.Project = table.fields;
    q.Project["schema"] = json::Value(std::int64_t{1});
    auto found = definitions_->Query(ctx, project, std::move(q));
    if (!found) return errors::Err(errors::Wrap400Err(found.error(), kCodeRecordTables));
    for (auto& t : found->second) {
      if (table.on) {
        auto v = json::ToValue(t);
        if (v && v->if_map()) tables[t.ID] = Projected(std::move(*v->if_map()), table.fields);
      }
      if (!row.on || rowIDs[t.ID].empty()) continue;
      entitys::TableSchema rowDef;
      NB_TRY(rowDef.FromEntity(&t));
      QueryOption rq;
      rq.Filter["id"] = InList(rowIDs[t.ID]);
      rq.Project = row.fields;
      rq.Project["id"] = json::Value(std::int64_t{1});
      DynRows got(LinkedRowReadType(rowDef));
      std::string name = archive == "true" ? t.ID + kArchiveSuffix : t.ID;
      if (auto r = reldb::FindManyDyn(*store_, ctx, project, name, std::move(rq), got); !r) {
        // a row table that cannot be read leaves its records with row ids
        logger::WithContext(ctx).Errorf("查询工作表记录失败:%s", r.error().Error());
        continue;
      }
      auto rowMaps = got.ToMaps();
      NB_TRY(rowMaps);
      for (auto& m : *rowMaps) {
        auto id = m.find("id");
        if (id == m.end()) continue;
        std::string key = service::cache::IDText(id->second);
        linked[t.ID][key] = Projected(std::move(m), row.fields);
      }
    }
  }

  // 6. the records take their objects
  for (auto& rec : out.second) {
    auto swap = [&](const char* key, const std::map<std::string, json::Value>& by) {
      auto it = rec.find(key);
      if (it == rec.end() || !it->second.if_string()) return;
      if (auto f = by.find(*it->second.if_string()); f != by.end()) it->second = f->second;
    };
    if (creator.on) swap("creator", *creators);
    if (modifier.on) swap("modifyUser", *modifiers);
    auto t = rec.find("tableInfo");
    if (t == rec.end() || !t->second.if_string()) continue;
    std::string tableId = *t->second.if_string();
    if (row.on) {
      auto r = rec.find("tableData");
      if (r != rec.end() && r->second.if_string())
        if (auto byRow = linked.find(tableId); byRow != linked.end())
          if (auto f = byRow->second.find(*r->second.if_string()); f != byRow->second.end()) r->second = f->second;
    }
    if (table.on)
      if (auto f = tables.find(tableId); f != tables.end()) t->second = f->second;
  }
  return out;
}

bool TableRecord::MissingColumn(const errors::ResponseError& e) {
  if (errors::Is(e, reldb::ErrUnknownColumn) || errors::Is(e, reldb::ErrLackColumn)) return true;
  const std::string text = e.Error();
  for (const char* t : {"Unknown column", "no such column", "does not exist", "has no column named"})
    if (text.find(t) != std::string::npos) return true;
  return false;
}

errors::Result<std::vector<entitys::TableDataStatusFocus>> TableRecord::FocusRows(const nb::logger::Context& ctx,
                                                                                  std::string_view project,
                                                                                  json::Map filter) {
  NB_TRY(NeedStore());
  QueryOption q;
  q.Filter = std::move(filter);
  std::vector<entitys::TableDataStatusFocus> rows;
  auto n = reldb::FindManyAs(*store_, ctx, project, std::move(q), rows);
  if (!n) {
    if (n.error().Error() == "record not found") return rows;
    return errors::Err(errors::Wrap400Err(n.error(), kCodeRecordFocus));
  }
  return rows;
}

errors::Result<std::vector<TableRecord::RowState>> TableRecord::RowStates(
    const nb::logger::Context& ctx, std::string_view project,
    const std::vector<std::pair<std::string, std::string>>& rows, bool values, bool online) {
  std::vector<RowState> out(rows.size());
  if (rows.empty() || (!values && !online)) return out;
  if (!redis_) return errors::Err(MissingCollaborator("model::TableRecord", "RedisDB"));
  auto pipe = redis_->Pipeline();
  std::vector<service::redisdb::StringStringMapCmd> hashes;
  std::vector<service::redisdb::StringCmd> states;
  const std::string p(project);
  for (const auto& [table, id] : rows) {
    if (values) hashes.push_back(pipe->HGetAll(ctx, Realtime::Key(p, table, id)));
    if (online) states.push_back(pipe->HGet(ctx, service::cache::GetKey({project, table, "dataOnline"}), id));
  }
  // a failed command answers for itself below
  logger::Dropped(ctx, pipe->Exec(ctx), "实时值与在线状态的批量读取");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    RowState& s = out[i];
    if (values) {
      s.Args = {"hgetall", Realtime::Key(p, rows[i].first, rows[i].second)};
      const auto& e = hashes[i].Err();
      if (!e || service::redisdb::IsNil(e)) {
        s.ValuesRead = true;
        if (!e) s.Values = hashes[i].Val();
      }
    }
    if (online) {
      const auto& e = states[i].Err();
      if (service::redisdb::IsNil(e)) continue;
      if (e) return errors::Err(errors::Errorf("查询内存数据库错误,%s", e->Error()));
      entitys::OnlineStatus stored;
      if (auto r = json::Unmarshal(states[i].Val(), stored); !r)
        return errors::Err(errors::Errorf("解析内存数据库数据错误,%s", r.error().Error()));
      s.Online = std::move(stored);
    }
  }
  return out;
}

}  // namespace nb::internal::app::model
