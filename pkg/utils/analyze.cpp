#include "pkg/utils/analyze.h"

#include <re2/re2.h>

#include <algorithm>

namespace nb::pkg::utils {

namespace {

// A condition member as a 64-bit float: signed integers, floats and
// references to them; null (or a null reference) and every other kind fail.
errors::Result<double> member_number(const json::Value& v) {
  const json::Value* x = &v;
  if (x->kind() == json::Kind::Ref) {
    if (!*x->if_ref()) return errors::Err(errors::Plain(kErrFieldNull));
    x = x->if_ref()->get();
    if (!(x->is_signed() || x->is_float())) return errors::Err(errors::Plain(kErrFieldNotNumber));
  }
  if (x->is_null()) return errors::Err(errors::Plain(kErrFieldNull));
  if (const auto* i = x->if_int()) return static_cast<double>(*i);
  if (const auto* d = x->if_double()) return *d;
  return errors::Err(errors::Plain(kErrFieldNotNumber));
}

const std::string* text_member(const json::Value& m, std::string_view key) {
  const auto* v = m.find(key);
  return v ? v->if_string() : nullptr;
}

// Whether tag may be appended: every point must be a document with a text
// id, none equal to id.
bool may_append(const json::Array& points, const std::string& id) {
  for (const auto& p : points) {
    if (!p.is_document()) return false;
    const auto* pid = text_member(p, "id");
    if (!pid || *pid == id) return false;
  }
  return true;
}

void append_as_document(json::Array& points, const json::Value& tag) {
  json::Value doc = tag;
  doc.set_kind(json::Kind::Document);
  points.push_back(std::move(doc));
}

void append_tags(json::Array& points, json::Array& tags, const std::vector<std::string>& excluded,
                 const std::int64_t* timeout) {
  for (auto& tag : tags) {
    if (!tag.is_plain_map()) continue;
    const auto* id = text_member(tag, "id");
    if (!id || std::find(excluded.begin(), excluded.end(), *id) != excluded.end()) continue;
    std::string tid = *id;
    if (timeout) tag["timeout"] = json::Value(static_cast<long long>(*timeout));
    if (may_append(points, tid)) append_as_document(points, tag);
  }
}

void fill_tags(json::Array& points, json::Array& tags, const std::int64_t* timeout) {
  for (auto& tag : tags) {
    if (!tag.is_plain_map()) continue;
    const auto* id = text_member(tag, "id");
    if (!id) continue;
    std::string tid = *id;
    json::Value* match = nullptr;
    for (auto& p : points) {
      if (!p.is_plain_map()) continue;
      const auto* pid = text_member(p, "id");
      if (pid && *pid == tid) {
        match = &p;
        break;
      }
    }
    if (match) {
      for (const auto& [k, v] : *tag.if_map()) {  // a plain map, checked above
        if (v.is_null() || (v.is_string() && v.if_string()->empty())) continue;
        (*match)[k] = v;
      }
      continue;
    }
    if (timeout) tag["timeout"] = json::Value(static_cast<long long>(*timeout));
    if (may_append(points, tid)) append_as_document(points, tag);
  }
}

errors::Result<void> check_maps(const json::Value& oldData, const json::Value& newData) {
  if (!oldData.is_plain_map()) return errors::Err(errors::Plain(kErrOldNotMap));
  if (!newData.is_plain_map()) return errors::Err(errors::Plain(kErrNewNotMap));
  return {};
}

}  // namespace

errors::Result<bool> AnalyzeRealValueByLogicRelation(const json::Value& conditions, double v) {
  const json::Map* members = conditions.if_map();
  if (!members) return true;
  for (const auto& [op, member] : *members) {
    auto n = member_number(member);
    NB_TRY(n);
    bool met = true;
    if (op == "$eq") met = v == *n;
    else if (op == "$neq") met = v != *n;
    else if (op == "$gt") met = v > *n;
    else if (op == "$gte") met = v >= *n;
    else if (op == "$lt") met = v < *n;
    else if (op == "$lte") met = v <= *n;
    if (!met) return false;
  }
  return true;
}

void MergeDataMapList(const json::Value& message, json::Array& list) {
  for (auto& entry : list) {
    const auto* model = text_member(message, "modelId");
    const auto* node = text_member(message, "nodeId");
    json::Value* fields = entry.find("fields");
    if (!model || !node || !fields || !fields->is_plain_map()) return;
    const auto* em = text_member(entry, "modelId");
    const auto* en = text_member(entry, "nodeId");
    if (em && en && *em == *model && *en == *node) {
      const auto* mf = message.find("fields");
      if (mf && mf->is_plain_map())
        for (const auto& [k, v] : *mf->if_map()) (*fields)[k] = v;
      return;
    }
  }
  list.push_back(message);
}

void NonRepTagAppendWithTimeout(json::Array& points, json::Array& tags, const std::vector<std::string>& excluded,
                                std::int64_t timeout) {
  append_tags(points, tags, excluded, &timeout);
}

void NonRepTagAppend(json::Array& points, json::Array& tags, const std::vector<std::string>& excluded) {
  append_tags(points, tags, excluded, nullptr);
}

void NonRepTagAppendWithTimeoutNode(json::Array& points, json::Array& tags, std::int64_t timeout) {
  fill_tags(points, tags, &timeout);
}

void NonRepTagAppendNode(json::Array& points, json::Array& tags) { fill_tags(points, tags, nullptr); }

errors::Result<json::Map> GenerateTotalMatchOldData(const json::Value& oldData, const json::Value& newData) {
  NB_TRY(check_maps(oldData, newData));
  json::Map out;
  for (const auto& [k, v] : *newData.if_map()) {  // checked by check_maps
    (void)v;
    if (const auto* o = oldData.find(k)) out.emplace(k, *o);
  }
  return out;
}

errors::Result<json::Map> GenerateTotalMatchOldDataMap(const json::Value& oldData, const json::Value& newData) {
  NB_TRY(check_maps(oldData, newData));
  json::Map out;
  for (const auto& [k, v] : *newData.if_map()) {
    const auto* o = oldData.find(k);
    if (!o || !(*o == v)) out.emplace(k, v);
  }
  return out;
}

std::string GetDataQueryField(std::string_view item) {
  static const RE2 re(R"((\(.*?\)))");
  re2::StringPiece m;
  if (!RE2::PartialMatch(re2::StringPiece(item.data(), item.size()), re, &m)) return std::string(item);
  std::string out;
  for (char c : m)
    if (c != '(' && c != ')' && c != '"') out += c;
  return out;
}

}  // namespace nb::pkg::utils
