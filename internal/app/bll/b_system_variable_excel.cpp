// The workbook uploads of system variables: read whole, checked whole,
// then saved row by row through the single writes.

#include <xlsxwriter.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/app/bll/b_system_variable.h"
#include "internal/app/bll/b_upload.h"
#include "json/json.h"
#include "json/text.h"
#include "logger/logger.h"
#include "pkg/xlsx/xlsx.h"
#include "service/app/registrar.h"
#include "service/util/numberx/numberx.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace numberx = service::util::numberx;

namespace {

struct SheetRow {
  std::size_t Index = 0;  // the row's number in its sheet
  json::Map Rec;          // name, uid, id, type, value as the row shows them
};

// Kept holds the rows that go on to the checks. FailList starts with the rows whose number could
// not be converted, and the callers append their own refusals to it, so one list reaches the
// answer.
struct ReadOut {
  std::vector<SheetRow> Kept;
  json::Array FailList;
};

// The error with the row it is about beside its own data.
errors::ResponseError AtRow(errors::ResponseError e, std::size_t index) {
  // Data that is not a map is dropped, since the row number needs a map to sit in. Data {"name":
  // "A"} on row 3 becomes {"name": "A", "index": 3}.
  json::Map data;
  if (e.Data && e.Data->is_map_kind())
    if (const auto* m = e.Data->if_map()) data = *m;
  data["index"] = json::Value(static_cast<std::int64_t>(index));
  e.Data = json::Value(std::move(data));
  return e;
}

errors::ResponseError SheetError(std::int64_t code, std::size_t index) {
  return errors::New400ErrResponse(code, json::Value::Object({{"index", json::Value(static_cast<std::int64_t>(index))}}),
                                   "");
}

// Every sheet from its second row; a row without cells, or one without name
// and code (update: without name), ends the reading.
errors::Result<ReadOut> ReadRows(const std::string& path, bool update) {
  auto wb = nb::pkg::xlsx::Reader::Open(path);
  NB_TRY(wb);
  ReadOut out;
  // The codes seen so far and both stop flags live outside the sheet loop. A code repeated on a
  // second sheet is therefore still refused, and an end row on one sheet also keeps the later
  // sheets from being read.
  std::set<std::string> ids;
  std::optional<errors::ResponseError> stop;
  bool ended = false;
  for (std::size_t sheet = 0; sheet < (*wb)->Sheets().size() && !ended && !stop; ++sheet) {
    auto r = (*wb)->Rows(sheet, [&](std::size_t i, nb::pkg::xlsx::Row& cells) {
      if (i == 0) return true;
      // Row numbers count from 1 as a spreadsheet shows them, so the first row after the header is
      // reported as 2.
      const std::size_t index = i + 1;
      if (cells.empty()) return !(ended = true);
      SheetRow row{index, {}};
      // Counts how many leading cells are blank without a gap: 1 for the name, 2 for name and
      // code, 3 for name, code and type. A blank cell after a filled one breaks the run and is an
      // error, not the end of the data.
      int blank = 0;
      row.Rec["name"] = json::Value(cells[0]);
      if (text::Trim(cells[0]).empty()) blank = 1;
      if (cells.size() > 1) {
        if (text::Trim(cells[1]).empty()) {
          // Both exits return false to stop the reader, but stop carries a refusal of the whole
          // workbook while ended is a normal finish. A row "A", "" is refused here; a row "", ""
          // goes on with blank at 2.
          if (blank != 1) return (stop = SheetError(kCodeVariableSheetUid, index)), false;
          blank = 2;
        }
        row.Rec["uid"] = json::Value(cells[1]);
        // The code also serves as the record's id, which the duplicate test below and the import's
        // lookup use. Trimming only decides whether the cell is blank; the stored text keeps its
        // spaces.
        row.Rec["id"] = json::Value(cells[1]);
      }
      if (cells.size() > 2) {
        if (text::Trim(cells[2]).empty()) {
          // A row "", "c1", "" has blank at 1 here and is refused for its type, even in an update
          // where the missing name alone would have ended the reading.
          if (blank != 2) return (stop = SheetError(kCodeVariableSheetType, index)), false;
          blank = 3;
        }
        row.Rec["type"] = json::Value(cells[2]);
      }
      if (cells.size() > 3) {
        const std::string v = text::Trim(cells[3]);
        if (numberx::IsNumber(v)) {
          auto n = numberx::FormatStringToNumber(v);
          // A failed conversion costs only this row: it is listed and reading goes on. The row
          // leaves before the duplicate test, so its code is not recorded as seen.
          if (!n) {
            std::string why = errors::Sprintf("导入的表格中第%d行存在错误系统变量数值:%s", static_cast<int>(index),
                                              n.error().Error());
            logger::Infof("%s", why);
            out.FailList.emplace_back(json::Map{{"importStatus", json::Value(why)}});
            return true;
          }
          row.Rec["value"] = std::move(*n);
        } else {
          // A blank value cell counts as the number 0, whereas a row with no fourth cell gets no
          // value key at all.
          row.Rec["value"] = v.empty() ? json::Value(std::int64_t{0}) : json::Value(v);
        }
      }
      if (blank >= (update ? 1 : 2)) return !(ended = true);
      if (const auto* id = row.Rec.count("id") ? row.Rec["id"].if_string() : nullptr)
        if (!ids.insert(*id).second) return (stop = SheetError(kCodeVariableSheetTwice, index)), false;
      out.Kept.push_back(std::move(row));
      return true;
    });
    NB_TRY(r);
  }
  // Checked after the loop because the callback can only answer true or false. The rows and
  // failures gathered so far are discarded with the refusal.
  if (stop) return errors::Err(std::move(*stop));
  return out;
}

// The record of a row: numbers as the decimals a JSON body would carry.
errors::Result<entitys::SystemVariableSchema> RecordOf(const json::Map& rec) {
  // Going through JSON text lets the schema's own decoding fill the fields, so keys absent from
  // the row stay at their defaults. An integer cell 2 ends up as the double 2.0.
  auto text = json::MarshalValue(json::Value(rec));
  NB_TRY(text);
  entitys::SystemVariableSchema out;
  NB_TRY(json::Unmarshal(*text, out));
  if (const auto* i = out.Value.if_int()) out.Value = json::Value(static_cast<double>(*i));
  return out;
}

json::Map Result(const char* status, std::int64_t saved, const json::Array& failed) {
  return {{"status", json::Value(status)},
          {"successCount", json::Value(saved)},
          {"failCount", json::Value(static_cast<std::int64_t>(failed.size()))},
          {"failList", json::Value(failed)}};
}

// One save the check phase admitted: a new variable or a change of id.
struct Planned {
  // Kept so that a refusal during the save phase can still name its sheet row.
  std::size_t Index;
  std::string UpdateID;  // empty: a create
  entitys::SystemVariableSchema Rec;
};

}  // namespace

// Works in two phases: each row is checked and turned into a planned create or update, then the
// plan is saved in sheet order. Rows listed as failed never enter the plan and do not stop the
// others, while a check error ends the import with nothing saved.
errors::Result<json::Map> SystemVariable::ImportExcel(const Caller& in, const std::string& notSkip,
                                                      const std::string& content, const std::string& fileName) {
  Caller c = in;
  // The longer deadline, about 2 hours 46 minutes, is set on a copy, so the caller's own deadline
  // is unchanged. It covers the checks as well as the saves.
  c.Deadline = Caller::Clock::now() + std::chrono::seconds(9999);
  auto upload = StoreUpload(content, fileName);
  NB_TRY(upload);
  auto read = ReadRows((*upload)->Path(), false);
  NB_TRY(read);

  // Every row checked before the first save.
  std::vector<Planned> plan;
  std::set<std::string> names;
  for (auto& row : read->Kept) {
    auto rec = RecordOf(row.Rec);
    if (!rec) return errors::Err(AtRow(rec.error(), row.Index));
    // Happens for a row without a code cell, since the id is otherwise the code.
    if (rec->ID.empty()) rec->ID = json::ObjectID::New().Hex();
    auto [holder, free] = d_.SystemVariableModel->CheckUID(c.Ctx, c.ProjectID, rec->ID);
    // The lookup has three outcomes: free, taken with the holder's id, or an error with no holder.
    // Only the last ends the import here; a taken code is handled below.
    if (!free && holder.empty()) return errors::Err(AtRow(free.error(), row.Index));
    Planned p{row.Index, "", std::move(*rec)};
    if (!free) {
      if (text::Trim(notSkip) != "true") {
        json::Map failed = row.Rec;
        failed["importStatus"] = json::Value("系统变量编号已存在");
        read->FailList.emplace_back(std::move(failed));
        continue;
      }
      p.UpdateID = holder;
      auto stored = d_.SystemVariableModel->Get(c.Ctx, c.ProjectID, holder);
      NB_TRY(stored);
      // The check runs on a copy completed with the holder's id and, when the row has no type, the
      // stored type, so the value is tested against the type it will have. The plan keeps the
      // row's own record, which is what Update receives.
      entitys::SystemVariableSchema typed = p.Rec;
      typed.ID = holder;
      if (typed.Type.empty()) typed.Type = stored->Type;
      if (!typed.Name.empty())
        if (auto r = d_.SystemVariableModel->CheckName(c.Ctx, c.ProjectID, holder, typed.Name); !r)
          return errors::Err(AtRow(r.error(), row.Index));
      if (auto r = VariableRow(typed); !r) return errors::Err(AtRow(r.error(), row.Index));
    } else {
      // CheckNew takes its record by reference and may change it, so it gets a copy and the
      // planned record stays as read.
      entitys::SystemVariableSchema probe = p.Rec;
      if (auto r = CheckNew(c, probe); !r) return errors::Err(AtRow(r.error(), row.Index));
    }
    // The store cannot reveal a clash between two rows that are both unsaved, so names are also
    // compared within the workbook. If rows 2 and 5 are both named "A", row 5 is refused. Skipped
    // rows have already left the loop and do not reserve their names.
    if (!p.Rec.Name.empty() && !names.insert(p.Rec.Name).second)
      return errors::Err(AtRow(errors::New400ErrResponse(model::kCodeVariableNameTaken,
                                                         json::Value::Object({{"name", json::Value(p.Rec.Name)}}),
                                                         "名称[%s]已被占用", p.Rec.Name),
                               row.Index));
    plan.push_back(std::move(p));
  }

  std::int64_t saved = 0;
  for (auto& p : plan) {
    auto r = p.UpdateID.empty() ? Create(c, p.Rec) : Update(c, p.UpdateID, p.Rec);
    // A refusal at this point returns at once and does not undo the saves before it, which is why
    // whatever can be checked belongs in the loop above.
    if (!r) return errors::Err(AtRow(r.error(), p.Index));
    ++saved;
  }
  return Result("数据导入完成", saved, read->FailList);
}

// Follows the same check-then-save order as the import but never creates: rows are matched by
// their code in the store, and a code with no match is listed as failed with a "reason".
errors::Result<json::Map> SystemVariable::UpdateExcel(const Caller& in, const std::string& content,
                                                      const std::string& fileName) {
  Caller c = in;
  c.Deadline = Caller::Clock::now() + std::chrono::seconds(9999);
  auto upload = StoreUpload(content, fileName);
  NB_TRY(upload);
  auto read = ReadRows((*upload)->Path(), true);
  NB_TRY(read);

  std::vector<Planned> plan;
  std::set<std::string> names;
  for (auto& row : read->Kept) {
    auto fail = [&](std::string reason) {
      json::Map failed = row.Rec;
      failed["reason"] = json::Value(std::move(reason));
      read->FailList.emplace_back(std::move(failed));
    };
    // The key is missing when the row has only a name cell.
    const json::Value* uid = row.Rec.count("uid") ? &row.Rec["uid"] : nullptr;
    if (!uid || !uid->is_string()) {
      fail("uid字段(<nil>)不存在或不是字符串");
      continue;
    }
    service::reldb::QueryOption q;
    q.Filter["uid"] = *uid;
    q.Limit = 1;
    auto found = d_.SystemVariableModel->Query(c.Ctx, c.ProjectID, std::move(q));
    NB_TRY(found);
    if (found->second.empty()) {
      fail(errors::Sprintf("查询系统变量(%s)结果为空", *uid->if_string()));
      continue;
    }
    const entitys::SystemVariable& stored = found->second.front();
    auto rec = RecordOf(row.Rec);
    if (!rec) return errors::Err(AtRow(rec.error(), row.Index));
    entitys::SystemVariableSchema typed = *rec;
    typed.ID = stored.ID;
    if (typed.Type.empty()) typed.Type = stored.Type;
    if (!typed.Name.empty())
      if (auto r = d_.SystemVariableModel->CheckName(c.Ctx, c.ProjectID, stored.ID, typed.Name); !r)
        return errors::Err(AtRow(r.error(), row.Index));
    if (auto r = VariableRow(typed); !r) return errors::Err(AtRow(r.error(), row.Index));
    if (!rec->Name.empty() && !names.insert(rec->Name).second)
      return errors::Err(AtRow(errors::New400ErrResponse(model::kCodeVariableNameTaken,
                                                         json::Value::Object({{"name", json::Value(rec->Name)}}),
                                                         "名称[%s]已被占用", rec->Name),
                               row.Index));
    // The target is the stored id found by code, not the record's own ID, which still holds the
    // code from the sheet.
    plan.push_back({row.Index, stored.ID, std::move(*rec)});
  }

  std::int64_t saved = 0;
  for (auto& p : plan) {
    if (auto r = Update(c, p.UpdateID, p.Rec); !r) return errors::Err(AtRow(r.error(), p.Index));
    ++saved;
  }
  return Result("数据修改完成", saved, read->FailList);
}

namespace {

// Writes one sheet "Sheet1" of text cells under a name of this request in
// "fileServer/excel", reads it back and removes it.
errors::Result<std::string> WriteSheet(const std::vector<std::vector<std::string>>& rows) {
  // An empty upload makes the folder and names a file of this request.
  auto file = StoreUpload("", service::app::NewRandomUUID() + ".xlsx");
  NB_TRY(file);
  // A reference into the upload object, so file must stay alive until the bytes have been read.
  const std::string& path = (*file)->Path();
  lxw_workbook* wb = workbook_new(path.c_str());
  if (!wb) return errors::Err(errors::Errorf("创建Excel文件失败:%s", path));
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), rows[r][c].c_str(), nullptr);
  // The library writes the file and frees the workbook in this call, so it has to come before the
  // read below, and wb and ws must not be used afterwards.
  if (lxw_error e = workbook_close(wb); e != LXW_NO_ERROR)
    return errors::Err(errors::Errorf("保存Excel文件失败:%s", lxw_strerror(e)));
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // A stream that failed to open is neither good nor at its end, so a missing file is reported
  // instead of returned as empty bytes.
  if (!in.good() && !in.eof()) return errors::Err(errors::Errorf("读取Excel文件失败:%s", path));
  return bytes.str();
}

// The column order must match the cell positions in ReadRows: name, code, type, value. The reader
// goes by position and skips this row without looking at its texts.
const std::vector<std::string> kTemplateHeader{"系统变量名称", "系统变量编号", "系统变量类型", "系统变量值"};

errors::Result<SystemVariable::Workbook> Template(const char* name) {
  std::vector<std::vector<std::string>> rows{kTemplateHeader,
                                             {"系统变量名称1", "系统变量编号1", "number", "2"},
                                             {"系统变量名称2", "系统变量编号2", "number", "2"},
                                             {"系统变量名称3", "系统变量编号3", "number", "4"}};
  auto bytes = WriteSheet(rows);
  NB_TRY(bytes);
  return SystemVariable::Workbook{name, std::move(*bytes)};
}

// A value as the export writes it: text as it is, numbers in plain digits.
errors::Result<std::string> CellOf(const json::Value& v) {
  if (v.is_null()) return std::string();
  if (const auto* s = v.if_string()) return *s;
  double d = 0;
  // Integers are printed directly because a detour through double would round those beyond 2^53.
  if (const auto* i = v.if_int()) return std::to_string(*i);
  if (const auto* u = v.if_uint()) return std::to_string(*u);
  if (const auto* f = v.if_double()) d = *f;
  else return errors::Err(errors::New("该字段不是数字"));
  char buf[512];
  // Fixed format without a precision gives the shortest digits that read back as the same number,
  // with no exponent: 0.5 stays "0.5" and 1e21 becomes a 1 with 21 zeros.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return errors::Err(errors::New("该字段不是数字"));
  return std::string(buf, end);
}

}  // namespace

errors::Result<SystemVariable::Workbook> SystemVariable::ImportTemplate() { return Template("系统变量批量导入模板.xlsx"); }
errors::Result<SystemVariable::Workbook> SystemVariable::UpdateTemplate() { return Template("系统变量批量修改模板.xlsx"); }

errors::Result<SystemVariable::Workbook> SystemVariable::ExportExcel(const nb::logger::Context& ctx,
                                                                    std::string_view project,
                                                                    service::reldb::QueryOption query) {
  auto listed = Query(ctx, project, std::move(query));
  NB_TRY(listed);
  // Unlike the upload layout this has no type column, so ReadRows would take the value in the
  // third column for a type.
  std::vector<std::vector<std::string>> rows{{"系统变量名称", "系统变量编号", "系统变量值"}};
  for (const auto& v : listed->second) {
    auto cell = CellOf(v.Value);
    NB_TRY(cell);
    rows.push_back({v.Name, v.Uid, std::move(*cell)});
  }
  auto bytes = WriteSheet(rows);
  NB_TRY(bytes);
  return Workbook{"系统变量批量导出列表.xlsx", std::move(*bytes)};
}

}  // namespace nb::internal::app::bll
