#include "service/web/middleware/middleware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "service/contextx/contextx.h"
#include "service/util/trace/trace.h"
#include "service/web/middleware/i18n.h"

namespace nb::service::web::middleware {
namespace {

Context req(std::string method, std::string path) {
  Context c;
  c.req.method = std::move(method);
  c.req.path = std::move(path);
  return c;
}

TEST(Skippers, PrefixesCompareWholeSegments) {
  auto skip = AllowPathPrefixSkipper({"/core/site", "/core/time"});
  struct Case {
    std::string path;
    bool skipped;
  } cases[] = {{"/core/site", true},      {"/core/site/x", true},    {"/core/sitemap", false},
               {"/core/time/ws", true},   {"/core/timeline", false}, {"/core", false}};
  for (const auto& k : cases) EXPECT_EQ(skip(req("GET", k.path)), k.skipped) << k.path;

  auto outside = AllowPathPrefixNoSkipper({"/core"});
  EXPECT_TRUE(outside(req("GET", "/other")));
  EXPECT_FALSE(outside(req("GET", "/core/time")));

  EXPECT_EQ(JoinRouter("post", "core"), "POST/core");
  auto upload = AllowMethodAndPathPrefixSkipper({"POST/core/configDb/upload"});
  EXPECT_TRUE(upload(req("POST", "/core/configDb/upload")));
  EXPECT_FALSE(upload(req("GET", "/core/configDb/upload")));
  EXPECT_FALSE(upload(req("POST", "/core/configDb/uploadx")));
}

TEST(Skippers, ExtensionsNeedARealExtensionAndPatternsSearchAnywhere) {
  auto ext = AllowFileExtensionSkipper({"json", "png"});
  struct Case {
    std::string path;
    bool skipped;
  } cases[] = {{"/core/a.json", true},   {"/core/a.JSON", true},    {"/core/t/x/d/myjson", false},
               {"/core/x.png/d", false}, {"/core/t/x/d/r.js", false}};
  for (const auto& k : cases) EXPECT_EQ(ext(req("GET", k.path)), k.skipped) << k.path;

  auto re = AllowMatchRegexpSkipper({"/(.+)/pprof"});
  EXPECT_TRUE(re(req("GET", "/core/anything/pprof")));
  EXPECT_FALSE(re(req("GET", "/core/time")));
  EXPECT_TRUE(SkipHandler(req("GET", "/core/a.png"), {re, ext}));
}

// What the token check read ahead serves the request's own steps once, and
// nothing after its handlers ended: a task that outlives the request must
// not take a stamp read before a later logout or permission change.
TEST(ReadAhead, ServesOnceAndNothingAfterTheRequestEnded) {
  auto ctx = contextx::WithReadAhead(logger::Context());
  auto* ahead = contextx::ReadAheadOf(ctx);
  ASSERT_NE(ahead, nullptr);
  EXPECT_EQ(contextx::ReadAheadOf(logger::Context()), nullptr);
  // a context derived later in the request shares the same holder
  EXPECT_EQ(contextx::ReadAheadOf(contextx::NewTraceID(ctx, "t")), ahead);

  ahead->Put("a", "1");
  ahead->Put("a", "2");
  ahead->Put("b", "3");
  EXPECT_EQ(ahead->Take("a"), std::optional<std::string>("2"));
  EXPECT_EQ(ahead->Take("a"), std::nullopt);
  ahead->Drop("b");
  EXPECT_EQ(ahead->Take("b"), std::nullopt);

  ahead->Put("c", "4");
  ahead->Close();
  EXPECT_EQ(ahead->Take("c"), std::nullopt);
  ahead->Put("d", "5");
  EXPECT_EQ(ahead->Take("d"), std::nullopt);
}

TEST(TraceID, FormatAndCounter) {
  std::string a = util::trace::NewTraceID();
  std::string b = util::trace::NewTraceID();
  std::regex form(R"(trace-id-(\d+)-(\d{4}\.\d{2}\.\d{2}\.\d{2}\.\d{2}\.\d{2}(\.\d*[1-9])?)-(\d+))");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a, ma, form)) << a;
  ASSERT_TRUE(std::regex_match(b, mb, form)) << b;
  EXPECT_EQ(ma[1].str(), std::to_string(::getpid()));
  EXPECT_EQ(std::stoull(mb[4].str()), std::stoull(ma[4].str()) + 1);
}

TEST(LanguageTags, CanonicalFormAndRefusals) {
  EXPECT_EQ(ParseLanguageTag("en-us").value(), "en-US");
  EXPECT_EQ(ParseLanguageTag("zh_hans_cn").value(), "zh-Hans-CN");
  EXPECT_EQ(ParseLanguageTag("zh").value(), "zh");
  for (std::string bad : {"notes.txt", "", "e", "en--us", "toolongtag1"}) EXPECT_FALSE(ParseLanguageTag(bad)) << bad;
}

TEST(Templates, FillMembersAndFailOnBadText) {
  json::Map m;
  m["name"] = json::Value("x");
  m["n"] = json::Value(static_cast<std::int64_t>(3));
  std::optional<json::Value> data = json::Value(m);
  EXPECT_EQ(ExecuteTemplate("名称 {{.name}} 第{{ .n }}个", data).value(), "名称 x 第3个");
  EXPECT_FALSE(ExecuteTemplate("{{.missing}}", data));  // a hole: the caller falls back to its own text
  EXPECT_FALSE(ExecuteTemplate("{{.name}}", std::nullopt));
  EXPECT_FALSE(ExecuteTemplate("{{.name", data));
}

class Catalogues : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("nb_i18n_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  std::filesystem::path dir;
};

TEST_F(Catalogues, LanguageChoiceAndLookup) {
  write("en.yaml", "100030003: No route\n400:\n  other: Bad {{.what}}\n");
  write("zh.yaml", "100030003: 未找到请求路由\n120010001: 只有中文\n");
  auto cat = Catalogue::Load(dir.string());
  ASSERT_TRUE(cat) << cat.error().Error();
  const auto& c = **cat;
  EXPECT_EQ(c.Languages(), (std::vector<std::string>{"en", "zh"}));
  EXPECT_EQ(c.Match("en-US"), "en");
  EXPECT_EQ(c.Match("fr;q=1, zh-CN;q=0.5"), "zh");
  EXPECT_EQ(c.Match(""), "en");  // the first language of the list
  EXPECT_EQ(c.Match("not a tag;;"), "en");
  EXPECT_EQ(c.Localize("en", 100030003, std::nullopt), "No route");
  EXPECT_EQ(c.Localize("fr", 100030003, std::nullopt), "未找到请求路由");  // unknown language: Chinese
  EXPECT_EQ(c.Localize("en", 120010001, std::nullopt), "只有中文");      // missing in English: Chinese
  json::Map m;
  m["what"] = json::Value("input");
  EXPECT_EQ(c.Localize("en", 400, json::Value(m)), "Bad input");
  EXPECT_EQ(c.Localize("en", 999, std::nullopt), "");

  Request r;
  r.raw_query = "lang=zh";
  r.headers.Set("x-request-locale", "en");
  EXPECT_EQ(RequestLanguage(r, c), "zh");
  Request h;
  h.headers.Set("x-request-locale", "en");
  h.headers.Set("Accept-Language", "zh");
  EXPECT_EQ(RequestLanguage(h, c), "en");
}

TEST_F(Catalogues, StartUpFailures) {
  write("notes.txt", "not a language");
  EXPECT_FALSE(Catalogue::Load(dir.string()));
  std::filesystem::remove(dir / "notes.txt");
  write("en.yaml", "[a, b]\n");
  EXPECT_FALSE(Catalogue::Load(dir.string()));
  EXPECT_FALSE(Catalogue::Load((dir / "missing").string()));
}

TEST(CORSSettings, UnusableOriginsStopStartUp) {
  config::CORSConf conf;
  conf.Enable = true;
  EXPECT_FALSE(CORSMiddleware(conf));
  conf.AllowOrigins = {"example.com"};
  EXPECT_FALSE(CORSMiddleware(conf));
  conf.AllowOrigins = {"http://*.example.com", " https://a.example.com ", "*"};
  EXPECT_TRUE(CORSMiddleware(conf));
}

}  // namespace
}  // namespace nb::service::web::middleware
