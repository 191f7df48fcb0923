#pragma once
// For the data-point tests: definitions written as the definition logic
// writes them (feature columns included), rows and their asset records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/app/bll/rows/b_row_points.h"
#include "internal/app/bll/rows/b_table_data_write_test_support.h"
#include "internal/app/model/model/definitions/m_table_layout.h"

namespace nb::internal::app::bll::testsupport {

class DeviceStore : public RowWriteStore {
 protected:
  void SetUp() override {
    RowWriteStore::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db->UpdateTable(ctx, project, "table", service::entitys::Table::GetColumns()));
    service::entitys::TableSchema all;
    all.Function = std::vector<std::string>{"device", "computed", "dataAuth"};
    ASSERT_TRUE(defs->ChangeDefinitionStruct(project, all));
    ASSERT_TRUE(defs->ChangeTableRecordStruct(project, "table_record", all));
    ASSERT_TRUE(defs->ChangeTableRecordStruct(project, "table_record_archive", all));
    AddUser("root");
    points = *RowPoints::New({.Reads = reads, .TableSchemaModel = defs, .TableDataModel = rows, .RootUserName = "root"});
  }

  // The root user's request.
  Caller Root() const {
    Caller c = caller;
    c.UserID = "root";
    return c;
  }

  // The members the retention runs (archive and clean) both take, over
  // this store's row objects.
  template <class D>
  D RunParts(D d) {
    d.TableSchemaModel = defs;
    d.Reads = reads;
    d.Writes = logic;
    d.Bulk = bulk;
    d.Context = context;
    d.TableDataModel = rows;
    d.RoleModel = *model::Role::New(db);
    d.Background = background;
    d.RootUserName = "root";
    return d;
  }

  // A definition document as the definition routes take it; its row table
  // is made too.
  void Definition(const std::string& text) {
    json::Map doc = Obj(text);
    service::entitys::TableSchema def;
    ASSERT_TRUE(json::CopyByJson(&def, &doc));
    auto row = model::FillDefinitionRow(doc, def);
    ASSERT_TRUE(row) << row.error().Error();
    auto r = defs->CreateWrap(ctx, project, &*row, def, model::TableSchema::GetTableRelations(def));
    ASSERT_TRUE(r) << r.error().Error();
    ASSERT_TRUE(defs->ChangeTableStruct(project, def.ID, def));
  }
  // A row and, when settings is given, its asset record with those feature
  // members (JSON text per feature).
  void Row(const std::string& table, const std::string& row, const std::string& settings = "") {
    AddRows(table, {row});
    if (settings.empty()) return;
    json::Map rec = Obj(settings);
    json::Map stored{{"id", json::Value("rec-" + table + "-" + *Obj(row)["id"].if_string())},
                     {"tableInfo", json::Value(table)},
                     {"tableData", Obj(row)["id"]}};
    for (auto& [k, v] : rec) stored[k] = json::Value(Text(v));
    service::reldb::Rows list{stored};
    auto r = db->Insert(ctx, project, "table_record", list, {});
    ASSERT_TRUE(r) << r.error().Error();
  }

  std::shared_ptr<RowPoints> points;
};

}  // namespace nb::internal::app::bll::testsupport
