// The workbook import of rows (bll::RowImport): the column map by field
// title, the reading and checking of every sheet (before anything is
// deleted or written), the checks against stored rows and the inserts with
// their side rows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/app/bll/rows/b_row_bulk.h"
#include "internal/app/bll/rows/b_row_import.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/b_upload.h"
#include "internal/app/bll/rows/b_table_data_read.h"
#include "internal/app/bll/rows/detail/b_table_data_write.h"
#include "internal/app/module/require.h"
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

// Heading of a column that ImportExcel adds by hand when the table defines none of that title, so
// that such a column is recognised and its text lands under modifyUser.
constexpr const char* kModifyUserTitle = "更新人员";

// An absent key and a value of another kind both give nullopt, so callers keep their default; the
// text "true" does not count as a boolean here.
std::optional<bool> BoolOf(const json::Map& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.if_bool()) return std::nullopt;
  return *it->second.if_bool();
}
// Scalars become text through the shared formatter, while null, map and list entries are dropped,
// so the result can be shorter than the stored list. A missing or non-list member gives an empty
// vector.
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
  // Without a text type and a text title the property cannot be matched to a column, so it is left
  // out of the map and its cells are later ignored.
  const std::string* type = json::StringMember(p, "type");
  const std::string* title = json::StringMember(p, "title");
  if (!type || !title) return std::nullopt;
  entitys::ExcelColNameTypeExt d;
  d.Name = key;
  d.Type = *type;
  if (auto need = BoolOf(p, "need")) d.Required = *need;
  if (const std::string* ft = json::StringMember(p, "fieldType")) d.FieldType = *ft;
  // A select is settled first whatever its type: a select of type array gets its value and title
  // lists here and no relation settings from the branches below.
  if (d.FieldType == "select") {
    d.Enum1 = TextsOf(p, "enum1");
    d.EnumTitle1 = TextsOf(p, "enum_title1");
  } else if (d.Type == "array" || d.Type == "object") {
    auto relate = p.find("relate");
    if (const std::string* to = json::StringMember(p, "relateTo")) {
      // Built-in kinds map to a table id and the column whose text a cell holds. For example
      // "Department" gives RelateTo "dept", RelateName "name" and FieldType "department". A name
      // outside this list leaves RelateTo and RelateName empty and only sets FieldType.
      static const std::map<std::string, std::pair<std::string, std::string>> kPlatform = {
          {"Node", {"node", "name"}}, {"Model", {"model", "name"}}, {"User", {"user", "name"}},
          {"Department", {"dept", "name"}}, {"Role", {"role", "name"}}, {"Warning", {"warning", ""}}};
      if (auto it = kPlatform.find(*to); it != kPlatform.end()) {
        d.RelateTo = it->second.first;
        d.RelateName = it->second.second;
      }
      d.FieldType = text::ToLower(*to);
    } else if (relate != p.end() && relate->second.if_map()) {
      const json::Map& r = *relate->second.if_map();
      const json::Array* fields = r.count("fields") ? r.at("fields").if_list() : nullptr;
      if (const std::string* id = json::StringMember(r, "id")) {
        d.RelateTo = d.FieldType = *id;
        // Each key overwrites the one before, so RelateField ends as the last field's key. With
        // fields a and b it becomes b, while the fallback for RelateName below stops at the first
        // and gives a.
        if (fields)
          for (const auto& f : *fields)
            if (const std::string* k = f.if_map() ? json::StringMember(*f.if_map(), "key") : nullptr) d.RelateField = *k;
      }
      // An explicit relateName wins over the field list. Relation() later filters the related
      // table on this column to turn cell text into ids.
      if (const std::string* rn = json::StringMember(r, "relateName")) {
        d.RelateName = *rn;
      } else if (fields) {
        for (const auto& f : *fields)
          if (const std::string* k = f.if_map() ? json::StringMember(*f.if_map(), "key") : nullptr) {
            d.RelateName = *k;
            break;
          }
      }
    } else if (const std::string* ft = json::StringMember(p, "fieldType")) {
      // Reached only when the property names no relation. Convert branches on this value: "map" is
      // read as a place with coordinates, any other non-empty value as JSON text.
      d.SpecialObj = *ft;
    }
  } else if (d.Type == "number") {
    // Convert looks at DbType when a number cannot be read: "Double" stops the import, any other
    // value just leaves the cell out.
    if (const std::string* db = json::StringMember(p, "dbType")) d.DbType = *db;
  } else if (d.Type == "string") {
    if (const std::string* f = json::StringMember(p, "format")) d.Format = *f;
    if (d.Format == "custom")
      if (const std::string* l = json::StringMember(p, "layout")) d.Layout = *l;
  }
  if (auto u = BoolOf(p, "unique")) d.Unique = *u;
  return d;
}

// At most one blank removed at each end.
std::string TrimOneBlank(std::string s) {
  // "  a " becomes " a", since one blank goes from each end. The second test looks at emptiness
  // again because a lone blank is already gone after this line.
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
  // Both start equal. Plans are built from doc, while copy is what Summary hands back for a
  // refused row; line counts sheet rows from one.
  json::Map doc;
  json::Map copy;
  std::int64_t line = 0;
};

// Filled across all sheets read. A unique column enters uniqueKeys at its first non-blank cell in
// a known column, so a unique property the workbook gives no value for causes no checks later. The
// titles serve the messages of the uniqueness check.
struct Sheets {
  std::vector<Accepted> rows;
  std::vector<std::string> uniqueKeys;
  std::map<std::string, std::string> uniqueTitles;
};

}  // namespace

// The listed dependencies are dereferenced later without further tests, so a missing one has to
// fail here. A dependency added to Deps and used unconditionally belongs in this list too.
errors::Result<std::shared_ptr<RowImport>> RowImport::New(Deps deps) {
  NB_TRY(module::Check("bll::RowImport", {module::Required("Writes", deps.Writes),
                                          module::Required("Bulk", deps.Bulk),
                                          module::Required("TableSchemaModel", deps.TableSchemaModel),
                                          module::Required("TableDataModel", deps.TableDataModel),
                                          module::Required("Context", deps.Context),
                                          module::Required("Clock", deps.Clock)}));
  return std::shared_ptr<RowImport>(new RowImport(std::move(deps)));
}

// The map is keyed by title, not by property key, because the title row is all that links a cell
// to its property. When two properties share a title, the one visited later replaces the other.
errors::Result<json::Map> RowImport::getTableSchemaColsNameMapImport(const Caller& c, const std::string& tableId) {
  QueryOption q;
  q.Filter["id"] = json::Value(tableId);
  q.Project["schema"] = json::kOne;
  auto found = d_.TableSchemaModel->Query(c.Ctx, c.ProjectID, std::move(q));
  NB_TRY(found);
  json::Map out;
  // An unknown table or one without properties gives an empty map rather than an error; the import
  // then recognises just the column ImportExcel adds.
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
    // Describe has returned a value, which it does only for a property with a text title, so the
    // pointer dereferenced here is not null.
    out[*json::StringMember(*p.if_map(), "title")] = std::move(*v);
  }
  return out;
}

// The collection is checked before the upload is stored, so a request for a bad table leaves
// before any file work. After that come the column map and importExtExcel, which does the reading
// and the writes.
errors::Result<json::Map> RowImport::ImportExcel(const Caller& c, entity::InputParam& in) {
  NB_TRY(d_.TableDataModel->CheckCollection(c.Ctx, in.ProjectID, in.TableId));
  // The import outlives the request: a limit of its own.
  Caller run = c;
  // Identity and origin come from the input, not from the caller passed in; every later step takes
  // them from run.
  run.ProjectID = in.ProjectID;
  run.UserID = in.UserID;
  run.RemoteAddr = in.RemoteAddr;
  run.RequestType = in.RequestType;
  // 9999 seconds is 2 hours, 46 minutes and 39 seconds, counted from here and replacing whatever
  // deadline the caller carried.
  run.Deadline = Caller::Clock::now() + std::chrono::seconds(9999);

  auto upload = StoreUpload(in.File, in.FileName);
  NB_TRY(upload);
  // The path belongs to the stored upload, so upload stays in scope until the import has returned.
  const std::string path = (*upload)->Path();

  auto cols = getTableSchemaColsNameMapImport(run, in.TableId);
  NB_TRY(cols);
  // A property of the table with this title keeps its own description. The added type matches no
  // special branch in Convert, so the trimmed cell text is stored as it stands.
  if (!cols->count(kModifyUserTitle)) {
    entitys::ExcelColNameTypeExt m;
    m.Name = "modifyUser";
    m.Type = "modifyUser";
    auto v = json::ToValue(m);
    NB_TRY(v);
    (*cols)[kModifyUserTitle] = std::move(*v);
  }
  // importExtExcel sets this when the value rules refused a cell. It decides below whether the
  // error keeps its own code or is wrapped in the import's code.
  bool valueRefused = false;
  auto r = importExtExcel(run, path, *cols, in.TableId, in.NotSkip, in.ReplaceAll, &valueRefused);
  // a cell the row write would refuse is answered as the row write answers it
  if (!r && valueRefused) return errors::Err(r.error());
  if (!r) return errors::Err(errors::Wrap400Err(r.error(), kCodeImport));
  return r;
}

namespace {

// The sheets read into row documents; a bad cell, title or row stops.
class Reader {
 public:
  // Holds references to the models, the caller and the column map, so all of them must outlive the
  // reader. ImportRun::Read keeps it as a local for that reason.
  Reader(model::TableSchema& defs, model::TableData& rows, const Caller& c,
         const std::map<std::string, entitys::ExcelColNameTypeExt>& cols)
      : defs_(defs), rows_(rows), c_(c), cols_(cols), log_(logger::WithContext(c.Ctx)) {}

  // The sheets as they are read, row by row; a row without cells ends the
  // workbook (no later row or sheet is read).
  errors::Result<Sheets> Read(nb::pkg::xlsx::Reader& wb) {
    // Titles and their duplicate check start afresh for each sheet, while accepted rows and unique
    // keys gather in one result, so sheets may order their columns differently.
    Sheets out;
    bool ended = false;
    errors::OptErr failed;
    for (std::size_t i = 0; i < wb.Sheets().size() && !ended; ++i) {
      std::map<std::size_t, std::string> titles;
      std::set<std::string> seen;
      // false: the workbook ends here.
      auto take = [&](std::size_t k, const nb::pkg::xlsx::Row& row) -> errors::Result<bool> {
        // k counts from zero: row 0 is passed over whatever it holds, row 1 gives the titles, and
        // data starts at row 2, which is sheet row 3. An empty row 0 therefore does not end the
        // workbook.
        if (k == 0) return true;
        if (k == 1) {
          for (std::size_t j = 0; j < row.size(); ++j) {
            std::string title = text::Trim(row[j]);
            // Blank headings take part as well, so a second empty title cell stops the import like
            // any repeated title. The reported column counts from one: j = 2 is column 3.
            if (!seen.insert(title).second)
              return errors::Err(errors::New400ErrResponse(
                  kCodeImportTitleTwice, json::Value::Object({{"index", json::Value(std::int64_t(j + 1))}}),
                  "第%d列标题重复", j + 1));
            titles[j] = std::move(title);
          }
          return true;
        }
        // Only a row with no cells at all ends the reading. A row whose cells are merely blank
        // goes on to the blank check below and is refused there.
        if (row.empty()) return false;
        json::Map doc;
        std::size_t blankRequired = 0, blankOptional = 0;
        for (std::size_t m = 0; m < row.size(); ++m) {
          // The trimmed text decides whether the cell is blank and serves the plain types; the raw
          // text goes to Convert as well, because some formats treat their outer blanks
          // themselves.
          std::string txt = text::Trim(row[m]);
          auto title = titles.find(m);
          const entitys::ExcelColNameTypeExt* d = nullptr;
          if (title != titles.end())
            if (auto it = cols_.find(title->second); it != cols_.end()) d = &it->second;
          // Blank cells are counted only under known columns, apart for required and optional
          // ones, and then skipped, so the document gets no entry for them.
          if (d && txt.empty()) ++(d->Required ? blankRequired : blankOptional);
          if (txt.empty() || !d) continue;
          if (d->Unique && std::find(out.uniqueKeys.begin(), out.uniqueKeys.end(), d->Name) == out.uniqueKeys.end()) {
            out.uniqueKeys.push_back(d->Name);
            out.uniqueTitles[d->Name] = title->second;
          }
          // Success does not mean a value was stored: Convert leaves out many cells it cannot read
          // and the row is still accepted. An error here ends the whole import.
          NB_TRY(Convert(*d, title->second, row[m], txt, doc));
        }
        // Three cells that are all blank under optional columns give blankOptional 3 against size
        // 3, an empty row. One blank required cell is enough to stop by itself, however full the
        // rest of the row is.
        if (blankRequired > 0 || row.size() == blankOptional)
          return errors::Err(errors::New400ErrResponse(
              kCodeImportBlankRow, json::Value::Object({{"index", json::Value(std::int64_t(k + 1))}}),
              "第%d行存在未填写的必填项或整行为空", k + 1));
        out.rows.push_back({doc, doc, static_cast<std::int64_t>(k + 1)});
        return true;
      };
      // The callback can only tell the workbook reader to go on or stop, so an error from take is
      // carried out through failed and an ordinary end through ended.
      auto read = wb.Rows(i, [&](std::size_t k, nb::pkg::xlsx::Row& row) {
        auto more = take(k, row);
        if (!more) failed = more.error();
        else ended = !*more;
        return more && *more;
      });
      // Tested before read, because a stop asked for by the callback may look like a normal finish
      // to the workbook reader and the row's error would be lost.
      if (failed) return errors::Err(*failed);
      NB_TRY(read);
    }
    return out;
  }

 private:
  // The branches are tried in order and the first match decides, so special objects and relations
  // must stay ahead of the general JSON branch. Unreadable JSON, booleans, enum titles and most
  // numbers are left out of the row; failing dates, custom layouts, "Double" numbers and relation
  // lookups end the import.
  errors::Result<void> Convert(const entitys::ExcelColNameTypeExt& d, const std::string& title, const std::string& raw,
                               const std::string& txt, json::Map& doc) {
    if (d.SpecialObj == "map") return Coordinates(d, raw, doc);
    if (!d.SpecialObj.empty()) {
      // Bad JSON is logged and the column left out, so one faulty object does not stop the
      // workbook.
      auto v = json::Parse(raw);
      if (!v) {
        log_.Errorf("特殊对象(%s)解序列化失败:%s", d.FieldType, v.error().Error());
        return {};
      }
      doc[d.Name] = std::move(*v);
      return {};
    }
    // Applies to type object alone. An array property with a relation is read as JSON by the next
    // branch, so its cell must hold a JSON value rather than names.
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
        // The error names the column title, the word the user sees in the sheet, and not the
        // property key.
        if (d.DbType == "Double")
          return errors::Err(errors::Wrap400ErrResponse(
              n.error(), kCodeFloatValue, json::Value::Object({{"key", json::Value(title)}}), ""));
        return {};
      }
      doc[d.Name] = std::move(*n);
      return {};
    }
    if (d.Type == "boolean") {
      // The match is exact on the trimmed text: "TRUE" is taken, "True" or "1" is not, and then
      // the column stays absent instead of becoming false.
      if (txt == "是" || txt == "TRUE") doc[d.Name] = json::Value(true);
      else if (txt == "否" || txt == "FALSE") doc[d.Name] = json::Value(false);
      return {};
    }
    if (d.Type == "string" && (d.Format == "date" || d.Format == "time" || d.Format == "datetime")) {
      // Backslashes are dropped before the pattern is derived from the text, so 2024\-01\-05 is
      // read as 2024-01-05. A slash in the text picks the slash form. Pattern and parsing must use
      // the same cleaned string, or they would not line up.
      std::string s = TrimOneBlank(raw);
      s.erase(std::remove(s.begin(), s.end(), '\\'), s.end());
      std::string pattern = s.find('/') == std::string::npos ? nb::pkg::utils::FormatTimeFormatMDY(s)
                                                             : nb::pkg::utils::FormatTimeFormatSlash(s);
      auto t = timex::ConvertStringToTime(pattern, s, timex::Zone::Local());
      if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeTimeCondition));
      doc[d.Name] = json::Value(*t);
      return {};
    }
    if (d.Type == "string" && d.Format == "custom") {
      // Here the layout comes from the column and not from the text, and backslashes are kept,
      // since the layout may expect them.
      auto t = write::ParseLayout(d.Layout, TrimOneBlank(raw), timex::Zone::Local());
      if (!t) return errors::Err(errors::Wrap400Err(t.error(), kCodeTimeCondition));
      doc[d.Name] = json::Value(*t);
      return {};
    }
    if (d.Type == "string" && !d.Enum1.empty()) {
      // Titles pair with values by index, and the first equal title wins. With titles A, B, C and
      // values 1, 2, the cell "B" stores 2 and "C", which has no value, stores "C" itself. Text
      // matching no title leaves the column out.
      for (std::size_t i = 0; i < d.EnumTitle1.size(); ++i)
        if (d.EnumTitle1[i] == txt) {
          doc[d.Name] = json::Value(i < d.Enum1.size() ? d.Enum1[i] : txt);
          return {};
        }
      return {};
    }
    // Everything not claimed above ends here as trimmed text: plain strings, a select without
    // values and the added modifyUser column.
    doc[d.Name] = json::Value(txt);
    return {};
  }

  // "place (lng,lat)": the last parenthesised group gives the point.
  errors::Result<void> Coordinates(const entitys::ExcelColNameTypeExt& d, const std::string& raw, json::Map& doc) {
    // For "Park (A) (120.1,30.2)" the loop first takes "(A)", then moves past its ")" and takes
    // "(120.1,30.2)", which stands when no further "(" is found. The result is the name "Park (A)
    // " with lng 120.1 and lat 30.2.
    std::size_t open = std::string::npos, close = std::string::npos;
    for (std::size_t at = raw.find('('); at != std::string::npos; at = raw.find('(', at + 1)) {
      auto end = raw.find(')', at + 1);
      // A "(" that is not closed ends the search and keeps the group found before it, if there was
      // one.
      if (end == std::string::npos) break;
      // the shortest match from this "(" to the nearest ")"
      std::size_t inner = raw.rfind('(', end);
      // Going back from the ")" to the nearest "(" handles nesting: in "((1,2)" the scan starts at
      // position 0 but the group opens at 1, so it holds a single pair of parentheses.
      open = inner;
      close = end;
      at = end;
    }
    // Without a closed group the column is set to null explicitly, whereas the failures further
    // down log and leave it absent.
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
    // Text after a second comma is ignored: "(120.1,30.2,5)" still gives a latitude of 30.2.
    std::string latText = rest.substr(0, rest.find(','));
    // The whole text must be a number. strtod would skip a leading blank and stop quietly at
    // trailing text, so blanks at either end are refused first and the end pointer must reach the
    // terminator.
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
    doc[d.Name] = json::Value::Object({{"name", json::Value(place)}, {"lat", json::Value(*lat)}, {"lng", json::Value(*lng)}});
    return {};
  }

  // Names of related rows to their ids.
  errors::Result<void> Relation(const entitys::ExcelColNameTypeExt& d, const std::string& raw, json::Map& doc) {
    // The cell is split at commas without trimming, so "A,B" looks for A and B while "A, B" looks
    // for A and for B with a blank in front. A cell without a comma gives one piece.
    json::Array pieces;
    std::size_t start = 0;
    for (;;) {
      auto comma = raw.find(',', start);
      pieces.push_back(json::Value(raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    QueryOption q;
    // One query covers all the names, so the ids come back in the order of the query and not in
    // that of the cell.
    q.Filter[d.RelateName] = json::Value::Object({{"$in", json::Value::List(std::move(pieces))}});
    q.Project["id"] = json::kOne;
    entitys::TableSchema related;
    auto def = read::Definition(defs_, c_.Ctx, c_.ProjectID, d.RelateTo);
    NB_TRY(def);
    // A related table without a definition is not an error here; the query then runs with an empty
    // one.
    if (*def) related = **def;
    auto rows = rows_.Query(c_.Ctx, c_.ProjectID, d.RelateTo, q, {}, related);
    NB_TRY(rows);
    // Names that match no row add nothing, so the list may be shorter than the cell's or empty,
    // and a name shared by two rows adds both ids.
    json::Array ids;
    for (const auto& r : rows->second)
      if (const std::string* id = json::StringMember(r, "id")) ids.push_back(json::Value(*id));
    doc[d.Name] = json::Value::List(std::move(ids));
    return {};
  }

  model::TableSchema& defs_;
  model::TableData& rows_;
  const Caller& c_;
  const std::map<std::string, entitys::ExcelColNameTypeExt>& cols_;
  logger::Entry log_;
};

// Supplies the ids of rows that bring none and of the table records written beside them.
std::string NewID() { return json::ObjectID::New().Hex(); }

// A workbook past one of the import's bounds fails naming its setting.
errors::ResponseError ImportBoundNamed(const errors::ResponseError& err) {
  auto bound = nb::pkg::xlsx::BoundOf(err);
  // Other errors pass through unchanged, which lets the caller send every failure of opening or
  // reading through here.
  if (!bound) return err;
  std::string_view setting;
  // There is no default case: a bound added to the enum needs its setting here, or the message
  // ends in empty brackets.
  switch (*bound) {
    case nb::pkg::xlsx::Bound::Inflated: setting = "TableData.ImportMaxInflatedMB"; break;
    case nb::pkg::xlsx::Bound::Sheets: setting = "TableData.ImportMaxSheets"; break;
    case nb::pkg::xlsx::Bound::Rows: setting = "TableData.ImportMaxRows"; break;
    case nb::pkg::xlsx::Bound::Columns: setting = "TableData.ImportMaxColumns"; break;
    case nb::pkg::xlsx::Bound::Text: setting = "TableData.ImportMaxTextMB"; break;
  }
  return errors::Errorf("%s(%s)", err.Error(), setting);
}

// JSON text as the comparison key keeps types apart: the number 1 and the text "1" give different
// keys. A value that cannot be marshalled gives the empty key.
std::string ValueKey(const json::Value& v) { return json::MarshalValue(v).value_or(""); }

}  // namespace

namespace {

// One import on its way, in the order of its steps: the workbook read and
// checked, every row laid out, the caller's rights, then the writes
// (replace-all, or each row inserted, updated or refused), and the summary.
class ImportRun {
 public:
  ImportRun(const RowImport::Deps& d, const Caller& c, const std::string& tableId, bool updateClashes, bool replace)
      : d_(d), c_(c), project_(c.ProjectID), tableId_(tableId), updateClashes_(updateClashes), replace_(replace) {}

  // The workbook, the definition with its permission and creator (the add
  // check reads them) and every sheet, read and checked before any write.
  errors::Result<void> Read(const std::string& path, const json::Map& colsIn) {
    auto wb = nb::pkg::xlsx::Reader::Open(path, d_.Limits);
    // Bounds can be hit on opening or later while rows are read, so both errors are passed through
    // the naming step.
    if (!wb) return errors::Err(ImportBoundNamed(wb.error()));
    auto defOpt = d_.Writes->WriteDefinition(c_, tableId_);
    NB_TRY(defOpt);
    def_ = *defOpt ? **defOpt : entitys::TableSchema{};
    // A table without a stored definition goes on with a blank one, which still needs the table's
    // id for the steps that take only def_.
    if (def_.ID.empty()) def_.ID = tableId_;
    const bool device = read::HasFunction(def_, "device");

    std::map<std::string, entitys::ExcelColNameTypeExt> cols;
    // The column map arrives as JSON values, so each is read back into its typed form once, before
    // the rows, and not for every cell.
    for (const auto& [title, v] : colsIn) {
      entitys::ExcelColNameTypeExt d;
      NB_TRY(json::Read(v, d));
      cols.emplace(title, std::move(d));
    }
    Reader reader(*d_.TableSchemaModel, *d_.TableDataModel, c_, cols);
    auto sheets = reader.Read(**wb);
    if (!sheets) return errors::Err(ImportBoundNamed(sheets.error()));
    sheets_ = std::move(*sheets);
    // Checked after all sheets are read and only where the id is text; one bad id refuses the
    // whole import, not just its row.
    for (const auto& a : sheets_.rows)
      if (const std::string* id = json::StringMember(a.doc, "id"); id && device && nb::pkg::utils::HasSpecialCharacterUid(*id))
        return errors::Err(errors::New400Response(kCodeDeviceID, "设备编号必须为汉字、字母、数字、特殊字符!@$-_():"));
    return {};
  }

  // Every cell must fit its column before anything is written: the row and
  // its table record are laid out once here (and again on the transaction).
  errors::Result<void> Lay() {
    functions_ = def_.Function ? *def_.Function : std::vector<std::string>{};
    // The layouts keep a pointer to def_, so def_ must be complete by now and must not be replaced
    // afterwards. This is why Read has to run before Lay.
    layouts_.emplace(&def_, *d_.Clock);
    plans_.reserve(sheets_.rows.size());
    const auto rules = write::ValueRules(def_);
    for (const Accepted& a : sheets_.rows) {
      Plan p;
      // The plan points into sheets_.rows; that vector must not grow or be reordered once plans
      // exist.
      p.row = &a;
      Prepare(a, p);
      // the row write's value rules, so that a cell is refused in the row
      // write's own code and words, with its line
      for (json::Map* doc : {&p.doc, &p.check})
        if (auto r = d_.Writes->ApplyValueRules(c_, tableId_, *doc, nullptr, rules); !r) {
          valueRefused_ = true;
          return errors::Err(AtLine(a, r.error()));
        }
      // A trial run whose result is dropped. Building from a copy keeps p.doc as the later steps
      // need it.
      json::Map layoutDoc = p.doc;
      if (auto row = layouts_->Build(layoutDoc); !row)
        return errors::Err(AtLine(a, errors::Wrap400Err(row.error(), kCodeRowRecord)));
      // The side record is tried as well, with a throwaway id; InsertTx makes the real one with
      // its own id and the creator.
      json::Map rec{{"id", json::Value(NewID())}, {"tableInfo", json::Value(tableId_)}, {"tableData", json::Value(p.id)}};
      if (auto r = model::FillRecordRow(rec, functions_); !r)
        return errors::Err(AtLine(a, errors::Wrap400Err(r.error(), kCodeRowRecord)));
      plans_.push_back(std::move(p));
    }
    return {};
  }

  // The caller's add right (the same for every new row), then the
  // department tables the rows may name, read before the transactions.
  errors::Result<void> Rights() {
    if (auto allowed = d_.Writes->AddAllowed(c_, def_); !allowed) {
      // A refusal to add is kept instead of returned, because a merge in which every row updates a
      // stored one does not need that right. Other errors end the import at once.
      if (allowed.error().Code != kCodeAddRefused) return errors::Err(allowed.error());
      addRefused_ = allowed.error();
    } else if (*allowed) {
      addRefused_ = errors::New400Response(kCodeAddRefused, "当前用户不能进行添加操作");
    }
    auto deptTables = d_.TableSchemaModel->GetDeptTypeTable(c_.Ctx, project_);
    NB_TRY(deptTables);
    // Read once and lent to each insert, so that planning departments does not fetch the same
    // definitions row by row.
    deptDefs_ = std::move(*deptTables);
    return {};
  }

  // Replace-all: every new row needs the add right (the delete narrows
  // itself); delete, check against what remains and insert in one
  // transaction, under the table's write lock.
  errors::Result<void> ReplaceAll() {
    // All fates are still Insert at this point, so this tests the add right alone, and does so
    // before the delete is prepared.
    for (const Plan& p : plans_) NB_TRY(Permitted(p));
    // Left without a filter, so the delete addresses the whole table.
    QueryOption all;
    auto step = d_.Bulk->PrepareDeleteMany(c_, tableId_, all);
    if (!step) return errors::Err(errors::Errorf("删除数据表 %s 全部记录失败:%s", tableId_, step.error().Error()));
    // Tells the code after the transaction whether the failure came from the delete step, since
    // the step itself returns the store's error without the delete message.
    bool deleting = false;
    auto r = d_.TableDataModel->Transaction(project_, [&](service::reldb::Tx& tx) -> errors::Result<void> {
      // The step can be run again after a repair. Keys left from a first run would make every row
      // look like a duplicate, so the sets and the log list start empty each time.
      inserted_.clear();
      takenIDs_.clear();
      takenValues_.clear();
      // Taken before the delete and the reading of what remains, so that no other holder of this
      // lock adds rows between the check and the inserts.
      NB_TRY(model::TableData::LockTableTx(tx, c_.Ctx, project_, tableId_));
      // the store's own error, so that a missing side table is repaired
      deleting = true;
      NB_TRY((*step)(tx));
      deleting = false;
      // rows a narrowed caller could not delete stay
      auto remain = d_.TableDataModel->ReadRows(&tx, c_.Ctx, project_, tableId_, QueryOption{}, def_);
      NB_TRY(remain);
      for (const auto& row : *remain) {
        if (const std::string* id = json::StringMember(row, "id")) takenIDs_.insert(*id);
        // A stored null does not claim the value, so several rows may lack a unique field.
        for (const auto& u : sheets_.uniqueKeys)
          if (auto it = row.find(u); it != row.end() && !it->second.is_null())
            takenValues_.insert({u, ValueKey(it->second)});
      }
      for (std::size_t i = 0; i < plans_.size(); ++i) {
        Plan& p = plans_[i];
        // Set again on each run, because an earlier run may have left the row rejected.
        p.fate = Fate::Insert;
        for (const auto& u : sheets_.uniqueKeys) {
          auto it = p.doc.find(u);
          if (it == p.doc.end()) continue;
          // The insert tests and claims in one go: second is false when a remaining row or an
          // earlier row of the workbook already holds this key and value.
          if (!takenValues_.insert({u, ValueKey(it->second)}).second) {
            p.fate = Fate::Reject;
            p.why = errors::Sprintf("唯一字段[%s]值已存在", u);
            break;
          }
        }
        if (p.fate == Fate::Reject) continue;
        if (!takenIDs_.insert(p.id).second) {
          p.fate = Fate::Reject;
          p.why = errors::Sprintf("第%d行记录编号(%s)错误:%s", static_cast<long long>(i + 3), p.id,
                                  errors::Sprintf("编号[%s]已被占用", p.id));
          continue;
        }
        // An error here rolls back the delete and all the inserts, whereas a Reject above merely
        // skips its row and shows up in the summary.
        NB_TRY(InsertTx(tx, p));
        inserted_.emplace_back(p.id, p.doc);
      }
      return {};
    });
    if (!r && deleting)
      return errors::Err(errors::Errorf("删除数据表 %s 全部记录失败:%s", tableId_, r.error().Error()));
    NB_TRY(r);
    return {};
  }

  // Without replace-all: each row's fate against the stored rows and the
  // rows before it; the caller may do all of it, or the import writes
  // nothing; then the writes, and the updates of stored rows of clashing ids.
  errors::Result<void> Merge() {
    // Fates are settled without the lock so that rights can be checked for the whole workbook
    // before the first write. One row the caller may not write stops everything.
    NB_TRY(PlanFates());
    for (Plan& p : plans_) {
      NB_TRY(Permitted(p));
      // WriteFates may change fate and may run more than once, so the plan made here is kept apart
      // as its starting point.
      p.planned = p.fate;
    }
    NB_TRY(WriteFates());
    return UpdateClashingIDs();
  }

  // The logs of the written rows and the department upkeep.
  void Logged() {
    // Rows updated by value and inserted rows are logged under the same log type. Rows of
    // UpdateByID are in neither list; they went through Writes->Update.
    for (const auto& [id, doc] : updated_) LogRow(id, doc);
    for (const auto& [id, doc] : inserted_) LogRow(id, doc);
    // department rows replaced, overwritten or deleted reach their members
    if (read::HasFunction(def_, "dataAuth")) d_.Context->RefreshDepartmentUsers(c_, tableId_, {});
  }

  json::Map Summary() const {
    std::int64_t success = 0;
    json::Array failList;
    for (const Plan& p : plans_) {
      // Three rows with one rejected give successCount 2 and failCount 1. Each failed row goes
      // back as it was read, with the reason added as importStatus, so generated ids and creation
      // times do not show.
      if (p.fate != Fate::Reject) {
        ++success;
        continue;
      }
      json::Map copy = p.row->copy;
      copy["importStatus"] = json::Value(p.why);
      failList.push_back(json::Value(std::move(copy)));
    }
    // Entries of a braced list are evaluated left to right, so failCount is taken before failList
    // is moved. Putting the list ahead of the count would count a moved-from array.
    return json::Map{{"status", json::Value(kImportDone)},
                     {"successCount", json::Value(success)},
                     {"failCount", json::Value(static_cast<std::int64_t>(failList.size()))},
                     {"failList", json::Value::List(std::move(failList))}};
  }

  bool replace() const { return replace_; }
  // Whether the import was refused by the row write's value rules: the
  // refusal is answered in the row write's code.
  bool valueRefused() const { return valueRefused_; }

 private:
  // What becomes of each row, in workbook order.
  enum class Fate { Insert, UpdateByValue, UpdateByID, Reject };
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

  // A refusal of the whole import, naming the sheet row it concerns.
  static errors::ResponseError AtLine(const Accepted& a, const errors::ResponseError& e) {
    // Missing parts are filled in, status 400 and the import's code, while the error's own data is
    // kept and the sheet row added as index, replacing an index already there.
    std::int64_t status = e.StatusCode ? e.StatusCode : 400;
    json::Map data;
    if (e.Data && e.Data->if_map()) data = *e.Data->if_map();
    data["index"] = json::Value(a.line);
    return errors::NewResponse(status, e.Code ? e.Code : kCodeImport, json::Value::Object(std::move(data)),
                               "第%d行: %s", static_cast<long long>(a.line), e.Error());
  }

  // A row ready for its insert: its document with id, creator and time.
  void Prepare(const Accepted& a, Plan& p) const {
    p.doc = a.doc;
    // Only a text id is kept. A missing id or one of another kind is replaced by a generated one,
    // and p.id and the document must agree from here on.
    if (const std::string* s = json::StringMember(p.doc, "id")) p.id = *s;
    else p.doc["id"] = json::Value(p.id = NewID());
    // Built from the row as read and not from p.doc, so the creator and creation time filled in
    // below do not reach an update and overwrite the stored ones.
    p.check = a.doc;
    p.check["id"] = json::Value(p.id);
    if (auto it = p.doc.find("creator"); it == p.doc.end()) {
      p.doc["creator"] = json::Value(c_.UserID);
    } else if (const json::Map* m = it->second.if_map(); m && m->count("id")) {
      // A creator given as an object is reduced to its id: {"id":"u1"} becomes "u1". An object
      // without an id stays as it is.
      it->second = m->at("id");
    }
    if (auto it = p.doc.find("createTime"); it == p.doc.end()) {
      // An absent time becomes the current one. Text is parsed in the local zone, and text that
      // cannot be parsed is left for the layout step to judge.
      p.doc["createTime"] = json::Value(d_.Writes->Now());
    } else if (const std::string* s = it->second.if_string()) {
      if (auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(*s), *s, timex::Zone::Local())) it->second = *t;
    }
  }

  // Whether the caller's edit narrowing admits every stored row the filter
  // selects.
  errors::Result<bool> MayEdit(const json::Map& filter) {
    QueryOption all;
    all.Filter = filter;
    // Copied before the narrowing and before all is moved into its read, so the two queries differ
    // only by the caller's limits.
    QueryOption mine = all;
    auto seen = d_.Writes->Narrow(c_, def_, mine);
    NB_TRY(seen);
    auto stored = d_.TableDataModel->ReadRows(nullptr, c_.Ctx, project_, tableId_, std::move(all), def_);
    NB_TRY(stored);
    // A filter that selects nothing has no row to protect, so this comes before the test of
    // whether the caller sees anything at all.
    if (stored->empty()) return true;
    if (!*seen) return false;
    auto inside = d_.TableDataModel->ReadRows(nullptr, c_.Ctx, project_, tableId_, std::move(mine), def_);
    NB_TRY(inside);
    // With three stored rows and two inside the caller's limits the answer is no: an update by
    // filter would reach the third row too.
    return inside->size() == stored->size();
  }

  // The line's refusal when the caller may not give the row its fate.
  errors::Result<void> Permitted(const Plan& p) {
    // Inserts need just the add right, rejected rows need none, and updates are tested against the
    // stored rows they will reach.
    if (p.fate == Fate::Insert && addRefused_) return errors::Err(AtLine(*p.row, *addRefused_));
    if (p.fate != Fate::UpdateByValue && p.fate != Fate::UpdateByID) return {};
    // Must select the same rows as the later write: by id for UpdateByID, by the clashing value
    // for UpdateByValue, as in WriteFates.
    json::Map filter = p.fate == Fate::UpdateByID ? json::Map{{"id", json::Value(p.id)}}
                                                  : json::Map{{p.unique, p.check.at(p.unique)}};
    auto ok = MayEdit(filter);
    NB_TRY(ok);
    if (!*ok) return errors::Err(AtLine(*p.row, errors::ErrNoPerm));
    return {};
  }

  // The unique values of a row against the stored rows (s: the handle);
  // the first clashing key, or "".
  errors::Result<std::string> Clashing(const Plan& p, service::reldb::Access* s) {
    // The handle decides the view: null reads outside a transaction while planning, and the
    // transaction's own handle also sees rows inserted earlier in it.
    for (const auto& u : sheets_.uniqueKeys) {
      auto it = p.check.find(u);
      if (it == p.check.end()) continue;
      auto unique = d_.TableDataModel->CheckUniqueField(c_.Ctx, project_, tableId_, json::Value(p.id), u, it->second,
                                                        json::Value(sheets_.uniqueTitles[u]), s);
      if (unique) continue;
      // A taken value is an answer and gives the key; any other error is a failure of the check
      // and ends the import.
      if (unique.error().Code != model::kCodeValueTaken) return errors::Err(unique.error());
      return u;
    }
    return std::string();
  }

  // An empty text means the id is free, otherwise it is the reason shown to the user. Only the
  // taken and blank codes count as a refusal of the row; other errors are passed on.
  errors::Result<std::string> IDTaken(const Plan& p, std::size_t i, service::reldb::Access* s) {
    auto r = d_.TableDataModel->CheckID(c_.Ctx, project_, tableId_, p.id, "", s);
    if (r) return std::string();
    if (r.error().Code != model::kCodeRowIDTaken && r.error().Code != model::kCodeRowIDBlank)
      return errors::Err(r.error());
    return errors::Sprintf("第%d行记录编号(%s)错误:%s", static_cast<long long>(i + 3), p.id, r.error().Error());
  }

  // The writes of one new row on a transaction.
  errors::Result<void> InsertTx(service::reldb::Tx& tx, const Plan& p) {
    // Works on copies and leaves the plan untouched, so that the transaction can run again from
    // the same plan.
    json::Map doc = p.doc;
    // Done before the layout is built, so any change it makes to doc also reaches the stored row.
    auto parents = model::TableData::GetParentRecord(json::Value(p.id), doc, def_).first;
    json::Map layoutDoc = doc;
    auto row = layouts_->Build(layoutDoc);
    if (!row) return errors::Err(errors::Wrap400Err(row.error(), kCodeRowRecord));
    entity::InputParam in;
    in.ProjectID = project_;
    in.TableId = tableId_;
    in.UserID = c_.UserID;
    in.Doc = doc;
    const bool device = read::HasFunction(def_, "device");
    if (auto r = d_.TableDataModel->CreateWrapTx(tx, c_.Ctx, json::Value(p.id), *row, in, parents, device); !r)
      return r;
    // the departments the row names list it, in the same transaction
    auto depts = write::PlanDepartments({d_.TableSchemaModel.get(), d_.TableDataModel.get()}, c_.Ctx, project_, def_, false, p.id, p.doc, nullptr, false,
                                        {.rows = &tx, .depts = &deptDefs_});
    // The plan was read through tx, so it takes in department changes made for earlier rows of
    // this workbook; it has to be applied before the next row is planned.
    if (!depts) return errors::Err(errors::Wrap400Err(depts.error(), kCodeImportRowWrite));
    NB_TRY(write::ApplyDepartmentsTx(tx, c_.Ctx, project_, *depts));
    // Ties the row to its table through tableInfo and tableData. The creator is the one Prepare
    // settled, which may come from the sheet and not be the importing user.
    json::Map rec{{"id", json::Value(NewID())},
                  {"creator", doc.count("creator") ? doc.at("creator") : json::Value()},
                  {"tableInfo", json::Value(tableId_)},
                  {"tableData", json::Value(p.id)}};
    auto recRow = model::FillRecordRow(rec, functions_);
    if (!recRow) return errors::Err(errors::Wrap400Err(recRow.error(), kCodeRowRecord));
    return model::TableData::CreateTableRecordTx(tx, c_.Ctx, project_, *recRow);
  }

  // Each row's fate against the stored rows and the rows before it.
  errors::Result<void> PlanFates() {
    // Unique values are looked at first, key by key, and the first clash decides the row. The id
    // is examined only when no value clashed.
    for (std::size_t i = 0; i < plans_.size(); ++i) {
      Plan& p = plans_[i];
      bool handled = false;
      for (const auto& u : sheets_.uniqueKeys) {
        auto it = p.check.find(u);
        if (it == p.check.end()) continue;
        // A value claimed by an earlier row of this workbook is a repeat and is rejected even when
        // clashes are to be updated, since that row is not stored yet.
        bool repeat = takenValues_.count({u, ValueKey(it->second)}) > 0;
        if (!repeat) {
          // The copy carries a single unique key, so Clashing answers for this key alone and the
          // loop keeps its order.
          Plan one = p;
          one.check = {{"id", json::Value(p.id)}, {u, it->second}};
          auto clash = Clashing(one, nullptr);
          NB_TRY(clash);
          if (clash->empty()) continue;
        }
        handled = true;
        if (updateClashes_ && !repeat) {
          // Such a row claims nothing in takenValues_. A later row with the same value is planned
          // as another update of the same stored row, and its write comes after this one.
          p.fate = Fate::UpdateByValue;
          p.unique = u;
        } else {
          p.fate = Fate::Reject;
          p.why = errors::Sprintf("唯一字段[%s]值已存在", u);
        }
        break;
      }
      if (handled) continue;
      auto taken = takenIDs_.count(p.id) ? errors::Result<std::string>(errors::Sprintf(
                                               "第%d行记录编号(%s)错误:%s", static_cast<long long>(i + 3), p.id,
                                               errors::Sprintf("编号[%s]已被占用", p.id)))
                                         : IDTaken(p, i, nullptr);
      NB_TRY(taken);
      if (taken->empty()) {
        // Only rows that will be inserted claim their id and values, for the comparison with the
        // rows after them.
        takenIDs_.insert(p.id);
        for (const auto& u : sheets_.uniqueKeys)
          if (auto it = p.row->doc.find(u); it != p.row->doc.end()) takenValues_.insert({u, ValueKey(it->second)});
        p.fate = Fate::Insert;
      } else if (updateClashes_ && !takenIDs_.count(p.id)) {
        // Reached when the id belongs to a stored row. An id claimed earlier in the workbook falls
        // through to the rejection, for the same reason as a repeated value.
        p.fate = Fate::UpdateByID;
      } else {
        p.fate = Fate::Reject;
        p.why = *taken;
      }
    }
    return {};
  }

  // The unique checks again and the writes, under the table's write lock:
  // a row another import stored meanwhile is refused here. Errors leave
  // the step as the store gave them, so that a missing side table is
  // repaired and the step run again (the transaction answers 120020016).
  errors::Result<void> WriteFates() {
    return d_.TableDataModel->Transaction(project_, [&](service::reldb::Tx& tx) -> errors::Result<void> {
      // Both lists feed the logs, so a repeated run must not leave entries from the attempt that
      // was rolled back.
      inserted_.clear();
      updated_.clear();
      NB_TRY(model::TableData::LockTableTx(tx, c_.Ctx, project_, tableId_));
      for (std::size_t i = 0; i < plans_.size(); ++i) {
        Plan& p = plans_[i];
        // Goes back to the planned fate, because an earlier run of this step may have turned an
        // insert into a rejection.
        p.fate = p.planned;
        if (p.fate == Fate::UpdateByValue) {
          json::Map layoutDoc = p.check;
          // p.id may be a generated id that no stored row has; with it removed the update leaves
          // the stored id alone.
          layoutDoc.erase("id");
          auto row = layouts_->Build(layoutDoc);
          if (!row) return errors::Err(errors::Wrap400Err(row.error(), kCodeRowRecord));
          auto rows = d_.TableDataModel->UpdateWhere(c_.Ctx, project_, tableId_,
                                                     json::Map{{p.unique, p.check.at(p.unique)}}, *row, def_, &tx);
          NB_TRY(rows);
          // The id for the log comes from the row the store returned, for the same reason, and no
          // log entry is made when nothing matched.
          if (!rows->empty())
            if (const std::string* first = json::StringMember(rows->front(), "id")) updated_.emplace_back(*first, p.check);
          continue;
        }
        // Rejected rows need no write, and rows of UpdateByID wait for UpdateClashingIDs.
        if (p.fate != Fate::Insert) continue;
        auto clash = Clashing(p, &tx);
        NB_TRY(clash);
        auto taken = clash->empty() ? IDTaken(p, i, &tx) : errors::Result<std::string>(std::string());
        NB_TRY(taken);
        if (!clash->empty() || !taken->empty()) {
          // A late clash rejects the row even when clashes are to be updated: Permitted has tested
          // it as an insert, not whether the caller may edit the stored row it now meets.
          p.fate = Fate::Reject;
          p.why = clash->empty() ? *taken : errors::Sprintf("唯一字段[%s]值已存在", *clash);
          continue;
        }
        NB_TRY(InsertTx(tx, p));
        inserted_.emplace_back(p.id, p.doc);
      }
      return {};
    });
  }

  // Stored rows of clashing ids change through the row logic, checked above.
  errors::Result<void> UpdateClashingIDs() {
    // Runs after the transaction has returned, one call per row. It hands over check, so the
    // stored creator and creation time are not replaced by import defaults.
    for (Plan& p : plans_) {
      if (p.fate != Fate::UpdateByID) continue;
      entity::InputParam up;
      up.ProjectID = project_;
      up.UserID = c_.UserID;
      up.TableId = tableId_;
      up.Doc = p.check;
      up.ID = json::Value(p.id);
      up.RequestType = c_.RequestType;
      up.RemoteAddr = c_.RemoteAddr;
      NB_TRY(d_.Writes->Update(c_, up));
    }
    return {};
  }

  void LogRow(const std::string& id, const json::Map& doc) {
    // Requests of type "service" write no row log; everything else in the import is the same for
    // them.
    if (c_.RequestType == "service") return;
    d_.Writes->writeExtLog(Caller{.Ctx = c_.Ctx, .ProjectID = project_, .UserID = c_.UserID, .RemoteAddr = c_.RemoteAddr},
                         kLogRowAdd, kLogRowAdd, json::Value(id),
                         ExtLogRecord{json::Value(doc), json::Value::Object(), tableId_});
  }

  // These three refer to objects of the caller, and project_ points into c_, so the run must not
  // outlive either. The table id is copied.
  const RowImport::Deps& d_;
  const Caller& c_;
  const std::string& project_;
  const std::string tableId_;
  const bool updateClashes_;
  const bool replace_;
  bool valueRefused_ = false;

  // layouts_ points at this member, so neither it nor the whole run may be copied or moved once
  // Lay has started.
  entitys::TableSchema def_;
  Sheets sheets_;
  std::vector<std::string> functions_;
  std::optional<write::WriteLayouts> layouts_;  // rows alike share their layout
  std::vector<Plan> plans_;
  // Set by Rights when the caller may not add; it becomes an error only when Permitted meets a row
  // that is to be inserted.
  std::optional<errors::ResponseError> addRefused_;
  std::vector<entitys::TableSchema> deptDefs_;
  // Rows of this workbook already taken (ids and unique values).
  std::set<std::string> takenIDs_;
  std::set<std::pair<std::string, std::string>> takenValues_;
  std::vector<std::pair<std::string, json::Map>> inserted_, updated_;
};

}  // namespace

// Each step relies on the one before: Lay needs the definition and rows from Read, Permitted needs
// Rights, and Logged needs the lists the writes fill. Any error before the writes leaves the
// stored rows unchanged.
errors::Result<json::Map> RowImport::importExtExcel(const Caller& c, const std::string& path, const json::Map& cols,
                                                    const std::string& tableId, const std::string& notSkip,
                                                    const std::string& replaceAll, bool* valueRefused) {
  // Only the exact text "true" switches an option on; "True", "1" or an empty text leaves it off.
  ImportRun run(d_, c, tableId, notSkip == "true", replaceAll == "true");
  NB_TRY(run.Read(path, cols));
  if (auto laid = run.Lay(); !laid) {
    // Written only when Lay fails, so the caller has to start it as false.
    if (valueRefused) *valueRefused = run.valueRefused();
    return errors::Err(laid.error());
  }
  NB_TRY(run.Rights());
  NB_TRY(run.replace() ? run.ReplaceAll() : run.Merge());
  run.Logged();
  return run.Summary();
}

}  // namespace nb::internal::app::bll
