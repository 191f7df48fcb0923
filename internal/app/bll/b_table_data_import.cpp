// The workbook import of rows: the column map by field title, the reading
// and checking of every sheet (before anything is deleted or written), the
// checks against stored rows and the inserts with their side rows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/app/bll/b_table_data.h"
#include "internal/app/bll/b_upload.h"
#include "internal/app/bll/b_table_data_bulk.h"
#include "internal/app/bll/b_table_data_read.h"
#include "internal/app/bll/b_table_data_write.h"
#include "json/json.h"
#include "json/text.h"
#include "logger/logger.h"
#include "pkg/utils/check.h"
#include "pkg/utils/time.h"
#include "pkg/xlsx/xlsx.h"
#include "service/app/registrar.h"
#include "service/util/formatx/formatx.h"
#include "service/util/numberx/numberx.h"
#include "service/util/timex/timex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace timex = service::util::timex;
using service::reldb::QueryOption;

namespace {

// The value that marks a column as wanted in a query's projection.
const json::Value kOne(std::int64_t{1});
// The column title under which a sheet may carry the updating user even when the table's schema
// has no property of that title.
constexpr const char* kModifyUserTitle = "更新人员";

// Null both for a missing key and for a value that is not text. The pointer refers into m and
// lasts only as long as the entry does.
const std::string* TextOf(const json::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.if_string();
}
std::optional<bool> BoolOf(const json::Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.if_bool()) return std::nullopt;
  return *it->second.if_bool();
}
// Numbers and booleans are turned into text, while null, objects and lists are left out. A missing
// key or a value that is no list gives an empty result.
std::vector<std::string> TextsOf(const json::Map& m, std::string_view key) {
  std::vector<std::string> out;
  auto it = m.find(key);
  if (it == m.end() || !it->second.if_list()) return out;
  for (const auto& v : *it->second.if_list())
    if (!v.is_null() && !v.is_map_kind() && !v.is_list_kind()) out.push_back(service::util::formatx::InterfaceTypeToString(v));
  return out;
}

// The description of one property, by the rules of the import.
std::optional<entitys::ExcelColNameTypeExt> Describe(const std::string& key, const json::Map& p) {
  // Sheets find their columns by title and conversion goes by type, so a property that lacks
  // either cannot be imported.
  const std::string* type = TextOf(p, "type");
  const std::string* title = TextOf(p, "title");
  if (!type || !title) return std::nullopt;
  entitys::ExcelColNameTypeExt d;
  d.Name = key;
  d.Type = *type;
  if (auto need = BoolOf(p, "need")) d.Required = *need;
  if (const std::string* ft = TextOf(p, "fieldType")) d.FieldType = *ft;
  if (d.FieldType == "select") {
    d.Enum1 = TextsOf(p, "enum1");
    d.EnumTitle1 = TextsOf(p, "enum_title1");
  } else if (d.Type == "array" || d.Type == "object") {
    auto relate = p.find("relate");
    if (const std::string* to = TextOf(p, "relateTo")) {
      // The platform's own kinds are kept under fixed table names and matched by a fixed column,
      // so relateTo "User" makes the import look up table "user" by "name".
      static const std::map<std::string, std::pair<std::string, std::string>> kPlatform = {
          {"Node", {"node", "name"}}, {"Model", {"model", "name"}}, {"User", {"user", "name"}},
          {"Department", {"dept", "name"}}, {"Role", {"role", "name"}}, {"Warning", {"warning", ""}}};
      if (auto it = kPlatform.find(*to); it != kPlatform.end()) {
        d.RelateTo = it->second.first;
        d.RelateName = it->second.second;
      }
      // The field type becomes the lower-case kind, "Node" giving "node", also for a kind that is
      // not in the map above; such a kind leaves RelateTo and RelateName empty.
      d.FieldType = text::ToLower(*to);
    } else if (relate != p.end() && relate->second.if_map()) {
      const json::Map& r = *relate->second.if_map();
      // With the fields [{"key":"name"},{"key":"code"}] the last key wins for RelateField, which
      // becomes "code", while RelateName takes the first key, "name", unless "relateName" is
      // given.
      const json::Array* fields = r.count("fields") ? r.at("fields").if_list() : nullptr;
      if (const std::string* id = TextOf(r, "id")) {
        d.RelateTo = d.FieldType = *id;
        if (fields)
          for (const auto& f : *fields)
            if (const std::string* k = f.if_map() ? TextOf(*f.if_map(), "key") : nullptr) d.RelateField = *k;
      }
      if (const std::string* rn = TextOf(r, "relateName")) {
        d.RelateName = *rn;
      } else if (fields) {
        for (const auto& f : *fields)
          if (const std::string* k = f.if_map() ? TextOf(*f.if_map(), "key") : nullptr) {
            d.RelateName = *k;
            break;
          }
      }
    } else if (const std::string* ft = TextOf(p, "fieldType")) {
      // An object or list that relates to nothing keeps its field type here. Convert tests
      // SpecialObj before the type, so this value decides how the cell is read.
      d.SpecialObj = *ft;
    }
  } else if (d.Type == "number") {
    if (const std::string* db = TextOf(p, "dbType")) d.DbType = *db;
  } else if (d.Type == "string") {
    if (const std::string* f = TextOf(p, "format")) d.Format = *f;
    // A layout matters only for the "custom" format; the other time formats work out their pattern
    // from the cell itself.
    if (d.Format == "custom")
      if (const std::string* l = TextOf(p, "layout")) d.Layout = *l;
  }
  if (auto u = BoolOf(p, "unique")) d.Unique = *u;
  return d;
}

// At most one blank removed at each end.
std::string TrimOneBlank(std::string s) {
  // Two blanks in front leave one, and a text of a single blank becomes empty, which is why the
  // second test asks for empty again.
  if (!s.empty() && s.front() == ' ') s.erase(0, 1);
  if (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// What a failed import phase answers.
struct Stop {
  errors::ResponseError err;
};

// One accepted row: the document, its read copy, its sheet row number.
struct Accepted {
  // The doc is what gets planned and written; the copy is handed back in the failure list should
  // the row be rejected.
  json::Map doc;
  json::Map copy;
  std::int64_t line = 0;
};

// Rows of all sheets stand here in one sequence, in reading order. The unique keys are in the
// order in which filled cells first showed them, and that order later decides which clash of a row
// is reported or used for its update.
struct Sheets {
  std::vector<Accepted> rows;
  std::vector<std::string> uniqueKeys;
  std::map<std::string, std::string> uniqueTitles;
};

}  // namespace

// The result maps a column title to its description, in JSON form. A table without a stored
// definition, or one without a properties object, gives an empty map and no error.
errors::Result<json::Map> TableData::getTableSchemaColsNameMapImport(const nb::logger::Context& ctx,
                                                                     std::string_view project,
                                                                     const std::string& tableId) {
  QueryOption q;
  q.Filter["id"] = json::Value(tableId);
  q.Project["schema"] = kOne;
  auto found = TableSchemaModel->Query(ctx, project, std::move(q));
  NB_TRY(found);
  json::Map out;
  if (found->second.empty()) return out;
  entitys::TableSchema def;
  NB_TRY(def.FromEntity(&found->second.front()));
  const json::Value* props = def.Schema.find("properties");
  if (!props || !props->if_map()) return out;
  for (const auto& [key, p] : *props->if_map()) {
    if (!p.if_map()) continue;
    auto d = Describe(key, *p.if_map());
    if (!d) continue;
    auto v = json::ToValue(*d);
    NB_TRY(v);
    // Describe returned a description, so the title is known to be text and can be dereferenced.
    // When two properties share a title, the one visited later replaces the earlier one.
    out[*TextOf(*p.if_map(), "title")] = std::move(*v);
  }
  return out;
}

errors::Result<json::Map> TableData::ImportExcel(const Caller& c, entity::InputParam& in) {
  NB_TRY(TableDataModel->CheckCollection(c.Ctx, in.ProjectID, in.TableId));
  // The import outlives the request: a limit of its own.
  Caller run = c;
  // The copy takes its identity from the request parameters, since importExtExcel reads project,
  // user, remote address and request type from the caller alone.
  run.ProjectID = in.ProjectID;
  run.UserID = in.UserID;
  run.RemoteAddr = in.RemoteAddr;
  run.RequestType = in.RequestType;
  // 9999 seconds are about two hours and 46 minutes, counted from here.
  run.Deadline = Caller::Clock::now() + std::chrono::seconds(9999);

  // The upload object stays in scope until the import has returned, because path is taken from it.
  auto upload = StoreUpload(in.File, in.FileName);
  NB_TRY(upload);
  const std::string path = (*upload)->Path();

  auto cols = getTableSchemaColsNameMapImport(c.Ctx, in.ProjectID, in.TableId);
  NB_TRY(cols);
  // A property of the table with this title takes precedence. Otherwise the added type
  // "modifyUser" matches no special case of Convert, so the trimmed cell text is stored as it is
  // under that name.
  if (!cols->count(kModifyUserTitle)) {
    entitys::ExcelColNameTypeExt m;
    m.Name = "modifyUser";
    m.Type = "modifyUser";
    auto v = json::ToValue(m);
    NB_TRY(v);
    (*cols)[kModifyUserTitle] = std::move(*v);
  }
  auto r = importExtExcel(run, path, *cols, in.TableId, in.NotSkip, in.ReplaceAll);
  if (!r) return errors::Err(errors::Wrap400Err(r.error(), kCodeImport));
  return r;
}

namespace {

// The sheets read into row documents; a bad cell, title or row stops.
class Reader {
 public:
  // The table data, the caller and the column map are held by reference and must outlive the
  // reader.
  Reader(TableData& t, const Caller& c, const std::map<std::string, entitys::ExcelColNameTypeExt>& cols)
      : t_(t), c_(c), cols_(cols), log_(logger::WithContext(c.Ctx)) {}

  // The sheets as they are read, row by row; a row without cells ends the
  // workbook (no later row or sheet is read).
  errors::Result<Sheets> Read(nb::pkg::xlsx::Reader& wb) {
    Sheets out;
    // Two ways to stop are kept apart: ended is the normal end of the workbook, failed holds the
    // error that refuses it.
    bool ended = false;
    errors::OptErr failed;
    for (std::size_t i = 0; i < wb.Sheets().size() && !ended; ++i) {
      // Titles belong to one sheet: each sheet has its own title row and may order its columns
      // differently.
      std::map<std::size_t, std::string> titles;
      std::set<std::string> seen;
      // false: the workbook ends here.
      auto take = [&](std::size_t k, const nb::pkg::xlsx::Row& row) -> errors::Result<bool> {
        // Row 0 is skipped whatever it holds, row 1 gives the titles, and data starts at index 2,
        // the third row of the sheet.
        if (k == 0) return true;
        if (k == 1) {
          for (std::size_t j = 0; j < row.size(); ++j) {
            std::string title = text::Trim(row[j]);
            // Titles are compared after trimming, so two blank title cells count as a repeat too.
            // The reported column number counts from 1.
            if (!seen.insert(title).second)
              return errors::Err(errors::New400ErrResponse(
                  kCodeImportTitleTwice, json::Value::Object({{"index", json::Value(std::int64_t(j + 1))}}),
                  "第%d列标题重复", j + 1));
            titles[j] = std::move(title);
          }
          return true;
        }
        // A row without any cell ends everything, whereas a row whose cells are all blank goes on
        // to the blank check below.
        if (row.empty()) return false;
        json::Map doc;
        std::size_t blankRequired = 0, blankOptional = 0;
        for (std::size_t m = 0; m < row.size(); ++m) {
          std::string txt = text::Trim(row[m]);
          auto title = titles.find(m);
          const entitys::ExcelColNameTypeExt* d = nullptr;
          // A cell under no title, or under a title the table does not know, leaves d null; it is
          // neither converted nor counted as blank.
          if (title != titles.end())
            if (auto it = cols_.find(title->second); it != cols_.end()) d = &it->second;
          if (d && txt.empty()) ++(d->Required ? blankRequired : blankOptional);
          if (txt.empty() || !d) continue;
          // A column joins the unique keys only when a filled cell appears in it, so a unique
          // column left blank throughout costs no checks later.
          if (d->Unique && std::find(out.uniqueKeys.begin(), out.uniqueKeys.end(), d->Name) == out.uniqueKeys.end()) {
            out.uniqueKeys.push_back(d->Name);
            out.uniqueTitles[d->Name] = title->second;
          }
          // Convert gets the cell both raw and trimmed: JSON, names, dates and coordinates are
          // read from the raw text, while numbers, booleans, options and plain text use the
          // trimmed one.
          NB_TRY(Convert(*d, title->second, row[m], txt, doc));
        }
        // One blank cell in a required column is enough to refuse the workbook. So is a row whose
        // cells are all blank and optional: three cells with blankOptional at 3 match the row
        // size.
        if (blankRequired > 0 || row.size() == blankOptional)
          return errors::Err(errors::New400ErrResponse(
              kCodeImportBlankRow, json::Value::Object({{"index", json::Value(std::int64_t(k + 1))}}),
              "第%d行存在未填写的必填项或整行为空", k + 1));
        out.rows.push_back({doc, doc, static_cast<std::int64_t>(k + 1)});
        return true;
      };
      // The row callback can only say whether to go on, so the error itself is carried out through
      // failed.
      auto read = wb.Rows(i, [&](std::size_t k, nb::pkg::xlsx::Row& row) {
        auto more = take(k, row);
        if (!more) failed = more.error();
        else ended = !*more;
        return more && *more;
      });
      // The error of take is tested before the result of Rows, so the precise cause is what the
      // caller gets.
      if (failed) return errors::Err(*failed);
      NB_TRY(read);
    }
    return out;
  }

 private:
  // The order of the cases matters, as the first match decides. Some unreadable cells are left out
  // of doc and the row goes on, while bad times, and bad numbers of a "Double" column, fail the
  // whole import.
  errors::Result<void> Convert(const entitys::ExcelColNameTypeExt& d, const std::string& title, const std::string& raw,
                               const std::string& txt, json::Map& doc) {
    if (d.SpecialObj == "map") return Coordinates(d, raw, doc);
    if (!d.SpecialObj.empty()) {
      auto v = json::Parse(raw);
      if (!v) {
        log_.Errorf("特殊对象(%s)解序列化失败:%s", d.FieldType, v.error().Error());
        return {};
      }
      doc[d.Name] = std::move(*v);
      return {};
    }
    // Only the type "object" is looked up by name; an "array" column goes on to the next case,
    // where the cell has to be JSON.
    if (d.Type == "object" && (!d.RelateField.empty() || !d.RelateTo.empty())) return Relation(d, raw, doc);
    if (d.Type == "object" || d.Type == "array") {
      auto v = json::Parse(raw);
      if (!v) {
        if (d.Type == "array") log_.Errorf("特殊对象(%s)解序列化失败:%s", d.FieldType, v.error().Error());
        return {};
      }
      doc[d.Name] = std::move(*v);
      return {};
    }
    if (d.Type == "int" || d.Type == "number") {
      auto n = service::util::numberx::FormatStringToNumber(txt);
      if (!n) {
        // A column kept as "Double" must hold a number. For other number columns an unreadable
        // text just leaves the field unset.
        if (d.DbType == "Double")
          return errors::Err(errors::Wrap400ErrResponse(
              n.error(), kCodeFloatValue, json::Value::Object({{"key", json::Value(title)}}), ""));
        return {};
      }
      doc[d.Name] = std::move(*n);
      return {};
    }
    // Any other text leaves the field unset instead of counting as false.
    if (d.Type == "boolean") {
      if (txt == "是" || txt == "TRUE") doc[d.Name] = json::Value(true);
      else if (txt == "否" || txt == "FALSE") doc[d.Name] = json::Value(false);
      return {};
    }
    if (d.Type == "string" && (d.Format == "date" || d.Format == "time" || d.Format == "datetime")) {
      std::string s = TrimOneBlank(raw);
      // Backslashes are dropped before the pattern is chosen, and the pattern then depends on
      // whether a "/" occurs in what is left.
      s.erase(std::remove(s.begin(), s.end(), '\\'), s.end());
      std::string pattern = s.find('/') == std::string::npos ? pkg::utils::FormatTimeFormatMDY(s)
                                                             : pkg::utils::FormatTimeFormatSlash(s);
      // The text is read in the local zone of the machine, as the creation time in prepare is.
      auto t = timex::ConvertStringToTime(pattern, s, timex::Zone::Local());
      if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeTimeCondition));
      doc[d.Name] = json::Value(*t);
      return {};
    }
    if (d.Type == "string" && d.Format == "custom") {
      auto t = write::ParseLayout(d.Layout, TrimOneBlank(raw), timex::Zone::Local());
      if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeTimeCondition));
      doc[d.Name] = json::Value(*t);
      return {};
    }
    if (d.Type == "string" && !d.Enum1.empty()) {
      // The cell shows an option's title and the row stores the value at the same position. A
      // title without a value at its position is stored itself; an unknown title leaves the field
      // unset.
      for (std::size_t i = 0; i < d.EnumTitle1.size(); ++i)
        if (d.EnumTitle1[i] == txt) {
          doc[d.Name] = json::Value(i < d.Enum1.size() ? d.Enum1[i] : txt);
          return {};
        }
      return {};
    }
    // Everything not handled above is stored as trimmed text, whatever its type.
    doc[d.Name] = json::Value(txt);
    return {};
  }

  // "place (lng,lat)": the last parenthesised group gives the point.
  errors::Result<void> Coordinates(const entitys::ExcelColNameTypeExt& d, const std::string& raw, json::Map& doc) {
    std::size_t open = std::string::npos, close = std::string::npos;
    // Each round finds the next ")" and steps back to the nearest "(" before it. In "A(x)(1,2)"
    // the first round takes "(x)" and the second replaces it by "(1,2)"; in "((1,2)" the inner
    // parenthesis is taken.
    for (std::size_t at = raw.find('('); at != std::string::npos; at = raw.find('(', at + 1)) {
      auto end = raw.find(')', at + 1);
      if (end == std::string::npos) break;
      // the shortest match from this "(" to the nearest ")"
      std::size_t inner = raw.rfind('(', end);
      open = inner;
      close = end;
      at = end;
    }
    // A cell without a group stores an explicit null, unlike the failures further down, which log
    // and leave the field out.
    if (open == std::string::npos) {
      doc[d.Name] = json::Value(nullptr);
      return {};
    }
    std::string group = raw.substr(open, close - open + 1);
    std::string inner;
    for (char ch : group)
      if (ch != '(' && ch != ')') inner += ch;
    auto comma = inner.find(',');
    if (comma == std::string::npos) {
      log_.Errorf("坐标未包含经度或纬度");
      return {};
    }
    std::string lngText = inner.substr(0, comma);
    std::string rest = inner.substr(comma + 1);
    // Text after a second comma is ignored: "(120.1,30.2,5)" gives the latitude 30.2.
    std::string latText = rest.substr(0, rest.find(','));
    // strtod skips leading blanks and stops at the first odd character, so blanks at either end
    // are refused beforehand and the end pointer must reach the end of the text. "30.2x" and "
    // 30.2" are both no numbers here.
    auto number = [](const std::string& s) -> std::optional<double> {
      if (s.empty() || s.front() == ' ' || s.back() == ' ') return std::nullopt;
      char* end = nullptr;
      double v = std::strtod(s.c_str(), &end);
      if (!end || *end != '\0') return std::nullopt;
      return v;
    };
    auto lng = number(lngText);
    if (!lng) {
      log_.Errorf("获取经度失败:[%s]不是数字", lngText);
      return {};
    }
    auto lat = number(latText);
    if (!lat) {
      log_.Errorf("获取纬度失败:[%s]不是数字", latText);
      return {};
    }
    std::string place = raw.substr(0, raw.size() >= group.size() ? raw.size() - group.size() : 0);
    if (close + 1 == raw.size()) place = raw.substr(0, open);
    // The cell gives the longitude first. "Park (120.1,30.2)" becomes name "Park " with its blank,
    // lng 120.1 and lat 30.2.
    doc[d.Name] = json::Value::Object({{"name", json::Value(place)}, {"lat", json::Value(*lat)}, {"lng", json::Value(*lng)}});
    return {};
  }

  // Names of related rows to their ids.
  errors::Result<void> Relation(const entitys::ExcelColNameTypeExt& d, const std::string& raw, json::Map& doc) {
    // The cell is split at each comma and the pieces are not trimmed, so "Ann, Bob" asks for "Ann"
    // and for " Bob" with its blank.
    json::Array pieces;
    std::size_t start = 0;
    for (;;) {
      auto comma = raw.find(',', start);
      pieces.push_back(json::Value(raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    QueryOption q;
    q.Filter[d.RelateName] = json::Value::Object({{"$in", json::Value::List(std::move(pieces))}});
    q.Project["id"] = kOne;
    // When the related table has no definition, the query runs with an empty one.
    entitys::TableSchema related;
    auto def = read::Definition(*t_.TableSchemaModel, c_.Ctx, c_.ProjectID, d.RelateTo);
    NB_TRY(def);
    if (*def) related = **def;
    auto rows = t_.TableDataModel->Query(c_.Ctx, c_.ProjectID, d.RelateTo, q, {}, related);
    NB_TRY(rows);
    json::Array ids;
    // Names that match no row vanish without an error. The ids come in the order of the query's
    // answer, and the list is stored even when it is empty.
    for (const auto& r : rows->second)
      if (const std::string* id = TextOf(r, "id")) ids.push_back(json::Value(*id));
    doc[d.Name] = json::Value::List(std::move(ids));
    return {};
  }

  TableData& t_;
  const Caller& c_;
  const std::map<std::string, entitys::ExcelColNameTypeExt>& cols_;
  logger::Entry log_;
};

std::string NewID() { return json::ObjectID::New().Hex(); }

// A workbook past one of the import's bounds fails naming its setting.
errors::ResponseError ImportBoundNamed(const errors::ResponseError& err) {
  // An error that is not about a bound passes through unchanged. For the others the setting's name
  // follows the message in parentheses, so the reader of the error knows which limit applied.
  auto bound = nb::pkg::xlsx::BoundOf(err);
  if (!bound) return err;
  std::string_view setting;
  switch (*bound) {
    case nb::pkg::xlsx::Bound::Inflated: setting = "TableData.ImportMaxInflatedMB"; break;
    case nb::pkg::xlsx::Bound::Sheets: setting = "TableData.ImportMaxSheets"; break;
    case nb::pkg::xlsx::Bound::Rows: setting = "TableData.ImportMaxRows"; break;
    case nb::pkg::xlsx::Bound::Columns: setting = "TableData.ImportMaxColumns"; break;
    case nb::pkg::xlsx::Bound::Text: setting = "TableData.ImportMaxTextMB"; break;
  }
  return errors::Errorf("%s(%s)", err.Error(), setting);
}

// The JSON text serves as a comparison key, which keeps the text "1" and the number 1 apart, as
// the text has its quotes.
std::string ValueKey(const json::Value& v) { return json::MarshalValue(v).value_or(""); }

}  // namespace

// The import runs in stages: read all sheets, plan each row, check the caller's rights, then
// write. Without replace, clashing rows are updated or rejected as notSkip says; with replace, the
// deletable rows go first and all others are inserted. Rejected rows do not fail the import but
// come back in the failure list.
errors::Result<json::Map> TableData::importExtExcel(const Caller& c, const std::string& path, const json::Map& colsIn,
                                                    const std::string& tableId, const std::string& notSkip,
                                                    const std::string& replaceAll) {
  const std::string& project = c.ProjectID;
  // Just the exact text "true" switches these on; an empty or any other text means off.
  const bool updateClashes = notSkip == "true";
  const bool replace = replaceAll == "true";
  const bool logRows = c.RequestType != "service";
  auto wb = nb::pkg::xlsx::Reader::Open(path, ImportLimits);
  if (!wb) return errors::Err(ImportBoundNamed(wb.error()));

  // the definition with its permission and creator: the add check reads them
  auto defOpt = WriteDefinition(c.Ctx, project, tableId);
  NB_TRY(defOpt);
  // A table without a definition is handled with an empty one that carries only the id, so that
  // the steps below need no null checks.
  entitys::TableSchema def = *defOpt ? **defOpt : entitys::TableSchema{};
  if (def.ID.empty()) def.ID = tableId;
  const bool device = read::HasFunction(def, "device");

  // The descriptions arrive as JSON values keyed by title and are read back into their type, the
  // reverse of what getTableSchemaColsNameMapImport did.
  std::map<std::string, entitys::ExcelColNameTypeExt> cols;
  for (const auto& [title, v] : colsIn) {
    entitys::ExcelColNameTypeExt d;
    NB_TRY(json::Read(v, d));
    cols.emplace(title, std::move(d));
  }

  // ---- read and check the whole workbook first ----
  Reader reader(*this, c, cols);
  auto sheets = reader.Read(**wb);
  if (!sheets) return errors::Err(ImportBoundNamed(sheets.error()));
  for (const auto& a : sheets->rows)
    if (const std::string* id = TextOf(a.doc, "id"); id && device && pkg::utils::HasSpecialCharacterUid(*id))
      return errors::Err(errors::New400Response(kCodeDeviceID, "设备编号必须为汉字、字母、数字、特殊字符!@$-_():"));

  // What becomes of each row, in workbook order.
  enum class Fate { Insert, UpdateByValue, UpdateByID, Reject };
  // A plan points into sheets->rows, so that vector must not change while plans are in use.
  struct Plan {
    const Accepted* row = nullptr;
    Fate fate = Fate::Insert;
    Fate planned = Fate::Insert;  // the fate before the table's lock
    std::string id;      // the row id (generated when the row names none)
    json::Map doc;       // the insert form: id, creator and creation time set
    json::Map check;     // the row as read, with its id: what updates write
    std::string unique;  // UpdateByValue: the unique key whose stored row is updated
    std::string why;     // Reject: the reason
  };
  std::vector<Plan> plans;
  plans.reserve(sheets->rows.size());
  // A refusal of the whole import, naming the sheet row it concerns.
  auto atLine = [](const Accepted& a, const errors::ResponseError& e) {
    // The status and code of the cause are kept where it has them, and 400 and the general import
    // code fill in otherwise.
    std::int64_t status = e.StatusCode ? e.StatusCode : 400;
    return errors::NewResponse(status, e.Code ? e.Code : kCodeImport,
                               json::Value::Object({{"index", json::Value(a.line)}}), "第%d行: %s",
                               static_cast<long long>(a.line), e.Error());
  };
  // A row ready for its insert: its document with id, creator and time.
  auto prepare = [&](const Accepted& a, Plan& p) {
    p.doc = a.doc;
    // Only a text id from the sheet is used. A missing id, or one that is not text, is replaced by
    // a generated one.
    if (const std::string* s = TextOf(p.doc, "id")) p.id = *s;
    else p.doc["id"] = json::Value(p.id = NewID());
    // The update form is taken from the row as read, so a generated creator or creation time never
    // overwrites those of a stored row.
    p.check = a.doc;
    p.check["id"] = json::Value(p.id);
    if (auto it = p.doc.find("creator"); it == p.doc.end()) {
      p.doc["creator"] = json::Value(c.UserID);
    } else if (const json::Map* m = it->second.if_map(); m && m->count("id")) {
      // A creator given as an object is reduced to its id.
      it->second = m->at("id");
    }
    if (auto it = p.doc.find("createTime"); it == p.doc.end()) {
      p.doc["createTime"] = json::Value(json::Time::Now());
    } else if (const std::string* s = it->second.if_string()) {
      // A creation time given as text becomes a time value if it can be read; otherwise the text
      // stays.
      if (auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(*s), *s, timex::Zone::Local())) it->second = *t;
    }
  };
  const std::vector<std::string> functions = def.Function ? *def.Function : std::vector<std::string>{};
  write::WriteLayouts layouts(&def);  // rows alike share their layout
  // Every cell must fit its column before anything is written: the row and
  // its table record are laid out once here (and again on the transaction).
  for (const Accepted& a : sheets->rows) {
    Plan p;
    p.row = &a;
    prepare(a, p);
    // The layout gets its own copy, so p.doc stays as prepared for the later insert.
    json::Map layoutDoc = p.doc;
    if (auto row = layouts.Build(layoutDoc); !row)
      return errors::Err(atLine(a, errors::Wrap400Err(row.error(), kCodeRowRecord)));
    // This record is a trial with an id of its own and is thrown away; insertTx builds the one
    // that is stored.
    json::Map rec{{"id", json::Value(NewID())}, {"tableInfo", json::Value(tableId)}, {"tableData", json::Value(p.id)}};
    if (auto r = model::FillRecordRow(rec, functions); !r)
      return errors::Err(atLine(a, errors::Wrap400Err(r.error(), kCodeRowRecord)));
    plans.push_back(std::move(p));
  }

  // The caller's add right (the same for every new row) and his edit
  // narrowing of the stored rows an import would change.
  std::optional<errors::ResponseError> addRefused;
  if (auto allowed = AddAllowed(c.Ctx, project, c.UserID, def); !allowed) {
    // A refused add right is only remembered, because an import that merely updates rows does not
    // need it; permitted raises it when a row is to be inserted. Any other error stops the import
    // at once.
    if (allowed.error().Code != kCodeAddRefused) return errors::Err(allowed.error());
    addRefused = allowed.error();
  } else if (*allowed) {
    addRefused = errors::New400Response(kCodeAddRefused, "当前用户不能进行添加操作");
  }
  // The stored rows are read twice, once by the plain filter and once narrowed to what the caller
  // may edit, and the sizes are compared. If the filter finds three rows and the narrowed one two,
  // the answer is no, since the update would touch a row outside his rights.
  auto mayEdit = [&](const json::Map& filter) -> errors::Result<bool> {
    QueryOption all;
    all.Filter = filter;
    QueryOption mine = all;
    auto seen = Bulk::Narrow(*this, c, def, mine);
    NB_TRY(seen);
    auto stored = TableDataModel->ReadRows(nullptr, c.Ctx, project, tableId, std::move(all), def);
    NB_TRY(stored);
    // With no stored row there is nothing to protect, so even a caller whose narrowing admits
    // nothing passes.
    if (stored->empty()) return true;
    if (!*seen) return false;
    auto inside = TableDataModel->ReadRows(nullptr, c.Ctx, project, tableId, std::move(mine), def);
    NB_TRY(inside);
    return inside->size() == stored->size();
  };
  // The line's refusal when the caller may not give the row its fate.
  auto permitted = [&](const Plan& p) -> errors::Result<void> {
    if (p.fate == Fate::Insert && addRefused) return errors::Err(atLine(*p.row, *addRefused));
    // Rejected rows write nothing and need no right.
    if (p.fate != Fate::UpdateByValue && p.fate != Fate::UpdateByID) return {};
    // The filter names the same rows the later update will hit: one row by its id, or the rows
    // that hold the unique value.
    json::Map filter = p.fate == Fate::UpdateByID ? json::Map{{"id", json::Value(p.id)}}
                                                  : json::Map{{p.unique, p.check.at(p.unique)}};
    auto ok = mayEdit(filter);
    NB_TRY(ok);
    if (!*ok) return errors::Err(atLine(*p.row, errors::ErrNoPerm));
    return {};
  };
  // The unique values of a row against the stored rows (s: the handle);
  // the first clashing key, or "".
  auto clashing = [&](const Plan& p, service::reldb::Access* s) -> errors::Result<std::string> {
    for (const auto& u : sheets->uniqueKeys) {
      auto it = p.check.find(u);
      if (it == p.check.end()) continue;
      auto unique = TableDataModel->CheckUniqueField(c.Ctx, project, tableId, json::Value(p.id), u, it->second,
                                                     json::Value(sheets->uniqueTitles[u]), s);
      if (unique) continue;
      // Only the "value taken" code counts as a clash. Any other error is a failed check and must
      // not pass for a free value.
      if (unique.error().Code != model::kCodeValueTaken) return errors::Err(unique.error());
      return u;
    }
    return std::string();
  };
  // Returns the reason as text when the id is taken or blank, and "" when it is free. Other errors
  // are passed on, as in clashing.
  auto idTaken = [&](const Plan& p, std::size_t i, service::reldb::Access* s) -> errors::Result<std::string> {
    auto r = TableDataModel->CheckID(c.Ctx, project, tableId, p.id, "", s);
    if (r) return std::string();
    if (r.error().Code != model::kCodeRowIDTaken && r.error().Code != model::kCodeRowIDBlank)
      return errors::Err(r.error());
    return errors::Sprintf("第%d行记录编号(%s)错误:%s", static_cast<long long>(i + 3), p.id, r.error().Error());
  };

  // the department tables the rows may name, read before the transactions
  auto deptTables = TableSchemaModel->GetDeptTypeTable(c.Ctx, project);
  NB_TRY(deptTables);
  const std::vector<entitys::TableSchema>& deptDefs = *deptTables;
  // The writes of one new row on a transaction.
  auto insertTx = [&](service::reldb::Tx& tx, const Plan& p) -> errors::Result<void> {
    // The insert works on a copy, so that p.doc is the same when the transaction's step is run
    // again and when the row is logged.
    json::Map doc = p.doc;
    auto parents = model::TableData::GetParentRecord(json::Value(p.id), doc, def).first;
    json::Map layoutDoc = doc;
    auto row = layouts.Build(layoutDoc);
    if (!row) return errors::Err(errors::Wrap400Err(row.error(), kCodeRowRecord));
    entity::InputParam in;
    in.ProjectID = project;
    in.TableId = tableId;
    in.UserID = c.UserID;
    in.Doc = doc;
    if (auto r = TableDataModel->CreateWrapTx(tx, c.Ctx, json::Value(p.id), *row, in, parents, device); !r) return r;
    // the departments the row names list it, in the same transaction
    auto depts = write::PlanDepartments(*this, c.Ctx, project, def, false, p.id, p.doc, nullptr, false,
                                        {.rows = &tx, .depts = &deptDefs});
    if (!depts) return errors::Err(errors::Wrap400Err(depts.error(), kCodeImportRowWrite));
    if (auto r = write::ApplyDepartmentsTx(tx, c.Ctx, project, *depts); !r) return r;
    // Every new row gets its table record in the same transaction, with an id of its own and the
    // row's creator.
    json::Map rec{{"id", json::Value(NewID())},
                  {"creator", doc.count("creator") ? doc.at("creator") : json::Value()},
                  {"tableInfo", json::Value(tableId)},
                  {"tableData", json::Value(p.id)}};
    auto recRow = model::FillRecordRow(rec, functions);
    if (!recRow) return errors::Err(errors::Wrap400Err(recRow.error(), kCodeRowRecord));
    return model::TableData::CreateTableRecordTx(tx, c.Ctx, project, *recRow);
  };
  auto logRow = [&](const std::string& id, const json::Map& doc) {
    // Imports requested by a service write no row logs.
    if (!logRows) return;
    writeExtLog(c.Ctx, project, c.RemoteAddr, c.UserID, kLogRowAdd, kLogRowAdd, json::Value(id),
                ExtLogRecord{json::Value(doc), json::Value::Object(), tableId});
  };
  // Rows of this workbook already taken (ids and unique values).
  std::set<std::string> takenIDs;
  std::set<std::pair<std::string, std::string>> takenValues;
  std::vector<std::pair<std::string, json::Map>> inserted, updated;

  if (replace) {
    // Every new row needs the add right; the delete narrows itself.
    for (const Plan& p : plans)
      NB_TRY(permitted(p));
    // An empty filter stands for all rows of the table.
    QueryOption all;
    // The delete is worked out before the transaction starts; the returned step does the deleting
    // when it is called with tx.
    auto step = PrepareDeleteMany(c, project, tableId, all);
    if (!step) return errors::Err(errors::Errorf("删除数据表 %s 全部记录失败:%s", tableId, step.error().Error()));
    // Delete, check against what remains and insert in one transaction,
    // under the table's write lock.
    bool deleting = false;
    auto r = TableDataModel->Transaction(project, [&](service::reldb::Tx& tx) -> errors::Result<void> {
      // The step may be run again, so whatever an earlier run collected is cleared first.
      inserted.clear();
      takenIDs.clear();
      takenValues.clear();
      if (auto l = model::TableData::LockTableTx(tx, c.Ctx, project, tableId); !l) return l;
      // the store's own error, so that a missing side table is repaired
      deleting = true;
      NB_TRY((*step)(tx));
      // From here on an error no longer belongs to the delete, and the message after the
      // transaction depends on this flag.
      deleting = false;
      // rows a narrowed caller could not delete stay
      auto remain = TableDataModel->ReadRows(&tx, c.Ctx, project, tableId, QueryOption{}, def);
      NB_TRY(remain);
      // Ids and unique values of the rows that stayed are entered first, so new rows are checked
      // against them and against each other with the same two sets.
      for (const auto& row : *remain) {
        if (const std::string* id = TextOf(row, "id")) takenIDs.insert(*id);
        for (const auto& u : sheets->uniqueKeys)
          if (auto it = row.find(u); it != row.end() && !it->second.is_null()) takenValues.insert({u, ValueKey(it->second)});
      }
      for (std::size_t i = 0; i < plans.size(); ++i) {
        Plan& p = plans[i];
        // A second run must not inherit a rejection from the first.
        p.fate = Fate::Insert;
        for (const auto& u : sheets->uniqueKeys) {
          auto it = p.doc.find(u);
          if (it == p.doc.end()) continue;
          // The insert into the set is check and reservation in one: it fails when a remaining row
          // or an earlier row of the workbook has the value.
          if (!takenValues.insert({u, ValueKey(it->second)}).second) {
            p.fate = Fate::Reject;
            p.why = errors::Sprintf("唯一字段[%s]值已存在", u);
            break;
          }
        }
        if (p.fate == Fate::Reject) continue;
        // The id is tried only after all unique values have passed, so a row with both faults
        // reports the value.
        if (!takenIDs.insert(p.id).second) {
          p.fate = Fate::Reject;
          p.why = errors::Sprintf("第%d行记录编号(%s)错误:%s", static_cast<long long>(i + 3), p.id,
                                  errors::Sprintf("编号[%s]已被占用", p.id));
          continue;
        }
        NB_TRY(insertTx(tx, p));
        inserted.emplace_back(p.id, p.doc);
      }
      return {};
    });
    // The flag is still set only if the delete itself failed, and the answer then says so.
    if (!r && deleting)
      return errors::Err(errors::Errorf("删除数据表 %s 全部记录失败:%s", tableId, r.error().Error()));
    NB_TRY(r);
  } else {
    // Each row's fate against the stored rows and the rows before it.
    for (std::size_t i = 0; i < plans.size(); ++i) {
      Plan& p = plans[i];
      bool handled = false;
      for (const auto& u : sheets->uniqueKeys) {
        auto it = p.check.find(u);
        if (it == p.check.end()) continue;
        // A repeat is a value that an earlier row of this workbook, planned for insert, already
        // holds. It needs no look at the store.
        bool repeat = takenValues.count({u, ValueKey(it->second)}) > 0;
        if (!repeat) {
          // The copy carries just this one key, so clashing checks one unique value at a time and
          // the loop knows which key met a stored row.
          Plan one = p;
          one.check = {{"id", json::Value(p.id)}, {u, it->second}};
          auto clash = clashing(one, nullptr);
          NB_TRY(clash);
          if (clash->empty()) continue;
        }
        handled = true;
        // Updating is possible only against a stored row. A value repeated within the workbook is
        // rejected even when notSkip is "true", as its first holder is not stored yet.
        if (updateClashes && !repeat) {
          p.fate = Fate::UpdateByValue;
          p.unique = u;
        } else {
          p.fate = Fate::Reject;
          p.why = errors::Sprintf("唯一字段[%s]值已存在", u);
        }
        break;
      }
      if (handled) continue;
      // An id taken earlier in the workbook is answered from the set; only an unseen one is looked
      // up in the store.
      auto taken = takenIDs.count(p.id) ? errors::Result<std::string>(errors::Sprintf(
                                              "第%d行记录编号(%s)错误:%s", static_cast<long long>(i + 3), p.id,
                                              errors::Sprintf("编号[%s]已被占用", p.id)))
                                        : idTaken(p, i, nullptr);
      NB_TRY(taken);
      // Just the rows planned for insert reserve their id and unique values for the rows after
      // them.
      if (taken->empty()) {
        takenIDs.insert(p.id);
        for (const auto& u : sheets->uniqueKeys)
          if (auto it = p.row->doc.find(u); it != p.row->doc.end()) takenValues.insert({u, ValueKey(it->second)});
        p.fate = Fate::Insert;
      } else if (updateClashes && !takenIDs.count(p.id)) {
        p.fate = Fate::UpdateByID;
      } else {
        p.fate = Fate::Reject;
        p.why = *taken;
      }
    }
    // The caller may do all of it, or the import writes nothing.
    for (Plan& p : plans) {
      // All plans are checked before the first write, so one refused row stops the import with
      // nothing stored.
      NB_TRY(permitted(p));
      // The step below may turn an insert into a rejection; the planned fate lets a repeated run
      // start afresh.
      p.planned = p.fate;
    }
    // The unique checks again and the writes, under the table's write lock:
    // a row another import stored meanwhile is refused here. Errors leave
    // the step as the store gave them, so that a missing side table is
    // repaired and the step run again (the transaction answers 120020016).
    auto r = TableDataModel->Transaction(project, [&](service::reldb::Tx& tx) -> errors::Result<void> {
      inserted.clear();
      updated.clear();
      if (auto l = model::TableData::LockTableTx(tx, c.Ctx, project, tableId); !l) return l;
      for (std::size_t i = 0; i < plans.size(); ++i) {
        Plan& p = plans[i];
        p.fate = p.planned;
        if (p.fate == Fate::UpdateByValue) {
          json::Map layoutDoc = p.check;
          // The id is taken out so that the stored row keeps its own: the sheet's id may be a
          // generated one or name a different row.
          layoutDoc.erase("id");
          auto row = layouts.Build(layoutDoc);
          if (!row) return errors::Err(errors::Wrap400Err(row.error(), kCodeRowRecord));
          auto rows = TableDataModel->UpdateWhere(c.Ctx, project, tableId, json::Map{{p.unique, p.check.at(p.unique)}},
                                                  *row, def, &tx);
          NB_TRY(rows);
          // The log names the first row that was updated, by its stored id. If the value matched
          // no row by now, nothing is logged.
          if (!rows->empty())
            if (const std::string* first = TextOf(rows->front(), "id")) updated.emplace_back(*first, p.check);
          continue;
        }
        // Updates by id are left for the loop after the transaction, and rejected rows are done.
        if (p.fate != Fate::Insert) continue;
        auto clash = clashing(p, &tx);
        NB_TRY(clash);
        // The id is checked only when no unique value clashes, so one reason is given for each
        // row.
        auto taken = clash->empty() ? idTaken(p, i, &tx) : errors::Result<std::string>(std::string());
        NB_TRY(taken);
        if (!clash->empty() || !taken->empty()) {
          p.fate = Fate::Reject;
          p.why = clash->empty() ? *taken : errors::Sprintf("唯一字段[%s]值已存在", *clash);
          continue;
        }
        // An error here leaves the step and undoes the whole transaction, unlike a clash, which
        // rejects just its row.
        NB_TRY(insertTx(tx, p));
        inserted.emplace_back(p.id, p.doc);
      }
      return {};
    });
    NB_TRY(r);
    // Stored rows of clashing ids change through the row logic, checked above.
    for (Plan& p : plans) {
      // These rows pass through Update one at a time, after the transaction has ended, with the
      // row's id and the caller's identity filled in. The document is the update form, without
      // generated creator or time.
      if (p.fate != Fate::UpdateByID) continue;
      entity::InputParam up;
      up.ProjectID = project;
      up.UserID = c.UserID;
      up.TableId = tableId;
      up.Doc = p.check;
      up.ID = json::Value(p.id);
      up.RequestType = c.RequestType;
      up.RemoteAddr = c.RemoteAddr;
      NB_TRY(Update(c, up));
    }
  }
  // Logs are written only after the transaction succeeded, so no log names a row that was rolled
  // back. Rows updated by a unique value and inserted rows are logged alike.
  for (const auto& [id, doc] : updated) logRow(id, doc);
  for (const auto& [id, doc] : inserted) logRow(id, doc);

  // department rows replaced, overwritten or deleted reach their members
  if (read::HasFunction(def, "dataAuth")) RefreshDepartmentUsers(c.Ctx, project, tableId, {});

  // Updated rows count as successes along with inserted ones; only rejected rows go to the failure
  // list.
  std::int64_t success = 0;
  json::Array failList;
  for (const Plan& p : plans) {
    if (p.fate != Fate::Reject) {
      ++success;
      continue;
    }
    // The failed row goes back as it was read, without generated id, creator or time, plus the
    // reason under "importStatus".
    json::Map copy = p.row->copy;
    copy["importStatus"] = json::Value(p.why);
    failList.push_back(json::Value(std::move(copy)));
  }
  // The elements of a braced list are evaluated from left to right, so "failCount" is taken before
  // the list is moved away. Swapping the two would report zero.
  return json::Map{{"status", json::Value(kImportDone)},
                   {"successCount", json::Value(success)},
                   {"failCount", json::Value(static_cast<std::int64_t>(failList.size()))},
                   {"failList", json::Value::List(std::move(failList))}};
}

}  // namespace nb::internal::app::bll
