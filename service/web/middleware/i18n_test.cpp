// The shipped message catalogues against the code constants of the sources,
// the built-in Chinese copy, and the load errors of language files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "service/web/middleware/i18n.h"

namespace nb::service::web::middleware {
namespace {

namespace fs = std::filesystem;

fs::path SourceDir() {
  const char* dir = std::getenv("NB_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path();
}

// Every error code the service declares: the `kCode...` constants of the
// production sources and the codes of the standard error values.
std::map<std::int64_t, std::string> DeclaredCodes(const fs::path& root) {
  static const std::regex constant(R"(constexpr\s+std::int64_t\s+(kCode\w*)\s*=\s*(\d+)\s*;)");
  static const std::regex standard(R"(\bstandard\(\s*\d+\s*,\s*(\d+)\s*,)");
  std::map<std::int64_t, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      // Build trees, hidden folders, tests and benchmarks declare no codes the service answers.
      if (name.starts_with(".") || name.starts_with("build") || name == "tests" || name == "bench")
        it.disable_recursion_pending();
      continue;
    }
    if (name.ends_with("_test.cpp") || !(name.ends_with(".cpp") || name.ends_with(".h"))) continue;
    const std::string where = fs::relative(it->path(), root).string();
    std::ifstream in(it->path());
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (line.find("kCode") != std::string::npos && std::regex_search(line, m, constant))
        out.emplace(std::stoll(m[2]), m[1].str() + " in " + where);
      else if (line.find("standard(") != std::string::npos && std::regex_search(line, m, standard))
        out.emplace(std::stoll(m[1]), "standard value in " + where);
    }
  }
  return out;
}

// The template members a text names ("{{.count}}" → "count").
std::set<std::string> Members(const std::string& text) {
  static const std::regex member(R"(\{\{\s*\.(\w+)\s*\}\})");
  std::set<std::string> out;
  for (std::sregex_iterator m(text.begin(), text.end(), member), end; m != end; ++m) out.insert((*m)[1]);
  return out;
}

TEST(ShippedCatalogues, EveryDeclaredCodeHasATextInBothLanguages) {
  const fs::path root = SourceDir();
  ASSERT_FALSE(root.empty()) << "NB_SOURCE_DIR is not set";
  auto cat = Catalogue::Load((root / "configs" / "locales").string());
  ASSERT_TRUE(cat) << cat.error().Error();
  ASSERT_EQ((*cat)->Languages(), (std::vector<std::string>{"en", "zh"}));
  const auto codes = DeclaredCodes(root);
  // The scan reads what it should: a kit code, a login code and a standard value.
  for (std::int64_t known : {100030002, 120020005, 405}) ASSERT_TRUE(codes.count(known)) << known;

  // Codes whose reply message is the text their own check builds (naming
  // what was refused): a catalogue text would replace it.
  const std::set<std::int64_t> ownMessage{120170001, 120170002, 120170003, 120170019, 120170020,
                                          // log retention plans: the refusal names the plan, its name or time
                                          120010001, 12023001, 123456789, 120230012, 120230013, 120230014,
                                          120230015, 120230016, 120230017, 120230018, 120230019, 120230020,
                                          // shared by domains whose errors bring their own text (the super
                                          // administrator role, the plans' body checks) and others' that
                                          // carry none: such a code has no configured Chinese text
                                          120230001, 120230002,
                                          // media: the file server's or the walk's own error is the message
                                          120100001, 120100005, 120100011, 120100019};
  std::string missing;
  for (const auto& [code, where] : codes) {
    if (ownMessage.count(code)) continue;
    const std::string* zh = (*cat)->Text("zh", code);
    const std::string* en = (*cat)->Text("en", code);
    if (!zh) missing += "\n  zh.yaml " + std::to_string(code) + " (" + where + ")";
    if (!en) missing += "\n  en.yaml " + std::to_string(code) + " (" + where + ")";
    if (zh && en) {
      EXPECT_EQ(Members(*zh), Members(*en)) << code << ": both languages fill the same data";
      json::Map data;
      for (const auto& m : Members(*zh)) data[m] = json::Value("x");
      EXPECT_TRUE(ExecuteTemplate(*zh, json::Value(data))) << code << " zh: " << *zh;
      EXPECT_TRUE(ExecuteTemplate(*en, json::Value(data))) << code << " en: " << *en;
    }
  }
  EXPECT_TRUE(missing.empty()) << "codes without a text:" << missing;
}

TEST(ShippedCatalogues, TheBuiltInChineseTextsAreTheShippedOnes) {
  const fs::path root = SourceDir();
  ASSERT_FALSE(root.empty()) << "NB_SOURCE_DIR is not set";
  auto cat = Catalogue::Load((root / "configs" / "locales").string());
  ASSERT_TRUE(cat) << cat.error().Error();
  // the texts only the fallback holds
  auto fallback = Catalogue::Load((root / "configs" / "builtin").string());
  ASSERT_TRUE(fallback) << fallback.error().Error();
  const Catalogue& builtin = BuiltinCatalogue();
  for (const auto& [code, where] : DeclaredCodes(root)) {
    const std::string* shipped = (*cat)->Text("zh", code);
    const std::string* only = (*fallback)->Text("zh", code);
    EXPECT_FALSE(shipped && only) << code << " is in both files";
    if (!shipped) shipped = only;
    const std::string* built = builtin.Text("zh", code);
    ASSERT_EQ(shipped != nullptr, built != nullptr) << code << " (" << where << ")";
    if (shipped) {
      EXPECT_EQ(*shipped, *built) << code;
    }
  }
  EXPECT_EQ(builtin.Localize("en", 120020005, json::Value::Object({{"count", json::Value(2)}})), "密码错误,还可尝试2次");
}

class LanguageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("nb_langfiles_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string LoadError(const std::string& zh) {
    std::ofstream(dir / "zh.yaml") << zh;
    auto cat = Catalogue::Load(dir.string());
    return cat ? std::string("loaded") : cat.error().Error();
  }
  fs::path dir;
};

TEST_F(LanguageFiles, AnErrorNamesTheFileAndLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string line;
  } cases[] = {
      {"message that is a list", "1: ok\n2: good\n3: [a, b]\n", "第3行"},
      {"record without other", "1: ok\n2:\n  one: x\n", "第2行"},
      {"broken YAML", "1: ok\n2: [a, b\n", "行"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string err = LoadError(tc.text);
    EXPECT_NE(err.find("zh.yaml"), std::string::npos) << err;
    EXPECT_NE(err.find(tc.line), std::string::npos) << err;
    EXPECT_EQ(err.find("yaml-cpp"), std::string::npos) << err;
  }
  EXPECT_EQ(LoadError("1: ok\n2:\n  other: fine {{.x}}\n"), "loaded");
}

}  // namespace
}  // namespace nb::service::web::middleware
