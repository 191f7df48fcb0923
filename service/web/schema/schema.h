/*
 * Reply records that write themselves as JSON objects through a json::Writer, with their keys in a
 * fixed order and present even when a value is empty. The export row can also be read back from a
 * parsed json::Value.
 */
#pragma once
// Reply records of the HTTP API.

#include <cstdint>
#include <string>

#include "json/json.h"

namespace nb::service::web::schema {

// A default item still yields all four keys: code 0 and three empty strings.
struct ErrorItem {
  std::int64_t Code = 0;
  std::string Message;
  std::string Field;
  std::string Detail;
  void MarshalJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("code");
    w.Int(Code);
    w.Key("message");
    w.String(Message);
    w.Key("field");
    w.String(Field);
    w.Key("detail");
    w.String(Detail);
    w.EndObject();
  }
};

struct InsertedIDResult {
  std::string ID;
  void MarshalJSON(json::Writer& w) const {
    w.BeginObject();
    // Spelled with capitals, unlike the "id" of IDResult, so the two records are not
    // interchangeable for a client.
    w.Key("InsertedID");
    w.String(ID);
    w.EndObject();
  }
};
inline InsertedIDResult NewInsertedIDResult(std::string id) { return InsertedIDResult{std::move(id)}; }

struct IDResult {
  std::string ID;
  void MarshalJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("id");
    w.String(ID);
    w.EndObject();
  }
};

struct StatusText {
  std::string text;
  // Returns a reference into this object, valid only while the object lives.
  const std::string& String() const { return text; }
};
inline const StatusText kOKStatus{"OK"};

struct StatusResult {
  StatusText Status;
  void MarshalJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("status");
    w.String(Status.String());
    w.EndObject();
  }
};

// Column set of exported asset-record rows.
struct TableRecordExport {
  std::string ID;
  json::Value TableInfo;
  json::Value TableData;
  void MarshalJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("id");
    w.String(ID);
    w.Key("tableInfo");
    w.Value(TableInfo);
    w.Key("tableData");
    w.Value(TableData);
    w.EndObject();
  }
  // Anything but an object is refused before a field changes, and a failed read of the id returns
  // before the table values are touched. Absent keys leave their fields as they were.
  errors::Result<void> UnmarshalJSON(const json::Value& v) {
    if (!v.is_map_kind()) return errors::Err(errors::Plain("json: cannot unmarshal into TableRecordExport"));
    // A null id counts as absent, while a null table value is copied: {"id":null,"tableInfo":null}
    // keeps ID but sets TableInfo to null.
    if (auto p = v.find("id"); p && !p->is_null()) {
      if (auto r = json::Read(*p, ID); !r) return r;
    }
    if (auto p = v.find("tableInfo")) TableInfo = *p;
    if (auto p = v.find("tableData")) TableData = *p;
    return {};
  }
};

}  // namespace nb::service::web::schema
