// The workbook property update of asset records: every worksheet stands for
// one row of the work table (its name is the row id) and every line below
// the title line for one element of a list inside the row's asset record
// ("device.tags", "computed.tags", "warning.rules", ...). The whole workbook
// is converted and checked before the first record is written.

#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "internal/app/bll/rows/b_row_import.h"
#include "internal/app/bll/rows/b_row_context.h"
#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/records/b_table_record.h"
#include "internal/app/bll/b_upload.h"
#include "internal/app/model/model/rows/m_table_data.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/check.h"
#include "pkg/xlsx/xlsx.h"
#include "service/app/registrar.h"
#include "service/mq/mq.h"
#include "service/util/numberx/numberx.h"
#include "json/text.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
using service::reldb::QueryOption;

namespace {

// Turns an uploaded workbook into edited record lists and saves them in two phases.
// UpdatePropExcel builds the title table and stores the upload; updateNodePropExcel then converts
// each sheet with SheetConversion, reads its row and combines the new elements with the stored
// ones into a plan. Plans are saved through Create only after the last sheet is planned, so a
// conversion error leaves nothing written. A sheet without a row or without edit rights is merely
// reported as failed, whereas an error during the saves ends the run with earlier sheets already
// stored.
constexpr const char* kRulesPath = "warning.rules";

// name is the member the cell is written to in the list element; type selects the conversion
// branch in Cell.
struct ColumnDesc {
  std::string name, type;
};
using ColumnTable = std::map<std::string, ColumnDesc, std::less<>>;

// Consulted only for titles the request's own columns do not describe, so a request can give any
// of these titles another meaning.
const ColumnTable& BuiltInTitles() {
  static const ColumnTable t{{"MQTT服务器", {"server", "string"}},  {"IP", {"host", "string"}},
                             {"订阅消息主题", {"topic", "string"}},  {"站号", {"unit", "int"}},
                             {"计算机名", {"domain", "string"}},     {"解析正则", {"re", "string"}},
                             {"端口", {"port", "int"}},             {"progId", {"progid", "string"}},
                             {"用户名", {"user", "string"}},         {"密码", {"password", "string"}},
                             {"Item前缀", {"itemPrefixName", "string"}},
                             {"使用单链接方式", {"uniqueConnection", "boolean"}},
                             {"采集周期", {"interval", "int"}}};
  return t;
}

// "index" is present in the data of each line error, because LineError takes the line number for
// its text from there.
json::Value At(std::int64_t line, std::initializer_list<std::pair<const char*, json::Value>> more = {}) {
  json::Map m{{"index", json::Value(line)}};
  for (const auto& [k, v] : more) m[k] = v;
  return json::Value::Object(std::move(m));
}
// A refused line: its number and what is wrong in the text, the line
// number and field in the data of the code's language text.
errors::ResponseError LineError(std::int64_t code, json::Value data) {
  // Both values are read first because data is moved into the response at the end.
  std::int64_t line = data["index"].get_int().value_or(0);
  std::string field = data["field"].get_string().value_or("");
  std::string what;
  switch (code) {
    case 120220021: what = "数据点标识是纯数字"; break;
    case 120220022: what = "数据点标识含有不允许的字符"; break;
    case 120220024: what = "报警逻辑不是JSON对象"; break;
    case 120220027: what = "[" + field + "]为空"; break;
    case 120220028: what = "[" + field + "]不是文本"; break;
    default: what = "缺少[" + field + "]"; break;
  }
  return errors::NewResponse(400, code, std::move(data), "第%d行: %s", static_cast<long long>(line), what);
}

// Parts are neither trimmed nor dropped when empty: "a,,b" gives three parts, and a text without a
// comma gives one. With objects set, "a,b" becomes [{"id": "a"}, {"id": "b"}], otherwise ["a",
// "b"].
json::Value Split(const std::string& text, bool objects) {
  json::Array out;
  std::size_t from = 0;
  while (true) {
    auto at = text.find(',', from);
    std::string part = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
    out.push_back(objects ? json::Value::Object({{"id", json::Value(part)}}) : json::Value(part));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  return json::Value::List(std::move(out));
}

// Values equal under the index key: both absent or null, or scalars of one
// kind with one value (numbers by value, whatever their width).
bool SameIndex(const json::Value* a, const json::Value* b) {
  // Two missing keys count as equal, so a new element without the index key replaces the first
  // stored element that also lacks it.
  bool an = !a || a->is_null(), bn = !b || b->is_null();
  if (an || bn) return an && bn;
  if (a->is_number() && b->is_number()) return a->get_number() == b->get_number();
  if (a->is_string() && b->is_string()) return *a->if_string() == *b->if_string();
  if (a->is_bool() && b->is_bool()) return *a->if_bool() == *b->if_bool();
  return false;
}

}  // namespace

// One worksheet's conversion into the list of its lines.
struct SheetConversion {
  // The members are references to the caller's variables, so a conversion must not outlive the
  // loop pass that creates it.
  TableRecord& logic;
  const Caller& c;
  const ColumnTable& columns;
  const std::string& path;
  // When empty, repeated lines within a sheet are all kept.
  const std::string& indexKey;
  const std::string& definitionId;

  // Converts one non-empty cell by its column type. set false means the member is left out of the
  // element without an error; an error result ends the whole run.
  errors::Result<json::Value> Cell(const std::string& sheet, std::int64_t line, const std::string& title,
                                   const ColumnDesc& d, const std::string& text, bool& set) {
    set = true;
    const bool rules = path == kRulesPath;
    const std::string& t = d.type;
    if (t == "number" || t == "int") {
      auto n = service::util::numberx::FormatStringToNumber(text);
      // Text that is no number is dropped quietly, so the element simply lacks this member.
      if (!n) set = false;
      return n ? *n : json::Value();
    }
    if (t == "boolean") {
      if (text == "是") return json::Value(true);
      if (text == "否") return json::Value(false);
      set = false;
      return json::Value();
    }
    if (t == "string") {
      // Only ids of data points are restricted; the same column under another path takes any text.
      if ((path == "device.tags" || path == "computed.tags") && d.name == "id") {
        if (::nb::pkg::utils::HasOnlyNumTagID(text)) return errors::Err(LineError(120220021, At(line)));
        if (::nb::pkg::utils::HasSpecialCharacterTagID(text)) return errors::Err(LineError(120220022, At(line)));
      }
      if (!rules) return json::Value(text);
      // For warning rules the column title, not the member name, decides how the text is read.
      if (title == "报警类别") {
        if (!logic.d_.WarnKindID) return json::Value(text);
        auto id = logic.d_.WarnKindID(c.Ctx, c.ProjectID, text);
        // The sheet gives the kind by name while the rule stores its id; a name that cannot be
        // resolved ends the run.
        if (!id)
          return errors::Err(errors::Wrap400ErrResponse(id.error(), 120220023,
                                                        At(line, {{"id", json::Value(sheet)}}), ""));
        return json::Value(*id);
      }
      if (title == "报警逻辑") return Logic(sheet, line, text);
      if (title == "关注数据" || title == "白名单资产" || title == "黑名单资产") return Split(text, true);
      if (title == "范围限定") {
        if (text == "白名单") return json::Value("white");
        if (text == "黑名单") return json::Value("black");
        // Any other wording leaves the member out instead of storing an unknown mode.
        set = false;
        return json::Value();
      }
      return json::Value(text);
    }
    if (t == "object") {
      // In warning rules only the logic column is parsed; other object columns keep their plain
      // text.
      if (rules) return title == "报警逻辑" ? Logic(sheet, line, text) : json::Value(text);
      auto v = json::Parse(text);
      if (!v || !v->if_map())
        return errors::Err(errors::Wrap400ErrResponse(v ? errors::New("不是JSON对象") : v.error(), 120220026,
                                                      At(line, {{"colTitle", json::Value(title)}}), ""));
      return *v;
    }
    if (t == "array") {
      if (rules) {
        if (title == "关注数据") return Split(text, true);
        // Plain texts are needed here, because Lists resolves only lists made entirely of texts;
        // the objects a "string" column produces pass through it unchanged.
        if (title == "白名单资产" || title == "黑名单资产") return Split(text, false);
        return json::Value(text);
      }
      auto v = json::Parse(text);
      if (!v || !v->if_list())
        return errors::Err(errors::Wrap400ErrResponse(v ? errors::New("不是JSON数组") : v.error(), 120220025,
                                                      At(line, {{"colTitle", json::Value(title)}}), ""));
      return *v;
    }
    // Types without a branch, such as "modifyUser" or an empty one, keep the cell text.
    return json::Value(text);
  }

  // The log entry names the sheet, and so the row, while the returned error carries only the line
  // number.
  errors::Result<json::Value> Logic(const std::string& sheet, std::int64_t line, const std::string& text) {
    auto v = json::Parse(text);
    if (!v || !v->if_map()) {
      logger::WithContext(c.Ctx).Errorf("获取当前资产(%s)的报警逻辑解序列化失败:%s", sheet,
                                        v ? std::string("不是JSON对象") : v.error().Error());
      return errors::Err(LineError(120220024, At(line)));
    }
    return *v;
  }

  // Requires a non-empty text member. A blank cell was already left out by Convert and therefore
  // reports as missing; nullEmpty selects whether a null counts as empty or as not being text.
  static errors::Result<void> Text(const json::Map& e, const char* key, const char* field, std::int64_t line,
                                   bool nullEmpty) {
    auto it = e.find(key);
    json::Value data = At(line, {{"field", json::Value(field)}});
    if (it == e.end()) return errors::Err(LineError(120220029, data));
    if (it->second.is_null()) return errors::Err(LineError(nullEmpty ? 120220027 : 120220028, data));
    if (!it->second.is_string()) return errors::Err(LineError(120220028, data));
    if (it->second.if_string()->empty()) return errors::Err(LineError(120220027, data));
    return {};
  }

  errors::Result<void> Checks(json::Map& e, std::int64_t line) {
    // Any path containing "tags" is held to this, not only the device and computed lists.
    if (path.find("tags") != std::string::npos) {
      if (auto r = Text(e, "id", "数据点标识", line, false); !r) return r;
      if (auto r = Text(e, "name", "数据点名称", line, false); !r) return r;
    }
    if (path == kRulesPath) {
      for (auto [k, f] : {std::pair{"warningname", "报警规则名称"}, std::pair{"type", "报警类别"},
                          std::pair{"level", "报警级别"}, std::pair{"description", "报警描述"}})
        if (auto r = Text(e, k, f, line, true); !r) return r;
      json::Value data = At(line, {{"field", json::Value("报警逻辑")}});
      auto it = e.find("logic");
      if (it == e.end()) return errors::Err(LineError(120220029, data));
      if (it->second.is_null()) return errors::Err(LineError(120220028, data));
      if (const std::string* s = it->second.if_string(); s && s->empty())
        return errors::Err(LineError(120220027, data));
      // Each run gives the rule a fresh id, overwriting one from the sheet. Because the merge
      // replaces whole elements, a stored rule matched by another index key takes the new id too.
      e["id"] = json::Value(service::app::NewRandomUUID());
    }
    return {};
  }

  errors::Result<json::Array> Convert(const std::string& sheet, std::vector<nb::pkg::xlsx::Row>& lines) {
    json::Array list;
    std::vector<std::string> titles;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto line = static_cast<std::int64_t>(i + 1);
      if (i == 0) {
        for (const auto& cell : lines[0]) titles.push_back(nb::text::Trim(cell));
        continue;
      }
      json::Map e;
      const auto& row = lines[i];
      for (std::size_t k = 0; k < row.size(); ++k) {
        std::string text = nb::text::Trim(row[k]);
        // Blank cells leave their member out, which lets a later check tell missing from wrong;
        // cells beyond the last title have no meaning and are ignored.
        if (text.empty() || k >= titles.size()) continue;
        const std::string& title = titles[k];
        const ColumnDesc* d = nullptr;
        if (auto it = columns.find(title); it != columns.end())
          d = &it->second;
        else if (auto b = BuiltInTitles().find(title); b != BuiltInTitles().end())
          d = &b->second;
        // A column whose title neither table knows is ignored without an error.
        if (!d) continue;
        bool set = false;
        auto v = Cell(sheet, line, title, *d, text, set);
        NB_TRY(v);
        if (set) e[d->name] = std::move(*v);
      }
      // A blank first cell marks a line to skip. Its other cells are converted by then, so an
      // invalid one still ends the run.
      if (row.empty() || nb::text::Trim(row[0]).empty()) continue;
      NB_TRY(Checks(e, line));
      bool repeated = false;
      // The first line with a given key wins: of two lines with id "t1" the second is dropped.
      // Only text keys are compared, so equal numbers do not count as repeats.
      if (!indexKey.empty())
        if (const std::string* key = e.count(indexKey) ? e[indexKey].if_string() : nullptr)
          for (const auto& prev : list)
            if (const json::Value* p = prev.find(indexKey); p && p->if_string() && *p->if_string() == *key)
              repeated = true;
      if (!repeated) list.push_back(json::Value::Object(std::move(e)));
    }
    // Run once the sheet is complete, so that one row read serves the lists of all its rules.
    if (path == kRulesPath)
      NB_TRY(Lists(list));
    return list;
  }

  // The white and black lists of warning rules name rows of the work table:
  // each id found becomes {"id", "name", "uid"}, ids without a row go.
  errors::Result<void> Lists(json::Array& list) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const auto& e : list)
      for (const char* k : {"whiteList", "blackList"})
        if (const json::Value* l = e.find(k); l && l->if_list())
          for (const auto& id : *l->if_list())
            if (const std::string* s = id.if_string(); s && seen.insert(*s).second) ids.push_back(*s);
    entity::InputParam in;
    in.ProjectID = c.ProjectID;
    in.UserID = c.UserID;
    in.TableId = definitionId;
    in.Query.Filter["id"] = json::Value::StringList(ids);
    // the entries are named by the rows' names, which a read without a
    // projection would leave out
    in.Query.Project = json::Map{{"id", json::kOne}, {"name", json::kOne}};
    in.QueryString = json::Marshal(in.Query).value_or("{}");
    auto rows = logic.d_.Reads->Query(c, in);
    NB_TRY(rows);
    std::map<std::string, json::Value> found;
    for (const auto& r : rows->second) {
      auto id = r.find("id");
      if (id == r.end() || !id->second.if_string() || id->second.if_string()->empty()) continue;
      auto name = r.find("name");
      found[*id->second.if_string()] = json::Value::Object(
          {{"id", id->second}, {"name", name == r.end() ? json::Value("") : name->second}, {"uid", id->second}});
    }
    for (auto& e : list)
      for (const char* k : {"whiteList", "blackList"}) {
        json::Value* l = e.find(k);
        if (!l || !l->if_list()) continue;
        // One entry that is not text leaves the whole list as it is; this also makes the
        // dereference of if_string below valid.
        bool texts = true;
        for (const auto& v : *l->if_list()) texts = texts && v.is_string();
        if (!texts) continue;
        json::Array out;
        // The order of the sheet is kept: "r1,r9,r2" with no row found for r9 becomes the entries
        // of r1 and r2.
        for (const auto& v : *l->if_list())
          if (auto f = found.find(*v.if_string()); f != found.end()) out.push_back(f->second);
        *l = json::Value::List(std::move(out));
      }
    return {};
  }
};

errors::Result<json::Map> TableRecord::UpdatePropExcel(const Caller& c, entity::InputParam& in) {
  // Checked before anything else, so an unknown table costs neither a parse nor a stored upload.
  NB_TRY(d_.TableDataModel->CheckCollection(c.Ctx, in.ProjectID, in.TableId));
  ColumnTable columns;
  if (!in.Columns.empty()) {
    auto given = json::Parse(in.Columns);
    NB_TRY(given);
    if (!given->if_list()) return errors::Err(errors::New("columns不是列描述的列表"));
    auto text = [](const json::Value& e, const char* k) {
      const json::Value* v = e.find(k);
      return v && v->if_string() ? *v->if_string() : std::string();
    };
    for (const auto& g : *given->if_list()) {
      if (!g.if_map()) return errors::Err(errors::New("columns不是列描述的列表"));
      // A title given twice keeps its last description; a missing name or type becomes an empty
      // text.
      columns[text(g, "title")] = ColumnDesc{text(g, "name"), text(g, "type")};
    }
  }
  // Added only when the request does not describe this title itself; its type has no branch in
  // Cell, so the text is stored as it stands.
  if (!columns.count("更新人员")) columns["更新人员"] = ColumnDesc{"modifyUser", "modifyUser"};
  // the update outlives the request: a limit of its own
  Caller run = c;
  // Set on the copy, so the request's own deadline stays unchanged; 9999 seconds are 2 hours, 46
  // minutes and 39 seconds.
  run.Deadline = Caller::Clock::now() + std::chrono::seconds(9999);
  auto upload = StoreUpload(in.File, in.FileName);
  NB_TRY(upload);
  auto r = updateNodePropExcel(run, in.TableId, (*upload)->Path(), in.PropString, in.IndexString, in.Override,
                               &columns);
  if (!r) return errors::Err(errors::Wrap400Err(r.error(), kCodeImport));
  // Reached only when no save failed, but also when every sheet was merely listed as failed.
  ScheduleReload(run);
  return r;
}

errors::Result<json::Map> TableRecord::updateNodePropExcel(const Caller& c, const std::string& tableId,
                                                           const std::string& path, const std::string& prop,
                                                           const std::string& index, const std::string& override,
                                                           const void* columnTable) {
  // The header cannot name ColumnTable, which is local to this file, hence the untyped pointer; a
  // caller must pass the address of a ColumnTable.
  const ColumnTable& columns = *static_cast<const ColumnTable*>(columnTable);
  auto wb = nb::pkg::xlsx::Open(path, d_.ImportLimits);
  NB_TRY(wb);
  auto viewed = d_.Context->GetTableSchema(c, tableId);
  NB_TRY(viewed);
  std::string defId;
  if (auto it = viewed->find("id"); it != viewed->end() && it->second.if_string()) defId = *it->second.if_string();
  // "device.tags" gives "device"; a path without a dot is taken whole.
  const std::string head = prop.substr(0, prop.find('.'));

  // ---- every sheet converted, its row read and its write admitted first ----
  struct Planned {
    // With save false, doc is the entry for the failure list and carries a "reason"; with save
    // true it is the document handed to Create.
    json::Map doc;
    bool save = false;
  };
  std::vector<Planned> plans;
  auto def = Definition(c, defId);
  NB_TRY(def);
  for (auto& sheet : wb->Sheets) {
    const std::string name = nb::text::Trim(sheet.Name);
    SheetConversion conv{*this, c, columns, prop, index, defId};
    auto list = conv.Convert(name, sheet.Rows);
    NB_TRY(list);
    Planned p;
    // The dotted path is used as one key, so that merging into an existing record changes only
    // that list. The sheet name as "id" becomes the record id when the row has no record yet.
    p.doc = json::Map{{prop, json::Value::List(*list)}, {"id", json::Value(name)}};
    entity::InputParam q;
    q.ProjectID = c.ProjectID;
    q.UserID = c.UserID;
    q.TableId = defId;
    q.Query.Filter["id"] = json::Value(name);
    // Asks only for the stored feature the path starts with, which is all the steps below need.
    q.Query.Project["_settings." + head] = json::Value(1);
    q.QueryString = json::Marshal(q.Query).value_or("{}");
    auto rows = d_.Reads->Query(c, q);
    NB_TRY(rows);
    if (rows->second.empty()) {
      p.doc["reason"] = json::Value(errors::Sprintf("查询资产(%s)结果为空", name));
      plans.push_back(std::move(p));
      continue;
    }
    const json::Map& row = rows->second.front();
    auto rid = row.find("id");
    // Only a missing or empty id is refused; an id that is not text is turned into text below.
    if (rid == row.end() || (rid->second.if_string() && rid->second.if_string()->empty())) {
      p.doc["reason"] = json::Value(errors::Sprintf("资产(%s)的id不存在或格式错误", name));
      plans.push_back(std::move(p));
      continue;
    }
    const std::string rowId = json::ToDisplayString(rid->second);
    const json::Value* settings = nullptr;
    if (auto s = row.find("_settings"); s != row.end()) settings = &s->second;
    // A reference into the plan's document: changes to items land there directly, so p must not be
    // moved while items is in use.
    json::Array& items = *p.doc[prop].if_list();

    if (prop == "device.tags") {
      // "a.b" keys of a data point change one member of its object "a"
      std::map<std::string, json::Value> stored;
      if (settings)
        if (const json::Value* d = settings->find("device"); d && d->if_map())
          if (const json::Value* t = d->find("tags"); t && t->if_list())
            for (const auto& e : *t->if_list())
              if (const json::Value* id = e.find("id"); e.if_map() && id && id->if_string()) stored[*id->if_string()] = e;
      for (auto& e : items) {
        const json::Value* id = e.find("id");
        if (!id || !id->if_string()) continue;
        // A point not stored yet starts from an empty object, which leads to the branch that
        // creates the member.
        json::Value lookup = stored.count(*id->if_string()) ? stored[*id->if_string()] : json::Value::Object();
        bool self = false;
        // The keys are collected first because the loop below inserts into and erases from the
        // same map.
        std::vector<std::string> keys;
        for (const auto& [k, v] : *e.if_map())
          if (k.find('.') != std::string::npos) keys.push_back(k);
        for (const auto& k : keys) {
          auto dot = k.find('.');
          std::string first = k.substr(0, dot), rest = k.substr(dot + 1);
          std::string second = rest.substr(0, rest.find('.'));
          const json::Value& from = self ? e : lookup;
          const json::Value* obj = from.find(first);
          if (obj && obj->if_map()) {
            // With "rule" stored as {"min": 1, "max": 5}, a cell 9 under "rule.max" gives "rule"
            // {"min": 1, "max": 9}, and the dotted key goes.
            json::Value changed = *obj;
            changed[second] = e[k];
            e[first] = std::move(changed);
            e.erase(k);
          } else if (!obj) {
            e[first] = json::Value::Object({{second, e[k]}});
            e.erase(k);
            self = true;
          }
        }
      }
    }
    // Merging needs an index key. Without one, or with override exactly "true", the sheet's list
    // replaces the stored one completely.
    if (!index.empty() && override != "true") {
      const json::Value* old = settings;
      // Follows the path member by member: for "device.tags" it takes "device" at 0, then "tags"
      // at 7. A missing step makes old null and ends the walk.
      for (std::size_t at = 0; old && at != std::string::npos;) {
        auto next = prop.find('.', at);
        old = old->find(prop.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next == std::string::npos ? next : next + 1;
      }
      if (old && old->if_list()) {
        // Starting from the stored list keeps elements the sheet does not mention: stored a, b and
        // sheet b, c give a, the new b, c.
        json::Array merged = *old->if_list();
        for (auto& e : items) {
          const json::Value* key = e.find(index);
          bool placed = false;
          for (auto& m : merged)
            if (SameIndex(m.find(index), key)) {
              // The element is replaced whole, so members the sheet line lacks are gone
              // afterwards; only the first match is replaced.
              m = e;
              placed = true;
              break;
            }
          if (!placed) merged.push_back(e);
        }
        items = std::move(merged);
      }
    }
    p.doc["tableInfo"] = json::Value(defId);
    p.doc["tableData"] = json::Value(rowId);
    // a sheet whose row the caller may not edit is refused alone
    if (auto ok = EditAdmits(c, *def, rowId); !ok) {
      // Only a lack of rights is put down to the single sheet; any other error ends the run, still
      // before the first save.
      if (!errors::Is(ok.error(), errors::ErrNoPerm)) return errors::Err(ok.error());
      p.doc["reason"] = json::Value("无访问权限");
      p.doc.erase("tableInfo");
      p.doc.erase("tableData");
      plans.push_back(std::move(p));
      continue;
    }
    p.save = true;
    plans.push_back(std::move(p));
  }

  // ---- the saves ----
  std::int64_t ok = 0, failed = 0;
  json::Array failList;
  for (auto& p : plans) {
    if (!p.save) {
      ++failed;
      failList.push_back(json::Value::Object(std::move(p.doc)));
      continue;
    }
    // Copied beforehand, because Create receives the document as modifiable and the error below
    // still needs the sheet's name.
    std::string name = *p.doc["id"].if_string();
    if (auto r = Create(c, p.doc); !r)
      return errors::Err(errors::Wrap400ErrResponse(r.error(), kCodeRecordSheetSave,
                                                    json::Value::Object({{"id", json::Value(name)}}), ""));
    ++ok;
  }
  // Each sheet is counted once: three sheets, one of them without a row, give 2 and 1. The status
  // text is the same whether or not sheets failed.
  return json::Map{{"status", json::Value("数据修改完成")},
                   {"successCount", json::Value(ok)},
                   {"failCount", json::Value(failed)},
                   {"failList", json::Value::List(std::move(failList))}};
}

}  // namespace nb::internal::app::bll
