/*
 * Loads a map of message texts per language, picks the language a request wants and fills the text
 * of a code with the error's data. Load turns file names into canonical tags with
 * ParseLanguageTag, and Match puts the header's tags through the same function, so both compare as
 * plain strings. Localize finds the text in the chosen language or in Chinese and has
 * ExecuteTemplate fill it. It returns an empty string when there is no usable text, and
 * ReplyMessage relies on that to step to its next source.
 */
#include "service/web/middleware/i18n.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "json/json.h"
#include "json/text.h"
#include "service/util/numberx/numberx.h"

namespace nb::service::web::middleware {

namespace {

// The cast keeps bytes above 127 from reaching the ctype functions as negative values, which they
// do not accept. An empty string passes, so callers check the length themselves.
bool all_of(std::string_view s, int (*pred)(int)) {
  return std::all_of(s.begin(), s.end(), [&](char ch) { return pred(static_cast<unsigned char>(ch)) != 0; });
}
std::string base_language(std::string_view tag) { return std::string(tag.substr(0, tag.find('-'))); }

}  // namespace

// Walks the subtags once in a fixed order: language, extended languages, script, region, variants,
// extensions. A step that finds no fit leaves i where it is, so a subtag out of place reaches the
// last loop and is refused. "zh_hans_cn" becomes "zh-Hans-CN", while "en-US-GB" fails at "GB".
errors::Result<std::string> ParseLanguageTag(std::string_view text) {
  auto bad = [&] { return errors::Err(errors::Errorf("language: tag is not well-formed: %q", text)); };
  std::vector<std::string> subs;
  std::string cur;
  for (char ch : text) {
    if (ch == '-' || ch == '_') {
      subs.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  // The loop pushes only at a separator, so the last subtag is added here. Empty text gives one
  // empty subtag, which the next check refuses.
  subs.push_back(cur);
  for (const auto& s : subs)
    if (s.empty() || s.size() > 8 || !all_of(s, ::isalnum)) return bad();
  std::size_t i = 0;
  const std::string& lang = subs[0];
  if (lang.size() < 2 || lang.size() > 8 || lang.size() == 4 || !all_of(lang, ::isalpha)) return bad();
  std::string out = text::ToLower(lang);
  ++i;
  int extlangs = 0;
  while (i < subs.size() && lang.size() <= 3 && subs[i].size() == 3 && all_of(subs[i], ::isalpha) && extlangs < 3) {
    out += "-" + text::ToLower(subs[i++]);
    ++extlangs;
  }
  if (i < subs.size() && subs[i].size() == 4 && all_of(subs[i], ::isalpha)) {
    std::string sc = text::ToLower(subs[i++]);
    sc[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sc[0])));
    out += "-" + sc;
  }
  if (i < subs.size() && ((subs[i].size() == 2 && all_of(subs[i], ::isalpha)) ||
                          (subs[i].size() == 3 && all_of(subs[i], ::isdigit)))) {
    out += "-" + text::ToUpper(subs[i++]);
  }
  while (i < subs.size()) {
    const std::string& s = subs[i];
    // Four characters make a variant only with a leading digit, as in "1996"; four letters are a
    // script, which has its place further up.
    bool variant = (s.size() >= 5) || (s.size() == 4 && std::isdigit(static_cast<unsigned char>(s[0])));
    if (!variant) break;
    out += "-" + text::ToLower(s);
    ++i;
  }
  while (i < subs.size()) {
    const std::string& s = subs[i];
    if (s.size() != 1) return bad();
    bool priv = s == "x" || s == "X";
    out += "-" + text::ToLower(s);
    ++i;
    int n = 0;
    // After "x" the rest of the tag is private, single characters included. Other groups end at
    // the next single character, and one without content, as in "en-u", is refused.
    while (i < subs.size() && (priv || subs[i].size() >= 2)) {
      out += "-" + text::ToLower(subs[i++]);
      ++n;
    }
    if (n == 0) return bad();
  }
  return out;
}

std::optional<std::string> ExecuteTemplate(std::string_view text, const std::optional<json::Value>& data) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    out.append(text.substr(pos, open - pos));
    std::string inner = text::Trim(text.substr(open + 2, close - open - 2));
    if (inner.empty() || inner[0] != '.') return std::nullopt;
    std::string key = inner.substr(1);
    const json::Value* v = nullptr;
    // A bare "{{.}}", missing data or data that is no map leaves v null and fails the template.
    if (data && data->is_map_kind() && !key.empty()) v = data->find(key);
    // A text naming a member the error does not carry would show a hole:
    // the template fails, and the reply falls back to the error's own text.
    if (!v) {
      return std::nullopt;
    } else if (const std::string* s = v->if_string()) {
      out += *s;
    } else {
      // Strings go in bare, other values as JSON: "left {{.n}}" with n = 2 gives "left 2".
      auto t = json::Marshal(*v);
      if (!t) return std::nullopt;
      out += *t;
    }
    pos = close + 2;
  }
}

namespace {

// The texts of one language file: message id to a text, or to a record whose
// "other" holds the text. name appears in errors; a bad member names its line.
errors::Result<std::map<std::string, std::string>> ReadTexts(const std::string& name, const YAML::Node& root) {
  std::map<std::string, std::string> texts;
  // An empty file is a language without texts, not an error; Localize then falls back to Chinese
  // for its codes.
  if (!root || root.IsNull()) return texts;
  if (!root.IsMap()) return errors::Err(errors::Errorf("%s: 语言文件不是映射", name));
  for (const auto& kv : root) {
    std::string id = kv.first.Scalar();
    const YAML::Node& v = kv.second;
    if (v.IsScalar()) {
      texts[id] = v.Scalar();
    } else if (v.IsMap() && v["other"] && v["other"].IsScalar()) {
      texts[id] = v["other"].Scalar();
    } else {
      // Marks count lines from zero, hence the + 1.
      return errors::Err(errors::Errorf("%s 第%d行: 消息[%s]的内容无效", name, kv.first.Mark().line + 1, id));
    }
  }
  return texts;
}

}  // namespace

errors::Result<std::shared_ptr<const Catalogue>> Catalogue::Load(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return errors::Err(errors::Errorf("打开语言目录%s失败: %s", dir, ec.message()));
  // Directory order is unspecified, and Match falls back to the first language, so sorting keeps
  // that choice stable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  auto cat = std::make_shared<Catalogue>();
  for (const auto& e : entries) {
    if (e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    if (name.size() > 5 && name.ends_with(".yaml")) name.resize(name.size() - 5);
    // A file whose name is no tag, such as "notes.txt", fails the whole load.
    auto tag = ParseLanguageTag(name);
    NB_TRY(tag);
    if (std::find(cat->langs_.begin(), cat->langs_.end(), *tag) == cat->langs_.end()) cat->langs_.push_back(*tag);
  }
  for (const auto& lang : cat->langs_) {
    // Opened under the canonical tag, not the name found: "en-us.yaml" is listed as "en-US", and
    // then "en-US.yaml" is read.
    std::string file = (fs::path(dir) / (lang + ".yaml")).string();
    YAML::Node root;
    // ParserException derives from Exception and must be caught first, or its line number would be
    // lost. The msg member is used because what() adds the library's own prefix.
    try {
      root = YAML::LoadFile(file);
    } catch (const YAML::ParserException& ex) {
      return errors::Err(errors::Errorf("%s 第%d行: 语言文件格式错误: %s", file, ex.mark.line + 1, ex.msg));
    } catch (const YAML::Exception& ex) {
      return errors::Err(errors::Errorf("%s: 读取语言文件失败: %s", file, ex.msg));
    }
    auto texts = ReadTexts(file, root);
    NB_TRY(texts);
    cat->texts_[lang] = std::move(*texts);
  }
  return std::shared_ptr<const Catalogue>(cat);
}

// Reads the wishes, then tries them by weight; each is tried as an exact tag and then by base
// language before the next gets its turn. With en and zh loaded, "fr, zh-TW;q=0.8, en;q=0.5" finds
// nothing for fr and then takes zh through the base of zh-TW.
std::string Catalogue::Match(std::string_view accept) const {
  if (langs_.empty()) return "zh";
  struct Want {
    std::string tag;
    double q;
  };
  std::vector<Want> wants;
  bool malformed = false;
  std::string_view rest = accept;
  while (!rest.empty() && !malformed) {
    auto comma = rest.find(',');
    std::string part = text::Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (part.empty()) continue;
    double q = 1;
    auto semi = part.find(';');
    std::string tag = text::Trim(part.substr(0, semi));
    if (semi != std::string::npos) {
      std::string param = text::Trim(part.substr(semi + 1));
      if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') {
        malformed = true;
        break;
      }
      auto read = service::util::numberx::ParseFloat(std::string_view(param).substr(2));
      // Written as a negated range so that NaN, which fails both comparisons, counts as malformed
      // too.
      if (!read || !(*read >= 0 && *read <= 1)) {
        malformed = true;
      } else {
        q = *read;
      }
    }
    if (tag == "*") continue;
    auto canon = ParseLanguageTag(tag);
    if (!canon) {
      malformed = true;
      break;
    }
    // A weight of 0 drops the tag from the wishes, though the first language may still be the
    // answer when nothing else matches.
    if (q > 0) wants.push_back({*canon, q});
  }
  if (malformed) return langs_.front();
  // Stable, so tags of equal weight keep the header's order.
  std::stable_sort(wants.begin(), wants.end(), [](const Want& a, const Want& b) { return a.q > b.q; });
  for (const auto& w : wants) {
    for (const auto& l : langs_)
      if (l == w.tag) return l;
    std::string base = base_language(w.tag);
    for (const auto& l : langs_)
      if (base_language(l) == base) return l;
  }
  return langs_.front();
}

// Chinese is tried only when lang has no text for the code; a text found in lang whose template
// fails gives "" at once.
std::string Catalogue::Localize(std::string_view lang, std::int64_t code, const std::optional<json::Value>& data) const {
  const std::string* text = nullptr;
  if (std::find(langs_.begin(), langs_.end(), lang) != langs_.end()) text = Text(lang, code);
  if (!text) text = Text("zh", code);
  if (!text) return {};
  auto out = ExecuteTemplate(*text, data);
  return out ? *out : std::string();
}

// The pointer reaches into texts_ and must not outlive the catalogue. Ids are compared as decimal
// text, so a file's "007" is not found for code 7.
const std::string* Catalogue::Text(std::string_view lang, std::int64_t code) const {
  auto it = texts_.find(lang);
  if (it == texts_.end()) return nullptr;
  auto t = it->second.find(std::to_string(code));
  return t == it->second.end() ? nullptr : &t->second;
}

// The shipped Chinese catalogue, compiled into the program from
// configs/locales/zh.yaml.
extern const char kBuiltinZhCatalogue[];

const Catalogue& BuiltinCatalogue() {
  // Built once, on the first call, even when threads race for it.
  static const Catalogue cat = [] {
    Catalogue c;
    c.langs_ = {"zh"};
    try {
      if (auto texts = ReadTexts("zh.yaml", YAML::Load(kBuiltinZhCatalogue))) c.texts_["zh"] = std::move(*texts);
    } catch (const YAML::Exception&) {
      // The catalogue tests read the same file; a broken one leaves no fallback.
    }
    return c;
  }();
  return cat;
}

// Localize gives "" both for a missing text and for one it cannot fill, so either case moves on to
// the next source. The status is looked up as a message id without data, so only a text without
// members can answer there.
std::string ReplyMessage(const std::string& configured, const std::string& own, std::int64_t code,
                         const std::optional<json::Value>& data, const std::string& errorText, int status) {
  if (!configured.empty()) return configured;
  if (!own.empty()) return own;
  if (auto m = BuiltinCatalogue().Localize("zh", code, data); !m.empty()) return m;
  if (!errorText.empty()) return errorText;
  // a code whose text needs data the error lacks: the text of its status
  if (auto m = BuiltinCatalogue().Localize("zh", status, std::nullopt); !m.empty()) return m;
  return errors::ErrBadRequest.Message;
}

// An empty parameter or header counts as absent. The first two sources are returned as sent,
// neither checked nor made canonical, so a value that equals no loaded language, such as "EN"
// beside "en", makes Localize use Chinese.
std::string RequestLanguage(const Request& r, const Catalogue& cat) {
  std::string lang = r.Query("lang");
  if (!lang.empty()) return lang;
  lang = r.headers.Get("x-request-locale");
  if (!lang.empty()) return lang;
  return cat.Match(r.headers.Get("Accept-Language"));
}

}  // namespace nb::service::web::middleware
