// Annotated CSV read row by row (tables, error tables, defaults, bad
// answers), cell conversion by data type, and the query against a local
// HTTP server that streams its answer.

#include "pkg/flux/flux.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "service/config/settings.h"

namespace nb::pkg::flux {
namespace {

// The text handed over `piece` bytes at a time, as a network would.
Source Pieces(std::string text, std::size_t piece = 3) {
  auto at = std::make_shared<std::size_t>(0);
  return [text = std::move(text), piece, at](std::string& into) -> errors::Result<bool> {
    if (*at >= text.size()) return false;
    into.append(text.substr(*at, piece));
    *at += piece;
    return true;
  };
}

struct Read {
  std::vector<FluxRecord> records;
  std::vector<int> changedAt;  // record numbers where TableChanged was true
  std::vector<std::string> tables;
  std::optional<std::string> err;
  int closes = 0;
};

Read ReadAll(const std::string& answer, errors::Result<void> closeResult = {}) {
  Read out;
  QueryTableResult r(Pieces(answer), [&out, closeResult] {
    ++out.closes;
    return closeResult;
  });
  while (r.Next()) {
    if (r.TableChanged()) {
      out.changedAt.push_back(static_cast<int>(out.records.size()));
      out.tables.push_back(r.TableMetadata().String());
    }
    out.records.push_back(r.Record());
  }
  EXPECT_FALSE(r.Next()) << "stays at its end";
  out.err = r.Err();
  return out;
}

const std::string kTwoTables =
    "#datatype,string,long,dateTime:RFC3339,double,string\r\n"
    "#group,false,false,false,false,true\r\n"
    "#default,_result,,,,\r\n"
    ",result,table,_time,_value,_field\r\n"
    ",,0,2023-05-01T00:00:00Z,1.5,t1\r\n"
    ",,0,2023-05-01T00:01:00Z,,t1\r\n"
    "\r\n"
    "#datatype,string,long,dateTime:RFC3339Nano,boolean,string\r\n"
    "#group,false,false,false,false,true\r\n"
    "#default,_result,,,,\r\n"
    ",result,table,_time,_value,_field\r\n"
    ",,1,2023-05-01T00:00:00.123456789Z,FALSE,on\r\n"
    ",,1,2023-05-01T00:00:01Z,0,on\r\n";

TEST(FluxResult, TablesRowsAndDefaults) {
  Read r = ReadAll(kTwoTables);
  EXPECT_FALSE(r.err) << *r.err;
  EXPECT_EQ(r.closes, 1);
  ASSERT_EQ(r.records.size(), 4u);
  EXPECT_EQ(r.changedAt, (std::vector<int>{0, 2}));
  EXPECT_EQ(r.records[0].Table(), 0);
  EXPECT_EQ(r.records[2].Table(), 1);
  ASSERT_EQ(r.tables.size(), 2u);
  EXPECT_EQ(r.tables[0],
            "col{0: name: result, datatype: string, defaultValue: _result, group: false},"
            "col{1: name: table, datatype: long, defaultValue: , group: false},"
            "col{2: name: _time, datatype: dateTime:RFC3339, defaultValue: , group: false},"
            "col{3: name: _value, datatype: double, defaultValue: , group: false},"
            "col{4: name: _field, datatype: string, defaultValue: , group: true}");
  const json::Map& first = r.records[0].Values();
  EXPECT_EQ(*first.at("result").if_string(), "_result") << "an empty cell takes its column's default";
  EXPECT_EQ(first.at("table").get_int(), 0);
  EXPECT_EQ(first.at("_value").get_number(), 1.5);
  EXPECT_EQ(first.at("_time").if_time()->UnixMilli(), 1682899200000);
  EXPECT_FALSE(r.records[1].Values().contains("_value")) << "no cell and no default: no value";
  EXPECT_EQ(r.records[2].Values().at("_time").if_time()->UnixNano(), 1682899200123456789);
  ASSERT_NE(r.records[2].Values().at("_value").if_bool(), nullptr);
  EXPECT_FALSE(*r.records[2].Values().at("_value").if_bool());
  ASSERT_NE(r.records[3].Values().at("_value").if_bool(), nullptr);
  EXPECT_TRUE(*r.records[3].Values().at("_value").if_bool()) << "\"0\" is true";
}

TEST(FluxResult, ErrorTablesAndMalformedAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    std::size_t records;
    std::optional<std::string> err;
  } cases[] = {
      {"empty", "", 0, std::nullopt},
      {"one cell per line", "oops\nnothing here\n", 0, std::nullopt},
      {"error table", "#datatype,string,string\n#group,true,true\n#default,,\n,error,reference\n,failed to parse,\n",
       0, "failed to parse"},
      {"error with reference",
       "#datatype,string,string\n#group,true,true\n#default,,\n,error,reference\n,failed to parse,897\n", 0,
       "failed to parse,897"},
      {"error without text", "#datatype,string,string\n,error,reference\n,,\n", 0, "unknown query error"},
      {"no annotations", ",result,table\n,,0\n", 0, "parsing error, annotations not found"},
      {"no datatype", "#group,false,false\n,result,table\n,,0\n", 0, "parsing error, datatype annotation not found"},
      {"short row", "#datatype,string,long\n,result,table\n,,0\n,x\n", 1,
       "parsing error, row has different number of columns than the table: 1 vs 2"},
      {"bad cell", "#datatype,string,long\n,result,table\n,,zero\n", 0,
       "strconv.ParseInt: parsing \"zero\": invalid syntax"},
      {"unknown type", "#datatype,string,money\n,result,price\n,,3\n", 0, "price has unknown data type money"},
      {"json body of a failed request", "{\"code\":\"invalid\",\"message\":\"bad \"token\"\"}", 0,
       "parse error on line 1, column 2: bare \" in non-quoted field"},
  };
  for (const auto& c : cases) {
    Read r = ReadAll(c.answer);
    EXPECT_EQ(r.records.size(), c.records) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.closes, 1) << c.name;
  }
  // A failed close is reported before what ended the reading.
  Read r = ReadAll(",result,table\n,,0\n", errors::Err(errors::Plain("reset by peer")));
  EXPECT_EQ(r.err, std::optional<std::string>("reset by peer,parsing error, annotations not found"));
}

TEST(FluxResult, CellsConvertByDataType) {
  struct Case {
    const char* cell;
    const char* type;
    json::Value want;
    const char* err;
  } cases[] = {
      {"", "long", json::Value(), nullptr},
      {"-42", "long", json::Value(std::int64_t{-42}), nullptr},
      {"9223372036854775808", "long", json::Value(), "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"18446744073709551615", "unsignedLong", json::Value(std::uint64_t{18446744073709551615ULL}), nullptr},
      {"-1", "unsignedLong", json::Value(), "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"2.5e3", "double", json::Value(2500.0), nullptr},
      {"1.2.3", "double", json::Value(), "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"False", "boolean", json::Value(false), nullptr},
      {"yes", "boolean", json::Value(true), nullptr},
      {"1h30m", "duration", json::Value(std::int64_t{5'400'000'000'000}), nullptr},
      {"1.5s", "duration", json::Value(std::int64_t{1'500'000'000}), nullptr},
      {"-2ms3us", "duration", json::Value(std::int64_t{-2'003'000}), nullptr},
      {"0", "duration", json::Value(std::int64_t{0}), nullptr},
      {"10", "duration", json::Value(), "time: missing unit in duration \"10\""},
      {"3d", "duration", json::Value(), "time: unknown unit \"d\" in duration \"3d\""},
      {"aGk=", "base64Binary", json::Value("hi"), nullptr},
      {"aGk", "base64Binary", json::Value(), "illegal base64 data at input byte 3"},
      {"a*k=", "base64Binary", json::Value(), "illegal base64 data at input byte 1"},
      {"plain", "string", json::Value("plain"), nullptr},
  };
  for (const auto& c : cases) {
    auto v = ToValue(c.cell, c.type, "f");
    if (c.err) {
      ASSERT_FALSE(v) << c.cell;
      EXPECT_EQ(v.error().Error(), c.err);
      continue;
    }
    ASSERT_TRUE(v) << c.cell << ": " << v.error().Error();
    EXPECT_EQ(v->kind(), c.want.kind()) << c.cell;
    EXPECT_EQ(*v, c.want) << c.cell;
  }
  auto t = ToValue("2023-05-01T08:00:00+08:00", "dateTime:RFC3339", "_time");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->if_time()->UnixMilli(), 1682899200000);
  EXPECT_FALSE(ToValue("yesterday", "dateTime:RFC3339", "_time"));
}

TEST(FluxCsv, QuotesLineBreaksAndErrors) {
  CsvReader csv(Pieces("a,\"b,\"\"c\"\"\",\"two\nlines\"\r\n\n\nlast,\r\n", 2));
  std::vector<std::string> row;
  ASSERT_TRUE(*csv.Read(row));
  EXPECT_EQ(row, (std::vector<std::string>{"a", "b,\"c\"", "two\nlines"}));
  ASSERT_TRUE(*csv.Read(row));
  EXPECT_EQ(row, (std::vector<std::string>{"last", ""}));
  EXPECT_FALSE(*csv.Read(row));

  CsvReader open(Pieces("x,\"never closed\n"));
  auto r = open.Read(row);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "parse error on line 1, column 3: extraneous or missing \" in quoted-field");
  CsvReader after(Pieces("\"ab\"c,d\n"));
  auto a = after.Read(row);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Error(), "parse error on line 1, column 5: extraneous or missing \" in quoted-field");
}

// One connection: records the request, sends the head and the first part of
// the body, then the rest once the test allows it.
class StreamingServer {
 public:
  StreamingServer(std::string first, std::string rest, int status = 200)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, first = std::move(first), rest = std::move(rest), status] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      std::string got;
      char buf[4096];
      for (;;) {
        std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
        if (ec) return;
        got.append(buf, n);
        auto head = got.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        auto cl = got.find("Content-Length: ");
        std::size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= head + 4 + len) break;
      }
      {
        std::lock_guard l(mu_);
        request_ = got;
      }
      std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/csv\r\nConnection: close\r\n\r\n";
      boost::asio::write(s, boost::asio::buffer(head + first), ec);
      std::unique_lock l(mu_);
      cv_.wait(l, [this] { return go_; });
      l.unlock();
      boost::asio::write(s, boost::asio::buffer(rest), ec);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    });
  }
  ~StreamingServer() {
    Go();
    acceptor_.close();
    thread_.join();
  }
  void Go() {
    std::lock_guard l(mu_);
    go_ = true;
    cv_.notify_all();
  }
  int Port() const { return port_; }
  std::string Request() {
    std::lock_guard l(mu_);
    return request_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false;
  std::string request_;
};

void Settings(int port, const std::string& user, const std::string& password) {
  json::Value tree = json::Value::Object(
      {{"influx", json::Value::Object({{"host", json::Value("127.0.0.1")}, {"port", json::Value(std::int64_t{port})},
                                       {"username", json::Value(user)}, {"password", json::Value(password)}})}});
  service::config::Settings::Global().Merge(tree);
}

TEST(FluxQuery, RowsArriveWhileTheAnswerStillStreams) {
  const std::string head = "#datatype,string,long,double\n#group,false,false,false\n#default,_result,,\n"
                           ",result,table,_value\n,,0,1\n";
  StreamingServer server(head, ",,0,2\n");
  Settings(server.Port(), "reader", "s3cret");
  auto r = FluxQuery("from(bucket: \"db/rp\") |> range(start: -1h)", std::chrono::milliseconds(20'000));
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ((*r)->Status(), 200);
  // the first row is there before the server sent the rest
  ASSERT_TRUE((*r)->Next()) << (*r)->Err().value_or("");
  EXPECT_EQ((*r)->Record().Values().at("_value").get_number(), 1.0);
  server.Go();
  ASSERT_TRUE((*r)->Next()) << (*r)->Err().value_or("");
  EXPECT_EQ((*r)->Record().Values().at("_value").get_number(), 2.0);
  EXPECT_FALSE((*r)->Next());
  EXPECT_FALSE((*r)->Err()) << *(*r)->Err();

  const std::string req = server.Request();
  EXPECT_EQ(req.rfind("POST /api/v2/query HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Accept: application/csv\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("Content-Type: application/vnd.flux\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("Authorization: Basic cmVhZGVyOnMzY3JldA==\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\n\r\nfrom(bucket: \"db/rp\") |> range(start: -1h)"), std::string::npos) << req;
}

TEST(FluxQuery, NoCredentialsNoAuthorizationAndRefusalsAndFailuresNamed) {
  {
    StreamingServer server("unauthorized\n", "", 401);
    server.Go();
    Settings(server.Port(), "", "");
    auto r = FluxQuery("buckets()");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Error(), "Influx 查询flux数据错误: HTTP 401: unauthorized");
    EXPECT_EQ(server.Request().find("Authorization:"), std::string::npos) << server.Request();
  }
  // nobody listens there any more
  int closed = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  Settings(closed, "", "");
  auto r = FluxQuery("buckets()");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error().rfind("Influx 查询flux数据错误: ", 0), 0u) << r.error().Error();
}

}  // namespace
}  // namespace nb::pkg::flux
