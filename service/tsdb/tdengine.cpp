/*
 * Stores rows in TDengine and queries them through its REST endpoint, one SQL text per POST. Each
 * project is a database, each TableName a super table, and each SubTableName a sub-table made on
 * insert. Write cuts the rows into batches and takes a place for each; insertControl watches the
 * deadline, and insertMany joins the clauses of insertOne into one INSERT. Before a clause is
 * built, verifyColumn makes the database, table and columns it needs and remembers them in
 * tableColumns_ under lock_. Queries use neither the places nor that cache.
 */
#include "service/tsdb/tdengine.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "errors/format.h"
#include "json/text.h"
#include "logger/logger.h"
#include "service/util/timex/timex.h"

namespace nb::service::tsdb {

namespace {

// Undoes percent-encoding in the user name and password: p%40q becomes p@q. A % without two hex
// digits after it is copied as it stands, and the bound on i + 2 keeps both digits inside the
// text.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      unsigned byte = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, byte, 16);
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A name written between backquotes: the data-point id alphabet, so that
// no quote can end it.
std::string Backquoted(std::string_view s) {
  std::string out = "`";
  for (char ch : s) {
    // A backquote inside the name is doubled, so a`b becomes `a``b` and the name does not end
    // early.
    if (ch == '`') out.push_back('`');
    out.push_back(ch);
  }
  return out + "`";
}

// Quotes each part by itself, so the dot between them stays a separator. The database is always
// named because the POST goes to /rest/sql without one.
std::string Table(std::string_view project, std::string_view table) {
  return Backquoted(project) + "." + Backquoted(table);
}

// The column type of a field's value kind.
errors::Result<std::string> TaosType(const json::Value& v) {
  // These texts are compared letter for letter with those of Recorded and are also pasted into
  // CREATE and ALTER, so a change here needs the same change there. Signed and unsigned integers
  // share INT; null, lists and maps are refused.
  if (v.if_string()) return std::string("NCHAR(100)");
  if (v.if_time()) return std::string("TIMESTAMP");
  if (v.if_double()) return std::string("FLOAT");
  if (v.if_bool()) return std::string("BOOL");
  if (v.if_int() || v.if_uint()) return std::string("INT");
  return errors::Err(errors::New(kMsgTaosKind));
}

// Turns the type name the server reports into the text TaosType would give. The server says NCHAR
// without a length, so the length is added; otherwise every known text column would look like a
// mismatch. VARCHAR(100) equals no TaosType result, so a field never matches such a column. Other
// types, such as BIGINT, are an error.
errors::Result<std::string> Recorded(const std::string& reported) {
  if (reported == "INT" || reported == "BOOL" || reported == "FLOAT" || reported == "TIMESTAMP") return reported;
  if (reported == "NCHAR") return std::string("NCHAR(100)");
  if (reported == "VARCHAR") return std::string("VARCHAR(100)");
  return errors::Err(errors::New(kMsgTaosKind));
}

// Gives the type names InfluxDB uses for fields. A time counts as a string, which is also what the
// ts column is reported as.
errors::Result<std::string> FieldName(const std::string& reported) {
  if (reported == "INT") return std::string("integer");
  if (reported == "BOOL") return std::string("boolean");
  if (reported == "FLOAT") return std::string("float");
  if (reported == "NCHAR" || reported == "VARCHAR" || reported == "TIMESTAMP") return std::string("string");
  return errors::Err(errors::New(kMsgTaosKind));
}

// Sends each statement as a POST of its own; the credentials sit in the HTTP client's options, not
// in the address. Exec is a Query whose first cell is read as the number of affected rows.
class RestSql : public SqlHandle {
 public:
  RestSql(std::string base, HttpOptions o) : base_(std::move(base)), http_(std::move(o)) {}
  errors::Result<std::int64_t> Exec(const Call& c, const std::string& statement) override {
    auto r = Query(c, statement);
    NB_TRY(r);
    if (r->Rows.empty() || r->Rows[0].empty()) return errors::Err(errors::New("no affected_rows in the answer"));
    const auto& cell = r->Rows[0][0];
    if (const auto* t = cell.if_number_text()) {
      std::int64_t n = 0;
      // The whole text must be an integer: "3" gives 3, while "3.0" stops at the dot and ends in
      // the error below.
      auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), n);
      if (ec == std::errc() && p == t->data() + t->size()) return n;
    }
    if (const auto* i = cell.if_int()) return *i;
    return errors::Err(errors::Errorf("affected_rows is no integer: %s", json::ToDisplayString(cell)));
  }
  errors::Result<SqlRows> Query(const Call& c, const std::string& statement) override {
    // Left empty, no limit is passed on. A deadline already past is raised to zero, so that the
    // duration is never negative.
    std::optional<std::chrono::milliseconds> limit;
    if (c.Deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*c.Deadline - std::chrono::steady_clock::now());
      limit = left.count() <= 0 ? std::chrono::milliseconds(0) : left;
    }
    auto r = http_.Do("POST", base_ + "/rest/sql", statement, "text/plain; charset=utf-8", limit);
    NB_TRY(r);
    // The HTTP status serves only for error messages; whether the statement worked is decided by
    // the code in the body.
    return ParseTaosAnswer(r->Status, r->Body);
  }
  errors::Result<void> Close() override { return {}; }

 private:
  std::string base_;
  HttpClient http_;
};

}  // namespace

errors::Result<std::unique_ptr<SqlHandle>> OpenTaosRest(const std::string& driver, const std::string& addr) {
  if (text::ToLower(driver) != "rest") return errors::Err(errors::Errorf("连接器[%s]不受支持,只支持rest", driver));
  std::string scheme;
  if (addr.starts_with("http://")) scheme = "http://";
  else if (addr.starts_with("https://")) scheme = "https://";
  else return errors::Err(errors::New("Addr 应为 http[s]://user:password@host:port"));
  std::string rest = addr.substr(scheme.size());
  std::string authority = rest.substr(0, rest.find('/'));
  HttpOptions o;
  // The last @ ends the credentials, so a password may hold one. Decoding comes after the
  // splitting, so an encoded @ or colon cannot move the cut. A slash in a password has to be
  // encoded, since the authority ends at the first one.
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    std::string user = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = user.find(':');
    // Without a colon the position is npos, and substr then takes the whole text as the user name.
    o.Username = Unescape(user.substr(0, colon));
    if (colon != std::string::npos) o.Password = Unescape(user.substr(colon + 1));
  }
  if (authority.empty()) return errors::Err(errors::New("Addr 缺少主机"));
  return std::unique_ptr<SqlHandle>(std::make_unique<RestSql>(scheme + authority, std::move(o)));
}

// Reads TDengine's answer: code 0 means success, with names and types from column_meta and rows
// from data. Numbers are kept as their texts. If either list is absent, that part of the result
// stays empty.
errors::Result<SqlRows> ParseTaosAnswer(long status, std::string_view body) {
  auto doc = json::Parse(body, {.use_number = true});
  if (!doc || !doc->is_map_kind())
    return errors::Err(errors::Errorf("received status code %d from server: %s", static_cast<std::int64_t>(status),
                                      std::string(body.substr(0, 256))));
  const auto* code = doc->find("code");
  // Minus one stands for a code that is absent or no number, so such an answer is never taken for
  // success.
  std::int64_t n = -1;
  if (code) {
    if (const auto* t = code->if_number_text()) n = std::atoll(t->c_str());
    else if (const auto* i = code->if_int()) n = *i;
  }
  if (n != 0) {
    std::string desc;
    if (const auto* d = doc->find("desc"); d && d->if_string()) desc = *d->if_string();
    if (n < 0 && desc.empty())
      return errors::Err(errors::Errorf("received status code %d from server", static_cast<std::int64_t>(status)));
    // The code is shown in hexadecimal, 904 as 0x388. The server's description must stay word for
    // word, because query, QueryField and verifyColumn search it for "Database not exist" and
    // "Table does not exist".
    return errors::Err(errors::Plain(errors::Sprintf("[0x%x] %s", n, desc)));
  }
  SqlRows out;
  if (const auto* meta = doc->find("column_meta"); meta && meta->if_list())
    for (const auto& col : *meta->if_list()) {
      // A column looks like ["t1","FLOAT",4]; only the name and the type are read. Both are pushed
      // together, so Names and Types keep the same length.
      const auto* parts = col.if_list();
      if (!parts || parts->size() < 2 || !(*parts)[0].if_string() || !(*parts)[1].if_string())
        return errors::Err(errors::New("column_meta: a column without name and type"));
      out.Names.push_back(*(*parts)[0].if_string());
      out.Types.push_back(*(*parts)[1].if_string());
    }
  if (const auto* data = doc->find("data"); data && data->if_list())
    for (const auto& row : *data->if_list()) {
      const auto* cells = row.if_list();
      if (!cells) return errors::Err(errors::New("data: a row that is no list"));
      // The number of cells is not compared with the number of columns, so a caller must check a
      // row's size before it indexes into it.
      out.Rows.push_back(*cells);
    }
  return out;
}

// Writes a finite double with the fewest digits that read back as the same value: plain for
// exponents from -4 to 5, otherwise with an exponent of at least two digits. So 1234567 becomes
// 1.234567e+06 and 123.5 stays 123.5. insertOne keeps NaN and infinity away, which have no
// exponent to find here.
std::string TaosFloat(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // d[.ddd]e±xx
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  // From here on the digits stand without sign or point, and exp says where the point belongs:
  // 123.5 is 1235 with exp 2.
  std::string digits;
  for (char ch : mant)
    if (ch != '.') digits.push_back(ch);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  // 0.00015 has the digits 15 and exp -4, so three zeros go between the point and the digits.
  if (exp < 0) return out + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  // The count of digits before the point. 100000 has the single digit 1 and exp 5, so whole is 6
  // and five zeros are appended; 1235 with whole 3 is cut into 123 and 5.
  auto whole = static_cast<std::size_t>(exp + 1);
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string TaosText(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    // Without the escape a quote would end the literal, and a backslash at the end would swallow
    // the closing quote. O'Neil becomes 'O\'Neil'.
    if (ch == '\'' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out + "'";
}

// Milliseconds are cut, not rounded: 123,999,999 ns gives .123. The text carries no zone.
std::string TaosTime(const json::Time& t) {
  auto c = util::timex::CivilOf(t);
  return errors::Sprintf("'%04d-%02d-%02d %02d:%02d:%02d.%03d'", c.year, static_cast<std::int64_t>(c.month),
                         static_cast<std::int64_t>(c.day), static_cast<std::int64_t>(c.hour),
                         static_cast<std::int64_t>(c.minute), static_cast<std::int64_t>(c.second),
                         static_cast<std::int64_t>(c.nanosecond / 1'000'000));
}

// Turns a clock time as the server prints it into RFC 3339 with the offset +08:00: 2023-05-01
// 08:00:00.12 becomes 2023-05-01T08:00:00.120+08:00. Any other text comes back unchanged except
// that zero bytes are dropped.
std::string TaosCell(std::string_view s) {
  std::string plain(s);
  std::erase(plain, '\0');
  // A text without a colon cannot be a clock time, which spares most cells the slower regex.
  if (s.find(':') == std::string_view::npos) return plain;
  static const std::regex kClock(R"(^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2})\.(\d{1,3})$)");
  std::smatch m;
  if (!std::regex_match(plain, m, kClock)) return plain;
  // the pattern matched: two digits at each place
  auto two = [&](std::size_t at) { return (plain[at] - '0') * 10 + (plain[at + 1] - '0'); };
  // The pattern fixes the layout, so month, day, hour, minute and second sit at these offsets. The
  // matches point into plain, which must therefore stay unchanged until the result is built.
  int mo = two(5), d = two(8), h = two(11), mi = two(14), se = two(17);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return plain;
  std::string frac = m[3];
  // Pads on the right, since the digits are a fraction: 5 means 500 milliseconds.
  frac.resize(3, '0');
  return std::string(m[1]) + "T" + std::string(m[2]) + "." + frac + "+08:00";
}

// ---- the client ----

Built TDengine::New(const config::TSDBConf& conf) {
  if (conf.TDengine.WriteBatchSize < 0)
    return errors::Err(errors::Errorf(kMsgTaosBatchSize, conf.TDengine.WriteBatchSize));
  auto h = OpenTaosRest(conf.TDengine.DriverName, conf.TDengine.Addr);
  if (!h) return errors::Err(errors::Errorf(kMsgTaosDriver, h.error().Error()));
  return New(conf, std::move(*h));
}

Built TDengine::New(const config::TSDBConf& conf, std::unique_ptr<SqlHandle> handle) {
  // Checked here as well, because this overload can be called directly with a ready handle.
  if (conf.TDengine.WriteBatchSize < 0)
    return errors::Err(errors::Errorf(kMsgTaosBatchSize, conf.TDengine.WriteBatchSize));
  // Timeout 0 is a limit that has already run out
  Call start{.Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(conf.Timeout)};
  // The first statement sent to the server, so an unreachable host or a refused login already ends
  // the start-up here.
  if (auto r = handle->Exec(start, "create database if not exists " + conf.DBName); !r)
    return errors::Err(errors::Errorf(kMsgTaosCreateDB, conf.DBName, r.error().Error()));
  auto t = std::shared_ptr<TDengine>(new TDengine());
  t->cli_ = std::move(handle);
  // At least one place is needed: with none, acquire would wait forever.
  t->maxConn_ = conf.MaxConn < 1 ? 1 : conf.MaxConn;
  // Zero stands for the default of 10. Write moves forward by this number, so it must never stay
  // zero.
  t->writeBatchSize_ = conf.TDengine.WriteBatchSize == 0 ? 10 : conf.TDengine.WriteBatchSize;
  t->database_ = conf.DBName;
  // A weak pointer, so that the cleanup does not keep the client alive; once the client is gone,
  // it does nothing.
  std::weak_ptr<TDengine> weak = t;
  Cleanup cleanup = [weak] {
    if (auto self = weak.lock())
      if (auto r = self->cli_->Close(); !r) logger::Errorf(kMsgTaosClose, r.error().Error());
  };
  return std::pair<std::shared_ptr<TSDB>, Cleanup>{t, cleanup};
}

// Waits for one of maxConn_ places. The wait does not look at the caller's deadline; insertControl
// does that right afterwards. Each acquire needs exactly one release.
void TDengine::acquire() {
  std::unique_lock l(slotsMu_);
  slotsCv_.wait(l, [this] { return busy_ < maxConn_; });
  ++busy_;
}

void TDengine::release() {
  {
    std::lock_guard l(slotsMu_);
    --busy_;
  }
  // Notified after the lock is dropped, so the woken thread need not wait for it. One freed place
  // lets one waiter go on.
  slotsCv_.notify_one();
}

errors::Result<void> TDengine::Write(const Call& c, const std::string& project, const std::vector<Row>& rows) {
  // Batches go one after the other in the caller's task; the shared places
  // bound the batches of all callers together, and the first failure ends
  // the write.
  const auto size = static_cast<std::size_t>(writeBatchSize_);
  // With 25 rows and a batch size of 10 the batches hold 10, 10 and 5 rows. Batches written before
  // a failure stay written.
  for (std::size_t at = 0; at < rows.size(); at += size) {
    std::size_t n = std::min(size, rows.size() - at);
    acquire();
    auto r = insertControl(c, project, rows.data() + at, n);
    // Given back before the result is looked at, since NB_TRY returns on an error and the place
    // would stay taken.
    release();
    NB_TRY(r);
  }
  return {};
}

errors::Result<void> TDengine::insertControl(const Call& c, const std::string& project, const Row* rows,
                                             std::size_t n) {
  auto ended = [&c] { return c.Deadline && std::chrono::steady_clock::now() >= *c.Deadline; };
  // The wait for a place may have used up the time, so nothing is sent once the deadline has
  // passed.
  if (ended()) return errors::Err(errors::New(kMsgTaosTimeout));
  auto r = insertMany(c, project, rows, n);
  // Any failure after the deadline is reported as the timeout, whatever its own text says. A
  // success that arrives late remains a success.
  if (!r && ended()) return errors::Err(errors::New(kMsgTaosTimeout));
  return r;
}

// Joins one clause per row into a single INSERT. A row that cannot be turned into a clause is
// logged and left out while the others still go; a row without fields is left out silently.
errors::Result<void> TDengine::insertMany(const Call& c, const std::string& project, const Row* rows,
                                          std::size_t n) {
  std::string sql = "INSERT INTO";
  std::int64_t clauses = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto one = insertOne(c, project, rows[i]);
    if (!one) {
      logger::Errorf(kMsgTaosRow, one.error().Error());
      continue;
    }
    if (one->empty()) continue;
    sql = errors::Sprintf("%s %s\n", sql, *one);
    ++clauses;
  }
  // With no clause there is no valid statement to send; this is logged and counts as success.
  if (clauses == 0) {
    logger::Errorf(kMsgTaosNothing);
    return {};
  }
  logger::Debugf("TDengine 插入语句 %s", sql);
  auto affected = cli_->Exec(c, sql);
  if (!affected) return errors::Err(errors::Errorf(kMsgTaosInsert, sql, affected.error().Error()));
  // Each clause carries exactly one row of values, so the server must report as many affected rows
  // as there are clauses.
  if (*affected != clauses) return errors::Err(errors::Errorf(kMsgTaosRowCount, clauses, *affected));
  return {};
}

// Gives a clause such as `p`.`s`(ts,`v`) USING `p`.`t` TAGS('R','') VALUES('2023-05-01
// 08:00:00.123',1.5). USING lets the server make the sub-table if it does not exist yet.
errors::Result<std::string> TDengine::insertOne(const Call& c, const std::string& project, const Row& row) {
  if (row.Fields.empty()) return std::string();
  // Must come first: the INSERT names the super table and its columns, which have to exist by
  // then.
  NB_TRY(verifyColumn(c, project, row.TableName, row.Fields));
  std::string cols = "ts", vals = TaosTime(row.Ts);
  // Names and values grow in the same pass, so the nth value always belongs to the nth column.
  for (const auto& [k, v] : row.Fields) {
    cols += "," + Backquoted(k);
    vals.push_back(',');
    if (const auto* s = v.if_string()) vals += TaosText(*s);
    else if (const auto* d = v.if_double()) {
      if (!std::isfinite(*d)) return errors::Err(errors::New(kMsgTaosKind));
      vals += TaosFloat(*d);
    } else if (const auto* b = v.if_bool()) vals += *b ? "true" : "false";
    else if (const auto* i = v.if_int()) vals += std::to_string(*i);
    else if (const auto* u = v.if_uint()) vals += std::to_string(*u);
    else if (const auto* t = v.if_time()) vals += TaosTime(*t);
    else return errors::Err(errors::New(kMsgTaosKind));
  }
  // A tag the row lacks is written as ''. The order id, department must match the TAGS list in
  // verifyColumn's create statement.
  auto tag = [&row](const char* k) {
    auto it = row.Tags.find(k);
    return TaosText(it == row.Tags.end() ? std::string() : it->second);
  };
  return errors::Sprintf("%s(%s) USING %s TAGS(%s) VALUES(%s)", Table(project, row.SubTableName), cols,
                         Table(project, row.TableName), tag("id") + "," + tag("department"), vals);
}

// The caller must hold lock_, since this reads and changes tableColumns_. A project with an entry,
// even an empty one, is taken to have its database, so the server is asked about it only until
// that succeeds once.
errors::Result<void> TDengine::verifyDB(const Call& c, const std::string& project) {
  if (tableColumns_.contains(project)) return {};
  std::string sql = "SELECT count(*) as c FROM INFORMATION_SCHEMA.INS_DATABASES WHERE NAME=" + TaosText(project) + ";";
  auto r = cli_->Query(c, sql);
  if (!r) return errors::Err(errors::Errorf(kMsgTaosCountDB, sql, r.error().Error()));
  // Stays zero if the answer lacks the column or a row. The database is then created, which does
  // no harm to an existing one thanks to "if not exists".
  std::int64_t count = 0;
  for (std::size_t i = 0; i < r->Names.size(); ++i)
    if (r->Names[i] == "c" && !r->Rows.empty() && i < r->Rows[0].size())
      if (auto n = r->Rows[0][i].get_number()) count = static_cast<std::int64_t>(*n);
  if (count == 0)
    if (auto made = cli_->Exec(c, "create database if not exists " + Backquoted(project)); !made)
      return errors::Err(errors::Errorf(kMsgTaosMakeDB, project, made.error().Error()));
  // Indexing inserts the empty entry. It comes last, so that a failure above is tried again at the
  // next write.
  tableColumns_[project];
  return {};
}

errors::Result<void> TDengine::verifyColumn(const Call& c, const std::string& project, const std::string& table,
                                            const std::map<std::string, json::Value>& fields) {
  // Held across the server calls too, so that two writers cannot create the same table or add the
  // same column at once. Other writers wait here meanwhile.
  std::lock_guard hold(lock_);
  // Names are checked before anything is sent, so a bad one leaves no half-made table behind.
  for (const auto& [k, v] : fields)
    if (!PointNameFits(k)) return errors::Err(errors::Errorf(kMsgTaosFieldName, k));
  if (!PointNameFits(table)) return errors::Err(errors::Errorf(kMsgTaosFieldName, table));
  NB_TRY(verifyDB(c, project));
  auto alter = [&](const std::string& k, const std::string& type) {
    return "ALTER TABLE " + Table(project, table) + " ADD COLUMN " + Backquoted(k) + " " + type + ";";
  };
  auto& tables = tableColumns_[project];
  if (auto it = tables.find(table); it != tables.end()) {
    for (const auto& [k, v] : fields) {
      auto type = TaosType(v);
      NB_TRY(type);
      if (auto col = it->second.find(k); col != it->second.end()) {
        // A column keeps its first type: once t1 is FLOAT, an integer 3 for it gives INT and is
        // refused.
        if (col->second != *type) return errors::Err(errors::Errorf(kMsgTaosCachedType, *type, col->second));
        continue;
      }
      auto sql = alter(k, *type);
      if (auto r = cli_->Exec(c, sql); !r) return errors::Err(errors::Errorf(kMsgTaosCachedAlter, sql, r.error().Error()));
      // Remembered only after the ALTER succeeded; otherwise later rows would name a column that
      // does not exist.
      it->second[k] = *type;
    }
    return {};
  }
  std::map<std::string, std::string> columns;
  // Used for its column list, not its data.
  std::string sql = "select * from " + Table(project, table) + " limit 1;";
  if (auto r = cli_->Query(c, sql); !r) {
    // Only a missing table is tolerated; it leaves columns empty, which leads to the creation
    // below. Any other failure ends the check, so an unread table is not mistaken for a new one.
    if (r.error().Error().find("Table does not exist") == std::string::npos)
      return errors::Err(errors::Errorf(kMsgTaosColumns, sql, r.error().Error()));
  } else {
    for (std::size_t i = 0; i < r->Names.size() && i < r->Types.size(); ++i) {
      auto rec = Recorded(r->Types[i]);
      NB_TRY(rec);
      columns[r->Names[i]] = *rec;
    }
  }
  // Taken before the loop, because the loop itself adds to columns.
  const bool fresh = columns.empty();
  std::vector<std::pair<std::string, std::string>> added;
  for (const auto& [k, v] : fields) {
    auto type = TaosType(v);
    NB_TRY(type);
    if (auto col = columns.find(k); col != columns.end()) {
      if (col->second != *type) return errors::Err(errors::Errorf(kMsgTaosType, *type, col->second));
      continue;
    }
    if (!fresh) {
      auto a = alter(k, *type);
      // An existing table gets its new columns one by one. If a later one fails, nothing is
      // cached, and the next write reads the table again and finds those already added.
      if (auto r = cli_->Exec(c, a); !r) return errors::Err(errors::Errorf(kMsgTaosAlter, a, r.error().Error()));
      columns[k] = *type;
      continue;
    }
    added.emplace_back(k, *type);
  }
  if (!added.empty()) {
    std::string defs = "ts TIMESTAMP";
    for (const auto& [k, type] : added) defs += "," + Backquoted(k) + " " + type;
    // For the fields s "x" and t1 1.5 the columns are ts TIMESTAMP, `s` NCHAR(100), `t1` FLOAT.
    // The TAGS part makes it a super table, which the USING clause of insertOne needs.
    std::string create = "create table if not exists " + Table(project, table) + " (" + defs +
                         ") TAGS(id BINARY(24), department BINARY(96))";
    if (auto r = cli_->Exec(c, create); !r)
      return errors::Err(errors::Errorf(kMsgTaosCreate, create, r.error().Error()));
    for (const auto& [k, type] : added) columns[k] = type;
  }
  // cached only now that the read or the creation succeeded
  tables[table] = std::move(columns);
  return {};
}

errors::Result<SqlRows> TDengine::query(const Call& c, const std::string& statement) {
  auto r = cli_->Query(c, statement);
  if (!r) {
    // A project that has not written yet has no database, so this gives an empty result rather
    // than an error.
    if (r.error().Error().find("Database not exist") != std::string::npos) return SqlRows{};
    return errors::Err(errors::Errorf(kMsgTaosQuery, r.error().Error()));
  }
  // Only text cells are rewritten; numbers keep their texts.
  for (auto& row : r->Rows)
    for (auto& cell : row)
      if (const auto* s = cell.if_string()) cell = json::Value(TaosCell(*s));
  return r;
}

// The project is not used, so the statement itself must name the database. The answer is always
// one result with one series, even when no row was found.
errors::Result<std::vector<QueryResult>> TDengine::Query(const Call& c, const std::string&,
                                                         const std::string& statement) {
  auto r = query(c, statement);
  NB_TRY(r);
  Series s;
  s.Columns = std::move(r->Names);
  s.Values = std::move(r->Rows);
  QueryResult q;
  q.Series.push_back(std::move(s));
  // pushed, not braced: a braced list would copy every row
  std::vector<QueryResult> out;
  out.push_back(std::move(q));
  return out;
}

// Reads the columns from the server each time and neither uses nor fills the cache. A missing
// table gives an empty map.
errors::Result<std::map<std::string, std::vector<std::string>>> TDengine::QueryField(const Call& c,
                                                                                     const std::string& project,
                                                                                     const std::string& table) {
  std::string count = "SELECT count(*) as c FROM INFORMATION_SCHEMA.INS_DATABASES WHERE NAME=" + TaosText(project) + ";";
  if (auto r = cli_->Query(c, count); !r) return errors::Err(errors::Errorf(kMsgTaosCountDB, count, r.error().Error()));
  std::map<std::string, std::vector<std::string>> out;
  std::string sql = "select * from " + Table(project, table) + " limit 1;";
  auto r = cli_->Query(c, sql);
  if (!r) {
    if (r.error().Error().find("Table does not exist") != std::string::npos) return out;
    return errors::Err(errors::Errorf(kMsgTaosColumns, sql, r.error().Error()));
  }
  for (std::size_t i = 0; i < r->Names.size() && i < r->Types.size(); ++i) {
    // A FLOAT column t1 gives t1 with the one entry "float". A type FieldName does not know fails
    // the whole call.
    auto name = FieldName(r->Types[i]);
    NB_TRY(name);
    out[r->Names[i]].push_back(*name);
  }
  return out;
}

}  // namespace nb::service::tsdb
