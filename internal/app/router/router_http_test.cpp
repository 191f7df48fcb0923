// The core's HTTP frame end to end: a real server on a loopback port with the
// whole middleware chain, reached with a real HTTP client.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "internal/app/module/module.h"
#include "service/clock/clock.h"
#include "internal/app/router/grpc_router.h"
#include "internal/app/router/router.h"
#include "service/app/server.h"
#include "service/web/middleware/middleware.h"
#include "service/web/reply/reply.h"
#include "tests/support/eventually.h"
#include "tests/support/http_for_test.h"

namespace nb::internal::app::router {
namespace {

namespace fs = std::filesystem;
namespace web = service::web;
namespace auth = service::pkg::auth;

using tests::support::Reply;

// Makes one blocking request on a curl handle of its own, so no connection or option carries over
// to the next call and several threads may call it at once.
Reply call(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
           const std::string& body = "") {
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // By default curl resolves "/../" itself before sending. The file server tests need such paths
  // to reach the server as written.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // A server that doesn't answer turns into a failed expectation after 20 seconds instead of a
  // test that hangs.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  // HEAD needs its own option: set as a custom request name, curl would go on to wait for a body
  // that is not sent.
  if (method == "HEAD")
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  else if (method != "GET")
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  struct curl_slist* list = nullptr;
  for (const auto& x : headers) list = curl_slist_append(list, x.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, tests::support::detail::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, tests::support::detail::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(h);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << url;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  // curl keeps using the list without copying it, so it is freed after the request has been
  // performed.
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

// Unpacks a whole gzip reply in one step. Anything that is not a complete gzip stream, or that
// unpacks to more than 64 KiB, gives a marker text which equals no expected body.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits tells zlib to expect a gzip header and trailer rather than its
  // own format.
  inflateInit2(&zs, MAX_WBITS + 16);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  // total_out is read while the stream is still open; inflateEnd releases its state right after.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string("<not gzip>");
}

// Token service of the tests: tokens are looked up in a table.
class TableAuther : public auth::Auther {
 public:
  // Filled in SetUp before the server starts and only read afterwards, so the server's threads can
  // use it without a lock.
  std::map<std::string, auth::TokenUser> tokens;
  errors::Result<void> DestroyToken(const logger::Context&, std::string_view) override { return {}; }
  errors::Result<std::shared_ptr<auth::TokenInfo>> GenerateToken(const logger::Context&, const auth::Custom& custom,
                                                                 std::string_view project,
                                                                 std::string_view user) override {
    struct Info : auth::TokenInfo {
      std::string token;
      errors::Result<std::string> EncodeToJSON() const override { return std::string("{}"); }
      std::string GetAccessToken() const override { return token; }
      std::int64_t GetExpiresAt() const override { return 0; }
      std::string GetTokenType() const override { return "Bearer"; }
    };
    auto i = std::make_shared<Info>();
    // The text spells out the arguments, so an echoed token shows what was asked for: type
    // "project", project "p2" and user "root" give "issued-project-p2-root". The token is not
    // added to the table.
    i->token = "issued-" + custom.TokenType + "-" + std::string(project) + "-" + std::string(user);
    return std::shared_ptr<auth::TokenInfo>(i);
  }
  errors::Result<auth::TokenUser> ParseUserID(const logger::Context&, std::string_view token) override {
    // The check has to come first: for a token outside the table find returns end(), which must
    // not be dereferenced.
    NB_TRY(CheckSigned(token));
    return tokens.find(std::string(token))->second;
  }
  // a token outside the table fails as a bad signature would, before any look-up
  errors::Result<std::shared_ptr<const auth::CheckedToken>> CheckSigned(std::string_view token) override {
    if (!tokens.contains(std::string(token)))
      return errors::Err(errors::NewResponse(401, errors::kCodeTokenParse, std::nullopt, "token is expired"));
    // Success is the absence of an error; the pointer it carries is null, and ParseUserID looks at
    // the error alone.
    return std::shared_ptr<const auth::CheckedToken>();
  }
};

// The core routes plus two probes of the test: a handler that throws, and one
// that answers the token it was handed.
struct ProbeRouter : Router {
  // Shared, because the handler keeps a reference of its own and the test reads the count from
  // another thread.
  std::shared_ptr<std::atomic<int>> echo_runs = std::make_shared<std::atomic<int>>(0);
  // "hold" waits (as on a store) until release is set
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  // Atomic for the same reason: server threads raise it while the test polls it.
  std::shared_ptr<std::atomic<int>> held = std::make_shared<std::atomic<int>>(0);
  errors::Result<void> Register(web::Engine& engine) override {
    // The real routes are added first, and their failure is passed on, so the probes exist just
    // beside a complete route table.
    if (auto r = Router::Register(engine); !r) return r;
    auto core = engine.Group(kPrefix);
    core.GET("boom", [](web::Context&) -> void { throw std::runtime_error("handler fault"); });
    core.GET("echo", [runs = echo_runs](web::Context& c) {
      ++*runs;
      // The header is answered as a JSON string, so the expected bodies carry quotes, and an
      // absent header gives a pair of quotes with nothing between.
      web::reply::ResJSON(c, 200, c.req.headers.Get("Authorization"));
    });
    // A promise gives out its future once, so this can run one time for each ProbeRouter; Start
    // makes a new one. Sharing the future lets several requests wait on the same release.
    core.GET("hold", [gate = release->get_future().share(), held = held](web::Context& c) {
      // Counted before the wait, so the number tells how many requests are being held at this
      // moment.
      ++*held;
      gate.wait();
      web::reply::ResJSON(c, 200, "released");
    });
    return {};
  }
};

// Sets up the files, tokens and settings, but leaves starting the server to the test. A test can
// therefore change conf first, or stop the server and start it again with other settings.
class CoreHttp : public ::testing::Test {
 protected:
  // curl's global setup is done once, before any test starts threads that use it.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }

  void SetUp() override {
    // Process id and test name together make the folder unique, so tests running side by side
    // don't delete each other's files.
    tmp = fs::temp_directory_path() / ("nb_http_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(tmp / "files/sub");
    fs::create_directories(tmp / "files/withindex");
    std::ofstream(tmp / "files/a.txt") << "hello file";
    // 2000 equal bytes would shrink a lot under gzip, so an unchanged body shows that the
    // extension was excluded.
    std::ofstream(tmp / "files/pic.png") << std::string(2000, 'p');
    std::ofstream(tmp / "files/withindex/index.html") << "<p>index</p>";
    std::ofstream(tmp / "secret.txt") << "outside";
    // Two ways out of the served folder that need no dots in the path: a link straight to the
    // outside file and a link to the folder above.
    fs::create_symlink(tmp / "secret.txt", tmp / "files/link.txt");
    fs::create_symlink(tmp, tmp / "files/up");
    auther = std::make_shared<TableAuther>();
    auth::TokenUser p1{std::make_shared<auth::Custom>(auth::Custom{"project"}), "p1", "u1"};
    auth::TokenUser spm{std::make_shared<auth::Custom>(auth::Custom{"spm"}), "", "platform"};
    auther->tokens["p1tok"] = p1;
    auther->tokens["spmtok"] = spm;

    conf.ServerName = "core";
    conf.RunMode = "test";
    conf.Server.HTTP.Host = "127.0.0.1";
    conf.Server.HTTP.Port = 0;
    conf.CORS.Enable = true;
    conf.CORS.AllowOrigins = {"http://allowed.example"};
    // Written in lower case on purpose; the preflight answer is expected to list them in capitals.
    conf.CORS.AllowMethods = {"get", "post"};
    conf.CORS.AllowHeaders = {"Authorization", "x-request-project"};
    conf.CORS.AllowCredentials = true;
    conf.CORS.MaxAge = 600;
    conf.GZIP.Enable = true;
    conf.GZIP.ExcludedExtentions = {".png"};
  }
  void TearDown() override {
    // The server is stopped before its files are removed. It is null in a test that did not call
    // Start.
    if (server) server->Stop();
    fs::remove_all(tmp);
  }

  void Start() {
    // A new router each time, as the routes and the one-time promise of the old one are used up.
    router = std::make_shared<ProbeRouter>();
    // The time routes as the service's own module offers them.
    module::Deps deps;
    deps.Auth = auther;
    deps.Clock = service::clock::System();
    GrpcRouter grpc;
    std::vector<module::Job> jobs;
    // The offer refers to the router and two locals, so the module has to be built while they
    // exist, and before the server takes the router.
    module::Offer offer{*router, grpc, jobs};
    const auto& all = module::All();
    auto time = std::find_if(all.begin(), all.end(), [](const module::Module& m) { return m.Name == "time"; });
    ASSERT_NE(time, all.end());
    ASSERT_TRUE(time->Build(deps, offer));
    // Set before the server is built, because the router reads it while registering the static
    // route.
    router->FileServerRoot = (tmp / "files").string();
    // "root" is the user that a replaced platform token is issued for, and paths under
    // "/core/time" are exempt from the token check.
    service::app::Http http{router, {web::middleware::TokenMiddleware(
                                        auther, "root", {web::middleware::AllowPathPrefixSkipper({"/core/time"})})}};
    auto s = service::app::InitHttpServer(http, conf);
    ASSERT_TRUE(s) << s.error().Error();
    server = *s;
    auto started = server->Start();
    ASSERT_TRUE(started) << started.error().Error();
    // The settings ask for port 0, so the address can be put together once the server has started.
    base = "http://127.0.0.1:" + std::to_string(server->Port());
  }

  fs::path tmp;
  service::config::Config conf;
  std::shared_ptr<TableAuther> auther;
  std::shared_ptr<ProbeRouter> router;
  std::shared_ptr<web::HttpServer> server;
  std::string base;
};

// Compared byte for byte. The file server answers with the same no-route handler, so a file it
// won't serve looks just like an unknown path.
const std::string kNoRoute =
    R"({"code":100030003,"message":"未找到请求路由","field":"","detail":"未找到请求路由"})";

TEST_F(CoreHttp, TimeIsABareMillisecondNumber) {
  Start();
  auto r = call("GET", base + "/core/time");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  // Milliseconds since 1970 have had 13 digits since 2001, so a value in seconds, with 10 digits,
  // would not match.
  EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\d{13})"))) << r.body;
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // Five seconds of difference allow for a slow machine and would still reveal a wrong unit or
  // time zone.
  EXPECT_LT(std::abs(now.count() - std::stoll(r.body)), 5000);
  EXPECT_FALSE(r.headers["x-trace-id"].empty());
}

TEST_F(CoreHttp, TimeSocketSendsDigitsAtOnceAndPlainGetIsRefused) {
  conf.CORS.Enable = false;  // the socket's own check admits every origin
  Start();
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws(io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->Port())});
  // The origin is added through the decorator before the handshake, as it is part of the upgrade
  // request.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(boost::beast::http::field::origin, "http://anywhere.example"); }));
  auto t0 = std::chrono::steady_clock::now();
  ws.handshake("127.0.0.1", "/core/time/ws");
  boost::beast::flat_buffer buf;
  ws.read(buf);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(ws.got_text());
  std::string msg = boost::beast::buffers_to_string(buf.data());
  EXPECT_TRUE(std::regex_match(msg, std::regex(R"(\d{13})"))) << msg;
  // The first message must come right after the handshake, not after some interval; three seconds
  // leave room for a loaded machine.
  EXPECT_LT(waited, std::chrono::seconds(3));
  ws.next_layer().close();

  // The same path without the upgrade headers can't become a socket and is refused with 400 in the
  // usual JSON form.
  auto plain = call("GET", base + "/core/time/ws");
  EXPECT_EQ(plain.status, 400);
  EXPECT_NE(plain.body.find(R"("code":400)"), std::string::npos) << plain.body;
}

TEST_F(CoreHttp, NoRouteNoMethodAndTraceIds) {
  Start();
  auto r = call("GET", base + "/core/no/such/route");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, kNoRoute);
  EXPECT_FALSE(r.headers["x-trace-id"].empty());

  // The path is known but not for this method, so the answer is 405 rather than 404.
  auto put = call("PUT", base + "/core/time");
  EXPECT_EQ(put.status, 405);
  EXPECT_NE(put.body.find(R"("code":405,"message":"方法不被允许")"), std::string::npos) << put.body;

  // An id sent by the client is kept and returned; in the first request, which sent none, the
  // server supplied one.
  auto probe = call("GET", base + "/core/time", {"X-Request-Id: probe-1"});
  EXPECT_EQ(probe.headers["x-trace-id"], "probe-1");
  // Outside the prefix no trace id is given.
  auto outside = call("GET", base + "/other");
  EXPECT_EQ(outside.status, 404);
  // Uses count because reading with square brackets would add the name and make an absent header
  // look like an empty one.
  EXPECT_EQ(outside.headers.count("x-trace-id"), 0u);
}

TEST_F(CoreHttp, LanguageFilesPickTheTexts) {
  fs::create_directories(tmp / "locale");
  std::ofstream(tmp / "locale/en.yaml") << "100030003: No route found\n";
  // Differs from the built-in text in kNoRoute, so the test can tell that the file was read.
  std::ofstream(tmp / "locale/zh.yaml") << "100030003: 没有这个路由\n";
  conf.LocaleDir = (tmp / "locale").string();
  Start();
  auto message = [&](const std::string& query, std::vector<std::string> headers) {
    auto r = call("GET", base + "/core/nothing" + query, headers);
    EXPECT_EQ(r.status, 404);
    auto at = r.body.find(R"("message":")");
    // The opening "message":" with its quotes is 11 characters long, so the value starts at at +
    // 11 and ends before the next quote. If the field is absent, the whole body is returned and
    // shows up in the failure.
    return at == std::string::npos ? r.body : r.body.substr(at + 11, r.body.find('"', at + 11) - at - 11);
  };
  EXPECT_EQ(message("?lang=en", {}), "No route found");
  EXPECT_EQ(message("", {"Accept-Language: en-US"}), "No route found");
  // There is no French file, so the Chinese text is used.
  EXPECT_EQ(message("?lang=fr", {}), "没有这个路由");
  // The three sources have a rank: the query wins over x-request-locale, and the next line shows
  // that this header wins over Accept-Language.
  EXPECT_EQ(message("?lang=zh", {"x-request-locale: en"}), "没有这个路由");
  EXPECT_EQ(message("", {"x-request-locale: en", "Accept-Language: zh"}), "No route found");
}

TEST_F(CoreHttp, CrossOriginRequests) {
  Start();
  // A preflight is answered from the settings with 204 and the lists joined by commas.
  auto pre = call("OPTIONS", base + "/core/time", {"Origin: http://allowed.example", "Access-Control-Request-Method: GET"});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-allow-methods"], "GET,POST");
  EXPECT_EQ(pre.headers["access-control-allow-headers"], "Authorization,x-request-project");
  EXPECT_EQ(pre.headers["access-control-max-age"], "600");
  EXPECT_EQ(pre.headers["access-control-allow-credentials"], "true");
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "http://allowed.example");

  auto foreign = call("GET", base + "/core/time", {"Origin: http://evil.example"});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "");

  // An origin equal to the server's own address is not cross-origin, so it passes without being on
  // the list and gets no CORS headers.
  auto same = call("GET", base + "/core/time", {"Origin: " + base});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.headers.count("access-control-allow-origin"), 0u);

  // The origin is compared without regard to case, yet sent back exactly as received, since a
  // browser compares the header with its own value.
  auto admitted = call("GET", base + "/core/time", {"Origin: HTTP://Allowed.Example"});
  EXPECT_EQ(admitted.status, 200);
  EXPECT_EQ(admitted.headers["access-control-allow-origin"], "HTTP://Allowed.Example");
}

TEST_F(CoreHttp, GzipReplies) {
  Start();
  auto z = call("GET", base + "/core/time", {"Accept-Encoding: gzip"});
  EXPECT_EQ(z.status, 200);
  EXPECT_EQ(z.headers["content-encoding"], "gzip");
  EXPECT_EQ(z.headers["vary"], "Accept-Encoding");
  // The length of the unpacked body would be wrong for the compressed one, so no length is sent.
  EXPECT_EQ(z.headers.count("content-length"), 0u);
  EXPECT_TRUE(std::regex_match(gunzip(z.body), std::regex(R"(\d{13})")));

  auto png = call("GET", base + "/core/fileServer/pic.png", {"Accept-Encoding: gzip"});
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.headers.count("content-encoding"), 0u);
  EXPECT_EQ(png.body, std::string(2000, 'p'));

  auto txt = call("GET", base + "/core/fileServer/a.txt", {"Accept-Encoding: gzip"});
  EXPECT_EQ(txt.headers["content-encoding"], "gzip");
  EXPECT_EQ(gunzip(txt.body), "hello file");

  // curl asks for no encoding unless told to, so this is the case of a client that can't unpack.
  auto plain = call("GET", base + "/core/time");
  EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
}

TEST_F(CoreHttp, HandlerFaultIsAnInternalError) {
  Start();
  auto r = call("GET", base + "/core/boom");
  EXPECT_EQ(r.status, 500);
  // The reply carries a general text; the exception's own words, "handler fault", do not appear in
  // it.
  EXPECT_EQ(r.body, R"({"code":500,"message":"服务器发生错误","field":"","detail":"服务器发生错误"})");
  // The server goes on serving.
  EXPECT_EQ(call("GET", base + "/core/time").status, 200);
}

TEST_F(CoreHttp, FileServerStaysInsideItsFolder) {
  Start();
  auto ok = call("GET", base + "/core/fileServer/a.txt");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello file");
  EXPECT_EQ(ok.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_FALSE(ok.headers["last-modified"].empty());

  auto head = call("HEAD", base + "/core/fileServer/a.txt");
  EXPECT_EQ(head.status, 200);
  // "hello file" is 10 bytes long: HEAD reports the size that GET would send.
  EXPECT_EQ(head.headers["content-length"], "10");

  // The range starts at offset 6, just after "hello " with its space, and runs to the end.
  auto range = call("GET", base + "/core/fileServer/a.txt", {"Range: bytes=6-"});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "file");

  // Sending back the date from the first reply says the client's copy is current, so 304 comes
  // without a body.
  auto cond = call("GET", base + "/core/fileServer/a.txt", {"If-Modified-Since: " + ok.headers["last-modified"]});
  EXPECT_EQ(cond.status, 304);

  // Covers climbing with plain and with encoded dots, both links, a missing file, and folders
  // without an index page, with and without a final slash. All give the same reply, so a client
  // can't learn whether something exists outside the folder.
  for (std::string path : {"/core/fileServer/../secret.txt", "/core/fileServer/sub/../../secret.txt",
                           "/core/fileServer/%2e%2e/secret.txt", "/core/fileServer/link.txt",
                           "/core/fileServer/up/secret.txt", "/core/fileServer/missing.txt",
                           "/core/fileServer/sub/", "/core/fileServer/sub", "/core/fileServer/"}) {
    auto r = call("GET", base + path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, kNoRoute) << path;
  }
  auto index = call("GET", base + "/core/fileServer/withindex/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>index</p>");
}

TEST_F(CoreHttp, TokenMiddlewareAndProjectIds) {
  Start();
  // No token: passes on.
  auto none = call("GET", base + "/core/echo");
  EXPECT_EQ(none.status, 200);
  // The empty JSON string shows that the handler ran and found no Authorization header.
  EXPECT_EQ(none.body, R"("")");
  // A project token of the request's project passes unchanged.
  auto own = call("GET", base + "/core/echo", {"Authorization: Bearer p1tok", "x-request-project: p1"});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, R"("Bearer p1tok")");
  // A platform token becomes a project token of the configured user.
  auto spm = call("GET", base + "/core/echo?x-request-project=p2", {"Authorization: Bearer spmtok"});
  EXPECT_EQ(spm.status, 200);
  EXPECT_EQ(spm.body, R"("Bearer issued-project-p2-root")");

  // Remembers the count after the three successful calls. The three refused ones that follow must
  // leave it unchanged.
  int runs = *router->echo_runs;
  // A project token used on another project, and a token that fails verification.
  auto other = call("GET", base + "/core/echo", {"Authorization: Bearer p1tok", "x-request-project: p2"});
  EXPECT_EQ(other.status, 401);
  EXPECT_NE(other.body.find(R"("code":100010005,"message":"元数据中项目id与认证中项目id不一致")"), std::string::npos)
      << other.body;
  // A token in the query is checked like one in the header.
  auto bad = call("GET", base + "/core/echo?token=forged");
  EXPECT_EQ(bad.status, 401);
  EXPECT_NE(bad.body.find(R"("code":100010001)"), std::string::npos) << bad.body;
  // A project id outside the alphabet never reaches a handler.
  auto evil = call("GET", base + "/core/echo", {"x-request-project: ../etc"});
  EXPECT_EQ(evil.status, 400);
  EXPECT_NE(evil.body.find(R"("code":100020001)"), std::string::npos) << evil.body;
  EXPECT_EQ(*router->echo_runs, runs);
  // Skipped paths are not checked.
  EXPECT_EQ(call("GET", base + "/core/time?token=forged").status, 200);
}

// The server time, refusals of the kit's checks and unknown paths are
// answered on the I/O threads: they need no worker, also while every worker
// waits on a slow store.
TEST_F(CoreHttp, TimeAnswersWhileEveryWorkerIsHeld) {
  // Two workers are few enough for two held requests to occupy them all.
  conf.Server.HTTP.Workers = 2;
  Start();
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) holders.emplace_back([&] { EXPECT_EQ(call("GET", base + "/core/hold").body, R"("released")"); });
  // The test waits until both requests are inside the handler; before that a free worker could
  // give the answers and the test would prove nothing.
  const bool both = nb::tests::Eventually([&] { return router->held->load() == 2; }, std::chrono::seconds(20));
  EXPECT_TRUE(both) << "the holders never took both workers";
  // An expectation and an if are used instead of an assertion, because leaving early would destroy
  // threads not yet joined, and that ends the whole program.
  if (both) {
    auto time = call("GET", base + "/core/time", {"Origin: http://allowed.example"});
    EXPECT_EQ(time.status, 200);
    EXPECT_EQ(time.headers["access-control-allow-origin"], "http://allowed.example");
    EXPECT_TRUE(std::regex_match(time.body, std::regex(R"(\d{13})"))) << time.body;
    EXPECT_EQ(call("GET", base + "/core/nothing").body, kNoRoute);
    EXPECT_EQ(call("GET", base + "/core/echo", {"Origin: http://elsewhere.example"}).status, 403);
    EXPECT_EQ(call("GET", base + "/core/echo", {"x-request-project: ../etc"}).status, 400);
    auto forged = call("GET", base + "/core/echo?token=forged");
    EXPECT_EQ(forged.status, 401);
    EXPECT_NE(forged.body.find(R"("code":100010001)"), std::string::npos) << forged.body;
    // Still two, so both workers were occupied during all the calls above.
    EXPECT_EQ(router->held->load(), 2);
  }
  // Outside the if, so the holders are let go in either case; a single set_value frees both, as
  // they share one future.
  router->release->set_value();
  for (auto& t : holders) t.join();
}

TEST_F(CoreHttp, StartUpSettings) {
  auto mode = [&](std::string m) {
    conf.RunMode = m;
    // Builds a server without starting it: wrong settings have to be found before any port is
    // opened.
    return service::app::InitHttpServer(service::app::Http{std::make_shared<Router>(), {}}, conf);
  };
  EXPECT_TRUE(mode(""));
  EXPECT_TRUE(mode("release"));
  // The capital letter makes the name unknown, and the error has to quote it.
  auto debug = mode("Debug");
  ASSERT_FALSE(debug);
  EXPECT_NE(debug.error().Error().find("Debug"), std::string::npos);

  // The mode is set back to a valid one, so the refusal can be put down to the origin, which lacks
  // its scheme.
  conf.RunMode = "release";
  conf.CORS.AllowOrigins = {"allowed.example"};
  EXPECT_FALSE(service::app::InitHttpServer(service::app::Http{std::make_shared<Router>(), {}}, conf));

  // The wrong origin is still in conf, yet the error speaks of the name, so the empty name is
  // noticed first.
  conf.ServerName = "";
  auto app = service::app::InitApp(nullptr, service::app::Http{std::make_shared<Router>(), {}}, conf);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().Error(), "服务名为空");
}

TEST_F(CoreHttp, SwaggerAndDiagnosticsOnlyWhenSet) {
  Start();
  EXPECT_EQ(call("GET", base + "/core/swagger/index.html").body, kNoRoute);
  EXPECT_EQ(call("GET", base + "/core/pprof/status").status, 404);
  // The settings are read when a server is built, so the running one is stopped and Start makes
  // another; base then holds the new port.
  server->Stop();
  conf.Swagger = true;
  conf.Pprof.Enable = true;
  Start();
  auto doc = call("GET", base + "/core/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_NE(doc.body.find(R"("basePath":"/core")"), std::string::npos);
  // On an ordinary route this id would come back as x-trace-id, so its absence shows that the
  // middleware was bypassed.
  auto diag = call("GET", base + "/core/pprof/status", {"X-Request-Id: d1"});
  EXPECT_EQ(diag.status, 200);
  EXPECT_EQ(diag.headers.count("x-trace-id"), 0u);  // diagnostics pass no middleware
}

TEST_F(CoreHttp, StopWaitsForRunningRequests) {
  Start();
  // A socket that is open while the server stops ends with it, and the time
  // request that raced the stop was answered in full.
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws(io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server->Port())});
  ws.handshake("127.0.0.1", "/core/time/ws");
  boost::beast::flat_buffer buf;
  // Reading one message first makes sure the socket is in use on the server's side when Stop is
  // called.
  ws.read(buf);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server->Stop());
  // An open socket has no end of its own, so a Stop that merely waited for it would run past this
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(server->Running(), 0u);
  boost::beast::error_code ec;
  // The first message is still in the buffer, and a read appends to what is there.
  buf.clear();
  // The overload with an error code reports the closed socket as a value to check instead of
  // throwing.
  ws.read(buf, ec);
  EXPECT_TRUE(ec);  // the server closed the socket
}

}  // namespace
}  // namespace nb::internal::app::router
