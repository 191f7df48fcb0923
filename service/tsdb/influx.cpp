/*
 * Writes points to InfluxDB as line protocol and runs its queries over HTTP. Writes go by HTTP or
 * UDP as configured, while queries and pings use HTTP in both modes. With sharding, each project
 * has its own database, created on first use under a lock; without it, projects share one database
 * and their names prefix the measurements. Influx::New must succeed first, since it sets the
 * addresses, the clients and the default retention policy.
 */
#include "service/tsdb/influx.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "errors/format.h"
#include "logger/logger.h"

namespace nb::service::tsdb {

namespace {

// The cast to unsigned char matters: toupper is undefined for negative values, which UTF-8 bytes
// can be as plain char.
std::string Upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Backslash before every character of `special`.
void AppendEscaped(std::string& out, std::string_view s, std::string_view special) {
  for (char ch : s) {
    if (special.find(ch) != std::string_view::npos) out.push_back('\\');
    out.push_back(ch);
  }
}

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Builds one line of line protocol: measurement "p_t", tag a=b and integer field n=3 at 1000 ms
// give "p_t,a=b n=3i 1000". An unusable row is an error, never a shortened line.
errors::Result<std::string> LinePoint(std::string_view measurement, const Row& row) {
  if (measurement.empty()) return errors::Err(errors::New("invalid measurement: empty name"));
  if (row.Fields.empty()) return errors::Err(errors::New("Point without fields is unsupported"));
  std::string out;
  // A measurement escapes commas and spaces only; tag and field keys and tag values escape '=' as
  // well, because it separates key from value there.
  AppendEscaped(out, measurement, ", ");
  for (const auto& [k, v] : row.Tags) {
    if (k.empty()) return errors::Err(errors::New("invalid tag: empty key"));
    // Line protocol has no empty tag value, so such a tag is left out.
    if (v.empty()) continue;
    out.push_back(',');
    AppendEscaped(out, k, ",= ");
    out.push_back('=');
    AppendEscaped(out, v, ",= ");
  }
  bool first = true;
  for (const auto& [k, v] : row.Fields) {
    if (k.empty()) return errors::Err(errors::New("invalid field: empty key"));
    // A space ends the tag section before the first field; a comma separates the later ones.
    out.push_back(first ? ' ' : ',');
    first = false;
    AppendEscaped(out, k, ",= ");
    out.push_back('=');
    if (const auto* s = v.if_string()) {
      out.push_back('"');
      // Inside the quotes only '"' and '\' are special, so commas and spaces stay as they are.
      AppendEscaped(out, *s, "\"\\");
      out.push_back('"');
    } else if (const auto* b = v.if_bool()) {
      out += *b ? "true" : "false";
    } else if (const auto* i = v.if_int()) {
      // The "i" suffix marks an integer; without it the server would take the number as a float.
      out += std::to_string(*i) + "i";
    } else if (const auto* u = v.if_uint()) {
      // InfluxDB integers are signed 64-bit, so a larger unsigned value is refused rather than
      // wrapped.
      if (*u > static_cast<std::uint64_t>(INT64_MAX))
        return errors::Err(errors::Errorf("field %s: integer out of range", k));
      out += std::to_string(*u) + "i";
    } else if (const auto* d = v.if_double()) {
      if (!std::isfinite(*d)) return errors::Err(errors::Errorf("%s is an unsupported value for field %s",
                                                                std::isnan(*d) ? "NaN" : "Inf", k));
      json::AppendFloat(out, *d);
    } else {
      return errors::Err(errors::Errorf("field %s: unsupported value of kind %s", k, json::KindName(v.kind())));
    }
  }
  out.push_back(' ');
  // The unit must match the "precision=ms" that Write puts in its URL.
  out += std::to_string(row.Ts.UnixMilli());
  return out;
}

// Packs lines greedily in order, joined by newlines. With payload 10, lines of 4, 5 and 3 bytes
// give two datagrams: 4+1+5 is exactly 10, and the third line starts a new one. A line longer than
// the payload is not split but goes out alone.
std::vector<std::string> Datagrams(const std::vector<std::string>& lines, std::size_t payload) {
  std::vector<std::string> out;
  std::string cur;
  for (const auto& l : lines) {
    if (!cur.empty() && cur.size() + 1 + l.size() > payload) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      cur.clear();
    }
    if (!cur.empty()) cur.push_back('\n');
    cur += l;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Errors are looked for in order of detail: an unreadable body, a top-level "error", the first
// failed statement, then the bare status.
errors::Result<std::vector<QueryResult>> ParseQueryAnswer(long status, std::string_view body) {
  // Numbers are kept as text, so a large 64-bit integer is not rounded through a double.
  auto doc = json::Parse(body, {.use_number = true});
  if (!doc || !doc->is_map_kind()) {
    // An error status may come with a body that is not JSON; the status and up to 512 bytes of it
    // then say more than the parse error.
    if (status < 200 || status > 299)
      return errors::Err(errors::Errorf("received status code %d from server: %s", static_cast<std::int64_t>(status),
                                        std::string(body.substr(0, 512))));
    return errors::Err(doc ? errors::New("unable to decode json: not an object") : doc.error());
  }
  if (const auto* e = doc->find("error"); e && e->if_string() && !e->if_string()->empty())
    return errors::Err(errors::Plain(*e->if_string()));
  std::vector<QueryResult> out;
  const auto* results = doc->find("results");
  if (results && results->if_list()) {
    for (const auto& r : *results->if_list()) {
      QueryResult q;
      if (auto id = r["statement_id"].get_string(); id) q.StatementID = std::atoll(id->c_str());
      if (const auto* t = r["statement_id"].if_number_text()) q.StatementID = std::atoll(t->c_str());
      if (const auto* e = r["error"].if_string()) q.Err = *e;
      if (const auto* ms = r["messages"].if_list())
        for (const auto& m : *ms)
          q.Messages.push_back({m["level"].get_string().value_or(""), m["text"].get_string().value_or("")});
      if (const auto* ss = r["series"].if_list()) {
        for (const auto& s : *ss) {
          Series x;
          x.Name = s["name"].get_string().value_or("");
          if (const auto* tags = s["tags"].if_map())
            for (const auto& [k, v] : *tags) x.Tags[k] = v.if_text() ? *v.if_text() : "";
          if (const auto* cols = s["columns"].if_list())
            for (const auto& col : *cols) x.Columns.push_back(col.get_string().value_or(""));
          // Cells are copied as parsed, with numbers still as text; a row that is not a list is
          // skipped.
          if (const auto* vals = s["values"].if_list())
            for (const auto& row : *vals)
              if (const auto* cells = row.if_list()) x.Values.push_back(*cells);
          if (const auto* p = s["partial"].if_bool()) x.Partial = *p;
          q.Series.push_back(std::move(x));
        }
      }
      out.push_back(std::move(q));
    }
  }
  // One failed statement fails the whole answer, even when others returned rows.
  for (const auto& q : out)
    if (!q.Err.empty()) return errors::Err(errors::Plain(q.Err));
  if (status < 200 || status > 299)
    return errors::Err(errors::Errorf("received status code %d from server", static_cast<std::int64_t>(status)));
  return out;
}

// A connected UDP socket to the server's listener.
class UDPSender {
 public:
  static errors::Result<std::unique_ptr<UDPSender>> Open(const std::string& addr) {
    std::string a = addr;
    if (auto p = a.find("://"); p != std::string::npos) a = a.substr(p + 3);
    // The last colon is the separator, so "[::1]:8089" splits into "[::1]" and "8089"; the
    // brackets come off below because getaddrinfo does not take them.
    auto colon = a.rfind(':');
    if (colon == std::string::npos) return errors::Err(errors::Errorf("address %s: missing port", addr));
    std::string host = a.substr(0, colon), port = a.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0)
      return errors::Err(errors::Errorf("dial udp %s: %s", addr, ::gai_strerror(rc)));
    int fd = -1;
    // Takes the first address that connects. On UDP, connect only fixes the peer and sends
    // nothing, so success does not show that a listener is there.
    for (auto* p = res; p; p = p->ai_next) {
      fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, p->ai_addr, p->ai_addrlen) == 0) break;
      ::close(fd);
      fd = -1;
    }
    ::freeaddrinfo(res);
    if (fd < 0) return errors::Err(errors::Errorf("dial udp %s: %s", addr, std::strerror(errno)));
    auto s = std::unique_ptr<UDPSender>(new UDPSender());
    s->fd_ = fd;
    return s;
  }
  // Each send is one datagram, so the caller must have packed the lines to size already.
  errors::Result<void> Send(const std::string& datagram) const {
    if (::send(fd_, datagram.data(), datagram.size(), 0) < 0)
      return errors::Err(errors::Errorf("write udp: %s", std::strerror(errno)));
    return {};
  }
  // The descriptor is forgotten whether or not close succeeds, so a second call, such as the
  // destructor's after the cleanup, does nothing.
  errors::Result<void> Close() {
    if (fd_ >= 0 && ::close(fd_) != 0) {
      fd_ = -1;
      return errors::Err(errors::Errorf("close udp: %s", std::strerror(errno)));
    }
    fd_ = -1;
    return {};
  }
  ~UDPSender() { logger::Dropped(Close(), "UDP写入的关闭"); }

 private:
  UDPSender() = default;
  int fd_ = -1;
};

// Defined after UDPSender, whose full type must be known where its owner destroys it.
Influx::~Influx() = default;

// Returns a client only after the server has answered a ping; a bad address or failed ping is an
// error here rather than at the first write.
Built Influx::New(const config::TSDBConf& conf) {
  auto in = std::shared_ptr<Influx>(new Influx());
  in->cfg_ = conf.Influx;
  in->timeout_ = conf.Timeout;
  in->database_ = conf.DBName;
  // Any protocol other than "UDP", in any case, means HTTP.
  in->udp_ = Upper(conf.Influx.Protocol) == "UDP";
  HttpOptions ho{.Username = conf.Influx.Username, .Password = conf.Influx.Password};
  in->http_ = std::make_unique<HttpClient>(ho);
  Call ping{.Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10)};
  auto pingAt = [&](const std::string& base) -> errors::Result<void> {
    auto r = in->http_->Do("GET", base + "/ping", {}, {}, std::chrono::seconds(10));
    NB_TRY(r);
    if (r->Status != 204 && r->Status != 200)
      return errors::Err(errors::Errorf("received status code %d from server: %s", static_cast<std::int64_t>(r->Status),
                                        r->Body.substr(0, 256)));
    return {};
  };
  if (in->udp_) {
    if (!conf.Influx.HttpAddr.starts_with("http://") && !conf.Influx.HttpAddr.starts_with("https://"))
      return errors::Err(errors::Errorf(kMsgInfluxHttpUDP, errors::Sprintf(kMsgHttpScheme, conf.Influx.HttpAddr)));
    // UDP mode needs two addresses: HttpAddr for queries and the ping, Addr for the datagrams.
    in->httpAddr_ = Trimmed(conf.Influx.HttpAddr);
    auto u = UDPSender::Open(conf.Influx.Addr);
    if (!u) return errors::Err(errors::Errorf(kMsgInfluxUDP, u.error().Error()));
    in->udpCli_ = std::move(*u);
    // a ping of the UDP client sends nothing
    if (auto r = pingAt(in->httpAddr_); !r) return errors::Err(errors::Errorf(kMsgInfluxHttpPing, r.error().Error()));
  } else {
    if (!conf.Influx.Addr.starts_with("http://") && !conf.Influx.Addr.starts_with("https://"))
      return errors::Err(errors::Errorf(kMsgInfluxHttp, errors::Sprintf(kMsgHttpScheme, conf.Influx.Addr)));
    in->httpAddr_ = in->writeAddr_ = Trimmed(conf.Influx.Addr);
    if (auto r = pingAt(in->httpAddr_); !r) return errors::Err(errors::Errorf(kMsgInfluxPing, r.error().Error()));
  }
  (void)ping;
  // "autogen" is the policy InfluxDB creates by default with a database.
  if (in->cfg_.RetentionPolicy.empty()) in->cfg_.RetentionPolicy = "autogen";
  // The cleanup holds a weak pointer so that it does not keep the client alive; if the client is
  // already gone, its sender has closed the socket itself.
  std::weak_ptr<Influx> weak = in;
  Cleanup cleanup = [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->udpCli_)
      if (auto r = self->udpCli_->Close(); !r) logger::Errorf("influxdb close error: %s", r.error().Error());
  };
  return std::pair<std::shared_ptr<TSDB>, Cleanup>{in, cleanup};
}

// The shorter of the configured timeout, in seconds, and the time left to the deadline: 5 s
// configured with 2 s left gives 2 s. A past deadline gives 0, not a negative value, and with
// neither set there is no limit.
std::optional<std::chrono::milliseconds> Influx::limit(const Call& c, bool queries) const {
  std::optional<std::chrono::milliseconds> out;
  // In UDP mode the HTTP client has no limit of its own.
  if (timeout_ != 0 && !(udp_ && queries)) out = std::chrono::seconds(timeout_);
  if (c.Deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*c.Deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) left = std::chrono::milliseconds(0);
    if (!out || left < *out) out = left;
  }
  return out;
}

// Sharded projects are kept apart by database, so the table name is enough; otherwise project "p"
// and table "t" share a database with others as "p_t".
std::string Influx::measurement(const std::string& project, const std::string& table) const {
  return cfg_.Sharding ? table : project + "_" + table;
}

errors::Result<std::vector<QueryResult>> Influx::query(const Call& c, const std::string& db, const std::string& q) {
  // Both values are escaped because an '&' or '+' in a statement would otherwise change the form's
  // meaning.
  std::string form = "q=" + HttpClient::Escape(q) + "&db=" + HttpClient::Escape(db);
  auto r = http_->Do("POST", httpAddr_ + "/query", form, "application/x-www-form-urlencoded", limit(c, true));
  NB_TRY(r);
  return ParseQueryAnswer(r->Status, r->Body);
}

errors::Result<void> Influx::createDB(const Call& c, const std::string& project) {
  auto q = errors::Sprintf(cfg_.CreateDatabaseSql, project);
  auto r = query(c, project, q);
  NB_TRY(r);
  return {};
}

errors::Result<void> Influx::verifyDB(const Call& c, const std::string& project) {
  // The lock is held through the request, so concurrent first calls create a database once, while
  // calls for other projects wait too. A failure is not recorded, so the next call tries again.
  std::lock_guard hold(lock_);
  if (databases_.contains(project)) return {};
  if (auto r = createDB(c, project); !r)
    return errors::Err(errors::Errorf(kMsgInfluxCreateDB, project, r.error().Error()));
  databases_.insert(project);
  return {};
}

// Without sharding the project is not used here; the statement itself must name the prefixed
// measurement.
errors::Result<std::vector<QueryResult>> Influx::Query(const Call& c, const std::string& project,
                                                       const std::string& statement) {
  return query(c, cfg_.Sharding ? project : database_, statement);
}

errors::Result<std::map<std::string, std::vector<std::string>>> Influx::QueryField(const Call& c,
                                                                                   const std::string& project,
                                                                                   const std::string& table) {
  if (cfg_.Sharding)
    NB_TRY(verifyDB(c, project));
  auto q = errors::Sprintf("SHOW FIELD KEYS FROM \"%s\".\"%s\"", cfg_.RetentionPolicy, measurement(project, table));
  auto r = query(c, cfg_.Sharding ? project : database_, q);
  NB_TRY(r);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& res : *r)
    for (const auto& s : res.Series)
      for (const auto& row : s.Values) {
        if (row.size() < 2) continue;
        const auto* name = row[0].if_string();
        const auto* type = row[1].if_string();
        // A field can have different types in different shards, so the types of one name are
        // gathered in a list.
        if (name && type) out[*name].push_back(*type);
      }
  return out;
}

errors::Result<void> Influx::Write(const Call& c, const std::string& project, const std::vector<Row>& rows) {
  if (cfg_.Sharding)
    NB_TRY(verifyDB(c, project));
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const auto& row : rows) {
    // All rows are converted before anything is sent, so one bad row rejects the whole call with
    // no point written.
    auto l = LinePoint(measurement(project, row.TableName), row);
    NB_TRY(l);
    lines.push_back(std::move(*l));
  }
  if (lines.empty()) return {};
  // The lines are joined only when debug logging is on, which spares the copy otherwise.
  auto logFailed = [&] {
    if (logger::IsLevelEnabled(logger::Level::Debug)) {
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      logger::Debugf("时序存储数据: %+v", all);
    }
  };
  // Sending stops at the first failure, but earlier datagrams have already gone, so repeating the
  // call sends them again. Success means only that the local system took the data, not that the
  // server stored it.
  if (udp_) {
    // the listener writes into the database of its own settings
    for (const auto& d : Datagrams(lines))
      if (auto r = udpCli_->Send(d); !r) {
        logFailed();
        return errors::Err(r.error());
      }
    return {};
  }
  std::string body;
  for (const auto& l : lines) body += l + "\n";
  std::string url = writeAddr_ + "/write?db=" + HttpClient::Escape(cfg_.Sharding ? project : database_) +
                    "&rp=" + HttpClient::Escape(cfg_.RetentionPolicy) + "&precision=ms";
  auto r = http_->Do("POST", url, body, "text/plain; charset=utf-8", limit(c, false));
  if (!r) {
    logFailed();
    return errors::Err(r.error());
  }
  // The server's own "error" text is preferred; without one, the status code is reported.
  if (r->Status != 204 && r->Status != 200) {
    logFailed();
    auto doc = json::Parse(r->Body);
    if (doc && doc->is_map_kind())
      if (const auto* e = doc->find("error"); e && e->if_string()) return errors::Err(errors::Plain(*e->if_string()));
    return errors::Err(errors::Errorf("received status code %d from server", static_cast<std::int64_t>(r->Status)));
  }
  return {};
}

}  // namespace nb::service::tsdb
