#include "service/tsdb/tsdb.h"

#include <cctype>

#include "logger/logger.h"
#include "service/tsdb/cassandra.h"
#include "service/tsdb/influx.h"
#include "service/tsdb/tdengine.h"

namespace nb::service::tsdb {

void Series::MarshalJSON(json::Writer& w) const {
  w.BeginObject();
  if (!Name.empty()) {
    w.Key("name");
    w.String(Name);
  }
  if (!Tags.empty()) {
    w.Key("tags");
    json::Write(w, Tags);
  }
  if (!Columns.empty()) {
    w.Key("columns");
    json::Write(w, Columns);
  }
  if (!Values.empty()) {
    w.Key("values");
    w.BeginArray();
    for (const auto& row : Values) {
      w.BeginArray();
      for (const auto& cell : row) w.Value(cell);
      w.EndArray();
    }
    w.EndArray();
  }
  if (Partial) {
    w.Key("partial");
    w.Bool(true);
  }
  w.EndObject();
}

json::Value Series::ToValue() const {
  json::Map m;
  if (!Name.empty()) m["name"] = Name;
  if (!Tags.empty()) {
    json::Map t;
    for (const auto& [k, v] : Tags) t[k] = v;
    m["tags"] = std::move(t);
  }
  if (!Columns.empty()) m["columns"] = json::Value::StringList(Columns);
  if (!Values.empty()) {
    json::Array rows;
    rows.reserve(Values.size());
    for (const auto& r : Values) rows.emplace_back(r);
    m["values"] = std::move(rows);
  }
  if (Partial) m["partial"] = true;
  return m;
}

bool PointNameFits(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char ch : s)
    if (!std::isalnum(ch) && ch != '$' && ch != ':' && ch != '-' && ch != '_') return false;
  return true;
}

std::map<std::string, Constructor>& Backends() {
  static std::map<std::string, Constructor> table = {
      {"TDENGINE", [](const config::TSDBConf& c) { return TDengine::New(c); }},
      {"CASSANDRA", [](const config::TSDBConf& c) { return Cassandra::New(c); }},
  };
  return table;
}

Built NewTSDB(config::TSDBConf conf) {
  if (conf.MaxConn < 0) return errors::Err(errors::Errorf(kMsgMaxConn, conf.MaxConn));
  if (conf.MaxConn == 0) conf.MaxConn = 1;
  std::string type = conf.DBType;
  for (auto& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (type == "TDENGINE" || type == "CASSANDRA") {
    auto it = Backends().find(type);
    if (it == Backends().end() || !it->second) return errors::Err(errors::Errorf(kMsgNoBackend, conf.DBType));
    return it->second(conf);
  }
  if (type == "INFLUX2") {
    logger::Warnf("时序数据库类型为INFLUX2: 查询没有数据, 写入被忽略");
    auto c = std::make_shared<Influx2>(conf.DBName);
    return std::pair<std::shared_ptr<TSDB>, Cleanup>{c, [] {}};
  }
  return Influx::New(conf);
}

}  // namespace nb::service::tsdb
