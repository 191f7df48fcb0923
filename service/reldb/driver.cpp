#include "service/reldb/driver.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <sys/socket.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "json/civil.h"
#include "json/json.h"
#include "service/reldb/dialect.h"

namespace nb::service::reldb {

// ---- time texts ------------------------------------------------------------------

std::string TimeText(const json::Time& t) {
  std::int64_t ms = t.UnixMilli();
  std::int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  std::int64_t rem = ms - days * 86400000;
  std::int64_t y;
  unsigned m, d;
  json::CivilFromDays(days, y, m, d);
  if (y >= 0 && y <= 9999) {
    char buf[24];
    char* p = json::PutDigits(buf, static_cast<std::uint64_t>(y), 4);
    *p++ = '-';
    p = json::PutDigits(p, m, 2);
    *p++ = '-';
    p = json::PutDigits(p, d, 2);
    *p++ = ' ';
    p = json::PutDigits(p, static_cast<std::uint64_t>(rem / 3600000), 2);
    *p++ = ':';
    p = json::PutDigits(p, static_cast<std::uint64_t>(rem / 60000 % 60), 2);
    *p++ = ':';
    p = json::PutDigits(p, static_cast<std::uint64_t>(rem / 1000 % 60), 2);
    *p++ = '.';
    p = json::PutDigits(p, static_cast<std::uint64_t>(rem % 1000), 3);
    return std::string(buf, p);
  }
  // room for the widest values of every field, so the text is never cut
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%03lld", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600000), static_cast<long long>(rem / 60000 % 60),
                static_cast<long long>(rem / 1000 % 60), static_cast<long long>(rem % 1000));
  return buf;
}

std::optional<json::Time> ParseDBTime(std::string_view s) {
  auto num = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d))
    return std::nullopt;
  std::size_t p = 10;
  std::int64_t nanos = 0;
  if (p < s.size() && (s[p] == ' ' || s[p] == 'T')) {
    if (!num(p + 1, 2, h) || s[p + 3] != ':' || !num(p + 4, 2, mi) || s[p + 6] != ':' || !num(p + 7, 2, se))
      return std::nullopt;
    p += 9;
    if (p < s.size() && s[p] == '.') {
      ++p;
      std::int64_t scale = 100000000;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
        nanos += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
    }
  }
  std::int32_t off = 0;
  if (p < s.size()) {
    if (s[p] == 'Z') {
      ++p;
    } else if (s[p] == '+' || s[p] == '-') {
      int sign = s[p] == '-' ? -1 : 1, oh = 0, om = 0;
      if (!num(p + 1, 2, oh)) return std::nullopt;
      p += 3;
      if (p < s.size() && s[p] == ':') ++p;
      if (p + 2 <= s.size() && num(p, 2, om)) p += 2;
      off = sign * (oh * 3600 + om * 60);
    }
  }
  if (p != s.size()) return std::nullopt;
  std::int64_t secs = json::DaysFromCivil<std::int64_t>(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - off;
  // a text past what a time holds stays a text (the readers take the
  // year-one zero time as empty)
  auto ns = json::UnixNano(secs, nanos);
  if (!ns) return std::nullopt;
  return json::Time::FromUnixNano(*ns, true);
}

namespace {

// The text a value is sent as where a driver takes texts.
std::string BindText(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Time:
      return TimeText(*v.if_time());
    case json::Kind::Float32:
    case json::Kind::Float64: {
      const double d = *v.if_double();
      // a whole number of at most 15 digits is its digits under "%.17g" as
      // well; filters bind such numbers on every read, without the formatter
      if (d == std::trunc(d) && std::fabs(d) < 1e15 && !(d == 0 && std::signbit(d))) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, static_cast<long long>(d)).ptr;
        return std::string(digits, end);
      }
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return buf;
    }
    case json::Kind::Map:
    case json::Kind::Document:
    case json::Kind::List:
    case json::Kind::DocList:
    case json::Kind::TypedList: {
      auto s = json::Marshal(v);
      return s ? *s : std::string();
    }
    case json::Kind::Ref:
      return *v.if_ref() ? BindText(**v.if_ref()) : std::string();
    default:
      return ValueText(v);
  }
}

// The text of a text value (or of a reference to one), bound where it lies:
// a large text is never copied to be sent. nullptr for every other value.
const std::string* OwnText(const json::Value& v) {
  if (v.kind() == json::Kind::Ref) return *v.if_ref() ? OwnText(**v.if_ref()) : nullptr;
  return v.kind() == json::Kind::String ? v.if_string() : nullptr;
}

// ---- SQLite ------------------------------------------------------------------------

// how long a statement waits for a lock another connection holds
constexpr int kBusyMs = 5000;

// The checkpoints of one database file, on a thread of their own. Left to
// the commit that fills the log, a checkpoint (and its syncs of both files)
// would run inside the write turn, and every writer of the file would wait
// for the disk; only a log held far past the mark is copied by the commit
// (Restart). The connections of a file share one; it stops with the last
// of them.
class Checkpointer {
 public:
  // the log's length (in pages) past which a checkpoint is due, as the
  // store's own automatic one
  static constexpr int kDuePages = 1000;
  // The length (about 64 MiB) past which the committing connection
  // checkpoints itself. The log starts over only at a write that finds it
  // all copied and no reader in it. Under steady writes and overlapping
  // reads that moment never came, and the log grew with everything written.
  // So the statements of this process wait at the gate meanwhile. Far above
  // the mark, so that a burst of large writes leaves its copying to the
  // thread.
  static constexpr int kHeldPages = 16 * kDuePages;
  // how long that checkpoint waits for the statements still running (the
  // writers wait with it); one that outlasts it is tried again 16 MiB later,
  // so that reads that never end stall the others rarely
  static constexpr int kHeldWaitMs = 200;
  static constexpr int kHeldRetryPages = 4 * kDuePages;

  static std::shared_ptr<Checkpointer> For(const std::string& path) {
    static std::mutex mu;
    static std::map<std::string, std::weak_ptr<Checkpointer>, std::less<>> all;
    std::lock_guard lk(mu);
    for (auto it = all.begin(); it != all.end();) it = it->second.expired() ? all.erase(it) : std::next(it);
    if (auto c = all[path].lock()) return c;
    auto c = std::make_shared<Checkpointer>(path);
    all[path] = c;
    return c;
  }

  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  ~Checkpointer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The commit hook of a connection: a log past the mark wakes the thread;
  // one held far past it is copied here, behind the gate.
  static int OnCommit(void* self, sqlite3* db, const char* name, int pages) {
    auto* c = static_cast<Checkpointer*>(self);
    if (pages >= c->held_.load(std::memory_order_relaxed)) {
      c->Restart(db, name, pages);
    } else if (pages >= kDuePages) {
      c->Due();
    }
    return SQLITE_OK;
  }

  // A statement of a connection of this file: between Enter and Leave it
  // may hold a part of the log. Each connection has its own flag, so that
  // reads never share a written line.
  struct Reader {
    sqlite3* db = nullptr;
    std::atomic<bool> in{false};
  };
  void Join(Reader* r) {
    std::lock_guard lk(mu_);
    readers_.push_back(r);
  }
  void Part(Reader* r) {
    std::lock_guard lk(mu_);
    std::erase(readers_, r);
  }
  void Enter(Reader& r) {
    for (;;) {
      r.in.store(true);
      if (!closed_.load()) return;
      r.in.store(false);
      std::unique_lock lk(mu_);
      gate_.wait(lk, [&] { return !closed_.load(); });
    }
  }
  void Leave(Reader& r) { r.in.store(false); }

 private:
  // Copies what the readers allow, closes the gate, waits for the
  // statements running to end, copies the rest once no reader of another
  // process is in it, and opens the gate: the next write starts the log
  // over. No commit lands meanwhile (this is the write turn), so the reads
  // wait only for the rest.
  void Restart(sqlite3* db, const char* name, int pages) {
    // the store runs one checkpoint at a time and refuses a second at once:
    // the thread's copy in progress is waited for, never taken for a reader
    std::lock_guard copying(copy_mu_);
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    closed_.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeldWaitMs);
    bool quiet = false;
    while (!quiet && std::chrono::steady_clock::now() < until) {
      quiet = true;
      {
        std::lock_guard lk(mu_);
        for (const Reader* r : readers_)
          if (r->db != db && r->in.load()) quiet = false;
      }
      if (!quiet) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    int rc = SQLITE_BUSY;
    if (quiet) {
      sqlite3_busy_timeout(db, kHeldWaitMs);
      rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
      sqlite3_busy_timeout(db, kBusyMs);
    }
    {
      std::lock_guard lk(mu_);
      closed_.store(false);
    }
    gate_.notify_all();
    held_.store(rc == SQLITE_OK ? kHeldPages : pages + kHeldRetryPages, std::memory_order_relaxed);
  }

  void Due() {
    std::lock_guard lk(mu_);
    due_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    cv_.notify_all();
  }
  void Loop() {
    sqlite3* db = nullptr;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return due_ || stop_; });
      if (stop_) break;
      due_ = false;
      lk.unlock();
      // a connection learns the file is in log mode from its first read
      if (!db && (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
                  sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK)) {
        sqlite3_close_v2(db);
        db = nullptr;
      }
      // passive: copies what no reader still needs and never waits for a
      // writer; what it leaves is taken by the next one
      if (db) {
        std::lock_guard copying(copy_mu_);
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      }
      lk.lock();
    }
    lk.unlock();
    if (db) sqlite3_close_v2(db);
  }

  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false, stop_ = false;
  // held by whichever of the thread and Restart copies the log
  std::mutex copy_mu_;
  std::atomic<int> held_{kHeldPages};
  std::vector<Reader*> readers_;
  std::atomic<bool> closed_{false};
  std::condition_variable gate_;
  std::thread thread_;
};

class SqliteConn : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override {
    if (checkpoints_) checkpoints_->Part(&reader_);
    for (auto& [_, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  static errors::Result<std::unique_ptr<Conn>> Open(const std::string& path) {
    // Without memory statistics the library's allocations take no global
    // lock: with it every statement of every connection queued on one mutex.
    // Too late once the library is initialised elsewhere, which only costs
    // the speed.
    static std::once_flag quiet;
    std::call_once(quiet, [] { (void)::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      if (db) sqlite3_close_v2(db);
      return errors::Err(errors::Plain(msg));
    }
    sqlite3_busy_timeout(db, kBusyMs);
    // a double-quoted name must never fall back to a string literal
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    auto c = std::make_unique<SqliteConn>(db);
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
      NB_TRY(c->Query(SQL{pragma, {}}));
    }
    // the commits leave the checkpoints to the file's own thread (a
    // database in memory has no log)
    if (const char* file = sqlite3_db_filename(db, "main"); file && *file) {
      c->checkpoints_ = Checkpointer::For(file);
      c->reader_.db = db;
      c->checkpoints_->Join(&c->reader_);
      sqlite3_wal_hook(db, &Checkpointer::OnCommit, c->checkpoints_.get());
    }
    return std::unique_ptr<Conn>(std::move(c));
  }

  errors::Result<ExecResult> Exec(const SQL& q) override {
    ResultSet rs;
    NB_TRY(Run(q, nullptr));
    return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  }

  errors::Result<ResultSet> Query(const SQL& q) override {
    ResultSet rs;
    NB_TRY(Run(q, &rs));
    return rs;
  }

  bool Ping() override { return Query(SQL{"SELECT 1", {}}).has_value(); }
  // A file database has no connection to lose.
  bool Lost() const override { return false; }

 private:
  errors::ResponseError Error() { return errors::Plain(sqlite3_errmsg(db_)); }

  // A schema statement runs once: kept, it would only push the statements
  // that run again out of the cache.
  static bool OneOff(const std::string& sql) {
    for (const char* verb : {"CREATE ", "ALTER ", "DROP ", "COMMENT "})
      if (sql.rfind(verb, 0) == 0) return true;
    return false;
  }

  errors::Result<void> Run(const SQL& q, ResultSet* rs) {
    sqlite3_stmt* st = nullptr;
    struct Finalize {
      sqlite3_stmt* s = nullptr;
      ~Finalize() {
        if (s) sqlite3_finalize(s);
      }
    } once;
    auto it = cache_.find(q.text);
    if (it != cache_.end()) {
      st = it->second;
    } else if (OneOff(q.text)) {
      if (sqlite3_prepare_v2(db_, q.text.c_str(), static_cast<int>(q.text.size()), &st, nullptr) != SQLITE_OK)
        return errors::Err(Error());
      if (!st) return {};
      once.s = st;
    } else {
      if (sqlite3_prepare_v3(db_, q.text.c_str(), static_cast<int>(q.text.size()), SQLITE_PREPARE_PERSISTENT, &st,
                             nullptr) != SQLITE_OK)
        return errors::Err(Error());
      if (!st) return {};
      if (cache_.size() >= 256) {
        for (auto& [_, s] : cache_) sqlite3_finalize(s);
        cache_.clear();
      }
      cache_.emplace(q.text, st);
    }
    // left once the reset ended what the statement read
    struct Gate {
      Checkpointer* c;
      Checkpointer::Reader& r;
      ~Gate() {
        if (c) c->Leave(r);
      }
    } gate{checkpoints_.get(), reader_};
    if (gate.c) gate.c->Enter(reader_);
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{st};
    for (std::size_t i = 0; i < q.args.size(); ++i) {
      const json::Value& v = q.args[i];
      int idx = static_cast<int>(i + 1), rc;
      switch (v.kind()) {
        case json::Kind::Null:
          rc = sqlite3_bind_null(st, idx);
          break;
        case json::Kind::Bool:
          rc = sqlite3_bind_int64(st, idx, *v.if_bool() ? 1 : 0);
          break;
        case json::Kind::Int8:
        case json::Kind::Int16:
        case json::Kind::Int32:
        case json::Kind::Int64:
          rc = sqlite3_bind_int64(st, idx, *v.if_int());
          break;
        case json::Kind::Uint8:
        case json::Kind::Uint16:
        case json::Kind::Uint32:
        case json::Kind::Uint64:
          rc = sqlite3_bind_int64(st, idx, static_cast<sqlite3_int64>(*v.if_uint()));
          break;
        case json::Kind::Float32:
        case json::Kind::Float64:
          rc = sqlite3_bind_double(st, idx, *v.if_double());
          break;
        default: {
          // the statement's values outlive its step; Reset unbinds them
          if (const std::string* own = OwnText(v)) {
            rc = sqlite3_bind_text64(st, idx, own->data(), own->size(), SQLITE_STATIC, SQLITE_UTF8);
            break;
          }
          std::string t = BindText(v);
          rc = sqlite3_bind_text64(st, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
      }
      if (rc != SQLITE_OK) return errors::Err(Error());
    }
    int n = sqlite3_column_count(st);
    // whether a column is declared as a date or time, decided once per statement
    std::vector<char> timed(static_cast<std::size_t>(n));
    if (rs) {
      rs->columns.clear();
      rs->cells.clear();
      for (int i = 0; i < n; ++i) {
        rs->columns.emplace_back(sqlite3_column_name(st, i));
        const char* decl = sqlite3_column_decltype(st, i);
        timed[static_cast<std::size_t>(i)] = decl && (strcasestr(decl, "date") || strcasestr(decl, "time"));
      }
    }
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return errors::Err(Error());
      if (!rs) continue;
      for (int i = 0; i < n; ++i) rs->cells.push_back(Cell(st, i, timed[static_cast<std::size_t>(i)]));
    }
    return {};
  }

  static json::Value Cell(sqlite3_stmt* st, int i, bool timed) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_NULL:
        return {};
      case SQLITE_INTEGER:
        return json::Value(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
      case SQLITE_FLOAT:
        return json::Value(sqlite3_column_double(st, i));
      default: {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        std::string_view s(p ? p : "", p ? static_cast<std::size_t>(sqlite3_column_bytes(st, i)) : 0);
        if (timed)
          if (auto t = ParseDBTime(s)) return json::Value(*t);
        return json::Value(s);
      }
    }
  }

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
  // let go after the destructor closed the connection
  std::shared_ptr<Checkpointer> checkpoints_;
  Checkpointer::Reader reader_;
};

// ---- PostgreSQL --------------------------------------------------------------------

class PgConn : public Conn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { PQfinish(c_); }

  static errors::Result<std::unique_ptr<Conn>> Open(const std::string& dsn) {
    PGconn* c = PQconnectdb(dsn.c_str());
    if (!c || PQstatus(c) != CONNECTION_OK) {
      std::string msg = c ? PQerrorMessage(c) : "out of memory";
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      if (c) PQfinish(c);
      return errors::Err(errors::Plain(msg));
    }
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    auto conn = std::make_unique<PgConn>(c);
    // the session's start tells it from a later one the server gives the same id
    auto start = conn->Query(SQL{"SET TimeZone='UTC'; SELECT " + std::string(kSessionStart) +
                                     " FROM pg_stat_activity WHERE pid = pg_backend_pid()",
                                 {}});
    NB_TRY(start);
    if (!start->empty()) conn->started_ = start->cells[0].get_int().value_or(0);
    return std::unique_ptr<Conn>(std::move(conn));
  }

  errors::Result<ExecResult> Exec(const SQL& q) override {
    ResultSet rs;
    lost_ = false;
    auto r = Run(q, &rs);
    NB_TRY(r);
    ExecResult e;
    e.affected = *r;
    // INSERT ... RETURNING hands back the numbered key
    if (!rs.empty()) {
      const json::Value& v = rs.at(rs.size() - 1, 0);
      if (v.is_integer()) e.last_id = v.get_int().value_or(0);
    }
    return e;
  }

  errors::Result<ResultSet> Query(const SQL& q) override {
    ResultSet rs;
    lost_ = false;
    NB_TRY(Run(q, &rs));
    return rs;
  }

  bool Ping() override { return PQstatus(c_) == CONNECTION_OK && Query(SQL{"SELECT 1", {}}).has_value(); }
  bool Lost() const override { return lost_; }

  // An idle session has nothing to say: anything waiting on its socket is
  // the server's farewell (a termination, a shutdown) or the link's end.
  bool Gone() override {
    char b;
    const ssize_t n = ::recv(PQsocket(c_), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    lost_ = true;
    return true;
  }

  errors::Result<void> Pipeline(const std::vector<SQL>& qs, std::size_t* failed,
                                std::vector<ResultSet>* rows) override {
    lost_ = false;
    std::size_t ignored = 0;
    if (!failed) failed = &ignored;
    *failed = qs.size();
    if (rows) rows->assign(qs.size(), ResultSet{});
    // the plans first, each once per connection, outside the pipeline
    std::vector<std::string> names;
    names.reserve(qs.size());
    for (std::size_t i = 0; i < qs.size(); ++i) {
      auto name = Prepared(qs[i]);
      if (!name) {
        *failed = i;
        return errors::Err(name.error());
      }
      names.push_back(std::move(*name));
    }
    // in place: each one's values point into its own texts
    std::vector<Bound> bound;
    bound.reserve(qs.size());
    for (std::size_t i = 0; i < qs.size(); ++i) {
      if (bound.emplace_back(qs[i]).nul) {
        *failed = i;
        return errors::Err(Bound::NulRefused());
      }
    }
    if (!PQenterPipelineMode(c_)) return errors::Err(ResultError(nullptr, c_));
    std::size_t sent = 0;
    while (sent < qs.size() && PQsendQueryPrepared(c_, names[sent].c_str(), static_cast<int>(bound[sent].vals.size()),
                                                   bound[sent].vals.data(), nullptr, nullptr, 0))
      ++sent;
    if (sent < qs.size() || !PQpipelineSync(c_)) {
      // what could not be sent leaves the connection of no further use
      lost_ = true;
      *failed = sent;
      return errors::Err(ResultError(nullptr, c_));
    }
    // Every answer is read before the outcome is told. Each statement's
    // answer ends with a null result, after the first failure the rest come
    // back aborted, and the sync ends them all. A statement answered as done
    // is done whatever happens to the connection after it: a COMMIT answered
    // is a transaction committed, even when the session ends right after.
    std::optional<errors::ResponseError> first, broken;
    std::size_t done = 0;  // the leading statements answered as done
    bool broke = false;
    auto note = [&](PGresult* res, std::size_t i) {
      const auto st = PQresultStatus(res);
      if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
        if (!first && done == i) done = i + 1;
        if (rows && st == PGRES_TUPLES_OK) Read(res, &(*rows)[i]);
      } else if (st == PGRES_PIPELINE_SYNC) {
        // the sync before every answer came: the connection broke off
        broke = true;
      } else if (st != PGRES_PIPELINE_ABORTED) {
        auto e = ResultError(res, c_);
        if (lost_) {
          broke = true;
          if (!broken) broken = e;
        } else if (!first) {
          first = e;
          *failed = i;
        }
      }
      broke = broke || PQstatus(c_) == CONNECTION_BAD;
    };
    for (std::size_t i = 0; i < qs.size() && !broke; ++i) {
      PGresult* res = PQgetResult(c_);
      if (!res) {
        broke = true;
        break;
      }
      note(res, i);
      PQclear(res);
      while (!broke && (res = PQgetResult(c_)) != nullptr) {
        note(res, i);
        PQclear(res);
      }
    }
    if (!broke) {
      PGresult* sync = PQgetResult(c_);
      if (!sync || PQresultStatus(sync) != PGRES_PIPELINE_SYNC) {
        broke = true;
        if (sync && PQresultStatus(sync) != PGRES_PIPELINE_ABORTED && !broken) broken = ResultError(sync, c_);
      }
      PQclear(sync);
    }
    lost_ = broke || !PQexitPipelineMode(c_) || PQstatus(c_) == CONNECTION_BAD;
    if (done == qs.size()) return {};
    if (first) {
      if (!lost_) forget(qs[*failed].text, names[*failed]);
      return errors::Err(*first);
    }
    // lost before every answer came
    *failed = done;
    if (!broken) {
      broken = ResultError(nullptr, c_);
      lost_ = true;
    }
    return errors::Err(*broken);
  }

  errors::Result<void> MarkCommit(CommitMark& mark) override {
    mark.session = PQbackendPID(c_);
    mark.started = started_;
    if (mark.txid != 0 || mark.follows) return {};
    auto id = Query(SQL{"SELECT txid_current_if_assigned()", {}});
    NB_TRY(id);
    // none assigned: the transaction wrote nothing
    if (!id->empty() && id->cells[0].is_integer()) mark.txid = id->cells[0].get_int().value_or(0);
    return {};
  }

  // The server keeps each transaction's outcome by its id. One still in
  // progress belongs to a session the server still runs (its client's link
  // was cut on the way): that session is ended, which ends its transaction
  // or lets its commit finish, and the outcome is read again.
  errors::Result<bool> Committed(const CommitMark& mark) override {
    if (mark.txid == 0) return CommittedByRows(mark);
    const json::Value txid(mark.txid);
    const json::Value pid(mark.session);
    // the server's own 32-bit form of the id, as its sessions list it
    const json::Value xid(std::to_string(static_cast<std::uint64_t>(mark.txid) & 0xffffffffu));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
      auto st = Query(SQL{"SELECT txid_status($1::bigint)", {txid}});
      NB_TRY(st);
      const std::string* s = st->empty() ? nullptr : st->cells[0].if_string();
      if (!s) return errors::Err(errors::Plain("the server no longer keeps the transaction's outcome"));
      if (*s == "committed") return true;
      if (*s == "aborted") return false;
      if (std::chrono::steady_clock::now() >= until)
        return errors::Err(errors::Plain("the transaction is still in progress on its session"));
      NB_TRY(Query(SQL{"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid = $1::int AND "
                       "backend_xid::text = $2",
                       {pid, xid}}));
      std::this_thread::sleep_for(pause);
    }
  }

 private:
  static constexpr const char* kSessionStart = "(extract(epoch FROM backend_start) * 1000000)::bigint";

  // Without the transaction's id: every row only it writes is there once it
  // committed, and none of them while its session still holds it. That
  // session is ended first (the id and the start name it, never a later
  // session of the same id), so that the answer is final.
  errors::Result<bool> CommittedByRows(const CommitMark& mark) {
    if (mark.witnesses.empty()) return errors::Err(errors::Plain("nothing tells the transaction's outcome"));
    const json::Value pid(mark.session), started(mark.started);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ended = false;
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
      std::size_t found = 0;
      for (const SQL& w : mark.witnesses) {
        auto n = Query(w);
        NB_TRY(n);
        found += CountOf(*n) > 0;
      }
      if (found == mark.witnesses.size()) return true;
      if (ended) return false;
      auto alive = Query(SQL{"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid = $1::int AND " +
                                 std::string(kSessionStart) + " = $2::bigint",
                             {pid, started}});
      NB_TRY(alive);
      // gone: what it committed is visible now, one more look tells
      ended = alive->empty();
      if (ended) continue;
      if (std::chrono::steady_clock::now() >= until)
        return errors::Err(errors::Plain("the transaction is still in progress on its session"));
      std::this_thread::sleep_for(pause);
    }
  }

  // Connection exceptions (class 08) and the server's shutdown and
  // termination of the session (57P01 to 57P03) end the connection; so does
  // any failure after which libpq reports it bad.
  static bool ConnectionLevel(const char* code) {
    if (!code) return false;
    std::string_view c(code);
    return c.starts_with("08") || c == "57P01" || c == "57P02" || c == "57P03";
  }

  errors::ResponseError ResultError(PGresult* res, PGconn* c) {
    const char* code = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    lost_ = PQstatus(c) == CONNECTION_BAD || ConnectionLevel(code);
    if (res) {
      const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
      if (!sev) sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
      const char* msg = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
      if (msg)
        return errors::Plain(std::string(sev ? sev : "ERROR") + ": " + msg + " (SQLSTATE " + (code ? code : "") +
                             ")");
    }
    std::string m = PQerrorMessage(c);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return errors::Plain(m);
  }

  // The statement's values as the texts the server reads (null for NULL).
  // The server reads each value up to its first NUL: a text holding one
  // would be stored cut short, so the statement is refused instead.
  struct Bound {
    std::vector<std::string> texts;
    std::vector<const char*> vals;
    bool nul = false;
    explicit Bound(const SQL& q) : texts(q.args.size()), vals(q.args.size()) {
      for (std::size_t i = 0; i < q.args.size(); ++i) {
        const json::Value& v = q.args[i];
        if (v.is_null() || (v.kind() == json::Kind::Ref && !*v.if_ref())) {
          vals[i] = nullptr;
          continue;
        }
        const std::string* own = OwnText(v);
        if (!own) {
          texts[i] = BindText(v);
          own = &texts[i];
        }
        nul = nul || own->find('\0') != std::string::npos;
        vals[i] = own->c_str();
      }
    }
    static errors::ResponseError NulRefused() {
      return errors::Plain("ERROR: a text holds the character U+0000, which PostgreSQL cannot store (SQLSTATE 22021)");
    }
  };

  // A plan whose statement failed may no longer fit its table: it is
  // prepared afresh next time.
  void forget(const std::string& text, const std::string& name) {
    cache_.erase(text);
    PQclear(PQexec(c_, ("DEALLOCATE " + name).c_str()));
  }

  // The name of q's plan on this connection, prepared on first use.
  errors::Result<std::string> Prepared(const SQL& q) {
    if (auto it = cache_.find(q.text); it != cache_.end()) return it->second;
    if (cache_.size() >= 512) {
      PQclear(PQexec(c_, "DEALLOCATE ALL"));
      cache_.clear();
    }
    std::string name = "nb_" + std::to_string(++seq_);
    PGresult* pr = PQprepare(c_, name.c_str(), q.text.c_str(), static_cast<int>(q.args.size()), nullptr);
    if (PQresultStatus(pr) != PGRES_COMMAND_OK) {
      auto e = ResultError(pr, c_);
      PQclear(pr);
      return errors::Err(e);
    }
    PQclear(pr);
    cache_.emplace(q.text, name);
    return name;
  }

  errors::Result<std::int64_t> Run(const SQL& q, ResultSet* rs) {
    Bound b(q);
    if (b.nul) return errors::Err(Bound::NulRefused());
    PGresult* res;
    if (q.args.empty() && q.text.find(';') != std::string::npos) {
      res = PQexec(c_, q.text.c_str());
    } else {
      auto prepared = Prepared(q);
      NB_TRY(prepared);
      const std::string& name = *prepared;
      res = PQexecPrepared(c_, name.c_str(), static_cast<int>(b.vals.size()), b.vals.data(), nullptr, nullptr, 0);
      if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK) forget(q.text, name);
    }
    struct Clear {
      PGresult* r;
      ~Clear() { PQclear(r); }
    } clear{res};
    auto st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return errors::Err(ResultError(res, c_));
    std::int64_t affected = 0;
    if (const char* t = PQcmdTuples(res); t && *t) affected = std::strtoll(t, nullptr, 10);
    if (st == PGRES_TUPLES_OK && rs) Read(res, rs);
    return affected;
  }

  static void Read(PGresult* res, ResultSet* rs) {
    int nf = PQnfields(res), nt = PQntuples(res);
    rs->columns.clear();
    rs->cells.clear();
    std::vector<Oid> types(nf);
    for (int i = 0; i < nf; ++i) rs->columns.emplace_back(PQfname(res, i)), types[i] = PQftype(res, i);
    rs->cells.reserve(static_cast<std::size_t>(nt) * static_cast<std::size_t>(nf));
    for (int r = 0; r < nt; ++r) {
      for (int i = 0; i < nf; ++i) {
        if (PQgetisnull(res, r, i))
          rs->cells.emplace_back();
        else
          rs->cells.push_back(Cell(types[i], PQgetvalue(res, r, i), PQgetlength(res, r, i)));
      }
    }
  }

  static json::Value Cell(Oid type, const char* p, int len) {
    switch (type) {
      case 16:
        return json::Value(p[0] == 't');
      case 20:
      case 21:
      case 23:
      case 26:
        return json::Value(static_cast<std::int64_t>(std::strtoll(p, nullptr, 10)));
      case 700:
      case 701:
      case 1700:
        return json::Value(std::strtod(p, nullptr));
      case 1082:
      case 1114:
      case 1184:
        if (auto t = ParseDBTime(std::string_view(p, static_cast<std::size_t>(len)))) return json::Value(*t);
        [[fallthrough]];
      default:
        return json::Value(std::string_view(p, static_cast<std::size_t>(len)));
    }
  }

  PGconn* c_;
  std::map<std::string, std::string, std::less<>> cache_;
  std::int64_t seq_ = 0;
  std::int64_t started_ = 0;  // the session's start on the server, in microseconds
  bool lost_ = false;
};

// ---- MySQL -------------------------------------------------------------------------

struct MyDSN {
  std::string user, password, host, db;
  unsigned port = 3306;
};

// user:password@tcp(host:port)/db?params
std::optional<MyDSN> ParseMyDSN(const std::string& dsn) {
  MyDSN d;
  auto at = dsn.rfind("@tcp(");
  if (at == std::string::npos) return std::nullopt;
  std::string cred = dsn.substr(0, at);
  auto colon = cred.find(':');
  d.user = cred.substr(0, colon);
  if (colon != std::string::npos) d.password = cred.substr(colon + 1);
  auto close = dsn.find(')', at);
  if (close == std::string::npos) return std::nullopt;
  std::string hp = dsn.substr(at + 5, close - at - 5);
  auto pc = hp.rfind(':');
  d.host = hp.substr(0, pc);
  if (pc != std::string::npos) d.port = static_cast<unsigned>(std::strtoul(hp.c_str() + pc + 1, nullptr, 10));
  std::string rest = dsn.substr(close + 1);
  if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  d.db = rest.substr(0, rest.find('?'));
  return d;
}

class MyConn : public Conn {
 public:
  explicit MyConn(MYSQL* m) : m_(m), key_(NewKey()) {}
  ~MyConn() override {
    // a connection closed in order takes its marker row with it
    if (marked_ && !lost_) {
      auto cleared = Exec(SQL{"DELETE FROM " + std::string(kCommitMarks) + " WHERE conn = ?", {json::Value(key_)}});
      // a connection found dead on the way out leaves its row to no one
      if (!lost_) logger::Dropped(cleared, "reldb: clearing a connection's commit marker");
    }
    mysql_close(m_);
  }

  // The marker rows of the connections' last transactions, in a database of
  // their own (no project id holds a "$").
  static constexpr std::string_view kCommitDB = "`nb$commits`";
  static constexpr std::string_view kCommitMarks = "`nb$commits`.`marks`";
  static std::vector<SQL> CommitMarksSchema() {
    return {SQL{"CREATE DATABASE IF NOT EXISTS " + std::string(kCommitDB), {}},
            SQL{"CREATE TABLE IF NOT EXISTS " + std::string(kCommitMarks) +
                    " (conn VARCHAR(40) NOT NULL PRIMARY KEY, seq BIGINT NOT NULL) ENGINE=InnoDB",
                {}}};
  }

  errors::Result<void> MarkCommit(CommitMark& mark) override {
    mark.session = static_cast<std::int64_t>(mysql_thread_id(m_));
    mark.key = key_;
    mark.seq = ++seq_;
    NB_TRY(Exec(SQL{"INSERT INTO " + std::string(kCommitMarks) +
                        " (conn, seq) VALUES (?, ?) ON DUPLICATE KEY UPDATE seq = VALUES(seq)",
                    {json::Value(key_), json::Value(mark.seq)}}));
    marked_ = true;
    return {};
  }

  // The marker row holds the transaction's value once it committed. The
  // lost session is ended first: one the server still runs (its client's
  // link was cut on the way) holds the row until its transaction ends, and
  // the locking read waits for that end, whichever way it goes.
  errors::Result<bool> Committed(const CommitMark& mark) override {
    auto kill = Exec(SQL{"KILL " + std::to_string(mark.session), {}});
    // 1094: no such session, it has ended already
    if (!kill && kill.error().Error().rfind("Error 1094", 0) != 0) return errors::Err(kill.error());
    auto row = Query(SQL{"SELECT seq FROM " + std::string(kCommitMarks) + " WHERE conn = ? LOCK IN SHARE MODE",
                         {json::Value(mark.key)}});
    NB_TRY(row);
    const bool committed = !row->empty() && CountOf(*row) == mark.seq;
    // no connection has that key again
    logger::Dropped(Exec(SQL{"DELETE FROM " + std::string(kCommitMarks) + " WHERE conn = ?", {json::Value(mark.key)}}),
                    "reldb: clearing a lost connection's commit marker");
    return committed;
  }

  static errors::Result<std::unique_ptr<Conn>> Open(const std::string& dsn) {
    auto d = ParseMyDSN(dsn);
    if (!d) return errors::Err(errors::Plain("invalid DSN: missing the slash separating the database name"));
    MYSQL* m = mysql_init(nullptr);
    if (!m) return errors::Err(errors::Plain("out of memory"));
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // whole-row writes must count matched rows, not changed ones
    if (!mysql_real_connect(m, d->host.c_str(), d->user.c_str(), d->password.c_str(),
                            d->db.empty() ? nullptr : d->db.c_str(), d->port, nullptr, CLIENT_FOUND_ROWS)) {
      auto e = ErrorOf(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
      mysql_close(m);
      return errors::Err(e);
    }
    auto c = std::make_unique<MyConn>(m);
    NB_TRY(c->Exec(SQL{"SET time_zone='+00:00'", {}}));
    // what one packet may hold bounds each value and the statement around them
    auto packet = c->Query(SQL{"SELECT @@max_allowed_packet", {}});
    NB_TRY(packet);
    c->packet_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, CountOf(*packet)));
    return std::unique_ptr<Conn>(std::move(c));
  }

  errors::Result<ExecResult> Exec(const SQL& q) override {
    ExecResult e;
    ResultSet rs;
    lost_ = too_large_ = false;
    NB_TRY(Run(q, &rs, &e));
    return e;
  }

  errors::Result<ResultSet> Query(const SQL& q) override {
    ResultSet rs;
    ExecResult e;
    lost_ = too_large_ = false;
    NB_TRY(Run(q, &rs, &e));
    return rs;
  }

  bool Ping() override { return mysql_ping(m_) == 0; }
  bool Lost() const override { return lost_; }
  bool TooLarge() const override { return too_large_; }
  std::uint64_t ValueBound() const override { return packet_; }

 private:
  // The client's and the server's codes of a connection that is gone or no
  // longer in a usable state: server shutdown (1053), aborted connection and
  // packet errors (1152 to 1161), killed connection (1927), idle timeout
  // (4031), the client's connect, gone-away, lost, out-of-sync and
  // packet-size errors (2002, 2003, 2006, 2013, 2014, 2020, 2055).
  static bool ConnectionLevel(unsigned no) {
    switch (no) {
      case 1053: case 1152: case 1153: case 1154: case 1155: case 1156: case 1157: case 1158: case 1159:
      case 1160: case 1161: case 1927: case 4031:
      case 2002: case 2003: case 2006: case 2013: case 2014: case 2020: case 2055:
        return true;
      default:
        return false;
    }
  }

  // The error of a statement, noting whether it ended the connection and
  // whether its size was the cause: the server's and the client's "packet
  // too large" (1153, 2020), a value sent in pieces above the server's bound
  // (1105 naming max_allowed_packet), or the connection ending under a
  // packet larger than the server takes (sent: the bytes of that packet).
  errors::ResponseError Fail(unsigned no, const char* state, const char* msg, std::size_t sent = 0) {
    lost_ = ConnectionLevel(no);
    too_large_ = no == 1153 || no == 2020 || (lost_ && packet_ > 0 && sent >= packet_) ||
                 (no == 1105 && msg && std::strstr(msg, "max_allowed_packet"));
    return ErrorOf(no, state, msg);
  }

  static errors::ResponseError ErrorOf(unsigned no, const char* state, const char* msg) {
    if (state && *state && std::strcmp(state, "00000") != 0)
      return errors::Plain(errors::Sprintf("Error %d (%s): %s", no, std::string(state), std::string(msg)));
    return errors::Plain(errors::Sprintf("Error %d: %s", no, std::string(msg)));
  }

  static json::Value Cell(const MYSQL_FIELD& f, const char* p, std::size_t len) {
    std::string_view s(p, len);
    switch (f.type) {
      case MYSQL_TYPE_TINY:
        if (f.length == 1) return json::Value(s != "0");
        [[fallthrough]];
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        if (f.flags & UNSIGNED_FLAG) {
          auto u = std::strtoull(std::string(s).c_str(), nullptr, 10);
          if (u <= static_cast<unsigned long long>(INT64_MAX)) return json::Value(static_cast<std::int64_t>(u));
          return json::Value(static_cast<std::uint64_t>(u));
        }
        return json::Value(static_cast<std::int64_t>(std::strtoll(std::string(s).c_str(), nullptr, 10)));
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
      case MYSQL_TYPE_DECIMAL:
      case MYSQL_TYPE_NEWDECIMAL:
        return json::Value(std::strtod(std::string(s).c_str(), nullptr));
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        if (auto t = ParseDBTime(s)) return json::Value(*t);
        [[fallthrough]];
      default:
        return json::Value(s);
    }
  }

  // Statements the server cannot prepare run as plain text (no values).
  errors::Result<void> RunText(const SQL& q, ResultSet* rs, ExecResult* e) {
    if (mysql_real_query(m_, q.text.data(), q.text.size()) != 0)
      return errors::Err(Fail(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_), q.text.size()));
    MYSQL_RES* res = mysql_store_result(m_);
    if (!res) {
      if (mysql_field_count(m_) != 0) return errors::Err(Fail(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)));
      e->affected = static_cast<std::int64_t>(mysql_affected_rows(m_));
      e->last_id = static_cast<std::int64_t>(mysql_insert_id(m_));
      return {};
    }
    unsigned nf = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < nf; ++i) rs->columns.emplace_back(fields[i].name);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lens = mysql_fetch_lengths(res);
      for (unsigned i = 0; i < nf; ++i) rs->cells.push_back(row[i] ? Cell(fields[i], row[i], lens[i]) : json::Value());
    }
    mysql_free_result(res);
    return {};
  }

  errors::Result<void> Run(const SQL& q, ResultSet* rs, ExecResult* e) {
    if (q.args.empty() && q.text.rfind("SELECT", 0) != 0) return RunText(q, rs, e);
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st) return errors::Err(Fail(mysql_errno(m_), mysql_sqlstate(m_), mysql_error(m_)));
    struct Close {
      MYSQL_STMT* s;
      ~Close() { mysql_stmt_close(s); }
    } close{st};
    auto fail = [&] { return errors::Err(Fail(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st))); };
    if (mysql_stmt_prepare(st, q.text.data(), q.text.size()) != 0) {
      if (mysql_stmt_errno(st) == 1295 && q.args.empty()) return RunText(q, rs, e);
      return errors::Err(Fail(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st), q.text.size()));
    }
    std::vector<MYSQL_BIND> binds(q.args.size());
    std::vector<std::string> texts(q.args.size());
    std::vector<long long> ints(q.args.size());
    std::vector<double> dbls(q.args.size());
    if (!binds.empty()) std::memset(binds.data(), 0, binds.size() * sizeof(MYSQL_BIND));
    // Large texts travel in pieces ahead of the statement: the server bounds
    // each packet and each value by max_allowed_packet, but not their sum,
    // so a statement may carry several values near that bound. Once the
    // values sent with the statement reach half the bound, the rest go in
    // pieces too.
    std::vector<std::size_t> apart;
    std::size_t inline_bytes = 0;
    for (std::size_t i = 0; i < q.args.size(); ++i) {
      const json::Value& v = q.args[i];
      MYSQL_BIND& b = binds[i];
      if (v.is_null()) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (v.is_bool()) {
        ints[i] = *v.if_bool();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (v.is_signed()) {
        ints[i] = *v.if_int();
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (v.is_unsigned()) {
        ints[i] = static_cast<long long>(*v.if_uint());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.is_unsigned = 1;
        b.buffer = &ints[i];
      } else if (v.is_float()) {
        dbls[i] = *v.if_double();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &dbls[i];
      } else {
        const std::string* own = OwnText(v);
        if (!own) {
          texts[i] = BindText(v);
          own = &texts[i];
        }
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(own->data());
        b.buffer_length = own->size();
        if (packet_ > 0 && own->size() > packet_) {
          // the server would refuse it once every piece was sent
          too_large_ = true;
          return errors::Err(ErrorOf(
              1153, "08S01",
              errors::Sprintf("value %d of %d bytes is larger than max_allowed_packet (%d bytes)", i + 1, own->size(),
                              packet_).c_str()));
        }
        if (own->size() >= kApart || (packet_ > 0 && inline_bytes + own->size() > packet_ / 2))
          apart.push_back(i);
        else
          inline_bytes += own->size();
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return fail();
    for (std::size_t i : apart) {
      const char* p = static_cast<const char*>(binds[i].buffer);
      const std::size_t n = binds[i].buffer_length;
      for (std::size_t at = 0; at < n; at += kPiece)
        if (mysql_stmt_send_long_data(st, static_cast<unsigned>(i), p + at, std::min(kPiece, n - at)) != 0)
          return fail();
    }
    if (mysql_stmt_execute(st) != 0)
      return errors::Err(Fail(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st), inline_bytes));
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta) {
      e->affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(st));
      e->last_id = static_cast<std::int64_t>(mysql_stmt_insert_id(st));
      return {};
    }
    unsigned nf = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<MYSQL_BIND> out(nf);
    if (!out.empty()) std::memset(out.data(), 0, out.size() * sizeof(MYSQL_BIND));
    std::vector<std::string> bufs(nf, std::string(256, '\0'));
    std::vector<unsigned long> lens(nf);
    std::vector<my_bool> nulls(nf), errs(nf);
    for (unsigned i = 0; i < nf; ++i) {
      rs->columns.emplace_back(fields[i].name);
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = bufs[i].data();
      out[i].buffer_length = bufs[i].size();
      out[i].length = &lens[i];
      out[i].is_null = &nulls[i];
      out[i].error = &errs[i];
    }
    if (mysql_stmt_bind_result(st, out.data()) != 0) {
      mysql_free_result(meta);
      return fail();
    }
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) {
        mysql_free_result(meta);
        return fail();
      }
      for (unsigned i = 0; i < nf; ++i) {
        if (nulls[i]) {
          rs->cells.emplace_back();
          continue;
        }
        if (lens[i] > bufs[i].size()) {
          std::string big(lens[i], '\0');
          MYSQL_BIND b;
          std::memset(&b, 0, sizeof b);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = big.data();
          b.buffer_length = big.size();
          unsigned long l = 0;
          b.length = &l;
          mysql_stmt_fetch_column(st, &b, i, 0);
          rs->cells.push_back(Cell(fields[i], big.data(), l));
          continue;
        }
        rs->cells.push_back(Cell(fields[i], bufs[i].data(), lens[i]));
      }
    }
    mysql_free_result(meta);
    e->affected = static_cast<std::int64_t>(rs->size());
    return {};
  }

  // Texts from this size on are sent in pieces of kPiece bytes, well
  // below any max_allowed_packet a server is run with.
  static constexpr std::size_t kApart = 64 << 10;
  static constexpr std::size_t kPiece = 64 << 10;

  // A key no other connection has, of any process or server run.
  static std::string NewKey() {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(gen()),
                  static_cast<unsigned long long>(gen()));
    return buf;
  }

  MYSQL* m_;
  std::string key_;       // the connection's marker row
  std::int64_t seq_ = 0;  // the value its last transaction wrote there
  bool marked_ = false;
  bool lost_ = false;
  bool too_large_ = false;
  std::uint64_t packet_ = 0;  // the server's max_allowed_packet for this session
};

}  // namespace

errors::Result<void> Conn::Pipeline(const std::vector<SQL>& qs, std::size_t* failed, std::vector<ResultSet>* rows) {
  if (rows) rows->assign(qs.size(), ResultSet{});
  for (std::size_t i = 0; i < qs.size(); ++i) {
    errors::Result<void> r;
    if (rows) {
      auto q = Query(qs[i]);
      if (q) (*rows)[i] = std::move(*q);
      else r = errors::Err(q.error());
    } else if (auto e = Exec(qs[i]); !e) {
      r = errors::Err(e.error());
    }
    if (!r) {
      if (failed) *failed = i;
      return r;
    }
  }
  if (failed) *failed = qs.size();
  return {};
}

errors::Result<bool> Conn::Committed(const CommitMark&) {
  return errors::Err(errors::Plain("this store cannot tell whether a transaction committed"));
}

std::vector<SQL> CommitMarksSchema(std::string_view dialect) {
  return dialect == kMySQL ? MyConn::CommitMarksSchema() : std::vector<SQL>{};
}

errors::Result<std::unique_ptr<Conn>> OpenConn(std::string_view dialect, const std::string& dsn) {
  if (dialect == kMySQL) return MyConn::Open(dsn);
  if (dialect == kPostgres) return PgConn::Open(dsn);
  return SqliteConn::Open(dsn);
}

// ---- result sets -----------------------------------------------------------------------

int ResultSet::ColumnIndex(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return static_cast<int>(i);
  return -1;
}

json::Map ResultSet::RowMap(std::size_t i) const {
  json::Map m;
  for (std::size_t c = 0; c < columns.size(); ++c) m.insert_or_assign(columns[c], at(i, c));
  return m;
}

std::int64_t CountOf(const ResultSet& rs) {
  if (rs.empty()) return 0;
  const json::Value& v = rs.cells.front();
  if (v.is_signed()) return *v.if_int();
  if (v.is_unsigned()) return static_cast<std::int64_t>(*v.if_uint());
  if (v.is_float()) return static_cast<std::int64_t>(*v.if_double());
  if (v.is_string()) return std::strtoll(v.if_string()->c_str(), nullptr, 10);
  return 0;
}

std::vector<json::Map> ResultSet::TakeMaps() {
  std::vector<json::Map> out(size());
  for (std::size_t r = 0; r < out.size(); ++r)
    for (std::size_t c = 0; c < columns.size(); ++c) out[r].insert_or_assign(columns[c], std::move(at(r, c)));
  cells.clear();
  return out;
}

// ---- pool ----------------------------------------------------------------------------

Pool::~Pool() { Close(); }

bool Pool::Expired(const Entry& e) const {
  return limits_.max_lifetime > 0 &&
         std::chrono::steady_clock::now() - e.born >= std::chrono::seconds(limits_.max_lifetime);
}

errors::Result<Pool::Lease> Pool::Get() { return Take(false); }

errors::Result<Pool::Lease> Pool::GetFresh() { return Take(true); }

errors::Result<Pool::Lease> Pool::Take(bool fresh) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return errors::Err(errors::Plain("sql: database is closed"));
    bool full = limits_.max_open > 0 && open_ >= limits_.max_open;
    if (!idle_.empty() && (!fresh || full)) {
      // The connection given back last is taken first: a request's next
      // statement finds the session it just used, warm, and the server runs
      // few sessions under load; taken in turn, every statement of a request
      // woke another one. Room for a fresh one is made with the one idle longest.
      Entry e = std::move(fresh ? idle_.front() : idle_.back());
      if (fresh) idle_.pop_front();
      else idle_.pop_back();
      if (!fresh && !Expired(e)) return Lease(this, std::move(e));
      // expired, or closed to make room for a fresh one
      --open_;
      lk.unlock();
      e.conn.reset();
      lk.lock();
      continue;
    }
    if (!full) break;
    cv_.wait(lk);
  }
  ++open_;
  lk.unlock();
  auto c = opener_();
  if (!c) {
    std::lock_guard g(mu_);
    --open_;
    cv_.notify_one();
    return errors::Err(c.error());
  }
  {
    std::lock_guard g(mu_);
    ++opened_;
  }
  return Lease(this, Entry{std::move(*c), std::chrono::steady_clock::now()});
}

void Pool::DropIdle() {
  std::deque<Entry> drop;
  {
    std::lock_guard lk(mu_);
    open_ -= static_cast<std::int64_t>(idle_.size());
    drop.swap(idle_);
    cv_.notify_all();
  }
}

void Pool::Put(Entry e, bool broken) {
  std::unique_lock lk(mu_);
  if (!broken && !closed_ && !Expired(e) && static_cast<std::int64_t>(idle_.size()) < limits_.max_idle) {
    idle_.push_back(std::move(e));
    cv_.notify_one();
    return;
  }
  --open_;
  cv_.notify_one();
  lk.unlock();
  e.conn.reset();
}

void Pool::Close() {
  std::deque<Entry> drop;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    open_ -= static_cast<std::int64_t>(idle_.size());
    drop.swap(idle_);
    cv_.notify_all();
  }
}

std::int64_t Pool::open_count() {
  std::lock_guard lk(mu_);
  return open_;
}
std::int64_t Pool::idle_count() {
  std::lock_guard lk(mu_);
  return static_cast<std::int64_t>(idle_.size());
}
std::int64_t Pool::opened_count() {
  std::lock_guard lk(mu_);
  return opened_;
}

}  // namespace nb::service::reldb
