#include "service/reldb/client.h"

#include <chrono>
#include <filesystem>
#include <set>

#include "json/text.h"
#include "logger/logger.h"
#include "service/reldb/db_handle.h"

namespace nb::service::reldb {

const errors::ResponseError ErrDBNotExist = errors::Plain("db not exist");
const errors::ResponseError ErrTableNotExist = errors::Plain("table not exist");
const errors::ResponseError ErrUnknownColumn = errors::Plain("Unknown column");
const errors::ResponseError ErrCachePlan = errors::Plain("cached plan must not change result type");
const errors::ResponseError ErrLackColumn = errors::Plain("does not exist");
const errors::ResponseError ErrDBNil = errors::Plain("数据库为空");
const errors::ResponseError ErrNotArray = errors::Plain("格式非数组");
const errors::ResponseError ErrElementNotMap = errors::Plain("格式数组元素非对象");
const errors::ResponseError ErrOrder = errors::Plain("排序字段值格式不正确");

// ---- handle ------------------------------------------------------------------------

struct DBClient::Tx {
  Pool::Lease lease;
  std::unique_lock<std::mutex> write_lock;
};

namespace {

errors::ResponseError Wrap(const errors::ResponseError& e) { return errors::Wrap400Err(e, errors::kCodeStore); }

errors::ResponseError WhereRequired() { return Wrap(errors::Plain(kWhereRequired)); }

bool IsWrite(const std::string& sql) {
  return !(sql.rfind("SELECT", 0) == 0 || sql.rfind("PRAGMA", 0) == 0);
}

bool IsEmptyValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return true;
    case json::Kind::String:
      return v.if_string()->empty();
    case json::Kind::Bool:
      return !*v.if_bool();
    case json::Kind::Int8:
    case json::Kind::Int16:
    case json::Kind::Int32:
    case json::Kind::Int64:
      return *v.if_int() == 0;
    case json::Kind::Uint8:
    case json::Kind::Uint16:
    case json::Kind::Uint32:
    case json::Kind::Uint64:
      return *v.if_uint() == 0;
    case json::Kind::Float32:
    case json::Kind::Float64:
      return *v.if_double() == 0;
    case json::Kind::Time:
      return v.if_time()->unix_nano == 0;
    case json::Kind::ObjectID:
      return v.if_object_id()->IsZero();
    case json::Kind::Ref:
      return !*v.if_ref() || IsEmptyValue(**v.if_ref());
    default:
      return (v.is_map_kind() || v.is_list_kind()) && v.empty();
  }
}

const json::Value* Get(const Row& r, const std::string& k) {
  auto it = r.find(k);
  return it == r.end() ? nullptr : &it->second;
}

// The key columns of a layout; map rows are keyed by "id".
std::vector<std::string> KeyColumns(const Layout& layout) {
  std::vector<std::string> out;
  for (const auto& c : layout)
    if (c.stored() && c.primary) out.push_back(c.name);
  if (layout.empty()) out.push_back("id");
  return out;
}

// Adds the record's own key to cond; false when the record holds no key.
bool KeyCond(std::string_view d, const Row& item, const Layout& layout, Stmt& cond) {
  auto keys = KeyColumns(layout);
  bool any = false;
  for (const auto& k : keys) {
    const json::Value* v = Get(item, k);
    if (!v || IsEmptyValue(*v)) continue;
    cond.Where(GetField(d, k) + " = ?", {*v});
    any = true;
  }
  return any;
}

// A row layout reads the columns it declares, so that a column it gained
// since the table was made is reported as missing from the select list.
void SelectLayout(std::string_view d, const Layout& layout, Stmt& s) {
  for (const auto& c : layout)
    if (c.stored()) s.select.push_back(GetField(d, c.name));
}

}  // namespace

// ---- construction ----------------------------------------------------------------

std::string MySQLDSN(const config::MySQLConf& c) {
  return errors::Sprintf("%s:%s@tcp(%s:%d)/%s?%s", c.User, c.Password, c.Host, c.Port, c.DBName, c.Parameters);
}

namespace {
std::string PgQuote(const std::string& v) {
  std::string o = "'";
  for (char ch : v) {
    if (ch == '\'' || ch == '\\') o += '\\';
    o += ch;
  }
  return o + "'";
}
}  // namespace

std::string PostgresDSN(const config::PostgresConf& c) {
  return errors::Sprintf("host=%s port=%d user=%s dbname=%s password=%s sslmode=%s", PgQuote(c.Host), c.Port,
                         PgQuote(c.User), PgQuote(c.DBName), PgQuote(c.Password), PgQuote(c.SSLMode));
}

std::string Sqlite3DSN(const config::Sqlite3Conf& c) { return c.Path; }

errors::Result<std::pair<std::shared_ptr<DB>, Cleanup>> New(const Config& c) {
  std::string t = text::ToLower(c.DBType);
  std::string dialect = t == "mysql" ? std::string(kMySQL) : t == "postgres" ? std::string(kPostgres)
                                                                             : std::string(kSqlite);
  std::string dsn = c.DSN;
  auto first = OpenConn(dialect, dsn);
  if (!first) return errors::Err(first.error());
  PoolLimits lim{c.MaxOpenConns, c.MaxIdleConns, c.MaxLifetime};
  auto pool = std::make_unique<Pool>([dialect, dsn] { return OpenConn(dialect, dsn); }, lim);
  first->reset();
  auto db = std::make_shared<DB>(dialect, c, std::move(pool));
  Cleanup cleanup = [db] { db->pool->Close(); };
  {
    auto lease = db->pool->Get();
    if (!lease || !(*lease)->Ping())
      return errors::Err(errors::Errorf("reldb: database ping failed: %s",
                                        lease ? std::string("no answer") : lease.error().Error()));
  }
  return std::pair{db, cleanup};
}

errors::Result<std::pair<std::shared_ptr<DBClient>, Cleanup>> NewDB(const config::RelDBConf& cfg) {
  std::string dsn;
  if (cfg.DBType == "mysql") {
    dsn = MySQLDSN(cfg.MySQL);
  } else if (cfg.DBType == "postgres") {
    dsn = PostgresDSN(cfg.Postgres);
  } else if (cfg.DBType == "sqlite3") {
    dsn = Sqlite3DSN(cfg.Sqlite3);
    std::error_code ec;
    auto dir = std::filesystem::path(dsn).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  } else {
    return errors::Err(errors::Plain("unknown db"));
  }
  Config c{cfg.Debug, cfg.LogLevel, cfg.DBType, dsn, cfg.MaxLifetime, cfg.MaxOpenConns, cfg.MaxIdleConns,
           cfg.TablePrefix};
  auto r = New(c);
  if (!r) return errors::Err(r.error());
  return std::pair{std::make_shared<DBClient>(r->first), r->second};
}

DBClient::DBClient(std::shared_ptr<DB> db) : db_(std::move(db)) {}
DBClient::DBClient(std::shared_ptr<DB> db, std::shared_ptr<Tx> tx) : db_(std::move(db)), tx_(std::move(tx)) {}
DBClient::~DBClient() = default;

std::string_view DBClient::Dialect() const { return db_->dialect; }

// ---- statements --------------------------------------------------------------------

errors::Result<ExecResult> DBClient::Exec(const Ctx& ctx, const SQL& q) {
  auto start = std::chrono::steady_clock::now();
  errors::Result<ExecResult> r;
  if (tx_) {
    r = (*tx_->lease).Exec(q);
  } else {
    std::unique_lock<std::mutex> lk;
    if (db_->dialect == kSqlite && IsWrite(q.text)) lk = std::unique_lock(db_->write_mu);
    auto lease = db_->pool->Get();
    if (!lease) return errors::Err(lease.error());
    r = (*lease)->Exec(q);
  }
  db_->Log(ctx, q, std::chrono::steady_clock::now() - start, r ? r->affected : 0, r ? nullptr : &r.error());
  return r;
}

errors::Result<ResultSet> DBClient::Query(const Ctx& ctx, const SQL& q) {
  auto start = std::chrono::steady_clock::now();
  errors::Result<ResultSet> r;
  if (tx_) {
    r = (*tx_->lease).Query(q);
  } else {
    std::unique_lock<std::mutex> lk;
    if (db_->dialect == kSqlite && IsWrite(q.text)) lk = std::unique_lock(db_->write_mu);
    auto lease = db_->pool->Get();
    if (!lease) return errors::Err(lease.error());
    r = (*lease)->Query(q);
  }
  db_->Log(ctx, q, std::chrono::steady_clock::now() - start, r ? static_cast<std::int64_t>(r->rows.size()) : 0,
           r ? nullptr : &r.error());
  return r;
}

errors::Result<std::string> DBClient::Table(std::string_view projectId, std::string_view tableId) const {
  if (!ValidProjectID(projectId))
    return errors::Err(errors::Wrap400Err(errors::Errorf("invalid project id %q", std::string(projectId)),
                                          errors::kCodeBodyParse));
  if (tableId.empty()) return errors::Err(Wrap(errors::Plain("empty table name")));
  return QuoteTable(db_->dialect, projectId, tableId);
}

std::string DBClient::GetField(std::string_view field) { return reldb::GetField(db_->dialect, field); }
std::string DBClient::GetTableName(std::string_view projectID, std::string_view table) const {
  return reldb::GetTableName(db_->dialect, projectID, table);
}
std::string DBClient::GetFieldByValue(std::string_view field, const json::Value& value) const {
  return reldb::GetFieldByValue(db_->dialect, field, value);
}

// ---- reads -------------------------------------------------------------------------

errors::Result<void> DBClient::Find(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                    const json::Value& id, Row& result, const Layout& layout) {
  auto t = Table(projectId, tableId);
  if (!t) return errors::Err(t.error());
  Stmt s(db_->dialect);
  s.Where(GetField("id") + " = ?", {id});
  SelectLayout(db_->dialect, layout, s);
  s.limit = 1;
  auto r = Query(ctx, s.Select(*t));
  if (!r) return errors::Err(Wrap(r.error()));
  if (r->rows.empty()) return {};
  result = std::move(r->rows.front());
  return {};
}

errors::Result<std::int64_t> DBClient::FindCount(const Ctx& ctx, std::string_view projectId,
                                                 std::string_view tableId, QueryOption filter) {
  auto t = Table(projectId, tableId);
  if (!t) return errors::Err(t.error());
  Stmt s(db_->dialect);
  queryOptionFilter(s, filter);
  auto r = Query(ctx, s.Count(*t));
  if (!r) return errors::Err(Wrap(r.error()));
  if (r->rows.empty() || r->rows[0].empty()) return 0;
  const json::Value& v = r->rows[0].begin()->second;
  if (v.is_signed()) return *v.if_int();
  if (v.is_unsigned()) return static_cast<std::int64_t>(*v.if_uint());
  if (v.is_float()) return static_cast<std::int64_t>(*v.if_double());
  if (const std::string* s = v.if_string()) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

errors::Result<std::int64_t> DBClient::FindMany(const Ctx& ctx, std::string_view projectId,
                                                std::string_view tableId, QueryOption query, Rows& result,
                                                const Layout& layout) {
  auto t = Table(projectId, tableId);
  if (!t) return errors::Err(t.error());
  query.project.clear();
  query.built.clear();
  for (const auto& [k, v] : query.Project)
    if (!k.empty()) query.project[k] = v;
  if (query.GroupBy.empty()) {
    filterProject(db_->dialect, layout.empty() ? nullptr : &layout, query.project);
    filterSort(db_->dialect, layout.empty() ? nullptr : &layout, query.Sort);
  }
  std::int64_t count = 0;
  bool without_body = query.WithoutBody.value_or(false);
  if (without_body || query.WithCount.value_or(false)) {
    Stmt s(db_->dialect);
    queryOptionFilter(s, query);
    auto r = Query(ctx, s.Count(*t));
    if (!r) return errors::Err(Wrap(r.error()));
    if (!r->rows.empty() && !r->rows[0].empty()) {
      const json::Value& v = r->rows[0].begin()->second;
      count = v.is_signed() ? *v.if_int() : v.is_unsigned() ? static_cast<std::int64_t>(*v.if_uint())
              : v.is_float() ? static_cast<std::int64_t>(*v.if_double()) : 0;
    }
    if (without_body) return count;
  }
  Stmt s(db_->dialect);
  queryOptionFilter(s, query);
  queryOptionPage(s, query);
  if (s.select.empty() && query.GroupBy.empty()) SelectLayout(db_->dialect, layout, s);
  auto r = Query(ctx, s.Select(*t));
  if (!r) return errors::Err(Wrap(r.error()));
  result = std::move(r->rows);
  return count;
}

errors::Result<std::int64_t> DBClient::FindManyTable(const Ctx& ctx, std::string_view projectId,
                                                     std::string_view tableId, QueryOption query, Rows& result,
                                                     const json::Map& columns, const Layout& layout) {
  auto t = Table(projectId, tableId);
  if (!t) return errors::Err(t.error());
  query.project = query.Project;
  query.built.clear();
  if (query.GroupBy.empty()) {
    filterProject(db_->dialect, layout.empty() ? nullptr : &layout, query.project);
    filterSort(db_->dialect, layout.empty() ? nullptr : &layout, query.Sort);
  }
  Stmt s(db_->dialect);
  queryOptionFilterTable(s, query, columns);
  std::int64_t count = 0;
  if (query.WithCount.value_or(false) || query.WithoutBody.value_or(false)) {
    auto r = Query(ctx, s.Count(*t));
    if (!r) return errors::Err(Wrap(r.error()));
    if (!r->rows.empty() && !r->rows[0].empty() && r->rows[0].begin()->second.is_integer())
      count = r->rows[0].begin()->second.get_int().value_or(0);
    if (query.WithoutBody.value_or(false)) return count;
  }
  queryOptionPage(s, query);
  auto r = Query(ctx, s.Select(*t));
  if (!r) return errors::Err(Wrap(r.error()));
  result = std::move(r->rows);
  return count;
}

errors::Result<void> DBClient::FindWhere(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                         Rows& result, const std::string& where, std::vector<json::Value> args) {
  auto t = Table(projectId, tableId);
  if (!t) return errors::Err(t.error());
  Stmt s(db_->dialect);
  if (!where.empty()) s.Where(where, std::move(args));
  auto r = Query(ctx, s.Select(*t));
  if (!r) return errors::Err(r.error());
  result = std::move(r->rows);
  return {};
}

errors::Result<std::int64_t> DBClient::CountWhere(const Ctx& ctx, std::string_view projectId,
                                                  std::string_view tableId, const std::string& where,
                                                  std::vector<json::Value> args) {
  auto t = Table(projectId, tableId);
  if (!t) return errors::Err(t.error());
  Stmt s(db_->dialect);
  if (!where.empty()) s.Where(where, std::move(args));
  auto r = Query(ctx, s.Count(*t));
  if (!r) return errors::Err(r.error());
  if (r->rows.empty() || r->rows[0].empty() || !r->rows[0].begin()->second.is_integer()) return 0;
  return r->rows[0].begin()->second.get_int().value_or(0);
}

// ---- writes ------------------------------------------------------------------------

errors::Result<std::int64_t> DBClient::Create(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                              Rows& rows, const Layout& layout) {
  auto t = Table(projectId, tableId);
  if (!t) return errors::Err(t.error());
  if (rows.empty()) return 0;
  const std::string& d = db_->dialect;
  std::vector<std::string> cols;
  std::string auto_col;
  if (!layout.empty()) {
    json::Time now = json::Time::Now();
    for (const auto& c : layout) {
      if (!c.stored()) continue;
      if (c.type == entitys::SqlType::AutoID) {
        bool all_empty = true;
        for (const auto& r : rows)
          if (const json::Value* v = Get(r, c.name); v && !IsEmptyValue(*v)) all_empty = false;
        if (all_empty) {
          auto_col = c.name;
          continue;
        }
      }
      if (c.auto_time != entitys::AutoTime::None)
        for (auto& r : rows)
          if (const json::Value* v = Get(r, c.name); !v || IsEmptyValue(*v)) r[c.name] = json::Value(now);
      cols.push_back(c.name);
    }
  } else {
    std::set<std::string> seen;
    for (const auto& r : rows)
      for (const auto& [k, _] : r)
        if (seen.insert(k).second) cols.push_back(k);
  }
  Cond c;
  c.sql = "INSERT INTO " + *t + " (";
  for (std::size_t i = 0; i < cols.size(); ++i) c.sql += (i ? "," : "") + GetField(cols[i]);
  c.sql += ") VALUES ";
  if (cols.empty() && d != kMySQL) c.sql = "INSERT INTO " + *t + " DEFAULT VALUES";
  for (std::size_t r = 0; r < rows.size() && !(cols.empty() && d != kMySQL); ++r) {
    c.sql += r ? ",(" : "(";
    for (std::size_t i = 0; i < cols.size(); ++i) {
      c.sql += i ? ",?" : "?";
      const json::Value* v = Get(rows[r], cols[i]);
      c.args.push_back(v ? *v : json::Value());
    }
    c.sql += ")";
  }
  if (!auto_col.empty() && d == kPostgres) {
    c.sql += " RETURNING " + GetField(auto_col);
    auto r = Query(ctx, Finish(d, c));
    if (!r) return errors::Err(Wrap(r.error()));
    for (std::size_t i = 0; i < r->rows.size() && i < rows.size(); ++i)
      rows[i][auto_col] = r->rows[i].begin()->second;
    return static_cast<std::int64_t>(r->rows.size());
  }
  auto r = Exec(ctx, Finish(d, c));
  if (!r) return errors::Err(Wrap(r.error()));
  if (!auto_col.empty()) {
    // MySQL reports the first number of a multi-row insert, SQLite the last
    std::int64_t first = d == kMySQL ? r->last_id : r->last_id - static_cast<std::int64_t>(rows.size()) + 1;
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i][auto_col] = json::Value(first + static_cast<std::int64_t>(i));
  }
  return r->affected;
}

errors::Result<void> DBClient::DeleteByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          const json::Value& id) {
  auto t = Table(projectId, tableId);
  if (!t) return errors::Err(t.error());
  auto r = Exec(ctx, Finish(db_->dialect, Cond{"DELETE FROM " + *t + " WHERE " + GetField("id") + " = ?", {id}}));
  if (!r) return errors::Err(Wrap(r.error()));
  return {};
}

errors::Result<std::int64_t> DBClient::DeleteFilter(const Ctx& ctx, std::string_view projectId,
                                                    std::string_view tableId, QueryOption query) {
  auto t = Table(projectId, tableId);
  if (!t) return errors::Err(t.error());
  Stmt s(db_->dialect);
  queryOptionFilter(s, query);
  if (s.where.empty()) return errors::Err(WhereRequired());
  Cond w = s.WhereClause();
  auto r = Exec(ctx, Finish(db_->dialect, Cond{"DELETE FROM " + *t + " WHERE " + w.sql, std::move(w.args)}));
  if (!r) return errors::Err(Wrap(r.error()));
  return r->affected;
}

errors::Result<std::int64_t> DBClient::PartialWrite(const Ctx& ctx, std::string_view projectId,
                                                    std::string_view tableId, Stmt cond, const Row& item,
                                                    const Layout& layout) {
  auto t = Table(projectId, tableId);
  if (!t) return errors::Err(t.error());
  if (cond.where.empty()) return errors::Err(WhereRequired());
  Cond set;
  auto add = [&](const std::string& col, const json::Value& v) {
    set.sql += (set.sql.empty() ? "" : ",") + GetField(col) + " = ?";
    set.args.push_back(v);
  };
  if (!layout.empty()) {
    json::Time now = json::Time::Now();
    for (const auto& c : layout) {
      if (!c.stored() || c.primary) continue;
      if (c.auto_time == entitys::AutoTime::OnSave) {
        add(c.name, json::Value(now));
        continue;
      }
      if (const json::Value* v = Get(item, c.name); v && !IsEmptyValue(*v)) add(c.name, *v);
    }
  } else {
    for (const auto& [k, v] : item) add(k, v);
  }
  if (set.sql.empty()) return 0;
  Cond w = cond.WhereClause();
  Cond c{"UPDATE " + *t + " SET " + set.sql + " WHERE " + w.sql, std::move(set.args)};
  c.args.insert(c.args.end(), w.args.begin(), w.args.end());
  auto r = Exec(ctx, Finish(db_->dialect, c));
  if (!r) return errors::Err(Wrap(r.error()));
  return r->affected;
}

errors::Result<std::int64_t> DBClient::Update(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                              const json::Value& id, const Row& item, const Layout& layout) {
  Stmt cond(db_->dialect);
  cond.Where(GetField("id") + " = ?", {id});
  if (!layout.empty()) KeyCond(db_->dialect, item, layout, cond);
  return PartialWrite(ctx, projectId, tableId, std::move(cond), item, layout);
}

errors::Result<std::int64_t> DBClient::UpdateOne(const Ctx& ctx, std::string_view projectId,
                                                 std::string_view tableId, const Row& item, const Layout& layout) {
  Stmt cond(db_->dialect);
  KeyCond(db_->dialect, item, layout, cond);
  return PartialWrite(ctx, projectId, tableId, std::move(cond), item, layout);
}

errors::Result<std::int64_t> DBClient::UpdateMany(const Ctx& ctx, std::string_view projectId,
                                                  std::string_view tableId, QueryOption query, const Row& item,
                                                  const Layout& layout) {
  Stmt cond(db_->dialect);
  queryOptionFilter(cond, query);
  if (!layout.empty()) KeyCond(db_->dialect, item, layout, cond);
  return PartialWrite(ctx, projectId, tableId, std::move(cond), item, layout);
}

errors::Result<std::int64_t> DBClient::WholeWrite(const Ctx& ctx, std::string_view projectId,
                                                  std::string_view tableId, Stmt cond, Row& item,
                                                  const Layout& layout, bool wrap) {
  auto t = Table(projectId, tableId);
  if (!t) return errors::Err(t.error());
  auto insert = [&]() -> errors::Result<std::int64_t> {
    Rows rows{item};
    auto r = Create(ctx, projectId, tableId, rows, layout);
    if (r) item = std::move(rows[0]);
    if (!r && !wrap) {
      if (const auto* cause = r.error().ERR.get(); cause) return errors::Err(errors::Plain(cause->Text()));
    }
    return r;
  };
  Stmt keyed(db_->dialect);
  if (!KeyCond(db_->dialect, item, layout, keyed)) return insert();
  for (auto& w : keyed.where) cond.where.push_back(std::move(w));
  Cond set;
  json::Time now = json::Time::Now();
  auto add = [&](const std::string& col, const json::Value& v) {
    set.sql += (set.sql.empty() ? "" : ",") + GetField(col) + " = ?";
    set.args.push_back(v);
  };
  if (!layout.empty()) {
    for (const auto& c : layout) {
      if (!c.stored() || c.primary) continue;
      if (c.auto_time == entitys::AutoTime::OnSave) {
        item[c.name] = json::Value(now);
      }
      const json::Value* v = Get(item, c.name);
      add(c.name, v ? *v : json::Value());
    }
  } else {
    for (const auto& [k, v] : item)
      if (k != "id") add(k, v);
  }
  if (set.sql.empty()) return 0;
  Cond w = cond.WhereClause();
  Cond c{"UPDATE " + *t + " SET " + set.sql + " WHERE " + w.sql, std::move(set.args)};
  c.args.insert(c.args.end(), w.args.begin(), w.args.end());
  auto r = Exec(ctx, Finish(db_->dialect, c));
  if (!r) return errors::Err(wrap ? Wrap(r.error()) : r.error());
  if (r->affected == 0) return insert();
  return r->affected;
}

errors::Result<std::int64_t> DBClient::Replace(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                               const json::Value& id, Row& item, const Layout& layout) {
  Stmt cond(db_->dialect);
  cond.Where(GetField("id") + " = ?", {id});
  return WholeWrite(ctx, projectId, tableId, std::move(cond), item, layout, true);
}

errors::Result<std::int64_t> DBClient::ReplaceOne(const Ctx& ctx, std::string_view projectId,
                                                  std::string_view tableId, Row& item, const Layout& layout) {
  return WholeWrite(ctx, projectId, tableId, Stmt(db_->dialect), item, layout, false);
}

errors::Result<std::int64_t> DBClient::ReplaceMany(const Ctx& ctx, std::string_view projectId,
                                                   std::string_view tableId, QueryOption query, Row& item,
                                                   const Layout& layout) {
  Stmt cond(db_->dialect);
  queryOptionFilter(cond, query);
  return WholeWrite(ctx, projectId, tableId, std::move(cond), item, layout, true);
}

// ---- transaction -------------------------------------------------------------------

errors::Result<void> DBClient::Transaction(const std::function<errors::Result<void>(SimpleClient&)>& fc) {
  auto tx = std::make_shared<Tx>();
  if (db_->dialect == kSqlite) tx->write_lock = std::unique_lock(db_->write_mu);
  auto lease = db_->pool->Get();
  if (!lease) return errors::Err(lease.error());
  tx->lease = std::move(*lease);
  Ctx ctx;
  DBClient bound(db_, tx);
  auto run = [&](const char* sql) { return (*tx->lease).Exec(SQL{sql, {}}); };
  if (auto b = run(db_->dialect == kSqlite ? "BEGIN IMMEDIATE" : "BEGIN"); !b) {
    tx->lease.MarkBroken();
    return errors::Err(b.error());
  }
  errors::Result<void> r;
  try {
    r = fc(bound);
  } catch (...) {
    if (!run("ROLLBACK")) tx->lease.MarkBroken();
    throw;
  }
  if (!r) {
    if (!run("ROLLBACK")) tx->lease.MarkBroken();
    return r;
  }
  if (auto c = run("COMMIT"); !c) {
    if (!run("ROLLBACK")) tx->lease.MarkBroken();
    return errors::Err(c.error());
  }
  return {};
}

}  // namespace nb::service::reldb
