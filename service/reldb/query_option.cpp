/*
 * Turns JSON text into a query option and writes an option back as JSON. Parsing builds a value
 * tree, then decoding walks its top-level members and passes each known one to a reader for its
 * type, which names the member in its error. Writing uses the same member names and leaves out
 * unset optionals and empty maps, so decoding its output into a fresh option restores the members
 * it covers.
 */
#include "service/reldb/query_option.h"

#include <cmath>

namespace nb::service::reldb {

namespace {

errors::Result<std::optional<std::int64_t>> ReadInt(const json::Value& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::int64_t>{};
  if (v.is_integer()) return std::optional<std::int64_t>{v.is_signed() ? *v.if_int() : std::int64_t(*v.if_uint())};
  // A float without a fraction counts as an integer: 10.0 becomes 10, while 2.5 falls through to
  // the error.
  if (v.is_float() && std::floor(*v.if_double()) == *v.if_double())
    return std::optional<std::int64_t>{std::int64_t(*v.if_double())};
  return errors::Err(errors::Errorf("json: cannot unmarshal %s into query option member %s of type integer",
                                    json::KindName(v.kind()), std::string(key)));
}

errors::Result<std::optional<bool>> ReadBool(const json::Value& v, std::string_view key) {
  if (v.is_null()) return std::optional<bool>{};
  if (v.is_bool()) return std::optional<bool>{*v.if_bool()};
  return errors::Err(errors::Errorf("json: cannot unmarshal %s into query option member %s of type boolean",
                                    json::KindName(v.kind()), std::string(key)));
}

errors::Result<void> ReadMap(const json::Value& v, std::string_view key, json::Map& out) {
  // Null leaves the target map as it was, unlike the scalar readers, whose empty result clears the
  // field it is assigned to.
  if (v.is_null()) return {};
  if (!v.is_map_kind())
    return errors::Err(errors::Errorf("json: cannot unmarshal %s into query option member %s of type object",
                                      json::KindName(v.kind()), std::string(key)));
  out = *v.if_map();
  return {};
}

void WriteMap(json::Writer& w, const char* key, const json::Map& m) {
  if (m.empty()) return;
  w.Key(key);
  w.Value(json::Value(m));
}

}  // namespace

void QueryOption::MarshalJSON(json::Writer& w) const {
  w.BeginObject();
  // The test is for presence, not value, so a limit of 0 is still written.
  if (Limit) w.Key("limit"), w.Int(*Limit);
  if (Skip) w.Key("skip"), w.Int(*Skip);
  if (!Sort.empty()) {
    w.Key("sort");
    w.BeginObject();
    // Sort is an ordered map, so its members come out by field name, not in the order they were
    // read.
    for (const auto& [k, v] : Sort) w.Key(k), w.Int(v);
    w.EndObject();
  }
  WriteMap(w, "filter", Filter);
  if (WithCount) w.Key("withCount"), w.Bool(*WithCount);
  WriteMap(w, "project", Project);
  WriteMap(w, "groupBy", GroupBy);
  WriteMap(w, "groupFields", GroupFields);
  if (WithoutBody) w.Key("withoutBody"), w.Bool(*WithoutBody);
  if (WithTags) w.Key("withTags"), w.Bool(*WithTags);
  WriteMap(w, "distinct", Distinct);
  w.EndObject();
}

// Decodes onto the current state: absent members keep their values and unknown ones are ignored.
// Members are assigned as they are met, so an error can leave earlier ones already changed.
errors::Result<void> QueryOption::UnmarshalJSON(const json::Value& v) {
  if (v.is_null()) return {};
  if (!v.is_map_kind())
    return errors::Err(errors::Errorf("json: cannot unmarshal %s into a query option", json::KindName(v.kind())));
  for (const auto& [k, val] : *v.if_map()) {
    if (k == "limit") {
      auto r = ReadInt(val, "limit");
      NB_TRY(r);
      Limit = *r;
    } else if (k == "skip") {
      auto r = ReadInt(val, "skip");
      NB_TRY(r);
      Skip = *r;
    } else if (k == "sort") {
      // Reading into a fresh map means a null sort empties Sort, where a null filter keeps the old
      // one.
      json::Map m;
      if (auto r = ReadMap(val, "sort", m); !r) return r;
      Sort.clear();
      for (const auto& [sk, sv] : m) {
        auto r = ReadInt(sv, "sort");
        NB_TRY(r);
        // A null direction drops its field: {"a":1,"b":null} leaves only a.
        if (*r) Sort[sk] = **r;
      }
    } else if (k == "filter") {
      if (auto r = ReadMap(val, "filter", Filter); !r) return r;
    } else if (k == "withCount") {
      auto r = ReadBool(val, "withCount");
      NB_TRY(r);
      WithCount = *r;
    } else if (k == "project") {
      if (auto r = ReadMap(val, "project", Project); !r) return r;
    } else if (k == "groupBy") {
      if (auto r = ReadMap(val, "groupBy", GroupBy); !r) return r;
    } else if (k == "groupFields") {
      if (auto r = ReadMap(val, "groupFields", GroupFields); !r) return r;
    } else if (k == "withoutBody") {
      auto r = ReadBool(val, "withoutBody");
      NB_TRY(r);
      WithoutBody = *r;
    } else if (k == "withTags") {
      auto r = ReadBool(val, "withTags");
      NB_TRY(r);
      WithTags = *r;
    } else if (k == "distinct") {
      if (auto r = ReadMap(val, "distinct", Distinct); !r) return r;
    }
  }
  return {};
}

QueryOption ByField(std::string_view field, json::Value v) {
  QueryOption q;
  q.Filter[std::string(field)] = std::move(v);
  return q;
}

errors::Result<QueryOption> ParseQueryOption(std::string_view text) {
  QueryOption q;
  // Empty text must return before the parser sees it; the text "null" also ends as a default
  // option, through the decoder.
  if (text.empty()) return q;
  auto v = json::Parse(text);
  NB_TRY(v);
  NB_TRY(q.UnmarshalJSON(*v));
  return q;
}

}  // namespace nb::service::reldb
