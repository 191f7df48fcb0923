/*
 * Turns rows into CQL inserts and creates or widens tables to fit them. Write passes each row to
 * verifyColumn, which compares its fields with the column cache, or with the table itself when the
 * cache does not know it, and sends the needed DDL. Write then encodes the values by the cached
 * types and sends the remaining rows as one batch. A row that fails is logged and left out, so an
 * error returned by Write comes from the batch alone.
 */
#include "service/tsdb/cassandra.h"

#include "errors/format.h"
#include "json/text.h"
#include "logger/logger.h"
#include "service/tsdb/tdengine.h"

namespace nb::service::tsdb {

namespace {

// Doubles each inner quote, which is how CQL escapes one inside a quoted identifier: a"b becomes
// "a""b".
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  return out + "\"";
}

// Picks the column type for a field's first value. An integer makes an int column, and a later
// double for that field is then refused by SameType; null, arrays and objects have no type here
// and give an error.
errors::Result<std::string> CqlType(const json::Value& v) {
  if (v.if_string()) return std::string("varchar");
  if (v.if_double()) return std::string("double");
  if (v.if_bool()) return std::string("BOOLEAN");
  if (v.if_int() || v.if_uint()) return std::string("int");
  return errors::Err(errors::New(kMsgCqlKind));
}

// CQL treats text as another name for varchar, and lower-casing lets CqlType's BOOLEAN match the
// boolean that the server reports.
bool SameType(const std::string& a, const std::string& b) {
  auto norm = [](std::string s) {
    s = text::ToLower(std::move(s));
    return s == "text" ? std::string("varchar") : s;
  };
  return norm(a) == norm(b);
}

}  // namespace

Built Cassandra::New(const config::TSDBConf& conf) {
  auto level = cql::Consistency(conf.Cassandra.Consistency);
  if (!level) return errors::Err(errors::Errorf(kMsgCqlConsistency, conf.Cassandra.Consistency));
  cql::Options o;
  o.Hosts = conf.Cassandra.Addrs;
  o.Keyspace = conf.DBName;
  o.Consistency = *level;
  if (conf.Timeout > 0) o.ConnectTimeout = std::chrono::seconds(conf.Timeout);
  // A MaxConn below 1, negative values included, becomes one connection per host; the cast would
  // turn a negative number into a huge one.
  o.PerHost = static_cast<std::size_t>(conf.MaxConn < 1 ? 1 : conf.MaxConn);
  if (!conf.Cassandra.Username.empty() && !conf.Cassandra.Password.empty()) {
    o.Username = conf.Cassandra.Username;
    o.Password = conf.Cassandra.Password;
  }
  auto c = std::shared_ptr<Cassandra>(new Cassandra());
  c->session_ = std::make_unique<cql::Session>(std::move(o));
  // The cleanup holds no share of the client, so keeping the cleanup around does not keep the
  // client alive.
  std::weak_ptr<Cassandra> weak = c;
  Cleanup cleanup = [weak] {
    if (auto self = weak.lock()) self->session_->Close();
  };
  return std::pair<std::shared_ptr<TSDB>, Cleanup>{c, cleanup};
}

errors::Result<void> Cassandra::verifyColumn(const Call& c, const std::string& table,
                                             const std::map<std::string, json::Value>& fields) {
  // Held through the read and the DDL as well, so two writers of this client cannot both create a
  // table or add the same column.
  std::lock_guard hold(lock_);
  // Names are checked before a statement is sent, because they become part of its text.
  for (const auto& [k, v] : fields)
    if (!PointNameFits(k)) return errors::Err(errors::Errorf(kMsgCqlFieldName, k));
  auto alter = [&](const std::string& k, const std::string& type) {
    return "alter table " + Quoted(table) + " add " + Quoted(k) + " " + type + ";";
  };
  if (auto it = tableColumns_.find(table); it != tableColumns_.end()) {
    for (const auto& [k, v] : fields) {
      auto type = CqlType(v);
      NB_TRY(type);
      if (auto col = it->second.find(k); col != it->second.end()) {
        if (!SameType(col->second, *type)) return errors::Err(errors::Errorf(kMsgCqlType, *type, col->second));
        continue;
      }
      auto sql = alter(k, *type);
      if (auto r = session_->Exec({.Query = sql}, c.Deadline); !r)
        return errors::Err(errors::Errorf(kMsgCqlCachedAlter, sql, r.error().Error()));
      // Cached after each single ALTER, so if a later field fails, the columns already added stay
      // known.
      it->second[k] = text::ToLower(*type);
    }
    return {};
  }
  std::map<std::string, std::string> columns;
  const std::string sql = "select * from " + Quoted(table) + " limit 1;";
  if (auto r = session_->Query({.Query = sql}, c.Deadline); !r) {
    // A missing table is told from other failures by the server's message. It leaves columns
    // empty, which leads to the CREATE below.
    if (r.error().Error().find("unconfigured table") == std::string::npos)
      return errors::Err(errors::Errorf(kMsgCqlColumns, sql, r.error().Error()));
  } else {
    for (const auto& col : r->Columns) columns[col.Name] = col.Type;
  }
  // The columns come from the result's metadata, so an existing table without rows still reports
  // its key columns; empty therefore means there is no table yet.
  const bool fresh = columns.empty();
  std::vector<std::pair<std::string, std::string>> added;
  for (const auto& [k, v] : fields) {
    auto type = CqlType(v);
    NB_TRY(type);
    if (auto col = columns.find(k); col != columns.end()) {
      if (!SameType(col->second, *type)) return errors::Err(errors::Errorf(kMsgCqlType, *type, col->second));
      continue;
    }
    // An existing table gets one ALTER per missing field, while the fields of a new one are
    // collected for a single CREATE.
    if (!fresh) {
      auto a = alter(k, *type);
      if (auto r = session_->Exec({.Query = a}, c.Deadline); !r)
        return errors::Err(errors::Errorf(kMsgCqlAlter, a, r.error().Error()));
      columns[k] = text::ToLower(*type);
      continue;
    }
    added.emplace_back(k, *type);
  }
  if (!added.empty()) {
    std::string defs;
    for (const auto& [k, type] : added) defs += (defs.empty() ? "" : ",") + Quoted(k) + " " + type;
    const std::string create = "create table " + Quoted(table) + " (id text,time timestamp," + defs +
                               ", primary key (id, time)) WITH CLUSTERING ORDER BY (time DESC);";
    if (auto r = session_->Exec({.Query = create}, c.Deadline); !r)
      return errors::Err(errors::Errorf(kMsgCqlCreate, create, r.error().Error()));
    for (const auto& [k, type] : added) columns[k] = text::ToLower(type);
  }
  // cached only now that the read or the creation succeeded (a missing
  // table that nothing created stays unknown)
  if (!columns.empty()) tableColumns_[table] = std::move(columns);
  return {};
}

errors::Result<void> Cassandra::Write(const Call& c, const std::string& project, const std::vector<Row>& rows) {
  if (rows.empty()) return {};
  std::vector<cql::Statement> batch;
  for (const auto& row : rows) {
    const std::string table = "s_" + project + "_" + row.TableName;
    if (auto r = verifyColumn(c, table, row.Fields); !r) {
      logger::Errorf(kMsgCqlRow, r.error().Error());
      continue;
    }
    // Copied under the lock, so that encoding can run without it. verifyColumn has let go of lock_
    // by now and has left an entry for every field of the row.
    std::map<std::string, std::string> types;
    {
      std::lock_guard hold(lock_);
      types = tableColumns_[table];
    }
    cql::Statement s;
    // cols, marks and s.Values must grow together and in the same order, since values are bound to
    // the marks by position.
    std::string cols = "\"time\",\"id\"", marks = "?,?";
    s.Values.push_back(cql::Bigint(row.Ts.UnixMilli()));
    auto id = row.Tags.find("id");
    s.Values.push_back(cql::Text(id == row.Tags.end() ? std::string() : id->second));
    bool ok = true;
    for (const auto& [k, v] : row.Fields) {
      auto b = cql::Encode(v, types[k]);
      if (!b) {
        logger::Errorf(kMsgCqlRow, b.error().Error());
        ok = false;
        break;
      }
      cols += "," + Quoted(k);
      marks += ",?";
      s.Values.push_back(std::move(*b));
    }
    // One value that cannot be encoded drops the whole row, so no row is stored with part of its
    // fields.
    if (!ok) continue;
    s.Query = "INSERT INTO " + Quoted(table) + " (" + cols + ") VALUES (" + marks + ")";
    logger::Debugf("Cassandra 插入语句 %s", s.Query);
    batch.push_back(std::move(s));
  }
  if (batch.empty()) return {};
  return session_->Batch(batch, c.Deadline);
}

errors::Result<std::vector<QueryResult>> Cassandra::Query(const Call& c, const std::string&,
                                                          const std::string& statement) {
  auto r = session_->Query({.Query = statement}, c.Deadline);
  NB_TRY(r);
  Series s;
  for (const auto& col : r->Columns) s.Columns.push_back(col.Name);
  // Text holding a colon or a NUL goes through TaosCell, which rewrites times: 2023-05-04
  // 10:20:30.12 comes back as 2023-05-04T10:20:30.120+08:00.
  for (auto& row : r->Values)
    for (auto& cell : row)
      if (const auto* t = cell.if_string(); t && (t->find(':') != std::string::npos || t->find('\0') != std::string::npos))
        cell = json::Value(TaosCell(*t));
  s.Values = std::move(r->Values);
  QueryResult q;
  q.Series.push_back(std::move(s));
  // pushed, not braced: a braced list would copy every row
  std::vector<QueryResult> out;
  out.push_back(std::move(q));
  return out;
}

}  // namespace nb::service::tsdb
