// The bounds of the HTTP frame through the running server: small bodies for
// requests without a verified token, the header deadline with no request
// timeout, silent WebSocket sessions and their share per address, single
// values past their limit, and hostile workbooks refused by the import.
// Deadlines are configured short; the tests wait for the server to close.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "pkg/xlsx/workbook_for_test.h"
#include "tests/support/core_http.h"
#include "tests/support/raw_socket.h"

namespace nb::tests {
namespace {

// The frame's deadlines are short; the time limit only stops a hung test.
struct Raw : support::Raw {
  explicit Raw(int port) : support::Raw(port, 15) {}
};

int StatusOf(const std::string& head) { return head.starts_with("HTTP/1.") ? std::stoi(head.substr(9, 3)) : 0; }

const std::string kHandshake =
    "GET /core/time/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

class FrameHttp : public CoreHttpTest {
 protected:
  void SetUp() override { Start("frame"); }
  std::string ExtraHTTP() override {
    return "HeaderTimeout: 1, WebSocketPerAddress: 4, WebSocketIdle: 1, ValueLimitMB: 1";
  }
  std::string Login(const std::string& length, const std::string& body = "") {
    return "POST /core/auth/login HTTP/1.1\r\nHost: x\r\nx-request-project: " + project +
           "\r\nContent-Type: application/json\r\nContent-Length: " + length + "\r\n\r\n" + body;
  }
};

TEST_P(FrameHttp, AnonymousBodiesAreRefusedOnTheHeaderPastTheOpenLimit) {
  // Large logins are refused before their bodies are read.
  std::vector<std::unique_ptr<Raw>> large;
  for (int i = 0; i < 32; ++i) {
    large.push_back(std::make_unique<Raw>(core.Port()));
    large.back()->Send(Login(std::to_string(31 << 20)));
  }
  for (auto& c : large) EXPECT_EQ(StatusOf(c->Head()), 413);
  // Logins of 60 KiB, 200 at once, are all answered by the login itself.
  std::string body = R"({"username":"nobody","password":")" + std::string(60 << 10, 'p') + R"("})";
  std::vector<std::unique_ptr<Raw>> small;
  for (int i = 0; i < 200; ++i) {
    small.push_back(std::make_unique<Raw>(core.Port()));
    ASSERT_TRUE(small.back()->ok());
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (std::size_t i = t; i < small.size(); i += 4) small[i]->Send(Login(std::to_string(body.size()), body));
    });
  for (auto& s : senders) s.join();
  for (auto& c : small) {
    int status = StatusOf(c->Head());
    EXPECT_TRUE(status >= 400 && status < 500 && status != 413) << status;
  }
  // With a token the same body size is taken by a write route.
  auto r = Do("POST", "/t/schema", R"({"id":"big","title":"big","description":")" + std::string(100 << 10, 'd') + "\"}",
              rootToken);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
}

TEST_P(FrameHttp, ATextValuePastTheValueLimitIsRefusedNamingItsMember) {
  ASSERT_EQ(Do("POST", "/t/schema", R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string","title":"名称"}}}})",
               rootToken).status, 200);
  ASSERT_EQ(Do("POST", "/t/T/d", R"({"id":"r1","name":"small"})", rootToken).status, 200);
  const std::size_t limit = 1 << 20;
  for (const std::string method : {"PATCH", "PUT"}) {
    auto big = Do(method, "/t/T/d/r1", R"({"name":")" + std::string(limit + 1, 'n') + "\"}", rootToken);
    EXPECT_EQ(big.status, 400) << method;
    EXPECT_EQ(big.code(), 100020001) << method;
    EXPECT_EQ(big.message(), "参数[name]的值超过1MB") << method;
  }
  auto many = Do("POST", "/t/T/d/many", R"([{"id":"r2","name":")" + std::string(limit + 1, 'n') + "\"}]", rootToken);
  EXPECT_EQ(many.status, 400) << many.body.substr(0, 300);
  auto row = Do("GET", "/t/T/d/r1", "", rootToken);
  EXPECT_EQ(row.json()["name"].get_string().value_or(""), "small");
  EXPECT_EQ(Do("GET", "/t/T/d/r2", "", rootToken).body, "{}");
  // at the limit it is stored
  auto fits = Do("PATCH", "/t/T/d/r1", R"({"name":")" + std::string(limit, 'n') + "\"}", rootToken);
  EXPECT_EQ(fits.status, 200) << fits.body.substr(0, 300);
}

TEST_P(FrameHttp, HeadersHaveADeadlineWithoutARequestTimeout) {
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<Raw>(core.Port()));
    slow.back()->Send("GET /core/time HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  EXPECT_EQ(Do("GET", "/time", "", "").status, 200);
  auto t0 = std::chrono::steady_clock::now();
  for (auto& c : slow) EXPECT_TRUE(c->UntilClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(Do("GET", "/time", "", "").status, 200);
}

TEST_P(FrameHttp, SilentWebSocketsAreClosedAndBoundedPerAddress) {
  std::vector<std::unique_ptr<Raw>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<Raw>(core.Port()));
    open.back()->Send(kHandshake);
    EXPECT_EQ(StatusOf(open.back()->Head()), 101) << i;
  }
  Raw past(core.Port());
  past.Send(kHandshake);
  EXPECT_EQ(StatusOf(past.Head()), 503);
  // Sessions that neither send nor answer the server's ping are closed.
  for (auto& c : open) EXPECT_TRUE(c->UntilClosed());
  Raw again(core.Port());
  again.Send(kHandshake);
  EXPECT_EQ(StatusOf(again.Head()), 101);
}

TEST_P(FrameHttp, HostileWorkbooksAreRefusedNamingTheBoundBeforeAnyWrite) {
  auto def = Do("POST", "/t/schema", R"({"id":"T","title":"T","schema":{"properties":{"x":{"type":"string","title":"x"}}}})",
                rootToken);
  ASSERT_EQ(def.status, 200) << def.body;
  const char* settings[] = {"TableData.ImportMaxInflatedMB", "TableData.ImportMaxSheets", "TableData.ImportMaxRows",
                            "TableData.ImportMaxColumns", "TableData.ImportMaxTextMB"};
  for (const auto& h : pkg::xlsx::testing::HostileWorkbooks()) {
    const std::string b = "nbBoundary7";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"rows.xlsx\"\r\n" +
                       "Content-Type: application/octet-stream\r\n\r\n" + h.bytes + "\r\n--" + b + "--\r\n";
    auto r = Do("POST", "/t/T/d/import/excel/false/x?replaceAll=true", body, rootToken,
                {"Content-Type: multipart/form-data; boundary=" + b});
    EXPECT_EQ(r.status, 400) << h.name << ": " << r.body;
    EXPECT_EQ(json::ToDisplayString(r.json()["code"]), "120210005") << h.name << ": " << r.body;
    EXPECT_NE(r.body.find(settings[static_cast<int>(h.bound)]), std::string::npos) << h.name << ": " << r.body;
  }
  EXPECT_TRUE(store->Rows("T").empty());
  EXPECT_TRUE(store->Rows("table_record").empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, FrameHttp, ::testing::Values("sqlite"));

// A store that bounds one statement (MariaDB's packet limit) bounds the values
// of a body below it: a value too large for one statement is refused naming its
// member, before it could cost the store its connection, and the largest value
// allowed is stored.
class StatementBoundHttp : public CoreHttpTest {
 protected:
  void SetUp() override { Start("stmtbound"); }
};

TEST_P(StatementBoundHttp, AValueTooLargeForOneStatementIsRefusedNamingItsMember) {
  auto packet = store->Query("SELECT @@max_allowed_packet");
  ASSERT_TRUE(packet) << packet.error().Error();
  const std::int64_t bytes = service::reldb::CountOf(*packet);
  ASSERT_GE(bytes, 3 << 20);
  ASSERT_LE(bytes, 17 << 20) << "the server's packet limit leaves the default value limit in force";
  const std::int64_t mb = (bytes - (1 << 20)) >> 20;  // a megabyte stays for the rest of the statement
  ASSERT_EQ(Do("POST", "/t/schema", R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string","title":"名称"}}}})",
               rootToken).status, 200);
  ASSERT_EQ(Do("POST", "/t/T/d", R"({"id":"r1","name":"small"})", rootToken).status, 200);
  auto big = Do("PATCH", "/t/T/d/r1", R"({"name":")" + std::string((mb << 20) + 1, 'n') + "\"}", rootToken);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.code(), 100020001);
  EXPECT_EQ(big.message(), "参数[name]的值超过" + std::to_string(mb) + "MB");
  auto fits = Do("PATCH", "/t/T/d/r1", R"({"name":")" + std::string(mb << 20, 'n') + "\"}", rootToken);
  EXPECT_EQ(fits.status, 200) << fits.body.substr(0, 300);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Do("GET", "/t/T/d/r1", "", rootToken).status, 200) << i;
}

// A change near the value bound of a row that already holds such a value
// keeps its log, though the log's states before and after together exceed
// one statement packet; a state before that no longer fits one value of the
// store is logged with its largest member given by its size. Nothing is
// sent twice.
TEST_P(StatementBoundHttp, ANearLimitChangeOfANearLimitRowKeepsItsLog) {
  auto packet = store->Query("SELECT @@max_allowed_packet");
  ASSERT_TRUE(packet) << packet.error().Error();
  const std::int64_t bytes = service::reldb::CountOf(*packet);
  ASSERT_GE(bytes, 3 << 20);
  ASSERT_LE(bytes, 17 << 20);
  const std::size_t size = static_cast<std::size_t>((bytes - (1 << 20)) >> 20) << 20;
  ASSERT_EQ(Do("POST", "/t/schema",
               R"({"id":"T","title":"T","schema":{"properties":{"name":{"type":"string","title":"名称"},)"
               R"("note":{"type":"string","title":"备注"}}}})",
               rootToken).status, 200);
  const std::string a(size, 'a'), b(size, 'b'), c(size, 'c');
  // r1 holds one value near the bound, r2 two
  auto seeded = store->Exec("INSERT INTO " + store->Table("T") + " (id, name, note) VALUES ('r1', ?, NULL), ('r2', ?, ?)",
                            {json::Value(a), json::Value(a), json::Value(c)});
  ASSERT_TRUE(seeded) << seeded.error().Error();

  // the row's change and the log it left, read through the log route
  auto change = [&](const std::string& row, const std::string& body) -> json::Value {
    auto r = Do("PATCH", "/t/T/d/" + row, body, rootToken);
    EXPECT_EQ(r.status, 200) << r.failure << " " << r.body.substr(0, 300);
    auto ids = store->Query("SELECT id FROM " + store->Table("log") + " WHERE type = '表记录修改' AND tableData = ?",
                            {json::Value(row)});
    EXPECT_TRUE(ids && ids->size() == 1) << row;
    if (!ids || ids->size() != 1) return json::Value();
    // the states only: the single read would attach the row as well
    const std::string query = R"({"filter":{"id":")" + json::ToDisplayString(ids->at(0, 0)) +
                              R"("},"project":{"data":1,"oldData":1}})";
    auto log = Do("GET", "/log?query=" + support::Escape(query), "", rootToken);
    EXPECT_EQ(log.status, 200) << log.failure << " " << log.body.substr(0, 300);
    auto list = json::Parse(log.body);
    EXPECT_TRUE(list && list->if_list() && list->if_list()->size() == 1) << log.body.substr(0, 300);
    if (!list || !list->if_list() || list->if_list()->size() != 1) return json::Value();
    return std::move(list->if_list()->front());
  };
  auto text = [](const json::Value& log, std::string_view doc, std::string_view key) {
    const json::Value* d = log.is_map_kind() ? log.find(doc) : nullptr;
    const json::Value* v = d && d->is_map_kind() ? d->find(key) : nullptr;
    return v && v->if_string() ? *v->if_string() : std::string("(none)");
  };

  auto one = change("r1", R"({"name":")" + b + "\"}");
  EXPECT_TRUE(text(one, "data", "name") == b);
  EXPECT_TRUE(text(one, "oldData", "name") == a);

  auto two = change("r2", R"({"name":")" + b + "\"}");
  EXPECT_TRUE(text(two, "data", "name") == b);
  const std::string name = text(two, "oldData", "name"), note = text(two, "oldData", "note");
  const std::string omitted = "[值过大, 未记入日志: " + std::to_string(size + 2) + "字节]";
  EXPECT_TRUE((name == a && note == omitted) || (name == omitted && note == c))
      << name.substr(0, 60) << " / " << note.substr(0, 60);

  const std::string out = core.Output();
  EXPECT_EQ(out.find("retrying on a new one"), std::string::npos);
  EXPECT_EQ(out.find("操作日志的写入未完成"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Dialects, StatementBoundHttp, ::testing::Values("mariadb"));

}  // namespace
}  // namespace nb::tests
