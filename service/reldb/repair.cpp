// What the store's repairs rest on: the classification of database errors,
// per-project databases, and the migration of tables from column layouts.

#include <algorithm>
#include <openssl/sha.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <map>

#include "service/reldb/client.h"
#include "service/reldb/db_handle.h"

#include "json/text.h"

namespace nb::service::reldb {

namespace {

errors::ResponseError Wrap(const errors::ResponseError& e) { return errors::Wrap400Err(e, errors::kCodeStore); }

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The codes the drivers put in their error texts (driver.cpp): PostgreSQL's
// "... (SQLSTATE 42P01)" and MySQL's "Error 1146 (42S02): ...". Errors are
// told apart by these codes; SQLite has one code for every statement error,
// so its texts are all there is.
std::string_view PgState(const std::string& text) {
  auto p = text.rfind("(SQLSTATE ");
  if (p == std::string::npos || text.size() < p + 16) return {};
  return std::string_view(text).substr(p + 10, 5);
}

int MySQLErrno(const std::string& text) {
  if (text.rfind("Error ", 0) != 0) return 0;
  int no = 0;
  auto [end, ec] = std::from_chars(text.data() + 6, text.data() + text.size(), no);
  return ec == std::errc() && end != text.data() + 6 ? no : 0;
}

template <class... S>
bool OneOf(std::string_view code, S... codes) {
  return ((code == codes) || ...);
}

// "already exists" of a table, column, index or schema: another task got there first.
bool AlreadyExists(const errors::ResponseError& e) {
  std::string t = e.Error();
  if (OneOf(PgState(t), "42P07", "42701", "42P06", "23505")) return true;
  if (int no = MySQLErrno(t)) return no == 1050 || no == 1060 || no == 1061;
  return Has(t, "already exists") || Has(t, "duplicate column name");
}

std::string Sha1Hex8(const std::string& s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
  return buf;
}

std::string Literal(std::string_view d, const std::string& s) {
  std::string o = "'";
  for (char c : s) {
    if (c == '\'') o += '\'';
    if (c == '\\' && d == kMySQL) o += '\\';
    o += c;
  }
  return o + "'";
}

bool Indexed(const entitys::Column& c) {
  return c.primary || c.unique ||
         std::any_of(c.indexes.begin(), c.indexes.end(), [](const entitys::IndexPart& ix) { return !ix.lookup; });
}

// The column type written on the dialect.
std::string TypeSQL(std::string_view d, const entitys::Column& c) {
  using entitys::SqlType;
  switch (c.type) {
    case SqlType::Text:
      if (d == kSqlite) return "text";
      if (c.size > 0 && c.size <= 65535) return "varchar(" + std::to_string(c.size) + ")";
      if (c.size > 65535) {
        if (d == kPostgres) return "varchar(" + std::to_string(c.size) + ")";
        return c.size <= (1 << 24) ? "mediumtext" : "longtext";
      }
      if (d == kMySQL) return Indexed(c) ? "varchar(191)" : "longtext";
      return "text";
    case SqlType::Varchar:
      // MySQL and MariaDB need a length for varchar
      if (d == kMySQL) return Indexed(c) ? "varchar(191)" : "longtext";
      return "varchar";
    case SqlType::Integer:
      if (d == kSqlite) return "integer";
      if (c.size == 32) return d == kMySQL ? "int" : "integer";
      if (c.size == 8) return d == kMySQL ? "tinyint" : "smallint";
      return "bigint";
    case SqlType::Number:
      return d == kMySQL ? "double" : d == kPostgres ? "decimal" : "real";
    case SqlType::Boolean:
      return d == kSqlite ? "numeric" : "boolean";
    case SqlType::Time:
      if (d == kMySQL) return c.nullable ? "datetime(3) NULL" : "datetime(3)";
      return d == kPostgres ? "timestamptz" : "datetime";
    case SqlType::Jsonb:
      // MySQL and MariaDB know no jsonb; the text is kept as written.
      return d == kMySQL ? "longtext" : "jsonb";
    case SqlType::AutoID:
      return d == kMySQL ? "bigint unsigned AUTO_INCREMENT" : d == kPostgres ? "bigserial" : "integer";
  }
  return "text";
}

// MariaDB's default collations ignore letter case and trailing blanks, so
// "CaseOps", "caseops" and "CaseOps " would be one name there and three on
// SQLite and PostgreSQL. Text columns compare byte for byte, without padding,
// on every dialect. (Work-table ids still differ in more than letter case:
// the definition checks see to that on every store.)
constexpr std::string_view kMySQLExactCollation = "utf8mb4_nopad_bin";

bool TextColumn(const entitys::Column& c) {
  return c.type == entitys::SqlType::Text || c.type == entitys::SqlType::Varchar;
}

std::string CollateSQL(std::string_view d, const entitys::Column& c) {
  if (d != kMySQL || !TextColumn(c)) return "";
  return " CHARACTER SET utf8mb4 COLLATE " + std::string(kMySQLExactCollation);
}

// The full declaration of a column (without the table's key clause).
std::string ColumnSQL(std::string_view d, const entitys::Column& c, bool for_modify) {
  std::string s = GetField(d, c.name) + " " + TypeSQL(d, c) + CollateSQL(d, c);
  if (d == kSqlite && c.type == entitys::SqlType::AutoID) return s + " PRIMARY KEY AUTOINCREMENT";
  if (!c.nullable || c.primary) s += " NOT NULL";
  if (c.unique && !c.primary && !for_modify) s += " UNIQUE";
  if (d == kMySQL && !c.comment.empty()) s += " COMMENT " + Literal(d, c.comment);
  return s;
}

// MariaDB: the invisible generated column holding the lower-cased value of
// a folded column (left out of "SELECT *" and of inserts without a list).
std::string FoldedColumnSQL(const entitys::Column& c) {
  return GetField(kMySQL, c.name + std::string(kFoldedSuffix)) + " varchar(191) CHARACTER SET utf8mb4 COLLATE " +
         std::string(kMySQLExactCollation) + " AS (lower(" + GetField(kMySQL, c.name) + ")) VIRTUAL INVISIBLE";
}

struct IndexDef {
  std::string name;
  bool unique = false;
  std::vector<std::pair<int, std::string>> cols;  // priority, "col [DESC]"
  // the condition of a partial index ("col <> ''" per column that indexes
  // only values), empty for an index of every row
  std::string where;
};

// Whether an index's definition in the catalogue (sqlite_master.sql,
// pg_indexes.indexdef) keeps only the rows of a condition.
bool PartialDefinition(const std::string& def) { return def.find(" WHERE ") != std::string::npos; }

std::string IndexName(std::string name) {
  if (name.size() <= 64) return name;
  return name.substr(0, 56) + Sha1Hex8(name);
}

std::vector<IndexDef> Indexes(std::string_view d, std::string_view table, const Layout& layout) {
  std::map<std::string, IndexDef> by;
  std::vector<std::string> order;
  for (const auto& c : layout) {
    if (!c.stored()) continue;
    for (const auto& ix : c.indexes) {
      std::string name = ix.name;
      if (name.empty()) {
        name = "idx_" + std::string(table) + "_" + c.name;
        for (auto& ch : name)
          if (ch == '.') ch = '_';
      }
      name = IndexName(name);
      auto [it, fresh] = by.try_emplace(name);
      if (fresh) order.push_back(name), it->second.name = name;
      it->second.unique = it->second.unique || ix.unique;
      std::string col = GetField(d, c.name);
      // MariaDB indexes no whole long text: the first 191 characters, as an
      // indexed text column holds
      if (ix.lookup && d == kMySQL && TypeSQL(d, c).find("text") != std::string::npos) col += "(191)";
      it->second.cols.emplace_back(ix.priority, col + (ix.desc ? " DESC" : ""));
      // MariaDB has no partial indexes: its index holds every row
      if (ix.filled && d != kMySQL)
        it->second.where += (it->second.where.empty() ? "" : " AND ") + col + " <> ''";
    }
    // SQLite and PostgreSQL index the expression the lookups compare
    // (lower(col) = lower(?)); MariaDB, which has no expression indexes,
    // indexes a generated column of that value.
    if (c.folded) {
      std::string name = "idx_" + std::string(table) + "_" + c.name + "_lower";
      for (auto& ch : name)
        if (ch == '.') ch = '_';
      name = IndexName(name);
      auto [it, fresh] = by.try_emplace(name);
      if (fresh) order.push_back(name), it->second.name = name;
      it->second.cols.emplace_back(0, d == kMySQL ? GetField(d, c.name + std::string(kFoldedSuffix))
                                                  : "lower(" + GetField(d, c.name) + ")");
    }
  }
  std::vector<IndexDef> out;
  for (const auto& n : order) {
    auto def = by[n];
    std::stable_sort(def.cols.begin(), def.cols.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back(std::move(def));
  }
  return out;
}

// The catalogue's spelling of a declared type: (base name, length).
std::pair<std::string, std::int64_t> CatalogueType(std::string_view d, const entitys::Column& c) {
  std::string t = TypeSQL(d, c);
  std::int64_t len = 0;
  if (auto p = t.find('('); p != std::string::npos && t.rfind("varchar", 0) == 0) {
    len = std::strtoll(t.c_str() + p + 1, nullptr, 10);
    t = "varchar";
  }
  if (d == kPostgres) {
    static const std::map<std::string, std::string> pg = {{"bigint", "int8"},  {"integer", "int4"},
                                                          {"smallint", "int2"}, {"decimal", "numeric"},
                                                          {"boolean", "bool"},  {"bigserial", "int8"}};
    if (auto it = pg.find(t); it != pg.end()) t = it->second;
  } else if (d == kMySQL) {
    if (t.rfind("datetime", 0) == 0) t = "datetime";
    else if (t.rfind("bigint", 0) == 0) t = "bigint";
    else if (t == "boolean") t = "tinyint";
  }
  return {t, len};
}

// Width of a text column type; 0 when the type is not text.
std::int64_t TextWidth(const std::string& type, std::int64_t length) {
  if (type == "varchar" || type == "character varying" || type == "char" || type == "bpchar")
    return length > 0 ? length : std::numeric_limits<std::int64_t>::max();
  if (type == "tinytext") return 255;
  if (type == "text") return 65535 + (1LL << 40);  // PostgreSQL's text is unbounded; above every varchar
  if (type == "mediumtext") return 1LL << 24;
  if (type == "longtext") return std::numeric_limits<std::int64_t>::max();
  return 0;
}

// Rank of an integer column type; 0 when the type is not an integer.
int IntRank(const std::string& type) {
  static const std::map<std::string, int> ranks = {{"tinyint", 1}, {"int2", 2},   {"smallint", 2}, {"mediumint", 3},
                                                   {"int4", 4},    {"int", 4},    {"integer", 4},  {"int8", 5},
                                                   {"bigint", 5}};
  auto it = ranks.find(type);
  return it == ranks.end() ? 0 : it->second;
}

// An existing column changes type only where no stored value can be cut or
// reinterpreted: a text column may grow, an integer may widen. Anything else
// keeps the column as it is.
bool Widens(const ExistingColumn& have, const std::string& want, std::int64_t len) {
  std::int64_t from = TextWidth(have.type, have.length), to = TextWidth(want, len);
  if (from > 0 && to > 0) return to > from;
  int a = IntRank(have.type), b = IntRank(want);
  return a > 0 && b > 0 && b > a;
}

}  // namespace

// ---- classification ----------------------------------------------------------------

bool DBClient::CheckDBErr(std::string_view dbName, const errors::ResponseError& err) const {
  std::string t = err.Error();
  // the code says a schema is missing; the name says it is the project's
  if (db_->dialect == kPostgres) return PgState(t) == "3F000" && Has(t, "\"" + std::string(dbName) + "\"");
  if (db_->dialect == kMySQL) return MySQLErrno(t) == 1049 && Has(t, "'" + std::string(dbName) + "'");
  return false;
}

bool DBClient::CheckTableErr(const errors::ResponseError& err) const {
  std::string t = err.Error();
  if (db_->dialect == kPostgres) return PgState(t) == "42P01";
  if (db_->dialect == kMySQL) return MySQLErrno(t) == 1146;
  return Has(t, "no such table:");
}

bool DBClient::CheckColumnErr(const errors::ResponseError& err) const {
  std::string t = err.Error();
  if (db_->dialect == kPostgres) return PgState(t) == "42703";
  // MariaDB names the select list 'SELECT' where MySQL says 'field list'
  if (db_->dialect == kMySQL)
    return MySQLErrno(t) == 1054 && (Has(t, "in 'field list'") || Has(t, "in 'SELECT'"));
  return Has(t, "no such column:") || Has(t, "has no column named");
}

bool DBClient::CheckCacheErr(const errors::ResponseError& err) const {
  // 0A000 is "feature not supported" at large; the plan is what is stale here
  std::string t = err.Error();
  return db_->dialect == kPostgres && PgState(t) == "0A000" && Has(t, "cached plan");
}

bool DBClient::CheckDeadlockErr(const errors::ResponseError& err) const {
  std::string t = err.Error();
  if (db_->dialect == kPostgres) return OneOf(PgState(t), "40P01", "40001");
  if (db_->dialect == kMySQL) return MySQLErrno(t) == 1213;
  return false;
}

bool KeyTaken(const errors::ResponseError& err, std::string_view key) {
  std::string t = err.Error();
  // PostgreSQL names the primary key "<table>_pkey", MySQL and MariaDB
  // "PRIMARY" (MySQL 8 after the table's name), SQLite the table's column
  if (PgState(t) == "23505") return Has(t, "_pkey\"");
  if (MySQLErrno(t) == 1062) return Has(t, "'PRIMARY'") || Has(t, ".PRIMARY'");
  const std::string column = "." + std::string(key);
  return t.rfind("UNIQUE constraint failed: ", 0) == 0 && t.size() > column.size() &&
         t.compare(t.size() - column.size(), column.size(), column) == 0 && t.find(',') == std::string::npos;
}

errors::ResponseError DBClient::CheckErr(std::string_view dbName, const errors::ResponseError& err) const {
  if (CheckDBErr(dbName, err)) return ErrDBNotExist;
  if (CheckTableErr(err)) return ErrTableNotExist;
  if (CheckColumnErr(err)) return ErrUnknownColumn;
  if (CheckCacheErr(err)) return ErrCachePlan;
  return err;
}

// ---- per-project databases -------------------------------------------------------------

namespace {
errors::Result<void> CheckName(std::string_view name) {
  if (!util::projectx::ValidProjectID(name))
    return errors::Err(
        errors::Wrap400Err(errors::Errorf("invalid project id %q", std::string(name)), errors::kCodeBodyParse));
  return {};
}
}  // namespace

errors::Result<void> DBClient::CreateSchemaWithPostgres(std::string_view schemaName) {
  if (auto r = CheckName(schemaName); !r) return r;
  auto r = Exec(Ctx{}, SQL{"CREATE SCHEMA IF NOT EXISTS " + reldb::GetField(kPostgres, schemaName) + ";", {}});
  if (!r && !AlreadyExists(r.error())) return errors::Err(Wrap(r.error()));
  return {};
}

errors::Result<void> DBClient::DropSchemaWithPostgres(std::string_view schemaName) {
  if (auto r = CheckName(schemaName); !r) return r;
  auto r = Exec(Ctx{}, SQL{"DROP SCHEMA IF EXISTS " + reldb::GetField(kPostgres, schemaName) + " CASCADE;", {}});
  if (!r) return errors::Err(Wrap(r.error()));
  return {};
}

errors::Result<void> DBClient::CreateDatabaseWithMySQL(std::string_view dbName) {
  if (auto r = CheckName(dbName); !r) return r;
  auto r = Exec(Ctx{}, SQL{"CREATE DATABASE IF NOT EXISTS " + reldb::GetField(kMySQL, dbName) +
                               " DEFAULT CHARACTER SET = `utf8mb4` DEFAULT COLLATE = `" + std::string(kMySQLExactCollation) + "`;",
                           {}});
  if (!r) return errors::Err(Wrap(r.error()));
  return {};
}

errors::Result<void> DBClient::DropDatabaseWithMysql(std::string_view dbName) {
  if (auto r = CheckName(dbName); !r) return r;
  auto r = Exec(Ctx{}, SQL{"DROP DATABASE IF EXISTS " + reldb::GetField(kMySQL, dbName) + ";", {}});
  if (!r) return errors::Err(Wrap(r.error()));
  return {};
}

errors::Result<void> DBClient::CreateDB(std::string_view dbName) {
  if (auto r = CheckName(dbName); !r) return r;
  if (db_->dialect == kPostgres) return CreateSchemaWithPostgres(dbName);
  if (db_->dialect == kMySQL) return CreateDatabaseWithMySQL(dbName);
  return {};
}

errors::Result<void> DBClient::DropDB(std::string_view dbName) {
  if (auto r = CheckName(dbName); !r) return r;
  if (db_->dialect == kPostgres) return DropSchemaWithPostgres(dbName);
  if (db_->dialect == kMySQL) return DropDatabaseWithMysql(dbName);
  return {};
}

// ---- migration -------------------------------------------------------------------------

errors::Result<bool> DBClient::TableExists(std::string_view dbName, std::string_view tableName) {
  NB_TRY(CheckName(dbName));
  const std::string& d = db_->dialect;
  Cond c;
  if (d == kSqlite) {
    c = {"SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(tableName)}};
  } else {
    c = {"SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ?",
         {std::string(dbName), std::string(tableName)}};
  }
  auto r = Query(Ctx{}, Finish(d, c));
  NB_TRY(r);
  return CountOf(*r) > 0;
}

errors::Result<bool> Access::RenameTable(const Ctx&, std::string_view, std::string_view, std::string_view) {
  return errors::Err(errors::Plain("rename table is not supported here"));
}

errors::Result<std::int64_t> Access::InsertCells(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                 std::span<json::Value> cells, const Layout& layout) {
  const std::size_t width = layout.size();
  if (width == 0) return 0;
  Rows rows(cells.size() / width);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t i = 0; i < width; ++i)
      if (layout[i].stored()) rows[r].insert_or_assign(layout[i].name, cells[r * width + i]);
  auto n = Insert(ctx, projectId, tableId, rows, layout);
  if (!n) return n;
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t i = 0; i < width; ++i)
      if (layout[i].stored())
        if (auto it = rows[r].find(layout[i].name); it != rows[r].end()) cells[r * width + i] = std::move(it->second);
  return n;
}

errors::Result<std::int64_t> Access::IncrementByID(const Ctx&, std::string_view, std::string_view, const json::Value&,
                                                   const Row&) {
  return errors::Err(errors::Plain("increments are not supported here"));
}

errors::Result<void> Access::FindByIDForUpdate(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                               const json::Value& id, Row& result, const Layout& layout) {
  return FindByID(ctx, projectId, tableId, id, result, layout);
}

errors::Result<bool> DBClient::RenameTable(const Ctx& ctx, std::string_view projectId, std::string_view from,
                                           std::string_view to) {
  auto src = Table(projectId, from);
  NB_TRY(src);
  auto dst = Table(projectId, to);
  NB_TRY(dst);
  auto exists = TableExists(projectId, from);
  NB_TRY(exists);
  if (!*exists) return false;
  const std::string& d = db_->dialect;
  std::string sql = d == kMySQL ? "RENAME TABLE " + *src + " TO " + *dst
                                : "ALTER TABLE " + *src + " RENAME TO " + GetField(to);
  if (auto r = Exec(ctx, SQL{sql, {}}); !r) return errors::Err(Wrap(r.error()));
  return true;
}

errors::Result<bool> DBClient::DropFoldedKey(const Ctx& ctx, std::string_view dbName, std::string_view tableName,
                                             std::string_view column) {
  NB_TRY(CheckName(dbName));
  auto qt = Table(dbName, tableName);
  NB_TRY(qt);
  const std::string& d = db_->dialect;
  const std::string db(dbName), table(tableName), key = std::string(column) + std::string(kFoldedSuffix);
  std::vector<std::string> drops;
  if (d == kMySQL) {
    // the generated column goes, and its index with it
    Cond c{"SELECT count(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND "
           "COLUMN_NAME = ?",
           {db, table, key}};
    auto r = Query(ctx, Finish(d, c));
    NB_TRY(r);
    if (CountOf(*r) > 0) drops.push_back("ALTER TABLE " + *qt + " DROP COLUMN " + reldb::GetField(d, key));
  } else {
    // the index of lower(column), whatever its name: a renamed table keeps
    // the names its indexes were made with
    // (SQLite's sqlite_master has no key and is read whole: only a table
    // with an expression index, as the schema in memory tells, is looked
    // up there)
    Cond c = d == kSqlite ? Cond{"SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ?", {table}}
                          : Cond{"SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = ? AND tablename = ?",
                                 {db, table}};
    if (d == kSqlite) {
      auto expr = Query(ctx, Finish(d, Cond{"SELECT count(*) FROM pragma_index_list(?) il WHERE EXISTS (SELECT 1 FROM "
                                            "pragma_index_xinfo(il.name) x WHERE x.cid = -2)",
                                            {table}}));
      NB_TRY(expr);
      if (CountOf(*expr) == 0) return false;
    }
    auto r = Query(ctx, Finish(d, c));
    NB_TRY(r);
    const std::string col(column);
    for (std::size_t i = 0; i < r->size(); ++i) {
      const json::Value* cells = &r->at(i, 0);
      if (r->columns.size() < 2 || !cells[0].is_string() || !cells[1].is_string()) continue;
      std::string def = *cells[1].if_string();
      std::erase(def, '"');
      // PostgreSQL spells the expression of a varchar column lower((id)::text)
      if (def.find("lower(" + col + ")") == std::string::npos && def.find("lower((" + col + ")::") == std::string::npos)
        continue;
      drops.push_back("DROP INDEX IF EXISTS " + (d == kPostgres ? reldb::GetField(d, db) + "." : std::string()) +
                      reldb::GetField(d, *cells[0].if_string()));
    }
  }
  for (const auto& sql : drops)
    if (auto r = Exec(ctx, SQL{sql, {}}); !r) return errors::Err(Wrap(r.error()));
  return !drops.empty();
}

errors::Result<ExistingColumns> ReadColumns(std::string_view d, std::string_view dbName, std::string_view tableName,
                                            const std::function<errors::Result<ResultSet>(const SQL&)>& query) {
  Cond c;
  if (d == kSqlite) {
    c = {"SELECT name, type, \"notnull\" FROM pragma_table_info(?)", {std::string(tableName)}};
  } else if (d == kPostgres) {
    c = {"SELECT column_name, udt_name, character_maximum_length, is_nullable FROM information_schema.columns "
         "WHERE table_schema = ? AND table_name = ?",
         {std::string(dbName), std::string(tableName)}};
  } else {
    c = {"SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, IS_NULLABLE, COLLATION_NAME, COLUMN_TYPE "
         "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
         {std::string(dbName), std::string(tableName)}};
  }
  auto r = query(Finish(d, c));
  NB_TRY(r);
  ExistingColumns have;
  for (std::size_t i = 0; i < r->size(); ++i) {
    const json::Value* cells = &r->at(i, 0);
    std::size_t n = r->columns.size();
    if (n < 3 || !cells[0].is_string()) continue;
    ExistingColumn e;
    if (cells[1].is_string()) e.type = text::ToLower(*cells[1].if_string());
    if (d == kSqlite) {
      e.nullable = !(cells[2].is_integer() && cells[2].get_int().value_or(0) != 0);
    } else {
      if (cells[2].is_integer()) e.length = *cells[2].if_int();
      else if (cells[2].is_float()) e.length = static_cast<std::int64_t>(*cells[2].if_double());
      e.nullable = n > 3 && cells[3].is_string() && *cells[3].if_string() == "YES";
      if (n > 5 && cells[4].is_string()) e.collation = *cells[4].if_string();
      if (n > 5 && cells[5].is_string()) e.column_type = *cells[5].if_string();
    }
    have[*cells[0].if_string()] = e;
  }
  return have;
}

namespace {

// The key of an index in the catalogue: MySQL names indexes per table.
std::string IndexKey(std::string_view d, std::string_view table, const std::string& name) {
  if (d == kMySQL) return std::string(table) + "/" + name;
  // PostgreSQL keeps the first 63 bytes of a name
  return d == kPostgres ? name.substr(0, 63) : name;
}

// Every table and index of the database, in one read of its catalogue.
errors::Result<Catalogue::Tables> ReadCatalogue(std::string_view d, std::string_view dbName,
                                                const std::function<errors::Result<ResultSet>(const SQL&)>& query) {
  Catalogue::Tables out;
  auto names = [&](const Cond& c, auto&& add) -> errors::Result<void> {
    auto r = query(Finish(d, c));
    NB_TRY(r);
    for (std::size_t i = 0; i < r->size(); ++i) add(&r->at(i, 0), r->columns.size());
    return {};
  };
  auto text = [](const json::Value& v) { return v.is_string() ? *v.if_string() : std::string(); };
  if (d == kSqlite) {
    auto r = names({"SELECT type, name, sql FROM sqlite_master WHERE type IN ('table', 'index')", {}},
                   [&](const json::Value* cells, std::size_t n) {
                     if (text(cells[0]) == "table") {
                       out.tables.insert(text(cells[1]));
                       return;
                     }
                     out.indexes.insert(text(cells[1]));
                     if (n > 2 && PartialDefinition(text(cells[2]))) out.partial.insert(text(cells[1]));
                   });
    NB_TRY(r);
    return out;
  }
  std::string db(dbName);
  if (auto r = names({"SELECT table_name FROM information_schema.tables WHERE table_schema = ?", {db}},
                     [&](const json::Value* cells, std::size_t) { out.tables.insert(text(cells[0])); });
      !r)
    return errors::Err(r.error());
  Cond ix = d == kPostgres
                ? Cond{"SELECT indexname, indexname, indexdef FROM pg_indexes WHERE schemaname = ?", {db}}
                : Cond{"SELECT TABLE_NAME, INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ?", {db}};
  if (auto r = names(ix,
                     [&](const json::Value* cells, std::size_t n) {
                       std::string k = IndexKey(d, text(cells[0]), text(cells[1]));
                       if (n > 2 && PartialDefinition(text(cells[2]))) out.partial.insert(k);
                       out.indexes.insert(std::move(k));
                     });
      !r)
    return errors::Err(r.error());
  return out;
}

// The statement that makes the table qt of the layout's stored columns.
std::string CreateTableSQL(const std::string& d, const std::string& qt, const Layout& layout) {
  std::string sql = "CREATE TABLE " + qt + " (";
  std::vector<std::string> keys;
  bool first = true, sqlite_auto = false;
  for (const auto& c : layout) {
    if (!c.stored()) continue;
    sql += (first ? "" : ",") + ColumnSQL(d, c, false);
    first = false;
    if (c.primary) keys.push_back(GetField(d, c.name));
    if (d == kSqlite && c.type == entitys::SqlType::AutoID) sqlite_auto = true;
  }
  if (d == kMySQL)
    for (const auto& c : layout)
      if (c.stored() && c.folded) sql += "," + FoldedColumnSQL(c);
  if (!keys.empty() && !sqlite_auto) {
    sql += ",PRIMARY KEY (";
    for (std::size_t i = 0; i < keys.size(); ++i) sql += (i ? "," : "") + keys[i];
    sql += ")";
  }
  sql += ")";
  return sql;
}

// The catalogue read of one index: its definition (SQLite, PostgreSQL) or
// whether it is there (MySQL).
Cond IndexLookup(const std::string& d, std::string_view dbName, std::string_view tableName,
                 const std::string& index) {
  if (d == kSqlite) return {"SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?", {index}};
  if (d == kPostgres)
    return {"SELECT indexdef FROM pg_indexes WHERE schemaname = ? AND indexname = ?",
            {std::string(dbName), index.substr(0, 63)}};
  return {"SELECT count(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND "
          "INDEX_NAME = ?",
          {std::string(dbName), std::string(tableName), index}};
}

struct OwnSchemaChange {
  OwnSchemaChange() { ++tls_own_schema_change; }
  ~OwnSchemaChange() { --tls_own_schema_change; }
};

}  // namespace

errors::Result<void> DBClient::Migrate(const Ctx& ctx, std::string_view dbName, std::string_view tableName,
                                       const Layout& layout) {
  const std::string& d = db_->dialect;
  if (auto r = CheckName(dbName); !r) return r;
  auto qt = Table(dbName, tableName);
  NB_TRY(qt);
  OwnSchemaChange own;
  auto query = [&](const SQL& q) { return Query(ctx, q); };
  // Inside a transaction the schema statements may still roll back: the
  // catalogue is neither read nor kept there.
  const bool cached = !tx_;
  const std::string key = Catalogue::Key(d, dbName);
  const std::string table(tableName);
  Catalogue& cat = db_->catalogue;
  // whether the catalogue's names are at hand (read once when not)
  auto listed = [&]() -> errors::Result<bool> {
    if (!cached) return false;
    if (cat.Listed(key)) return true;
    auto read = ReadCatalogue(d, dbName, query);
    NB_TRY(read);
    cat.Put(key, std::move(*read));
    return true;
  };
  auto names = listed();
  NB_TRY(names);
  std::optional<bool> there = *names ? cat.HasTable(key, table) : std::nullopt;
  if (!there) {
    auto e = TableExists(dbName, tableName);
    NB_TRY(e);
    there = *e;
  }
  bool exists = *there;
  auto run = [&](const std::string& sql) -> errors::Result<void> {
    auto r = Exec(ctx, SQL{sql, {}});
    if (!r && !AlreadyExists(r.error())) return errors::Err(r.error());
    return {};
  };
  std::optional<ExistingColumns> have;
  if (exists) {
    if (cached) have = cat.Columns(key, table);
    if (!have) {
      auto r = ReadColumns(d, dbName, tableName, query);
      NB_TRY(r);
      // a table listed but without columns went elsewhere
      if (r->empty()) {
        exists = false;
        if (cached) cat.Forget(key);
      } else {
        have = std::move(*r);
      }
    }
  }
  if (!exists) {
    auto made = Exec(ctx, SQL{CreateTableSQL(d, *qt, layout), {}});
    if (!made && !AlreadyExists(made.error())) return errors::Err(made.error());
    if (made) {
      if (cached) {
        cat.AddTable(key, table);
        cat.ForgetColumns(key, table);
      }
      if (d == kPostgres) {
        for (const auto& c : layout)
          if (c.stored() && !c.comment.empty())
            if (auto r = run("COMMENT ON COLUMN " + *qt + "." + GetField(c.name) + " IS " + Literal(d, c.comment)); !r)
              return r;
      }
    } else {
      // made elsewhere meanwhile: its columns as they are
      if (cached) cat.Forget(key);
      auto r = ReadColumns(d, dbName, tableName, query);
      NB_TRY(r);
      have = std::move(*r);
      exists = true;
    }
  }
  if (exists) {
    bool changed = false;
    auto alter = [&](const std::string& sql) {
      changed = true;
      return run(sql);
    };
    for (const auto& col : layout) {
      if (!col.stored()) continue;
      if (d == kMySQL && col.folded && !have->count(col.name + std::string(kFoldedSuffix)))
        if (auto r2 = alter("ALTER TABLE " + *qt + " ADD COLUMN " + FoldedColumnSQL(col)); !r2) return r2;
      auto it = have->find(col.name);
      if (it == have->end()) {
        if (auto r2 = alter("ALTER TABLE " + *qt + " ADD COLUMN " + ColumnSQL(d, col, false)); !r2) return r2;
        if (d == kPostgres && !col.comment.empty())
          if (auto r2 = run("COMMENT ON COLUMN " + *qt + "." + GetField(col.name) + " IS " + Literal(d, col.comment));
              !r2)
            return r2;
        continue;
      }
      // a text column of an older table takes the exact collation, its type
      // and null rule as they are
      if (d == kMySQL && TextColumn(col) && !it->second.collation.empty() && !it->second.column_type.empty() &&
          it->second.collation != kMySQLExactCollation) {
        std::string sql = "ALTER TABLE " + *qt + " MODIFY COLUMN " + GetField(col.name) + " " + it->second.column_type +
                          CollateSQL(d, col) + (it->second.nullable ? " NULL" : " NOT NULL");
        if (!col.comment.empty()) sql += " COMMENT " + Literal(d, col.comment);
        if (auto r2 = alter(sql); !r2) return r2;
      }
      if (d == kSqlite || col.type == entitys::SqlType::AutoID || col.type == entitys::SqlType::Varchar ||
          col.type == entitys::SqlType::Jsonb)
        continue;
      auto [want, len] = CatalogueType(d, col);
      bool want_null = col.nullable && !col.primary;
      bool type_differs = it->second.type != want || (len > 0 && it->second.length != len);
      // Never narrow or reinterpret stored values, and never impose NOT NULL
      // on a column that may already hold NULLs: only widening and relaxing.
      bool type_change = type_differs && Widens(it->second, want, len);
      bool null_differs = it->second.nullable != want_null && want_null;
      if (!type_change && !null_differs) continue;
      type_differs = type_change;
      std::string qc = GetField(col.name);
      if (d == kMySQL) {
        entitys::Column target = col;
        if (it->second.nullable) target.nullable = true;
        // MODIFY restates the whole column: only for a type that widens
        if (!type_change) continue;
        if (auto r2 = alter("ALTER TABLE " + *qt + " MODIFY COLUMN " + ColumnSQL(d, target, true)); !r2) return r2;
      } else {
        if (type_differs) {
          std::string ty = TypeSQL(d, col);
          if (auto r2 = alter("ALTER TABLE " + *qt + " ALTER COLUMN " + qc + " TYPE " + ty + " USING " + qc + "::" + ty);
              !r2)
            return r2;
        }
        if (null_differs)
          if (auto r2 = alter("ALTER TABLE " + *qt + " ALTER COLUMN " + qc +
                              (want_null ? " DROP NOT NULL" : " SET NOT NULL"));
              !r2)
            return r2;
      }
    }
    // the columns are read again after a change, else kept as they are
    if (cached) {
      if (changed) cat.ForgetColumns(key, table);
      else cat.PutColumns(key, table, std::move(*have));
    }
  }
  // declared indexes that are missing, and those whose rows differ from the
  // declaration (an index of every row where only filled values are
  // declared, or the reverse): these are made again under their name, the
  // table's rows untouched
  auto indexNames = listed();
  NB_TRY(indexNames);
  for (const auto& ix : Indexes(d, tableName, layout)) {
    const std::string ixKey = IndexKey(d, tableName, ix.name);
    const bool partial = !ix.where.empty();
    std::optional<bool> has = *indexNames ? cat.HasIndex(key, ixKey) : std::nullopt;
    bool stale = false;
    if (has) {
      if (*has) {
        if (d == kMySQL || cat.IsPartial(key, ixKey).value_or(partial) == partial) continue;
        stale = true;
      }
    } else {
      auto r = Query(ctx, Finish(d, IndexLookup(d, dbName, tableName, ix.name)));
      NB_TRY(r);
      if (d == kMySQL) {
        if (CountOf(*r) > 0) continue;
      } else if (r->size() > 0) {
        const json::Value& def = r->at(0, 0);
        if (PartialDefinition(def.is_string() ? *def.if_string() : std::string()) == partial) continue;
        stale = true;
      }
    }
    if (stale) {
      std::string drop = "DROP INDEX IF EXISTS " + (d == kPostgres ? GetField(std::string(dbName)) + "." : std::string()) +
                         GetField(ix.name);
      if (auto r2 = Exec(ctx, SQL{drop, {}}); !r2) return errors::Err(r2.error());
    }
    std::string sql = std::string(ix.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + GetField(ix.name) + " ON " +
                      *qt + " (";
    for (std::size_t i = 0; i < ix.cols.size(); ++i) sql += (i ? "," : "") + ix.cols[i].second;
    sql += ")";
    if (partial) sql += " WHERE " + ix.where;
    if (auto r2 = run(sql); !r2) return r2;
    if (cached) cat.AddIndex(key, ixKey, partial);
  }
  // what a transaction changed is read again once it ended
  if (!cached) cat.Forget(key);
  return {};
}

errors::Result<void> DBClient::CreateTable(const Ctx& ctx, std::string_view dbName, std::string_view tableName,
                                           const Layout& layout) {
  if (layout.empty()) return {};
  std::optional<bool> known;
  if (!tx_) known = db_->catalogue.HasTable(Catalogue::Key(db_->dialect, dbName), std::string(tableName));
  if (known) {
    if (*known) return {};
  } else {
    auto exists = TableExists(dbName, tableName);
    if (exists && *exists) return {};
  }
  auto m = Migrate(ctx, dbName, tableName, layout);
  if (m) return {};
  if (CheckDBErr(dbName, m.error()))
    if (auto r = CreateDB(dbName); !r) return r;
  // on MySQL a table of a missing database reports the database only here
  if (auto m2 = Migrate(ctx, dbName, tableName, layout); !m2) return errors::Err(Wrap(m2.error()));
  return {};
}

errors::Result<void> DBClient::UpdateTable(const Ctx& ctx, std::string_view dbName, std::string_view tableName,
                                           const Layout& layout) {
  if (layout.empty()) return {};
  auto m = Migrate(ctx, dbName, tableName, layout);
  if (m) return {};
  // the first table of a project also brings its database or schema
  if (!CheckDBErr(dbName, m.error())) return errors::Err(Wrap(m.error()));
  if (auto c = CreateDB(dbName); !c) return errors::Err(Wrap(c.error()));
  if (auto m2 = Migrate(ctx, dbName, tableName, layout); !m2) return errors::Err(Wrap(m2.error()));
  return {};
}

}  // namespace nb::service::reldb
