/*
 * Parses templates holding {{path}}, {{#$time}}, {{#$systemVariable.id}} and {#script#} markers
 * into a tree of expressions, and evaluates that tree against a Context carried inside the logger
 * context. Parsing finds the openings, pairs them with their closings, builds children before
 * parents and fills the gaps with literals; it reads no variables. Evaluation leaves the tree
 * unchanged, so one parsed template serves many contexts. Paths are read from the variables' JSON
 * text or, past a reference object, from a record loaded through the caches, while scripts receive
 * the values of their inner expressions as parameters.
 */
#include "service/flow/expr/expr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "jsvm/jsvm.h"
#include "json/json.h"
#include "logger/logger.h"
#include "service/cache/department/department.h"
#include "service/cache/table/table.h"
#include "service/cache/table_data/table_data.h"
#include "service/cache/user/user.h"
#include "service/cache/system_variable/system_variable.h"
#include "service/entitys/catalogue.h"
#include "service/flow/expr/jsonpath.h"

namespace nb::service::flow::expr {

namespace {

// Only the address serves as the key; the value is never read.
const int kContextKey = 0;

using Origin = std::shared_ptr<const std::string>;
using errors::Result;

int Len(std::string_view s) { return static_cast<int>(s.size()); }

// Not text::Trim: the name inside "${...}" loses JSON's four blanks only, the
// set the path reader skips, so a \v or \f stays part of it.
std::string Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

errors::ResponseError Fail(std::string text) { return errors::New(text); }

// A context that WithContext did not prepare shows up here, at evaluation and not at parsing.
Result<std::shared_ptr<Context>> Need(const logger::Context& ctx) {
  auto c = FromContext(ctx);
  if (!c) return errors::Err(Fail("模版上下文不存在"));
  return c;
}

// A text member of the variables ("" when absent or not text).
std::string TextAt(std::string_view doc, std::string_view path) {
  auto raw = GetPath(doc, path);
  if (!raw) return "";
  // GetPath yields JSON text, so a string still has its quotes and escapes until it is parsed.
  auto v = json::Parse(*raw);
  if (!v) return "";
  if (const auto* s = v->if_string()) return *s;
  // Numbers are accepted too: an id stored as 42 is read as "42". Booleans, null, lists and
  // objects give "".
  if (v->is_number()) return DisplayText(*v);
  return "";
}

std::string ProjectOf(const Context& c) { return TextAt(c.Variables, "#project"); }

// Loaded records never carry a password.
void StripPasswords(json::Value& v, int depth = 0) {
  if (depth > 600) return;
  if (auto* m = v.if_map()) {
    for (const char* k : {"password", "old_password", "new_password", "password2"}) m->erase(k);
    for (auto& [k, e] : *m) StripPasswords(e, depth + 1);
  } else if (auto* l = v.if_list()) {
    for (auto& e : *l) StripPasswords(e, depth + 1);
  }
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  int exp = 0;
  // from_chars takes a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// ---- expressions --------------------------------------------------------------

class Base : public Expr {
 public:
  Base(int start, int end, std::string content) : start_(start), end_(end), content_(std::move(content)) {}
  const std::vector<ExprPtr>& Children() const override { return children_; }
  std::string Content() const override { return content_; }
  int End() const override { return end_; }
  int Start() const override { return start_; }
  std::string Variable() const override { return ""; }

 protected:
  // Byte offsets into the whole template, not into the enclosing expression; end_ is exclusive.
  int start_, end_;
  std::string content_;
  std::vector<ExprPtr> children_;
};

class ConstExpr : public Base {
 public:
  ConstExpr(int start, std::string content) : Base(start, start + Len(content), std::move(content)) {}
  Result<json::Value> Call(const logger::Context&) const override { return json::Value(content_); }
};

// The root of every parsed template: its children are the top-level expressions and the literal
// gaps, in text order.
class ExecutableExpr : public Base {
 public:
  ExecutableExpr(std::string content, std::vector<ExprPtr> exprs) : Base(0, 0, std::move(content)) {
    // Measured on the member, since the parameter has already been moved into the base.
    end_ = Len(content_);
    children_ = std::move(exprs);
  }
  Result<json::Value> Call(const logger::Context& ctx) const override {
    if (children_.empty()) return json::Value("");
    // A lone part keeps its type. With a = 5, "{{a}}" evaluates to the number 5, while "n={{a}}"
    // evaluates to the text "n=5".
    if (children_.size() == 1) return children_[0]->Call(ctx);
    std::string out;
    for (const auto& e : children_) {
      NB_ASSIGN_OR_RETURN(auto v, e->Call(ctx));
      out += DisplayText(v);
    }
    return json::Value(std::move(out));
  }
};

// A variable path. It keeps the whole template in origin_ because the form of its result depends
// on the characters around the marker.
class PathExpr : public Base {
 public:
  PathExpr(Origin origin, int start, int end, std::string content, std::string path)
      : Base(start, end, std::move(content)), origin_(std::move(origin)), path_(std::move(path)) {}
  std::string Variable() const override { return path_; }

  Result<json::Value> Call(const logger::Context& ctx) const override {
    NB_ASSIGN_OR_RETURN(auto c, Need(ctx));
    const std::string& o = *origin_;
    if (auto raw = GetPath(c->Variables, path_)) {
      auto v = json::Parse(*raw);
      NB_TRY(v);
      // The marker is the entire template, so the value is handed over with its type intact.
      if (start_ == 0 && end_ == Len(o)) return *v;
      if (v->if_map() || v->if_list()) {
        // An object or list at either edge of the template becomes its JSON text. This test also
        // keeps the two neighbour lookups on the next line within the string.
        if (start_ == 0 || end_ == Len(o)) return json::Value(*raw);
        if (o[start_ - 1] == '"' && o[end_] == '"') {
          // Inside a JSON string: the JSON text as a full string body.
          std::string quoted;
          // The template already supplies the outer quotes, so only the escaped body is returned.
          // With x = {"k":1}, the template {"a":"{{x}}"} becomes {"a":"{\"k\":1}"}.
          json::AppendQuoted(quoted, *raw);
          return json::Value(quoted.substr(1, quoted.size() - 2));
        }
      }
      // Anything else stays a value and the parent decides: a script gets an object as an object,
      // whereas the root writes it among other text as map[k:1].
      return *v;
    }
    // Reached only when the variables do not hold the path, so a stored member wins over the live
    // record.
    if (path_.find("#$") != std::string::npos) return reference(ctx, *c);
    return errors::Err(errors::Errorf("模版[%s]变量未找到", path_));
  }

 private:
  // A path through a reference object that its stored members do not
  // answer: the live record is loaded and the rest of the path read in it.
  Result<json::Value> reference(const logger::Context& ctx, const Context& c) const {
    const auto segs = SplitPath(path_);
    std::size_t r = 0;
    for (std::size_t i = 0; i < segs.size(); ++i)
      if (segs[i].rfind("#$", 0) == 0) {
        r = i;
        break;
      }
    // At least one segment has to follow the reference, or there is nothing to read from the
    // record.
    if (r + 1 >= segs.size()) return errors::Err(errors::Errorf("变量[%s]配置格式不正确", path_));
    const std::string project = ProjectOf(c);
    if (project.empty()) return errors::Err(Fail("项目id变量为空"));
    // Splits the path at the reference: "start.#$owner.dept.name" gives the prefix "start.#$owner"
    // and the rest "dept.name".
    std::string prefix;
    for (std::size_t i = 0; i <= r; ++i) prefix += (i ? "." : "") + segs[i];
    std::string rest;
    for (std::size_t i = r + 1; i < segs.size(); ++i) rest += (i > r + 1 ? "." : "") + segs[i];
    const std::string id = TextAt(c.Variables, prefix + ".id");
    if (id.empty()) return errors::Err(errors::Errorf("项目[%s]变量[%s]ID变量为空", project, path_));
    // _tableName, stored beside the id in the reference object, picks the cache to ask.
    const std::string kind = TextAt(c.Variables, prefix + "._tableName");
    if (kind.empty()) return errors::Err(errors::Errorf("项目[%s]变量[%s]表名变量为空", project, path_));
    if (!c.DataClient || !c.RedisClient) return errors::Err(Fail("模版上下文缺少数据网关或Redis客户端"));
    auto& data = *c.DataClient;
    auto& redis = *c.RedisClient;

    json::Value record;
    if (kind == "table") {
      auto got = cache::table::Get(ctx, redis, data, project, id, record);
      if (!got) return errors::Err(errors::Errorf("查询工作表错误: %v", got.error().Error()));
    } else if (kind == "department") {
      auto got = cache::department::Get(ctx, redis, data, project, id);
      if (!got) return errors::Err(errors::Errorf("查询部门错误: %v", got.error().Error()));
      // This cache returns a typed record, which is turned into JSON so that the rest of the path
      // is read in the same way for each kind.
      auto v = json::ToValue(**got);
      if (!v) return errors::Err(errors::Errorf("项目[%s]变量[%s]查询数据转字节错误,%s", project, path_, v.error().Error()));
      record = std::move(*v);
    } else if (kind == "user") {
      auto got = cache::user::Get(ctx, redis, data, project, id);
      if (!got) return errors::Err(errors::Errorf("查询用户错误: %v", got.error().Error()));
      auto v = json::ToValue(**got);
      if (!v) return errors::Err(errors::Errorf("项目[%s]变量[%s]查询数据转字节错误,%s", project, path_, v.error().Error()));
      record = std::move(*v);
    } else {
      // Any other kind is a work table; work-table ids never name a
      // platform table, so such a kind reads nothing.
      if (entitys::Catalogued(kind))
        return errors::Err(errors::Errorf("查询项目[%s] 表[%s] id[%s]错误: %s", project, kind, id, "不是工作表"));
      auto got = cache::table_data::Get(ctx, redis, data, project, kind, json::Value(id), record);
      if (!got)
        return errors::Err(errors::Errorf("查询项目[%s] 表[%s] id[%s]错误: %s", project, kind, id, got.error().Error()));
    }
    // Has to come before the record is written out as text, because the path is read from that
    // text. A path to a removed member then ends in the "does not exist" error below.
    StripPasswords(record);
    auto text = json::MarshalValue(record);
    if (!text) return errors::Err(errors::Errorf("项目[%s]变量[%s]查询数据转字节错误,%s", project, path_, text.error().Error()));
    auto raw = GetPath(*text, rest);
    if (!raw) return errors::Err(errors::Errorf("项目[%s]变量[%s]变量不存在", project, path_));
    auto v = json::Parse(*raw);
    NB_TRY(v);
    return *v;
  }

  Origin origin_;
  std::string path_;
};

class SystemTimeExpr : public Base {
 public:
  SystemTimeExpr(int start, int end, std::string content, std::string suffix)
      : Base(start, end, std::move(content)), suffix_(std::move(suffix)) {}
  Result<json::Value> Call(const logger::Context& ctx) const override {
    NB_ASSIGN_OR_RETURN(auto c, Need(ctx));
    // A clock set on the context takes precedence over the system's.
    const auto clk = c->Clock ? c->Clock : clock::System();
    const std::time_t t = static_cast<std::time_t>(clock::UnixSeconds(*clk));
    std::tm tm{};
    // Uses the process's local time zone. The _r form fills the caller's own tm, so evaluations on
    // several threads share no buffer.
    localtime_r(&t, &tm);
    char buf[32];
    // "{{#$time.date}}" gives the date alone; with any other suffix, or none, the result has date
    // and time.
    const char* layout = suffix_ == ".date" ? "%Y-%m-%d" : "%Y-%m-%d %H:%M:%S";
    const std::size_t n = std::strftime(buf, sizeof buf, layout, &tm);
    return json::Value(std::string(buf, n));
  }

 private:
  std::string suffix_;
};

// Looks up a project-wide variable at each evaluation and returns its value with its type. The
// project comes from the variables, so an empty "#project" fails before any lookup.
class SystemVariableExpr : public Base {
 public:
  SystemVariableExpr(int start, int end, std::string content, std::string id)
      : Base(start, end, std::move(content)), id_(std::move(id)) {}
  Result<json::Value> Call(const logger::Context& ctx) const override {
    NB_ASSIGN_OR_RETURN(auto c, Need(ctx));
    const std::string project = ProjectOf(*c);
    if (project.empty()) return errors::Err(Fail("项目id变量为空"));
    logger::WithContext(ctx).Debugf("查询项目 %s 系统变量: %s", project, id_);
    if (!c->DataClient || !c->RedisClient) return errors::Err(Fail("模版上下文缺少数据网关或Redis客户端"));
    auto sv = cache::system_variable::Get(ctx, *c->RedisClient, *c->DataClient, project, id_);
    if (!sv) return errors::Err(errors::Errorf("项目[%s]变量[%s]查询系统变量错误,%s", project, id_, sv.error().Error()));
    return (*sv)->Value;
  }

 private:
  std::string id_;
};

// Names a script's parameters by child index, and serves after the run to spot a name that was
// never replaced by its value.
constexpr std::string_view kParam = "v__variable$";

// A script whose inner expressions are passed as parameters, not pasted into its text. A value
// with quotes or operators in it therefore stays data, and the script text is the same for each
// evaluation.
class ScriptExpr : public Base {
 public:
  ScriptExpr(int start, int end, std::string content, std::vector<ExprPtr> children)
      : Base(start, end, std::move(content)) {
    children_ = std::move(children);
    // The script text depends on the template only, so each evaluation of
    // it finds its VM cached.
    std::string body;
    for (std::size_t i = 0; i < children_.size(); ++i) {
      // Remembers which children are literals, so that Call passes only the others. Indexes count
      // literals as well, so body and parameters have to use the same numbering.
      if (consts_.emplace_back(dynamic_cast<const ConstExpr*>(children_[i].get()) != nullptr))
        body += children_[i]->Content();
      else
        body += std::string(kParam) + std::to_string(i);
    }
    // "with" makes the parameter map's members readable as plain names. "{#{{a}}+1#}" becomes
    // "function handler(param){with(param) {return v__variable$0+1 }}".
    script_ = "function handler(param){with(param) {return " + body + " }}";
  }

  Result<json::Value> Call(const logger::Context& ctx) const override {
    NB_ASSIGN_OR_RETURN(auto c, Need(ctx));
    json::Map params;
    for (std::size_t i = 0; i < children_.size(); ++i) {
      // The first child that fails ends the evaluation before the script runs.
      NB_ASSIGN_OR_RETURN(auto v, children_[i]->Call(ctx));
      if (!consts_[i]) params.insert_or_assign(std::string(kParam) + std::to_string(i), std::move(v));
    }
    if (!c->Scripts) return errors::Err(Fail("脚本运行时不可用"));
    // A project set on the context wins over the one in the variables.
    const std::string project = c->Project.empty() ? ProjectOf(*c) : c->Project;
    NB_ASSIGN_OR_RETURN(auto result, c->Scripts->Run(project, script_, {json::Value(std::move(params))}));
    // A parameter name inside a string literal is plain text to the script engine. {#"{{a}}"#}
    // would return "v__variable$1", so a result that contains the prefix is reported as a template
    // error.
    if (DisplayText(result).find(kParam) != std::string::npos)
      return errors::Err(errors::Errorf("脚本 %s 模版表达式错误", content_));
    return result;
  }

 private:
  std::vector<bool> consts_;
  std::string script_;
};

// ---- parsing ------------------------------------------------------------------

struct Node {
  int start = 0, end = 0;
  std::string content;
  Origin origin;
  std::vector<ExprPtr> children;
};

// One syntax kind: its opening and closing markers, and how a matched stretch of text becomes an
// expression. The searches know nothing of nesting; ParseText sorts that out.
class Visitor {
 public:
  Visitor(std::string_view open, std::string_view close, std::string_view kind)
      : open_(open), close_(close), kind_(kind) {}
  virtual ~Visitor() = default;
  // The offset just past the first closing marker in text.
  Result<int> FindEnd(std::string_view text) const {
    const auto at = text.find(close_);
    if (at == std::string_view::npos)
      return errors::Err(errors::Errorf("syntax: not found the suffix '%s' of %s expression in '%s'",
                                        std::string(close_), std::string(kind_), std::string(text)));
    // Relative to the text passed in, so the caller adds the offset it searched from.
    return static_cast<int>(at + close_.size());
  }
  struct Start {
    int start = 0, next = 0;
    bool found = false;
  };
  Start FindStart(std::string_view text) const {
    const auto at = text.find(open_);
    if (at == std::string_view::npos) return {};
    return {static_cast<int>(at), static_cast<int>(at + open_.size()), true};
  }
  virtual Result<ExprPtr> Visit(const Node& n) const = 0;
  std::size_t OpenSize() const { return open_.size(); }

 protected:
  // The text between the markers.
  std::string inner(const Node& n) const {
    // Requires content to span both markers, which holds for nodes built from a matched opening
    // and closing.
    return n.content.substr(open_.size(), n.content.size() - open_.size() - close_.size());
  }
  std::string_view open_, close_, kind_;
};

class SystemTimeVisitor : public Visitor {
 public:
  // The opening has no dot, so the text between the markers is the suffix, such as ".date".
  SystemTimeVisitor() : Visitor("{{#$time", "}}", "system variable") {}
  Result<ExprPtr> Visit(const Node& n) const override {
    if (!n.children.empty())
      return errors::Err(errors::Errorf(
          "syntax: system variable expression at position %d '%s' cannot contains sub-expressions", n.start,
          n.content));
    return ExprPtr(std::make_shared<SystemTimeExpr>(n.start, n.end, n.content, Trim(inner(n))));
  }
};

class SystemVariableVisitor : public Visitor {
 public:
  // Here the dot belongs to the opening, so what is left between the markers is the id alone.
  SystemVariableVisitor() : Visitor("{{#$systemVariable.", "}}", "system variable") {}
  Result<ExprPtr> Visit(const Node& n) const override {
    if (!n.children.empty())
      return errors::Err(errors::Errorf(
          "syntax: system variable expression at position %d '%s' cannot contains sub-expressions", n.start,
          n.content));
    return ExprPtr(std::make_shared<SystemVariableExpr>(n.start, n.end, n.content, Trim(inner(n))));
  }
};

class PrevNodeVariableVisitor : public Visitor {
 public:
  // Its "{{" also begins the two system forms. Those win at the same offset because their openings
  // are longer.
  PrevNodeVariableVisitor() : Visitor("{{", "}}", "previous node variable") {}
  Result<ExprPtr> Visit(const Node& n) const override {
    if (!n.children.empty())
      return errors::Err(errors::Errorf(
          "syntax: previous node variable expression at position %d '%s' cannot contains sub-expressions", n.start,
          n.content));
    return ExprPtr(std::make_shared<PathExpr>(n.origin, n.start, n.end, n.content, Trim(inner(n))));
  }
};

// Cuts the script's inner text into literal pieces and child expressions, in the order in which
// they will form the script body.
class ScriptVisitor : public Visitor {
 public:
  ScriptVisitor() : Visitor("{#", "#}", "script") {}
  Result<ExprPtr> Visit(const Node& n) const override {
    auto kids = n.children;
    // ParseText attaches children from last to first, so they have to be put back into text order
    // before the gaps are computed.
    std::sort(kids.begin(), kids.end(), [](const ExprPtr& a, const ExprPtr& b) { return a->Start() < b->Start(); });
    // Both script markers are two bytes long.
    const int innerStart = n.start + 2, innerEnd = n.end - 2;
    const std::string& o = *n.origin;
    std::vector<ExprPtr> parts;
    if (kids.empty()) {
      parts.push_back(std::make_shared<ConstExpr>(innerStart, o.substr(innerStart, std::max(innerEnd - innerStart, 0))));
    } else {
      int at = innerStart;
      for (auto& k : kids) {
        // The code between two children becomes a literal, taken from the origin because the
        // offsets refer to the whole template.
        if (k->Start() > at) parts.push_back(std::make_shared<ConstExpr>(at, o.substr(at, k->Start() - at)));
        at = std::max(at, k->End());
        parts.push_back(std::move(k));
      }
      if (innerEnd > at) parts.push_back(std::make_shared<ConstExpr>(at, o.substr(at, innerEnd - at)));
    }
    return ExprPtr(std::make_shared<ScriptExpr>(n.start, n.end, n.content, std::move(parts)));
  }
};

// The syntax kinds, in the order their openings are tried.
const std::vector<const Visitor*>& Visitors() {
  static const SystemTimeVisitor time;
  static const SystemVariableVisitor variable;
  static const PrevNodeVariableVisitor path;
  static const ScriptVisitor script;
  // Built once, at first use. The pointers stay valid because the visitors are static as well.
  static const std::vector<const Visitor*> all = [] {
    std::vector<const Visitor*> v;
    v.reserve(8);
    v.push_back(&time);
    v.push_back(&variable);
    v.push_back(&path);
    v.push_back(&script);
    return v;
  }();
  return all;
}

// An opening found in the text. next is the offset just past its marker, and end stays -1 until
// its closing is found.
struct Element {
  int start = 0, next = 0, end = -1;
  const Visitor* visitor = nullptr;
};

Result<ExprPtr> ParseText(const std::string& text) {
  // The tree shares this copy, so path expressions can still look at the text around them after
  // parsing has returned.
  auto origin = std::make_shared<const std::string>(text);
  std::string_view t = *origin;
  // Openings: the earliest wins, at one offset the longest.
  std::vector<Element> els;
  for (int pos = 0;;) {
    Element best;
    for (const Visitor* v : Visitors()) {
      auto s = v->FindStart(t.substr(pos));
      if (!s.found) continue;
      const int at = pos + s.start;
      // For "{{#$time}}" both "{{#$time" and "{{" match at offset 0, and the longer one is taken.
      if (!best.visitor || at < best.start || (at == best.start && v->OpenSize() > best.visitor->OpenSize()))
        best = Element{at, pos + s.next, -1, v};
    }
    if (!best.visitor) break;
    els.push_back(best);
    // Going on behind the marker keeps its own characters from matching again: the "{#" at offset
    // 1 of "{{#$time}}" is never seen as a script.
    pos = best.next;
  }
  // Closings, innermost first.
  if (!els.empty()) {
    // Indexes into els of the openings still without a closing, in text order; cur is the one
    // being closed.
    std::vector<std::size_t> live(els.size());
    for (std::size_t i = 0; i < live.size(); ++i) live[i] = i;
    std::size_t cur = 0;
    int search = els[0].next;
    while (!live.empty()) {
      Element& e = els[live[cur]];
      // A missing closing fails the whole parse, so a stray "{{" or "{#" cannot stand as literal
      // text.
      auto rel = e.visitor->FindEnd(t.substr(search));
      NB_TRY(rel);
      const int closeEnd = search + *rel;
      // Another opening starts before this closing, so that one is settled first. In "{#{{a}}+1#}"
      // the script's closing would end at 11, but the path opens at 2: it is closed at 7, and the
      // script's search then resumes from there.
      if (cur + 1 < live.size() && els[live[cur + 1]].start < closeEnd) {
        ++cur;
        search = els[live[cur]].start;
        continue;
      }
      e.end = closeEnd;
      // With the closed entry gone, its next sibling moves up behind the parent and is handled by
      // the same descent.
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(cur));
      if (cur > 0) {
        --cur;
        // The parent looks on only past its child, so the child's closing marker cannot be taken
        // for its own.
        search = closeEnd;
      } else if (!live.empty()) {
        search = els[live[cur]].start;
      }
    }
  }
  // The tree: visited from the last node to the first, so that every child
  // exists before its parent is visited.
  std::vector<Node> nodes;
  for (const auto& e : els)
    nodes.push_back(Node{e.start, e.end, std::string(t.substr(e.start, e.end - e.start)), origin, {}});
  std::vector<ExprPtr> top;
  for (std::size_t i = nodes.size(); i-- > 0;) {
    auto x = els[i].visitor->Visit(nodes[i]);
    if (!x) return errors::Err(errors::Errorf("parse expr '%s' failed, %+v", nodes[i].content, x.error().Error()));
    bool placed = false;
    // Openings are in text order, so walking back from i meets the innermost enclosing node first.
    for (std::size_t j = i; j-- > 0;) {
      if (nodes[j].start <= nodes[i].start && nodes[j].end >= nodes[i].end) {
        nodes[j].children.push_back(*x);
        placed = true;
        break;
      }
    }
    if (!placed) top.push_back(*x);
  }
  // Collected from last to first, hence the sort before the gaps are filled.
  std::sort(top.begin(), top.end(), [](const ExprPtr& a, const ExprPtr& b) { return a->Start() < b->Start(); });
  // Literal gaps.
  std::vector<ExprPtr> all;
  int at = 0;
  for (auto& x : top) {
    if (x->Start() > at) all.push_back(std::make_shared<ConstExpr>(at, text.substr(at, x->Start() - at)));
    at = std::max(at, x->End());
    all.push_back(std::move(x));
  }
  // The tail after the last expression, or the whole of a template without markers. An empty
  // template gets no children and evaluates to "".
  if (at < Len(text)) all.push_back(std::make_shared<ConstExpr>(at, text.substr(at)));
  return ExprPtr(std::make_shared<ExecutableExpr>(text, std::move(all)));
}

}  // namespace

// The pointer is shared, not the contents copied, so later changes to the Context are seen by
// evaluations that use the returned context.
logger::Context WithContext(const logger::Context& parent, std::shared_ptr<Context> c) {
  return parent.With(&kContextKey, std::move(c));
}

std::shared_ptr<Context> FromContext(const logger::Context& ctx) {
  const auto* c = ctx.Get<std::shared_ptr<Context>>(&kContextKey);
  return c ? *c : nullptr;
}

// Exceptions thrown while parsing become error results, so callers have a single way of failure to
// handle.
Result<ExprPtr> Parse(std::string_view text) {
  try {
    return ParseText(std::string(text));
  } catch (const std::exception& e) {
    return errors::Err(errors::New(e.what()));
  }
}

// Text for display and for joining template parts, not JSON to be read back. A null variable
// within other text appears as "<nil>".
std::string DisplayText(const json::Value& v) {
  if (v.is_null()) return "<nil>";
  if (const auto* b = v.if_bool()) return *b ? "true" : "false";
  if (const auto* i = v.if_int()) return std::to_string(*i);
  if (const auto* u = v.if_uint()) return std::to_string(*u);
  if (const auto* d = v.if_double()) return FormatFloat(*d);
  if (const auto* s = v.if_text()) return *s;
  if (const auto* m = v.if_map()) {
    // Members are parted by single spaces and nested values are written the same way:
    // {"a":1,"b":[2,3]} gives "map[a:1 b:[2 3]]".
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, e] : *m) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + DisplayText(e);
    }
    return out + "]";
  }
  if (const auto* l = v.if_list()) {
    std::string out = "[";
    for (std::size_t i = 0; i < l->size(); ++i) out += (i ? " " : "") + DisplayText((*l)[i]);
    return out + "]";
  }
  return json::ToDisplayString(v);
}

}  // namespace nb::service::flow::expr
