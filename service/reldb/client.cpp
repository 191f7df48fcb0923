#include "service/reldb/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <type_traits>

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
const errors::ResponseError ErrOuterClientInTransaction =
    errors::Plain("store used inside its own transaction: the callback must use the transaction handle it was given");

bool Columns::Names(std::string_view column) const {
  for (const auto& n : named_)
    if (n == column) return true;
  return false;
}

bool Columns::Carries(std::string_view column) const {
  // the body's members are read without regard to case, so they name their
  // columns the same way
  auto same = [&](const std::string& m) {
    if (m.size() != column.size()) return false;
    for (std::size_t i = 0; i < m.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(m[i])) != std::tolower(static_cast<unsigned char>(column[i])))
        return false;
    return true;
  };
  for (const auto& m : sent_)
    if (same(m)) return true;
  return false;
}

// ---- handle ------------------------------------------------------------------------

// The connection of an open transaction (and on SQLite the write turn).
struct DBClient::Conn {
  // the write turn outlives the lease: the connection is back in its pool
  // before the next writer, woken by the unlock, asks for it
  std::unique_lock<std::mutex> write_lock;
  Pool::Lease lease;
  // PostgreSQL: the transaction's inserts wait to go to the server together,
  // before its next statement or with its commit (one wait instead of one
  // per statement). When a waiting insert fails, the run is spoiled and runs
  // again statement by statement, so that the callback meets each failure
  // where it always did.
  // The BEGIN waits too: a transaction of inserts alone reaches the server
  // whole, in one pipeline with its commit.
  struct Later {
    Ctx ctx;
    SQL q;
    std::int64_t rows = 0;
    SQL witness;  // counts the insert's first row by its id (no text: no id column)
  };
  bool defer = false;
  bool spoiled = false;
  bool begun = true;  // the BEGIN was sent
  std::vector<Later> later;
  // Whether a statement of the transaction may have written, and what tells
  // its commit's outcome should the connection be lost before the answer.
  bool wrote = false;
  CommitMark mark;
};

enum class DBClient::Missing {
  Empty,          // a missing database or table reads as nothing
  ReadNotFound,   // ... is 404 with the not-found code
  WriteNotFound,  // ... is 404 with the store code
  Create,         // ... is created, and the call runs once more
};

namespace {

errors::ResponseError Wrap(const errors::ResponseError& e) { return errors::Wrap400Err(e, errors::kCodeStore); }

constexpr const char* kEndedWhileIdle = "reldb: the server ended the connection while it was idle";

errors::ResponseError WhereRequired() { return Wrap(errors::Plain(kWhereRequired)); }

// Appends to out the value lists of an insert of n rows of width
// placeholders each, as "(?,?),(?,?)" or numbered "($1,$2),($3,$4)"; the
// last few shapes are kept per thread, within a bound of bytes.
void AppendValueLists(std::string& out, bool numbered, std::size_t n, std::size_t width) {
  struct Shape {
    bool numbered;
    std::size_t n, width;
    std::string text;
  };
  constexpr std::size_t kKeptShapes = 8, kKeptBytes = 128 * 1024;
  thread_local std::vector<Shape> kept;
  for (const auto& s : kept)
    if (s.numbered == numbered && s.n == n && s.width == width) {
      out += s.text;
      return;
    }
  const std::size_t from = out.size();
  out.reserve(from + n * (width * (numbered ? 7 : 2) + 3));
  std::size_t next = 1;
  for (std::size_t r = 0; r < n; ++r) {
    out += r ? ",(" : "(";
    for (std::size_t i = 0; i < width; ++i) {
      if (i) out += ',';
      if (numbered) {
        out += '$';
        out += std::to_string(next++);
      } else {
        out += '?';
      }
    }
    out += ')';
  }
  const std::size_t size = out.size() - from;
  if (size > kKeptBytes) return;
  std::size_t bytes = size;
  for (const auto& s : kept) bytes += s.text.size();
  while (!kept.empty() && (bytes > kKeptBytes || kept.size() >= kKeptShapes)) {
    bytes -= kept.front().text.size();
    kept.erase(kept.begin());
  }
  kept.push_back({numbered, n, width, out.substr(from)});
}

// A row's value as a statement value. A text becomes a reference to the
// row's own (the row outlives the statement), so a large text is bound where
// it lies instead of being copied into the statement and again per dialect.
json::Value Bound(const json::Value* v) {
  if (!v) return json::Value();
  if (v->kind() != json::Kind::String) return *v;
  return json::Value::Ref(std::shared_ptr<json::Value>(std::shared_ptr<json::Value>(), const_cast<json::Value*>(v)));
}

bool IsWrite(const std::string& sql) {
  return !(sql.rfind("SELECT", 0) == 0 || sql.rfind("PRAGMA", 0) == 0);
}

// A statement that changes tables or indexes (creating a database or
// schema changes none).
bool ChangesSchema(const std::string& sql) {
  std::string head;
  for (char c : sql.substr(0, 16)) head += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (head.rfind("CREATE SCHEMA", 0) == 0 || head.rfind("CREATE DATABASE", 0) == 0) return false;
  for (const char* verb : {"CREATE", "DROP", "ALTER", "RENAME"})
    if (head.rfind(verb, 0) == 0) return true;
  return false;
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
      return v.if_time()->UnixNano() == 0;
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

// Adds the record's own key to cond (leaving out the key columns the write
// sets itself); false when the record holds no key.
bool KeyCond(std::string_view d, const Row& item, const Layout& layout, Stmt& cond, const Columns* write = nullptr) {
  auto keys = KeyColumns(layout);
  bool any = false;
  for (const auto& k : keys) {
    if (write && write->Names(k)) continue;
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

bool InLayout(const Layout& layout, std::string_view name) {
  for (const auto& c : layout)
    if (c.stored() && c.name == name) return true;
  return false;
}

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

errors::ResponseError NotFound(std::int64_t code, const errors::ResponseError& cause) {
  return errors::MakeWrapped(cause, 404, "", code, std::nullopt, "资源不存在");
}

// The databases of whose transactions this thread is running a callback: a
// statement of the store itself from such a callback would wait for the
// connection or the SQLite write turn the transaction holds.
thread_local std::vector<const DB*> t_open_transactions;

bool InOwnTransaction(const DB* db) {
  for (const DB* d : t_open_transactions)
    if (d == db) return true;
  return false;
}

struct OpenTransaction {
  explicit OpenTransaction(const DB* db) : db(db) { t_open_transactions.push_back(db); }
  ~OpenTransaction() {
    for (auto it = t_open_transactions.end(); it != t_open_transactions.begin();) {
      if (*--it == db) {
        t_open_transactions.erase(it);
        break;
      }
    }
  }
  const DB* db;
};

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
  NB_TRY(first);
  // Unset keeps two idle connections (negative: none): a fresh connection
  // costs a handshake and, on SQLite, a read of the whole schema, which
  // grows with every work table.
  PoolLimits lim{c.MaxOpenConns, c.MaxIdleConns == 0 ? 2 : c.MaxIdleConns, c.MaxLifetime};
  // every connection opened reads the server's value bound afresh
  auto bound = std::make_shared<std::atomic<std::uint64_t>>((*first)->ValueBound());
  auto pool = std::make_unique<Pool>(
      [dialect, dsn, bound]() -> errors::Result<std::unique_ptr<Conn>> {
        auto conn = OpenConn(dialect, dsn);
        if (conn) bound->store((*conn)->ValueBound());
        return conn;
      },
      lim);
  for (const SQL& q : CommitMarksSchema(dialect)) NB_TRY((*first)->Exec(q));
  first->reset();
  auto db = std::make_shared<DB>(dialect, c, std::move(pool));
  db->value_bound = bound;
  if (dialect != kSqlite) {
    db->name_locks = std::make_unique<Pool>([dialect, dsn] { return OpenConn(dialect, dsn); }, PoolLimits{0, 2, 0});
    db->open_run_lock = [dialect, dsn] { return OpenConn(dialect, dsn); };
  }
  else if (!dsn.empty() && dsn != ":memory:" && dsn.rfind("file::memory:", 0) != 0) {
    db->names_path = dsn + "-names";
    db->writer = std::make_unique<Pool>([dialect, dsn] { return OpenConn(dialect, dsn); },
                                        PoolLimits{1, 1, c.MaxLifetime});
  }
  Cleanup cleanup = [db] {
    db->pool->Close();
    if (db->writer) db->writer->Close();
    if (db->name_locks) db->name_locks->Close();
  };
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
  NB_TRY(r);
  return std::pair{std::make_shared<DBClient>(r->first), r->second};
}

DB::~DB() {
  if (names_fd >= 0) ::close(names_fd);
}

namespace {

// A stable 64-bit digest of a name key (the same in every process).
std::uint64_t KeyDigest(std::string_view key) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : key) h = (h ^ ch) * 1099511628211ull;
  return h;
}

}  // namespace

namespace {

// The statements that take and let go of a session lock on the store's
// server for a key's digest: waiting for it (GET_LOCK gives up after 60 s),
// or answering 1 when taken and 0 when another session holds it.
std::pair<SQL, SQL> SessionLockOf(std::string_view dialect, std::uint64_t digest, const char* tag, bool wait) {
  if (dialect == kPostgres) {
    json::Value id(static_cast<std::int64_t>(digest));
    return {SQL{wait ? "SELECT pg_advisory_lock($1::bigint)"
                     : "SELECT CASE WHEN pg_try_advisory_lock($1::bigint) THEN 1 ELSE 0 END",
                {id}},
            SQL{"SELECT pg_advisory_unlock($1::bigint)", {id}}};
  }
  char name[48];
  std::snprintf(name, sizeof name, "%s-%016llx", tag, static_cast<unsigned long long>(digest));
  return {SQL{wait ? "SELECT GET_LOCK(?, 60)" : "SELECT GET_LOCK(?, 0)", {json::Value(std::string(name))}},
          SQL{"SELECT RELEASE_LOCK(?)", {json::Value(std::string(name))}}};
}

}  // namespace

std::function<void()> DBClient::HoldInStore(const std::string& key) {
  const std::uint64_t digest = KeyDigest(key);
  auto failed = [&](const std::string& why) -> std::function<void()> {
    // The check that follows meets the same fault; the hold of this process
    // still stands.
    logger::Warnf("reldb: name hold in the store failed: %s", why);
    return {};
  };
  if (db_->dialect == kSqlite) {
    if (db_->names_path.empty()) return {};
    int fd;
    {
      std::lock_guard lk(db_->names_mu);
      if (db_->names_fd < 0) db_->names_fd = ::open(db_->names_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      fd = db_->names_fd;
    }
    if (fd < 0) return failed(db_->names_path + ": " + std::strerror(errno));
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(digest >> 2);
    fl.l_len = 1;
    int rc;
    while ((rc = ::fcntl(fd, F_OFD_SETLKW, &fl)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return failed(db_->names_path + ": " + std::strerror(errno));
    return [fd, fl]() mutable {
      fl.l_type = F_UNLCK;
      (void)::fcntl(fd, F_OFD_SETLK, &fl);
    };
  }
  auto lease = db_->name_locks->Get();
  if (!lease) return failed(lease.error().Error());
  auto [lock, unlock] = SessionLockOf(db_->dialect, digest, "nb-names", true);
  auto got = (*lease)->Query(lock);
  // GET_LOCK answers 1 once held (0 after its wait, NULL on a fault)
  if (!got || (db_->dialect == kMySQL && CountOf(*got) != 1)) {
    if (!got || (*lease)->Lost()) lease->MarkBroken();
    return failed(got ? std::string("timed out") : got.error().Error());
  }
  auto held = std::make_shared<Pool::Lease>(std::move(*lease));
  return [held, unlock] {
    // A connection that cannot let go is closed, which lets go in the server.
    if (!(*held)->Query(unlock)) held->MarkBroken();
    *held = Pool::Lease();
  };
}

std::optional<std::function<void()>> DBClient::TryHoldInStore(const std::string& key) {
  // SQLite's store belongs to one process: the hold of this process is all
  if (!db_->open_run_lock) return std::function<void()>{};
  const std::uint64_t digest = KeyDigest(key);
  auto conn = db_->open_run_lock();
  if (!conn) {
    logger::Warnf("reldb: run hold in the store failed: %s", conn.error().Error());
    return std::nullopt;
  }
  auto [lock, unlock] = SessionLockOf(db_->dialect, digest, "nb-run", false);
  auto got = (*conn)->Query(lock);
  if (!got) {
    logger::Warnf("reldb: run hold in the store failed: %s", got.error().Error());
    return std::nullopt;
  }
  if (CountOf(*got) != 1) return std::nullopt;  // another process runs it
  std::shared_ptr<service::reldb::Conn> held(std::move(*conn));
  return [held, unlock] {
    // closing the session lets go in the server whether or not this answers
    if (!held->Query(unlock)) logger::Warnf("reldb: run hold release failed; the connection closes");
  };
}

DBClient::DBClient(std::shared_ptr<DB> db) : db_(std::move(db)) {}
DBClient::DBClient(std::shared_ptr<DB> db, std::shared_ptr<Conn> tx) : db_(std::move(db)), tx_(std::move(tx)) {}
DBClient::~DBClient() = default;

std::string_view DBClient::Dialect() const { return db_->dialect; }

std::uint64_t DBClient::ValueBound() const { return db_->value_bound ? db_->value_bound->load() : 0; }

// ---- statements --------------------------------------------------------------------

namespace {

// Runs one statement outside a transaction. A connection that the statement
// found lost is closed, never pooled, and so are the idle ones beside it; the
// statement then runs once more on a fresh connection. A statement that
// ended its connection by its own size is not run again: it is as large on
// every connection.
template <class R, class F>
errors::Result<R> RunHealing(const Ctx& ctx, DB& db, F&& run, Pool* from = nullptr) {
  Pool& pool = from ? *from : *db.pool;
  auto lease = pool.Get();
  NB_TRY(lease);
  errors::Result<R> r = run(**lease);
  if (r || !(*lease)->Lost()) return r;
  if ((*lease)->TooLarge()) {
    lease->MarkBroken();
    return r;
  }
  logger::WithContext(ctx).Warnf("reldb: connection lost (%s), retrying on a new one", DB::ErrorCode(r.error().Error()));
  lease->MarkBroken();
  *lease = Pool::Lease();
  pool.DropIdle();
  auto fresh = pool.GetFresh();
  NB_TRY(fresh);
  r = run(**fresh);
  if (!r && (*fresh)->Lost()) fresh->MarkBroken();
  return r;
}

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The connection of one statement outside a transaction on SQLite (none: any
// pooled one). A write waits for the write turn. After a schema change any
// connection but the one that made it parses the whole schema again, every
// table of every project, before its next statement: a store of thousands
// of definitions paid that on every read after each definition write. So for
// a while after a change a read takes the writer's connection, when no write
// holds it; it never waits for a write (with the turn taken it runs on a
// pooled connection), and outside that while a long read never holds up the
// writes.
Pool* SqliteTurn(DB& db, const std::string& text, std::unique_lock<std::mutex>& lk) {
  if (db.dialect != kSqlite) return nullptr;
  if (IsWrite(text)) {
    lk = std::unique_lock(db.write_mu);
    return &db.WritePool();
  }
  const std::int64_t since = SteadyNanos() - db.schema_changed.load(std::memory_order_relaxed);
  if (!db.writer || since > db.schema_settles.count()) return nullptr;
  lk = std::unique_lock(db.write_mu, std::try_to_lock);
  return lk.owns_lock() ? db.writer.get() : nullptr;
}

}  // namespace

errors::Result<ExecResult> DBClient::Exec(const Ctx& ctx, const SQL& q) {
  if (!tx_ && InOwnTransaction(db_.get())) return errors::Err(ErrOuterClientInTransaction);
  auto start = std::chrono::steady_clock::now();
  errors::Result<ExecResult> r;
  if (tx_) {
    if (!tx_->later.empty() || !tx_->begun) NB_TRY(sendLater(*tx_, false));
    tx_->wrote = true;
    r = (*tx_->lease).Exec(q);
    if (!r && tx_->lease->Lost()) {
      tx_->lease.MarkBroken();
      db_->pool->DropIdle();
    }
  } else {
    std::unique_lock<std::mutex> lk;
    Pool* from = SqliteTurn(*db_, q.text, lk);
    r = RunHealing<ExecResult>(ctx, *db_, [&](reldb::Conn& c) { return c.Exec(q); }, from);
  }
  // the migrations keep the catalogue of their own changes; any other
  // change of the schema makes it read again
  if (ChangesSchema(q.text)) {
    db_->schema_changed.store(SteadyNanos(), std::memory_order_relaxed);
    if (tls_own_schema_change == 0) db_->catalogue.ForgetAll();
  }
  db_->Log(ctx, q, std::chrono::steady_clock::now() - start, r ? r->affected : 0, r ? nullptr : &r.error());
  return r;
}

errors::Result<ResultSet> DBClient::Query(const Ctx& ctx, const SQL& q) {
  if (!tx_ && InOwnTransaction(db_.get())) return errors::Err(ErrOuterClientInTransaction);
  auto start = std::chrono::steady_clock::now();
  errors::Result<ResultSet> r;
  if (tx_) {
    if (!tx_->later.empty() || !tx_->begun) NB_TRY(sendLater(*tx_, false));
    tx_->wrote = tx_->wrote || IsWrite(q.text);
    r = (*tx_->lease).Query(q);
    if (!r && tx_->lease->Lost()) {
      tx_->lease.MarkBroken();
      db_->pool->DropIdle();
    }
  } else {
    std::unique_lock<std::mutex> lk;
    Pool* from = SqliteTurn(*db_, q.text, lk);
    r = RunHealing<ResultSet>(ctx, *db_, [&](reldb::Conn& c) { return c.Query(q); }, from);
  }
  const bool absent = !r && q.text.rfind("SELECT ", 0) == 0 && CheckTableErr(r.error());
  db_->Log(ctx, q, std::chrono::steady_clock::now() - start, r ? static_cast<std::int64_t>(r->size()) : 0,
           r ? nullptr : &r.error(), absent);
  return r;
}

errors::Result<std::string> DBClient::Table(std::string_view projectId, std::string_view tableId) const {
  if (!util::projectx::ValidProjectID(projectId))
    return errors::Err(errors::Wrap400Err(errors::Errorf("invalid project id %q", std::string(projectId)),
                                          errors::kCodeBodyParse));
  if (tableId.empty()) return errors::Err(Wrap(errors::Plain("empty table name")));
  return QuoteTable(db_->dialect, projectId, tableId);
}

std::string DBClient::GetField(std::string_view field) const { return reldb::GetField(db_->dialect, field); }
std::string DBClient::GetTableName(std::string_view projectID, std::string_view table) const {
  return reldb::GetTableName(db_->dialect, projectID, table);
}
std::string DBClient::GetFieldByValue(std::string_view field, const json::Value& value) const {
  return reldb::GetFieldByValue(db_->dialect, field, value);
}

namespace {

// "$ieq" of a column that has a generated lower-cased key compares the key
// ("$ieq" on the key column is read as key = lower(?)).
template <class Has>
errors::Result<void> UseFoldedKeys(QueryOption& q, Has&& has) {
  std::vector<std::string> fields;
  for (const auto& [k, v] : q.Filter)
    if (const json::Map* m = v.if_map(); m && m->count("$ieq")) fields.push_back(k);
  for (const auto& f : fields) {
    auto yes = has(f);
    NB_TRY(yes);
    if (!*yes) continue;
    json::Map& ops = *q.Filter[f].if_map();
    json::Value v = std::move(ops["$ieq"]);
    ops.erase("$ieq");
    if (ops.empty()) q.Filter.erase(f);
    q.Filter.insert_or_assign(f + std::string(kFoldedSuffix), json::Value::Object({{"$ieq", std::move(v)}}));
  }
  return {};
}

}  // namespace

Stmt DBClient::ByID(const json::Value& id) const {
  Stmt s(db_->dialect);
  s.Where(GetField("id") + " = ?", {id});
  return s;
}

Stmt DBClient::ByFilter(QueryOption& query, const Layout* layout) const {
  Stmt s(db_->dialect);
  if (layout)
    for (const auto& c : *layout)
      if (c.stored() && c.filled_index()) s.filled_columns.insert(c.name);
  queryOptionFilter(s, query);
  return s;
}

// ---- single statements ---------------------------------------------------------------

errors::Result<void> DBClient::FindByIDOnce(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                            const json::Value& id, Row& result, const Layout& layout) {
  return FindByIDOnce(ctx, projectId, tableId, id, result, layout, false);
}

errors::Result<void> DBClient::FindByIDOnce(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                            const json::Value& id, Row& result, const Layout& layout, bool lock) {
  auto t = Table(projectId, tableId);
  NB_TRY(t);
  Stmt s = ByID(id);
  SelectLayout(db_->dialect, layout, s);
  s.limit = 1;
  SQL q = s.Select(*t);
  // SQLite has no row locks; its write transactions hold the database
  if (lock && db_->dialect != kSqlite) q.text += " FOR UPDATE";
  auto r = Query(ctx, q);
  if (!r) return errors::Err(Wrap(r.error()));
  if (r->empty()) return {};
  result = r->RowMap(0);
  return {};
}

errors::Result<std::int64_t> DBClient::CountOnce(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                 QueryOption& filter, const Layout* layout) {
  auto t = Table(projectId, tableId);
  NB_TRY(t);
  if (db_->dialect == kMySQL)
    if (auto f = UseFoldedKeys(filter, [&](const std::string& column) -> errors::Result<bool> {
          // MariaDB has no expression indexes: a table migrated since has
          // the lower-cased key as an indexed generated column
          std::string key = Catalogue::Key(db_->dialect, projectId), table(tableId);
          auto have = db_->catalogue.Columns(key, table);
          if (!have) {
            auto r = ReadColumns(db_->dialect, projectId, tableId, [&](const SQL& q) { return Query(ctx, q); });
            NB_TRY(r);
            if (r->empty()) return false;
            db_->catalogue.PutColumns(key, table, *r);
            have = std::move(*r);
          }
          return have->count(column + std::string(kFoldedSuffix)) > 0;
        });
        !f)
      return errors::Err(Wrap(f.error()));
  auto r = Query(ctx, ByFilter(filter, layout).Count(*t));
  if (!r) return errors::Err(Wrap(r.error()));
  return CountOf(*r);
}

namespace {
// The texts of the outputs that hold stored instants, as those instants.
void TimesOfOutputs(ResultSet& rs, const std::set<std::string>& outputs) {
  for (const auto& name : outputs) {
    const int c = rs.ColumnIndex(name);
    if (c < 0) continue;
    for (std::size_t i = 0; i < rs.size(); ++i) {
      json::Value& cell = rs.at(i, static_cast<std::size_t>(c));
      if (const auto* text = cell.if_string())
        if (auto t = ParseDBTime(*text)) cell = json::Value(*t);
    }
  }
}
}  // namespace

errors::Result<std::int64_t> DBClient::FindManyOnce(const Ctx& ctx, std::string_view projectId,
                                                    std::string_view tableId, QueryOption& query, ResultSet& result,
                                                    const json::Map* columns, const Layout& layout) {
  auto t = Table(projectId, tableId);
  NB_TRY(t);
  query.project.clear();
  query.built.clear();
  for (const auto& [k, v] : query.Project)
    if (!k.empty() || columns) query.project[k] = v;
  if (query.GroupBy.empty()) {
    filterProject(db_->dialect, layout.empty() ? nullptr : &layout, query.project);
    filterSort(db_->dialect, layout.empty() ? nullptr : &layout, query.Sort);
  }
  auto filtered = [&] {
    Stmt s(db_->dialect);
    for (const auto& c : layout)
      if (c.stored() && c.type == entitys::SqlType::Time) s.time_columns.insert(c.name);
    for (const auto& c : layout)
      if (c.stored() && c.filled_index()) s.filled_columns.insert(c.name);
    // both statements render through Select and Count, which join a
    // driving list of ids to the table
    if (db_->dialect == kSqlite) {
      s.drive = std::make_shared<Stmt::DriveSlot>();
      for (const auto& c : layout)
        if (c.stored() && (c.type == entitys::SqlType::Text || c.type == entitys::SqlType::Varchar))
          s.drive->text_columns.insert(c.name);
    }
    if (columns)
      queryOptionFilterTable(s, query, *columns);
    else
      queryOptionFilter(s, query);
    return s;
  };
  Stmt s = filtered();
  auto count_all = [&]() -> errors::Result<std::int64_t> {
    auto r = Query(ctx, s.Count(*t));
    if (!r) return errors::Err(Wrap(r.error()));
    return CountOf(*r);
  };
  if (query.WithoutBody.value_or(false)) return count_all();
  // the page goes first: the count reads the same conditions (paging and
  // select items do not reach it), and a page that ends before its limit
  // already tells it
  queryOptionPage(s, query);
  if (!columns && s.select.empty() && query.GroupBy.empty()) SelectLayout(db_->dialect, layout, s);
  auto r = Query(ctx, s.Select(*t));
  if (!r) return errors::Err(Wrap(r.error()));
  result = std::move(*r);
  if (db_->dialect == kSqlite) TimesOfOutputs(result, s.time_outputs);
  if (!query.WithCount.value_or(false)) return 0;
  const auto got = static_cast<std::int64_t>(result.size());
  const std::int64_t skipped = s.offset.value_or(0);
  if (s.row_per_match && (!s.limit || got < *s.limit) && (got > 0 || skipped == 0)) return skipped + got;
  return count_all();
}

errors::Result<void> DBClient::FindWhere(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                         Rows& result, const std::string& where, std::vector<json::Value> args) {
  auto t = Table(projectId, tableId);
  NB_TRY(t);
  Stmt s(db_->dialect);
  if (!where.empty()) s.Where(where, std::move(args));
  auto r = Query(ctx, s.Select(*t));
  NB_TRY(r);
  result = r->TakeMaps();
  return {};
}

errors::Result<std::int64_t> DBClient::CountWhere(const Ctx& ctx, std::string_view projectId,
                                                  std::string_view tableId, const std::string& where,
                                                  std::vector<json::Value> args) {
  auto t = Table(projectId, tableId);
  NB_TRY(t);
  Stmt s(db_->dialect);
  if (!where.empty()) s.Where(where, std::move(args));
  auto r = Query(ctx, s.Count(*t));
  NB_TRY(r);
  return CountOf(*r);
}

errors::Result<std::int64_t> DBClient::InsertOnce(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                  Rows& rows, const Layout& layout) {
  auto t = Table(projectId, tableId);
  NB_TRY(t);
  if (rows.empty()) return 0;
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
  // Each row's cells in column order, found in one walk of the row beside
  // the column names in their order: a wide row looked each column up twice.
  const std::size_t width = cols.size();
  std::vector<const json::Value*> cells(rows.size() * width);
  std::vector<std::size_t> byName(width);
  std::iota(byName.begin(), byName.end(), std::size_t{0});
  std::sort(byName.begin(), byName.end(), [&](std::size_t a, std::size_t b) { return cols[a] < cols[b]; });
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto it = rows[r].begin();
    for (std::size_t i : byName) {
      while (it != rows[r].end() && it->first < cols[i]) ++it;
      if (it != rows[r].end() && it->first == cols[i]) cells[r * width + i] = &it->second;
    }
  }
  return InsertStatement(ctx, *t, cols, cells, rows.size(), auto_col,
                         [&](std::size_t i, json::Value id) { rows[i][auto_col] = std::move(id); });
}

errors::Result<std::int64_t> DBClient::InsertCellsOnce(const Ctx& ctx, std::string_view projectId,
                                                       std::string_view tableId, std::span<json::Value> cells,
                                                       const Layout& layout) {
  auto t = Table(projectId, tableId);
  NB_TRY(t);
  const std::size_t width = layout.size();
  if (width == 0 || cells.size() < width) return 0;
  const std::size_t n = cells.size() / width;
  // the columns Insert writes for map rows that hold every column
  std::vector<std::string> cols;
  std::vector<std::size_t> at;  // the layout position of each written column
  std::string auto_col;
  std::size_t auto_at = 0;
  json::Time now = json::Time::Now();
  for (std::size_t i = 0; i < width; ++i) {
    const auto& c = layout[i];
    if (!c.stored()) continue;
    if (c.type == entitys::SqlType::AutoID) {
      bool all_empty = true;
      for (std::size_t r = 0; r < n && all_empty; ++r) all_empty = IsEmptyValue(cells[r * width + i]);
      if (all_empty) {
        auto_col = c.name;
        auto_at = i;
        continue;
      }
    }
    if (c.auto_time != entitys::AutoTime::None)
      for (std::size_t r = 0; r < n; ++r)
        if (json::Value& v = cells[r * width + i]; IsEmptyValue(v)) v = json::Value(now);
    cols.push_back(c.name);
    at.push_back(i);
  }
  std::vector<const json::Value*> bound(n * cols.size());
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t k = 0; k < cols.size(); ++k) bound[r * cols.size() + k] = &cells[r * width + at[k]];
  return InsertStatement(ctx, *t, cols, bound, n, auto_col,
                         [&](std::size_t r, json::Value id) { cells[r * width + auto_at] = std::move(id); });
}

errors::Result<std::int64_t> DBClient::InsertStatement(const Ctx& ctx, const std::string& table,
                                                       const std::vector<std::string>& cols,
                                                       const std::vector<const json::Value*>& cells, std::size_t n,
                                                       const std::string& auto_col,
                                                       const std::function<void(std::size_t, json::Value)>& numbered) {
  const std::string& d = db_->dialect;
  const std::size_t width = cols.size();
  // The statement is written in the dialect's placeholders at once: a
  // batch of rows is tens of thousands of values, and rendering the text
  // again would copy each of them. A list value (expanded by the render)
  // takes the rendered road.
  const bool direct = std::none_of(cells.begin(), cells.end(), [](const json::Value* v) { return v && v->is_list_kind(); });
  Cond c;
  SQL q;
  std::string& text = direct ? q.text : c.sql;
  std::vector<json::Value>& args = direct ? q.args : c.args;
  text = "INSERT INTO " + table + " (";
  for (std::size_t i = 0; i < cols.size(); ++i) text += (i ? "," : "") + GetField(cols[i]);
  text += ") VALUES ";
  if (cols.empty() && d != kMySQL) text = "INSERT INTO " + table + " DEFAULT VALUES";
  if (!(cols.empty() && d != kMySQL)) {
    args.reserve(n * cols.size());
    // a batch runs statements of one shape again and again: their value
    // lists are written once per thread (the rendered road numbers its own)
    AppendValueLists(text, direct && d == kPostgres, n, width);
    for (std::size_t k = 0; k < n * width; ++k) args.push_back(Bound(cells[k]));
  }
  if (!direct) q = Finish(d, c);
  if (!auto_col.empty() && d == kPostgres) {
    q.text += " RETURNING " + GetField(auto_col);
    auto r = Query(ctx, q);
    if (!r) return errors::Err(Wrap(r.error()));
    for (std::size_t i = 0; i < r->size() && i < n; ++i) numbered(i, r->at(i, 0));
    return static_cast<std::int64_t>(r->size());
  }
  // a row of plain values waits for the transaction's next turn at the server
  if (tx_ && tx_->defer && !tx_->spoiled && auto_col.empty() && !cols.empty() && q.args.size() <= kLaterValues) {
    for (auto& a : q.args)
      if (a.kind() == json::Kind::Ref) {
        json::Value own = *a.if_ref() ? **a.if_ref() : json::Value();
        a = std::move(own);
      }
    SQL witness;
    for (std::size_t k = 0; direct && k < cols.size(); ++k)
      if (cols[k] == "id")
        witness = Finish(d, Cond{"SELECT count(*) FROM " + table + " WHERE " + GetField("id") + " = ?", {q.args[k]}});
    tx_->later.push_back({ctx, std::move(q), static_cast<std::int64_t>(n), std::move(witness)});
    return static_cast<std::int64_t>(n);
  }
  auto r = Exec(ctx, q);
  if (!r) return errors::Err(Wrap(r.error()));
  if (!auto_col.empty()) {
    // MySQL reports the first number of a multi-row insert, SQLite the last
    std::int64_t first = d == kMySQL ? r->last_id : r->last_id - static_cast<std::int64_t>(n) + 1;
    for (std::size_t i = 0; i < n; ++i) numbered(i, json::Value(first + static_cast<std::int64_t>(i)));
  }
  return r->affected;
}

errors::Result<void> DBClient::DeleteByIDOnce(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                              const json::Value& id) {
  auto t = Table(projectId, tableId);
  NB_TRY(t);
  auto r = Exec(ctx, Finish(db_->dialect, Cond{"DELETE FROM " + *t + " WHERE " + GetField("id") + " = ?", {id}}));
  if (!r) return errors::Err(Wrap(r.error()));
  return {};
}

errors::Result<std::int64_t> DBClient::DeleteManyOnce(const Ctx& ctx, std::string_view projectId,
                                                      std::string_view tableId, QueryOption& query) {
  auto t = Table(projectId, tableId);
  NB_TRY(t);
  Stmt s = ByFilter(query);
  if (s.where.empty()) return errors::Err(WhereRequired());
  Cond w = s.WhereClause();
  auto r = Exec(ctx, Finish(db_->dialect, Cond{"DELETE FROM " + *t + " WHERE " + w.sql, std::move(w.args)}));
  if (!r) return errors::Err(Wrap(r.error()));
  return r->affected;
}

errors::Result<std::int64_t> DBClient::IncrementOnce(const Ctx& ctx, std::string_view projectId,
                                                     std::string_view tableId, const json::Value& id,
                                                     const Row& amounts) {
  auto t = Table(projectId, tableId);
  NB_TRY(t);
  if (amounts.empty()) return 0;
  Cond c{"UPDATE " + *t + " SET ", {}};
  bool first = true;
  for (const auto& [col, amount] : amounts) {
    if (!amount.is_number()) return errors::Err(errors::Plain("increment of " + col + " is not a number"));
    std::string f = GetField(col);
    c.sql += (first ? "" : ",") + f + " = " + f + " + ?";
    c.args.push_back(amount);
    first = false;
  }
  c.sql += " WHERE " + GetField("id") + " = ?";
  c.args.push_back(id);
  auto r = Exec(ctx, Finish(db_->dialect, c));
  if (!r) return errors::Err(Wrap(r.error()));
  return r->affected;
}

errors::Result<std::int64_t> DBClient::PartialWrite(const Ctx& ctx, std::string_view projectId,
                                                    std::string_view tableId, Stmt cond, const Row& item,
                                                    const Layout& layout, const Columns& write) {
  auto t = Table(projectId, tableId);
  NB_TRY(t);
  if (!layout.empty()) KeyCond(db_->dialect, item, layout, cond, &write);
  if (cond.where.empty()) return errors::Err(WhereRequired());
  Cond set;
  auto add = [&](const std::string& col, const json::Value* v) {
    set.sql += (set.sql.empty() ? "" : ",") + GetField(col) + " = ?";
    set.args.push_back(Bound(v));
  };
  if (!layout.empty()) {
    json::Time now = json::Time::Now();
    for (const auto& c : layout) {
      if (!c.stored()) continue;
      const json::Value* v = Get(item, c.name);
      if (write.Names(c.name)) {
        add(c.name, v);
        continue;
      }
      if (!write.non_empty() || c.primary) continue;
      if (c.auto_time == entitys::AutoTime::OnSave) {
        json::Value stamp(now);
        add(c.name, &stamp);
        continue;
      }
      if (v && !IsEmptyValue(*v)) {
        add(c.name, v);
      } else if (c.auto_time == entitys::AutoTime::None && write.Carries(c.name) &&
                 (c.nullable || (v && !v->is_null()))) {
        add(c.name, v);
      }
    }
    for (const auto& n : write.named())
      if (!InLayout(layout, n)) add(n, Get(item, n));
  } else {
    for (const auto& [k, v] : item) add(k, &v);
  }
  if (set.sql.empty()) return 0;
  Cond w = cond.WhereClause();
  Cond c{"UPDATE " + *t + " SET " + set.sql + " WHERE " + w.sql, std::move(set.args)};
  c.args.insert(c.args.end(), w.args.begin(), w.args.end());
  auto r = Exec(ctx, Finish(db_->dialect, c));
  if (!r) return errors::Err(Wrap(r.error()));
  return r->affected;
}

errors::Result<std::int64_t> DBClient::WholeWrite(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                  Stmt cond, Row& item, const Layout& layout) {
  auto t = Table(projectId, tableId);
  NB_TRY(t);
  auto insert = [&]() -> errors::Result<std::int64_t> {
    Rows rows{item};
    auto r = InsertOnce(ctx, projectId, tableId, rows, layout);
    if (r) item = std::move(rows[0]);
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
    // the saved times first: a member added to the row moves those bound
    // before it
    for (const auto& c : layout)
      if (c.stored() && !c.primary && c.auto_time == entitys::AutoTime::OnSave) item[c.name] = json::Value(now);
    for (const auto& c : layout) {
      if (!c.stored() || c.primary) continue;
      add(c.name, Bound(Get(item, c.name)));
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
  if (!r) return errors::Err(Wrap(r.error()));
  if (r->affected == 0) return insert();
  return r->affected;
}

// ---- repair and retry ------------------------------------------------------------------

template <class T, class Op, class Fix>
errors::Result<T> DBClient::Repaired(std::string_view projectId, Missing missing, Op&& op, Fix&& migrate) {
  errors::Result<T> r = op();
  if (r) return r;
  errors::ResponseError cls = CheckErr(projectId, r.error());
  bool noDB = errors::Is(cls, ErrDBNotExist);
  bool absent = noDB || errors::Is(cls, ErrTableNotExist);
  bool stale = errors::Is(cls, ErrCachePlan);
  // any other "does not exist" (of a column in a function, of an index) is
  // repaired as a missing column is
  bool column = errors::Is(cls, ErrUnknownColumn) || (!absent && !stale && Has(r.error().Error(), "does not exist"));
  if (absent && missing != Missing::Create) {
    if (missing == Missing::ReadNotFound) return errors::Err(NotFound(errors::kCodeNotFound, r.error()));
    if (missing == Missing::WriteNotFound) return errors::Err(NotFound(errors::kCodeStore, r.error()));
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return T{};
  }
  if (absent || column) {
    // what the catalogue said of the project's tables did not hold
    db_->catalogue.Forget(Catalogue::Key(db_->dialect, projectId));
    if (noDB)
      NB_TRY(CreateDB(projectId));
    NB_TRY(migrate());
    return op();
  }
  if (stale) return op();
  return r;
}

#define NB_MIGRATE(table, layout) [&] { return UpdateTable(ctx, projectId, table, layout); }

errors::Result<std::int64_t> DBClient::Count(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                             QueryOption filter, const Layout& layout) {
  return Repaired<std::int64_t>(
      projectId, Missing::Empty, [&] { return CountOnce(ctx, projectId, tableId, filter, &layout); },
      NB_MIGRATE(tableId, layout));
}

errors::Result<void> DBClient::FindByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                        const json::Value& id, Row& result, const Layout& layout) {
  return Repaired<void>(
      projectId, Missing::ReadNotFound, [&] { return FindByIDOnce(ctx, projectId, tableId, id, result, layout); },
      NB_MIGRATE(tableId, layout));
}

errors::Result<std::int64_t> DBClient::FindMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                QueryOption query, ResultSet& result, const Layout& layout) {
  return Repaired<std::int64_t>(
      projectId, Missing::Empty, [&] { return FindManyOnce(ctx, projectId, tableId, query, result, nullptr, layout); },
      NB_MIGRATE(tableId, layout));
}

errors::Result<std::int64_t> DBClient::FindManyTable(const Ctx& ctx, std::string_view projectId,
                                                     std::string_view tableId, QueryOption query, ResultSet& result,
                                                     const json::Map& columns, const Layout& layout) {
  return Repaired<std::int64_t>(
      projectId, Missing::Empty, [&] { return FindManyOnce(ctx, projectId, tableId, query, result, &columns, layout); },
      NB_MIGRATE(tableId, layout));
}

errors::Result<std::int64_t> DBClient::Insert(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                              Rows& rows, const Layout& layout) {
  return Repaired<std::int64_t>(
      projectId, Missing::Create, [&] { return InsertOnce(ctx, projectId, tableId, rows, layout); },
      NB_MIGRATE(tableId, layout));
}

errors::Result<std::int64_t> DBClient::InsertCells(const Ctx& ctx, std::string_view projectId,
                                                   std::string_view tableId, std::span<json::Value> cells,
                                                   const Layout& layout) {
  return Repaired<std::int64_t>(
      projectId, Missing::Create, [&] { return InsertCellsOnce(ctx, projectId, tableId, cells, layout); },
      NB_MIGRATE(tableId, layout));
}

errors::Result<std::int64_t> DBClient::UpdateByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                  const json::Value& id, const Row& item, const Layout& layout,
                                                  const Columns& write) {
  return Repaired<std::int64_t>(
      projectId, Missing::WriteNotFound,
      [&] { return PartialWrite(ctx, projectId, tableId, ByID(id), item, layout, write); },
      NB_MIGRATE(tableId, layout));
}

errors::Result<std::int64_t> DBClient::UpdateMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                  QueryOption query, const Row& item, const Layout& layout,
                                                  const Columns& write) {
  return Repaired<std::int64_t>(
      projectId, Missing::Empty,
      [&] { return PartialWrite(ctx, projectId, tableId, ByFilter(query), item, layout, write); },
      NB_MIGRATE(tableId, layout));
}

errors::Result<std::int64_t> DBClient::ReplaceByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                   const json::Value& id, Row& item, const Layout& layout) {
  return Repaired<std::int64_t>(
      projectId, Missing::WriteNotFound, [&] { return WholeWrite(ctx, projectId, tableId, ByID(id), item, layout); },
      NB_MIGRATE(tableId, layout));
}

errors::Result<std::int64_t> DBClient::ReplaceMany(const Ctx& ctx, std::string_view projectId,
                                                   std::string_view tableId, QueryOption query, Row& item,
                                                   const Layout& layout) {
  return Repaired<std::int64_t>(
      projectId, Missing::Empty, [&] { return WholeWrite(ctx, projectId, tableId, ByFilter(query), item, layout); },
      NB_MIGRATE(tableId, layout));
}

errors::Result<void> DBClient::DeleteByID(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                          const json::Value& id) {
  return Repaired<void>(
      projectId, Missing::Empty, [&] { return DeleteByIDOnce(ctx, projectId, tableId, id); },
      [] { return errors::Result<void>{}; });
}

errors::Result<std::int64_t> DBClient::DeleteMany(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                  QueryOption query) {
  return Repaired<std::int64_t>(
      projectId, Missing::Empty, [&] { return DeleteManyOnce(ctx, projectId, tableId, query); },
      [] { return errors::Result<void>{}; });
}

errors::Result<std::int64_t> DBClient::IncrementByID(const Ctx& ctx, std::string_view projectId,
                                                     std::string_view tableId, const json::Value& id,
                                                     const Row& amounts) {
  return Repaired<std::int64_t>(
      projectId, Missing::WriteNotFound, [&] { return IncrementOnce(ctx, projectId, tableId, id, amounts); },
      [] { return errors::Result<void>{}; });
}

errors::Result<void> DBClient::FindByIDForUpdate(const Ctx& ctx, std::string_view projectId, std::string_view tableId,
                                                 const json::Value& id, Row& result, const Layout& layout) {
  // outside a transaction the lock ends with the statement: a plain read
  return FindByID(ctx, projectId, tableId, id, result, layout);
}

#undef NB_MIGRATE

// ---- transactions --------------------------------------------------------------------

// The calls of the transaction's callback: the single statements on the
// transaction's connection.
class DBClient::TxHandle final : public Tx {
 public:
  TxHandle(std::shared_ptr<DB> db, std::shared_ptr<Conn> conn) : c_(std::move(db), std::move(conn)) {}

  std::string_view Dialect() const override { return c_.Dialect(); }
  errors::Result<std::int64_t> Count(const Ctx& ctx, std::string_view p, std::string_view t, QueryOption filter,
                                     const Layout& layout) override {
    return c_.CountOnce(ctx, p, t, filter, &layout);
  }
  errors::Result<void> FindByID(const Ctx& ctx, std::string_view p, std::string_view t, const json::Value& id,
                                Row& result, const Layout& layout) override {
    return c_.FindByIDOnce(ctx, p, t, id, result, layout);
  }
  errors::Result<std::int64_t> FindMany(const Ctx& ctx, std::string_view p, std::string_view t, QueryOption query,
                                        ResultSet& result, const Layout& layout) override {
    return c_.FindManyOnce(ctx, p, t, query, result, nullptr, layout);
  }
  errors::Result<std::int64_t> FindManyTable(const Ctx& ctx, std::string_view p, std::string_view t, QueryOption query,
                                             ResultSet& result, const json::Map& columns,
                                             const Layout& layout) override {
    return c_.FindManyOnce(ctx, p, t, query, result, &columns, layout);
  }
  errors::Result<std::int64_t> Insert(const Ctx& ctx, std::string_view p, std::string_view t, Rows& rows,
                                      const Layout& layout) override {
    return c_.InsertOnce(ctx, p, t, rows, layout);
  }
  errors::Result<std::int64_t> InsertCells(const Ctx& ctx, std::string_view p, std::string_view t,
                                           std::span<json::Value> cells, const Layout& layout) override {
    return c_.InsertCellsOnce(ctx, p, t, cells, layout);
  }
  errors::Result<std::int64_t> UpdateByID(const Ctx& ctx, std::string_view p, std::string_view t, const json::Value& id,
                                          const Row& item, const Layout& layout, const Columns& write) override {
    return c_.PartialWrite(ctx, p, t, c_.ByID(id), item, layout, write);
  }
  errors::Result<std::int64_t> UpdateMany(const Ctx& ctx, std::string_view p, std::string_view t, QueryOption query,
                                          const Row& item, const Layout& layout, const Columns& write) override {
    return c_.PartialWrite(ctx, p, t, c_.ByFilter(query), item, layout, write);
  }
  errors::Result<std::int64_t> ReplaceByID(const Ctx& ctx, std::string_view p, std::string_view t,
                                           const json::Value& id, Row& item, const Layout& layout) override {
    return c_.WholeWrite(ctx, p, t, c_.ByID(id), item, layout);
  }
  errors::Result<std::int64_t> ReplaceMany(const Ctx& ctx, std::string_view p, std::string_view t, QueryOption query,
                                           Row& item, const Layout& layout) override {
    return c_.WholeWrite(ctx, p, t, c_.ByFilter(query), item, layout);
  }
  errors::Result<void> DeleteByID(const Ctx& ctx, std::string_view p, std::string_view t,
                                  const json::Value& id) override {
    return c_.DeleteByIDOnce(ctx, p, t, id);
  }
  errors::Result<std::int64_t> DeleteMany(const Ctx& ctx, std::string_view p, std::string_view t,
                                          QueryOption query) override {
    return c_.DeleteManyOnce(ctx, p, t, query);
  }
  errors::Result<std::int64_t> IncrementByID(const Ctx& ctx, std::string_view p, std::string_view t,
                                             const json::Value& id, const Row& amounts) override {
    return c_.IncrementOnce(ctx, p, t, id, amounts);
  }
  errors::Result<void> FindByIDForUpdate(const Ctx& ctx, std::string_view p, std::string_view t,
                                         const json::Value& id, Row& result, const Layout& layout) override {
    return c_.FindByIDOnce(ctx, p, t, id, result, layout, true);
  }
  errors::Result<void> UpdateTable(const Ctx& ctx, std::string_view d, std::string_view t,
                                   const Layout& layout) override {
    return c_.UpdateTable(ctx, d, t, layout);
  }
  errors::Result<bool> RenameTable(const Ctx& ctx, std::string_view p, std::string_view from,
                                   std::string_view to) override {
    return c_.RenameTable(ctx, p, from, to);
  }

 private:
  DBClient c_;
};

bool DBClient::InTransactionCallback() const { return InOwnTransaction(db_.get()); }

struct TxWaiter {
  const TxFunc* fc;
  errors::Result<void> result;
  bool done = false;
  std::condition_variable wake;  // done, or the turn to lead the next group
};

namespace {

// fc on the handle, an exception of it a failure too.
errors::Result<void> RunCallback(const TxFunc& fc, Tx& handle, const DB* db) {
  OpenTransaction open(db);
  try {
    return fc(handle);
  } catch (const std::exception& e) {
    return errors::Err(errors::New(e.what()));
  } catch (...) {
    return errors::Err(errors::New("transaction callback failed"));
  }
}

}  // namespace

errors::Result<std::shared_ptr<DBClient::Conn>> DBClient::beginTransaction(bool defer) {
  auto conn = std::make_shared<Conn>();
  if (db_->dialect == kSqlite) conn->write_lock = std::unique_lock(db_->write_mu);
  Pool& from = db_->dialect == kSqlite ? db_->WritePool() : *db_->pool;
  auto lease = from.Get();
  NB_TRY(lease);
  conn->lease = std::move(*lease);
  // A transaction whose inserts wait (PostgreSQL) keeps its BEGIN for its
  // first turn at the server, where its id is read too: one of inserts
  // alone goes whole with its commit. A pooled connection the server ended
  // meanwhile is seen without asking, and replaced before anything ran.
  if (defer && db_->dialect == kPostgres) {
    conn->begun = false;
    conn->mark.follows = true;
  }
  const char* begin = db_->dialect == kSqlite ? "BEGIN IMMEDIATE" : "BEGIN";
  auto run = [&]() -> errors::Result<void> {
    if (!conn->begun) return (*conn->lease).Gone() ? errors::Err(errors::Plain(kEndedWhileIdle)) : errors::Result<void>{};
    auto r = (*conn->lease).Exec(SQL{begin, {}});
    NB_TRY(r);
    return {};
  };
  auto b = run();
  if (!b && conn->lease->Lost()) {
    // nothing of the transaction ran yet: begin again on a fresh connection
    conn->lease.MarkBroken();
    conn->lease = Pool::Lease();
    from.DropIdle();
    auto fresh = from.GetFresh();
    NB_TRY(fresh);
    conn->lease = std::move(*fresh);
    b = run();
  }
  if (!b) {
    conn->lease.MarkBroken();
    return errors::Err(b.error());
  }
  return conn;
}

void DBClient::rollback(Conn& conn) {
  // nothing was sent: the server holds nothing to end
  if (!conn.begun) return;
  if (!(*conn.lease).Exec(SQL{"ROLLBACK", {}})) conn.lease.MarkBroken();
}

errors::Result<void> DBClient::commit(Conn& conn) {
  // nothing was sent, nothing written
  if (!conn.begun && conn.later.empty()) return {};
  if (conn.wrote || !conn.later.empty()) {
    // still inside the transaction: a failure here committed nothing
    if (auto m = (*conn.lease).MarkCommit(conn.mark); !m) {
      if (conn.lease->Lost()) {
        conn.lease.MarkBroken();
        db_->pool->DropIdle();
      }
      conn.later.clear();
      rollback(conn);
      return m;
    }
  }
  // the inserts still waiting go with the commit
  errors::Result<void> c;
  if (!conn.later.empty()) c = sendLater(conn, true);
  else if (auto e = (*conn.lease).Exec(SQL{"COMMIT", {}}); !e) c = errors::Err(e.error());
  if (c) {
    // answered as committed, the connection lost right after
    if (conn.lease->Lost()) conn.lease.MarkBroken();
    return c;
  }
  if (conn.lease->Lost()) return commitLost(conn, c.error());
  rollback(conn);
  return c;
}

// Connections the outcome of a commit whose link was lost is asked on, one
// after the other while each is lost in turn.
constexpr int kOutcomeAttempts = 5;

errors::Result<void> DBClient::commitLost(Conn& conn, const errors::ResponseError& err) {
  conn.lease.MarkBroken();
  conn.lease = Pool::Lease();
  db_->pool->DropIdle();
  // a transaction that wrote nothing stored nothing
  if (conn.mark.empty()) return errors::Err(err);
  // the look-up's own link may be lost as well (a server ending sessions
  // ends this one too): a new connection asks again
  errors::Result<bool> done = errors::Err(errors::Plain("no connection asked"));
  for (int attempt = 0; attempt < kOutcomeAttempts; ++attempt) {
    auto fresh = db_->pool->GetFresh();
    if (!fresh) {
      done = errors::Err(fresh.error());
      continue;
    }
    done = (**fresh).Committed(conn.mark);
    if (done || !(*fresh)->Lost()) break;
    fresh->MarkBroken();
  }
  if (!done)
    return errors::Err(errors::Errorf("reldb: the connection was lost at the commit (%s) and its outcome is unknown: %s",
                                      DB::ErrorCode(err.Error()), done.error().Error()));
  logger::WithContext(Ctx{}).Warnf("reldb: connection lost at the commit (%s); the transaction %s",
                                   DB::ErrorCode(err.Error()), *done ? "committed" : "did not commit");
  if (*done) return {};
  return errors::Err(err);
}

errors::Result<void> DBClient::sendLater(Conn& conn, bool withCommit) {
  // the BEGIN still waiting leads, with the read of the transaction's id
  const std::size_t head = conn.begun ? 0 : 2;
  std::vector<SQL> qs;
  qs.reserve(head + conn.later.size() + 1);
  if (head) {
    qs.push_back(SQL{"BEGIN", {}});
    qs.push_back(SQL{"SELECT txid_current()", {}});
  }
  for (auto& l : conn.later) qs.push_back(std::move(l.q));
  if (withCommit) qs.push_back(SQL{"COMMIT", {}});
  // the whole transaction goes at once: should its id never come back, the
  // rows only it writes tell whether it committed
  // (every one of them, or none tells)
  if (head && withCommit &&
      std::all_of(conn.later.begin(), conn.later.end(), [](const Conn::Later& l) { return !l.witness.text.empty(); }))
    for (auto& l : conn.later) conn.mark.witnesses.push_back(std::move(l.witness));
  const auto start = std::chrono::steady_clock::now();
  std::size_t failed = qs.size();
  std::vector<ResultSet> rows;
  auto r = (*conn.lease).Pipeline(qs, &failed, head ? &rows : nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  conn.begun = true;
  if (head && !rows[1].empty()) conn.mark.txid = rows[1].cells[0].get_int().value_or(0);
  const std::size_t waiting = conn.later.size();
  for (std::size_t i = 0; i < waiting && head + i <= failed; ++i)
    db_->Log(conn.later[i].ctx, qs[head + i], took, head + i < failed ? conn.later[i].rows : 0,
             !r && head + i == failed ? &r.error() : nullptr);
  conn.later.clear();
  // a connection lost after every answer came (the commit's too) is closed
  // all the same
  if (conn.lease->Lost()) {
    conn.lease.MarkBroken();
    db_->pool->DropIdle();
  } else if (!r && failed < head + waiting) {
    conn.spoiled = true;
  }
  return r;
}

errors::Result<void> DBClient::transactionRun(const TxFunc& fc, bool defer, bool& again) {
  again = false;
  auto conn = beginTransaction(defer);
  NB_TRY(conn);
  (*conn)->defer = defer;
  TxHandle handle(db_, *conn);
  errors::Result<void> r = RunCallback(fc, handle, db_.get());
  if (!r || (*conn)->spoiled) {
    // a callback that failed with inserts still waiting may have failed for
    // want of their answers: it runs again as well
    again = (*conn)->spoiled || !(*conn)->later.empty();
    (*conn)->later.clear();
    rollback(**conn);
    return r;
  }
  auto c = commit(**conn);
  again = !c && (*conn)->spoiled;
  return c;
}

errors::Result<void> DBClient::transactionAlone(const TxFunc& fc, bool together) {
  bool again = false;
  auto r = transactionRun(fc, together && db_->dialect == kPostgres, again);
  if (again) r = transactionRun(fc, false, again);
  return r;
}

void DBClient::transactionGroup(std::vector<TxWaiter*>& group) {
  if (group.size() == 1) {
    group[0]->result = transactionAlone(*group[0]->fc);
    return;
  }
  // the members whose writes the group holds, and those to run alone
  // because the group could not carry them
  std::vector<TxWaiter*> held, alone;
  if (auto conn = beginTransaction(false); !conn) {
    alone = group;
  } else {
    auto run = [&](const char* sql) { return (*(*conn)->lease).Exec(SQL{sql, {}}).has_value(); };
    TxHandle handle(db_, *conn);
    bool broken = false;
    for (TxWaiter* w : group) {
      if (broken || !run("SAVEPOINT nb_member")) {
        broken = true;
        alone.push_back(w);
        continue;
      }
      // a member that fails leaves nothing behind, as its own rollback would
      w->result = RunCallback(*w->fc, handle, db_.get());
      if (w->result) {
        if (run("RELEASE nb_member")) held.push_back(w);
        else broken = true, alone.push_back(w);
      } else if (!run("ROLLBACK TO nb_member") || !run("RELEASE nb_member")) {
        broken = true;
      }
    }
    if (broken) rollback(**conn);
    if (broken || !commit(**conn)) alone.insert(alone.end(), held.begin(), held.end());
  }
  // what the group could not commit runs again, each in its own transaction
  for (TxWaiter* w : alone) w->result = transactionAlone(*w->fc);
}

errors::Result<void> DBClient::Transaction(std::string_view projectId, const std::vector<TableLayout>& repair,
                                           const TxFunc& fc) {
  return transaction(projectId, repair, fc, false);
}

errors::Result<void> DBClient::TransactionInsertsTogether(std::string_view projectId,
                                                          const std::vector<TableLayout>& repair, const TxFunc& fc) {
  return transaction(projectId, repair, fc, true);
}

errors::Result<void> DBClient::transaction(std::string_view projectId, const std::vector<TableLayout>& repair,
                                           const TxFunc& fc, bool together) {
  auto once = [&]() -> errors::Result<void> {
    // waiting here for the connection or the write turn this thread's own
    // open transaction holds would never end
    if (InOwnTransaction(db_.get())) return errors::Err(Wrap(ErrOuterClientInTransaction));
    if (db_->dialect != kSqlite) return transactionAlone(fc, together);
    // One writer at a time, and a commit writes every page it touched: the
    // first transaction that finds no group under way runs, in order, every
    // one that waits, and commits them together; the others wait for that
    // commit. One that arrives meanwhile leads the next group.
    auto& g = db_->tx_groups;
    TxWaiter me{&fc};
    std::unique_lock lk(g.mu);
    g.queued.push_back(&me);
    while (!me.done) {
      if (g.running) {
        me.wake.wait(lk);
        continue;
      }
      std::vector<TxWaiter*> group = std::move(g.queued);
      g.queued.clear();
      g.running = true;
      lk.unlock();
      transactionGroup(group);
      lk.lock();
      g.running = false;
      for (TxWaiter* w : group) {
        w->done = true;
        if (w != &me) w->wake.notify_one();
      }
      if (!g.queued.empty()) g.queued.front()->wake.notify_one();
    }
    return std::move(me.result);
  };
  // A deadlock's victim was rolled back whole by the store: it runs again, a
  // few times at most (the function already runs again after a repair).
  auto untilNoDeadlock = [&]() -> errors::Result<void> {
    constexpr int kRuns = 4;
    errors::Result<void> r;
    for (int run = 0; run < kRuns; ++run) {
      r = once();
      if (r || !CheckDeadlockErr(r.error())) return r;
    }
    return r;
  };
  // repairs run outside the transaction, without the request's deadline
  Ctx bg;
  return Repaired<void>(projectId, Missing::Create, untilNoDeadlock, [&]() -> errors::Result<void> {
    for (const auto& t : repair)
      if (auto u = UpdateTable(bg, projectId, t.name, t.layout()); !u) return u;
    return {};
  });
}

}  // namespace nb::service::reldb
