/*
 * Reads and writes the record that belongs to a row of a work table. Update, Replace and a Create
 * that meets an existing record end in write, which turns the links into ids, loads the stored
 * record, tests the edit rights, puts masked secrets back and then stores. A row's first record is
 * stored by Create itself. Reading goes through read: Get asks it to apply the caller's rights,
 * merge asks for the record as it is. Features are JSON text in the store and have to be decoded
 * before masks or rules can be applied to them.
 */
#include "internal/app/bll/records/b_table_record.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "internal/app/bll/rows/b_row_reads.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/definitions/b_table_schema_rules.h"
#include "internal/app/model/model/records/m_table_record.h"
#include "internal/app/model/model/definitions/m_table_schema.h"
#include "internal/app/module/require.h"
#include "internal/pkg/ctag/ctag.h"
#include "json/json.h"
#include "logger/logger.h"
#include "pkg/utils/check.h"
#include "service/mq/mq.h"
#include "service/util/formatx/formatx.h"
#include "service/util/timex/timex.h"
#include "json/text.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace formatx = service::util::formatx;
namespace timex = service::util::timex;
using Ctx = nb::logger::Context;
using service::reldb::QueryOption;

namespace {

// These keys hold plain ids. Decoding, masking and unmasking pass them by, so an empty link stays
// an empty string instead of turning into an empty object.
bool IsLinkKey(const std::string& k) { return k == "id" || k == "tableInfo" || k == "tableData"; }


// Searches objects and lists to any depth and stops at the first masked password. Create and write
// ask this first, so that the unmasking runs just for documents that need it.
bool HoldsMask(const json::Value& v) {
  if (const json::Map* m = v.if_map()) {
    for (const auto& [k, e] : *m) {
      if (k == "password" && e.if_string() && *e.if_string() == kRecordMask) return true;
      if (HoldsMask(e)) return true;
    }
  } else if (const json::Array* a = v.if_list()) {
    for (const auto& e : *a)
      if (HoldsMask(e)) return true;
  }
  return false;
}

// Replaces non-empty password strings at any depth. An empty one stays empty, so the reader can
// still tell that no password is set; a password that is not a string is searched like another
// value.
void Mask(json::Value& v) {
  if (json::Map* m = v.if_map()) {
    for (auto& [k, e] : *m) {
      if (k == "password" && e.if_string() && !e.if_string()->empty())
        e = json::Value(kRecordMask);
      else
        Mask(e);
    }
  } else if (json::Array* a = v.if_list()) {
    for (auto& e : *a) Mask(e);
  }
}

void Keep(json::Value& sent, const json::Value* stored);

// The stored element of a list that a sent element stands for: the one with
// the same "id".
const json::Value* StoredElement(const json::Value& sent, const json::Value* stored) {
  if (!stored || !stored->if_list()) return nullptr;
  const json::Value* id = sent.find("id");
  // An element without an id cannot be matched, and its position is no substitute: after a
  // reordering it would receive another element's secret. With no match, Keep drops the mask.
  if (!id || id->is_null()) return nullptr;
  for (const auto& e : *stored->if_list())
    if (const json::Value* sid = e.find("id"); sid && *sid == *id) return &e;
  return nullptr;
}

// Walks the sent value and the stored one side by side; stored is null where the store has no
// counterpart, and stays null further down. Example: the sent list holds one element with id 2 and
// a masked password, the stored list holds ids 1 and 2. The mask is replaced by the password of
// element 2. Had the store no element 2, the password key would be removed, so that the mask
// itself is not saved as a secret.
void Keep(json::Value& sent, const json::Value* stored) {
  if (json::Map* m = sent.if_map()) {
    // Collected first and erased after the loop, since erasing inside it would disturb the
    // iteration over the same map.
    std::vector<std::string> drop;
    for (auto& [k, e] : *m) {
      const json::Value* s = stored && stored->if_map() ? stored->find(k) : nullptr;
      if (k == "password" && e.if_string() && *e.if_string() == kRecordMask) {
        if (s && s->if_string())
          e = *s;
        else
          drop.push_back(k);
      } else {
        Keep(e, s);
      }
    }
    for (const auto& k : drop) m->erase(k);
  } else if (json::Array* a = sent.if_list()) {
    for (auto& e : *a) Keep(e, StoredElement(e, stored));
  }
}

// A device data point's warning setting copied from a global rule goes back
// as an empty object: the rule keeps it, not the record.
void DropGlobalSettings(json::Map& doc) {
  // The counterpart of the merge of global rules in read. A client that sends back what it read
  // would otherwise store the rule's copy in the record, where later changes of the rule no longer
  // reach it.
  auto dev = doc.find("device");
  if (dev == doc.end() || !dev->second.if_map()) return;
  json::Value* tags = dev->second.find("tags");
  if (!tags || !tags->if_list()) return;
  for (auto& point : *tags->if_list()) {
    if (!point.if_map()) continue;
    for (const char* key : {"timeoutWarn", "sameValueWarn"}) {
      json::Value* w = point.find(key);
      if (!w || !w->if_map()) continue;
      // A non-null "isGlobal" decides, whatever its value.
      if (const json::Value* g = w->find("isGlobal"); g && !g->is_null()) *w = json::Value::Object();
    }
  }
}

// The computed data points with a "startTime" object, in list order.
json::Value ScheduledPoints(const json::Map& rec) {
  // Missing or wrongly typed parts give an empty list rather than an error, so merge can compare
  // two records of which one or both have no computed points.
  json::Array out;
  auto it = rec.find("computed");
  if (it == rec.end() || !it->second.if_map()) return json::Value::List();
  const json::Value* tags = it->second.find("tags");
  if (!tags || !tags->if_list()) return json::Value::List();
  for (const auto& p : *tags->if_list())
    if (const json::Value* st = p.find("startTime"); p.if_map() && st && st->if_map()) out.push_back(p);
  return json::Value::List(std::move(out));
}

}  // namespace

errors::Result<std::shared_ptr<TableRecord>> TableRecord::New(Deps d) {
  namespace m = module;
  // MQ is not among the required parts: it may be null, and ScheduleReload tests for that.
  NB_TRY(m::Check("bll::TableRecord",
                  {m::Required("TableRecordModel", d.TableRecordModel), m::Required("TableModel", d.TableModel),
                   m::Required("Reads", d.Reads), m::Required("Writes", d.Writes), m::Required("Context", d.Context),
                   m::Required("TableDataModel", d.TableDataModel), m::Required("Clock", d.Clock)}));
  return std::shared_ptr<TableRecord>(new TableRecord(std::move(d)));
}

// ---- steps ----

errors::Result<void> TableRecord::addFormatedList(json::Map& doc) {
  json::Value v(std::move(doc));
  // The formatter works on a json::Value, so the map is moved into one. It has to be moved back on
  // each way out, the failing ones too, or the caller would be left with a moved-from document.
  auto restore = [&] { doc = std::move(*v.if_map()); };
  if (auto r = formatx::FormatObjectToIDListMap(v, "tableInfo", "id"); !r) {
    restore();
    return errors::Err(errors::Wrap400Err(r.error(), kCodeRecordTableInfo));
  }
  if (auto r = formatx::FormatObjectToIDListMap(v, "tableData", "id"); !r) {
    restore();
    return errors::Err(errors::Wrap400Err(r.error(), kCodeRecordTableData));
  }
  restore();
  return {};
}

// Turns features stored as text into values, in place. Examples: an empty text becomes an empty
// object, the text of an object or list becomes that value, while "12" parses to a number and
// therefore stays the text "12". Text that does not parse stays as it is. A text beginning with
// 0001-01-01 removes its key, the creation and modification times included, because that test
// comes first.
void TableRecord::DecodeFeatures(json::Map& doc) {
  std::vector<std::string> drop;
  for (auto& [k, v] : doc) {
    const std::string* text = v.if_string();
    if (!text) continue;
    // zero times are no values
    if (text->size() >= 10 && text->rfind("0001-01-01", 0) == 0) {
      drop.push_back(k);
      continue;
    }
    if (IsLinkKey(k)) continue;
    if (text->empty()) {
      v = json::Value::Object();
      continue;
    }
    if (k == "createTime" || k == "modifyTime") continue;
    auto parsed = json::Parse(*text);
    if (parsed && (parsed->if_map() || parsed->if_list())) v = std::move(*parsed);
  }
  for (const auto& k : drop) doc.erase(k);
}

// Needs decoded features: in one that is still JSON text, Mask sees a single string and finds no
// password.
void TableRecord::MaskSecrets(json::Map& doc) {
  for (auto& [k, v] : doc)
    if (!IsLinkKey(k)) Mask(v);
}

// The stored map must be decoded too, since Keep looks into objects and lists but not into text. A
// feature the store does not have is passed as null and loses its masked passwords.
void TableRecord::KeepMaskedSecrets(json::Map& doc, const json::Map& stored) {
  for (auto& [k, v] : doc) {
    if (IsLinkKey(k)) continue;
    auto s = stored.find(k);
    Keep(v, s == stored.end() ? nullptr : &s->second);
  }
}

// A definition with an empty ID stands for no work table; read and EditAdmits test for it before
// they look at rows.
errors::Result<entitys::TableSchema> TableRecord::Definition(const Caller& c, const std::string& tableId) {
  auto table = d_.TableModel->Get(c.Ctx, c.ProjectID, tableId);
  NB_TRY(table);
  entitys::TableSchema def;
  NB_TRY(def.FromEntity(&*table));
  return def;
}

// A request of type "service" counts as not narrowed: it passes the row tests below and reads
// passwords unmasked.
errors::Result<bool> TableRecord::Narrowed(const Caller& c) {
  if (c.RequestType == "service") return false;
  return d_.Context->Narrowed(c);
}

errors::Result<void> TableRecord::EditAdmits(const Caller& c, const entitys::TableSchema& def,
                                             const std::string& rowId) {
  // Create, write and Delete ask this before they store or delete. A caller who is not narrowed
  // passes without a look at the row.
  auto narrowed = Narrowed(c);
  NB_TRY(narrowed);
  if (!*narrowed) return {};
  // a record of no work table lies in nobody's narrowing
  if (def.ID.empty()) return errors::Err(errors::ErrNoPerm);
  return d_.Writes->EditAdmits(c, def, def.ID, json::Value(rowId));
}

void TableRecord::ScheduleReload(const Caller& c) {
  // Without a queue nothing is published. The result of the publish is not returned, so a failure
  // there does not fail the write that asked for it.
  if (d_.MQ) logger::Dropped(c.Ctx, d_.MQ->Publish(c.Ctx, {"cronTask", c.ProjectID, "all"}, ""), "定时任务重载的发布");
}

// ---- read ----

errors::Result<json::Map> TableRecord::Get(const Caller& c, std::string_view archive, const std::string& id) {
  return read(c, archive, id, true);
}

errors::Result<json::Map> TableRecord::read(const Caller& c, std::string_view archive, const std::string& id,
                                            bool rights) {
  // The record is fetched in stages. The first read goes without a definition, just to learn the
  // table and row it links to; these lead to the definition, with which the query tests that the
  // record exists and the last read fetches it in full.
  const entitys::TableSchema none;
  auto bare = d_.TableRecordModel->Get(c.Ctx, c.ProjectID, archive, id, none);
  NB_TRY(bare);
  const std::string* t = json::StringMember(*bare, "tableInfo");
  const std::string* r = json::StringMember(*bare, "tableData");
  std::string tableId = t ? *t : "", rowId = r ? *r : "";
  auto def = Definition(c, tableId);
  NB_TRY(def);
  QueryOption byID;
  byID.Filter["id"] = json::Value(id);
  auto listed = d_.TableRecordModel->Query(c.Ctx, c.ProjectID, archive, *def, byID);
  NB_TRY(listed);
  // An unknown id answers with an empty map and no error, unlike Update and Delete, which return
  // ErrNotFound.
  if (listed->second.empty()) return json::Map{};

  // Stays false when rights are off: merge writes back what it takes from this record, and masks
  // in it would stand in for the real passwords.
  bool masked = false;
  if (rights) {
    auto narrowed = Narrowed(c);
    NB_TRY(narrowed);
    masked = *narrowed;
    if (*narrowed) {
      // the record of a row the caller may not see answers as an unknown one
      if (def->ID.empty()) return json::Map{};
      auto seen = d_.Reads->ViewableRows(c, def->ID, json::Array{json::Value(rowId)});
      NB_TRY(seen);
      if (!seen->count(rowId)) return json::Map{};
    }
  }

  auto doc = d_.TableRecordModel->Get(c.Ctx, c.ProjectID, archive, id, *def);
  NB_TRY(doc);
  DecodeFeatures(*doc);
  auto focus = d_.TableRecordModel->Focus(c.Ctx, c.ProjectID, c.UserID, tableId, rowId);
  NB_TRY(focus);
  (*doc)["focus"] = json::Value(*focus);
  // Works on the decoded features and comes before the masking, so that passwords in what it
  // merges are masked as well.
  MergeRecordGlobalRules(*doc, GlobalRules(d_.QueryRule, c), tableId, rowId);
  if (masked) MaskSecrets(*doc);
  return doc;
}

// ---- update and replace ----

errors::Result<void> TableRecord::Update(const Caller& c, const std::string& id, json::Map& doc) {
  return write(c, id, doc, false, nullptr);
}

errors::Result<void> TableRecord::Replace(const Caller& c, const std::string& id, json::Map& doc) {
  return write(c, id, doc, true, nullptr);
}

errors::Result<void> TableRecord::write(const Caller& c, const std::string& id, json::Map& doc, bool replace,
                                        const json::Map* definition) {
  // the creation time in RFC 3339
  if (auto it = doc.find("createTime"); it != doc.end())
    if (const std::string* text = it->second.if_string()) {
      // Read as local time. A text that does not convert ends the write before anything is stored.
      auto t = timex::ConvertStringToTime(timex::FormatTimeFormat(*text), *text, timex::Zone::Local());
      NB_TRY(t);
      it->second = json::Value(t->RFC3339());
    }
  // 2.
  doc.erase("modifyTime");
  // A replace makes the caller the creator; an update drops a sent creator, so the stored one
  // remains.
  if (replace)
    doc["creator"] = json::Value(c.UserID);
  else
    doc.erase("creator");
  // the links as ids, and one record per row
  if (auto r = addFormatedList(doc); !r) return r;
  // Both point into doc. They are last used in the tests of the edit rights, before new keys are
  // put into doc; the table id needed after that is a copy.
  const std::string* newTable = json::StringMember(doc, "tableInfo");
  const std::string* newRow = json::StringMember(doc, "tableData");
  if (newTable && newRow)
    if (auto r = d_.TableRecordModel->CheckTableNode(c.Ctx, c.ProjectID, id, *newTable, *newRow); !r) return r;
  // the stored record and its definition
  const entitys::TableSchema none;
  // Read without a definition, because the table may be known from the stored record alone.
  auto stored = d_.TableRecordModel->Get(c.Ctx, c.ProjectID, "", id, none);
  NB_TRY(stored);
  const std::string* storedID = json::StringMember(*stored, "id");
  bool known = storedID && !storedID->empty();
  // An update needs an existing record; a replace may go on with an unknown id.
  if (!known && !replace) return errors::Err(errors::ErrNotFound);
  const std::string* storedTable = json::StringMember(*stored, "tableInfo");
  const std::string* storedRow = json::StringMember(*stored, "tableData");
  // A missing or empty table link means the stored one. With "A" stored, sending nothing or an
  // empty text gives "A", and sending "B" gives "B".
  std::string tableId = newTable && !newTable->empty() ? *newTable : (storedTable ? *storedTable : "");
  auto def = Definition(c, tableId);
  NB_TRY(def);
  // The same record again, now with its definition: the masked secrets further down are restored
  // from this one.
  auto full = d_.TableRecordModel->Get(c.Ctx, c.ProjectID, "", id, *def);
  NB_TRY(full);

  // The caller must be allowed to edit the row the record belongs to, and
  // the row it is moved to; nothing is written else.
  if (known) {
    // Reuses the definition when the table stays the same. If the record moves from table A to B,
    // def describes B, and the right to the old row has to be tested with A's definition.
    if (storedTable && *storedTable == def->ID) {
      if (auto r = EditAdmits(c, *def, storedRow ? *storedRow : ""); !r) return r;
    } else {
      auto old = Definition(c, storedTable ? *storedTable : "");
      NB_TRY(old);
      if (auto r = EditAdmits(c, *old, storedRow ? *storedRow : ""); !r) return r;
    }
  }
  // With A/r1 stored, sending r1 again is no move, and the test above was enough. Sending r2, or
  // r1 together with table B, is one, and the target row is tested as well. An unknown record has
  // no old row, so the target is its only test.
  bool moved = newRow && (!known || !storedRow || *storedRow != *newRow || !storedTable || *storedTable != tableId);
  if (moved || !known)
    if (auto r = EditAdmits(c, *def, newRow ? *newRow : ""); !r) return r;

  // 8.-9.
  doc["modifyUser"] = json::Value(c.UserID);
  DropGlobalSettings(doc);
  // a secret sent back as its mask keeps the stored value
  if (HoldsMask(json::Value(doc))) {
    json::Map storedFeatures = *full;
    DecodeFeatures(storedFeatures);
    KeepMaskedSecrets(doc, storedFeatures);
  }
  // the path id names the record
  doc["id"] = json::Value(id);
  // 10.-11.
  auto row = d_.TableRecordModel->GetExtStruct(c.Ctx, c.ProjectID, tableId, doc);
  if (!row) return errors::Err(errors::Wrap400Err(row.error(), kCodeRecordWriteLayout));
  if (definition) {
    if (auto r = d_.TableRecordModel->WriteWithDefinition(c.Ctx, c.ProjectID, tableId, definition, id, *row, true); !r)
      return r;
    // Dropped after the write has succeeded: done earlier, a read in between could cache the old
    // definition again.
    d_.TableRecordModel->DropDefinitionCache(c.Ctx, c.ProjectID, tableId);
    return {};
  }
  if (replace) {
    NB_TRY(d_.TableRecordModel->ReplaceByID(c.Ctx, c.ProjectID, id, *row));
  } else if (auto r = d_.TableRecordModel->UpdateByID(c.Ctx, c.ProjectID, id, *row); !r) {
    return errors::Err(r.error());
  }
  return {};
}

// Answers whether the key is new and notes it in the same step. Beyond max_ keys the oldest goes,
// and a repeat does not renew a key's age. With a limit of 2, the keys a, b, c push out a, so a
// counts as new again. The lock lets concurrent requests share the set.
bool SaidOnce::First(const std::string& key) {
  std::lock_guard l(mu_);
  if (keys_.count(key)) return false;
  order_.push_back(key);
  keys_.emplace(key, std::prev(order_.end()));
  while (keys_.size() > max_) {
    // The map entry goes first, because its key is read from the front of the list.
    keys_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

void SaidOnce::Forget(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  // The map keeps each key's place in the list, so no search is needed. The list element is erased
  // first, while the entry that holds its place still exists.
  order_.erase(it->second);
  keys_.erase(it);
}

std::size_t SaidOnce::Size() const {
  std::lock_guard l(mu_);
  return keys_.size();
}

namespace {

// The line breaks keep the parts apart: without them "a" with "bc" and "ab" with "c" would share a
// key. Create notes and Delete forgets under this same form.
std::string PairKey(const std::string& project, const std::string& table, const std::string& row) {
  return project + "\n" + table + "\n" + row;
}

}  // namespace

// ---- delete ----

errors::Result<void> TableRecord::Delete(const Caller& c, const std::string& id) {
  // Read before deleting, since the links name the row whose edit right is tested and the pair to
  // be forgotten afterwards.
  const entitys::TableSchema none;
  auto stored = d_.TableRecordModel->Get(c.Ctx, c.ProjectID, "", id, none);
  NB_TRY(stored);
  const std::string* storedID = json::StringMember(*stored, "id");
  if (!storedID || storedID->empty()) return errors::Err(errors::ErrNotFound);
  const std::string* t = json::StringMember(*stored, "tableInfo");
  const std::string* r = json::StringMember(*stored, "tableData");
  // a record whose row or table is gone is deleted all the same
  auto def = Definition(c, t ? *t : "");
  NB_TRY(def);
  if (auto e = EditAdmits(c, *def, r ? *r : ""); !e) return e;
  NB_TRY(d_.TableRecordModel->DeleteByID(c.Ctx, c.ProjectID, id));
  // with one record fewer the pair is looked at afresh
  duplicatesSaid_.Forget(PairKey(c.ProjectID, t ? *t : "", r ? *r : ""));
  return {};
}

// ---- create ----

errors::Result<std::string> TableRecord::checkTableNodePost(const Caller& c, const std::string& tableId,
                                                            const std::string& rowId) {
  // Finds the id of the row's record; an empty string means there is none yet. Blank ids are
  // refused first, as the query would otherwise search for records with blank links.
  if (nb::text::IsBlank(tableId))
    return errors::Err(errors::New400Response(model::kCodeRecordTableBlank, "关联工作表ID为空"));
  if (nb::text::IsBlank(rowId)) return errors::Err(errors::New400Response(model::kCodeRecordRowBlank, "关联资产ID为空"));
  QueryOption q;
  q.Filter["tableInfo"] = json::Value(tableId);
  q.Filter["tableData"] = json::Value(rowId);
  const entitys::TableSchema none;
  auto found = d_.TableRecordModel->Query(c.Ctx, c.ProjectID, "", none, q);
  NB_TRY(found);
  auto& rows = found->second;
  if (rows.empty()) return std::string();
  // records stored twice before the one-per-row index: the first one serves
  if (rows.size() > 1 && duplicatesSaid_.First(PairKey(c.ProjectID, tableId, rowId)))
    logger::WithContext(c.Ctx).Errorf("资产(%s/%s)有多条资产记录", tableId, rowId);
  const std::string* id = json::StringMember(rows.front(), "id");
  if (!id) return errors::Err(errors::New400Response(kCodeRecordFoundID, "查询回来的记录配置的ID字段不存在"));
  return *id;
}

errors::Result<std::string> TableRecord::Create(const Caller& c, json::Map& doc) {
  // the record id
  std::string id;
  // The given or new id counts only for a first record. If the row already has one, merge puts the
  // existing id in its place and returns that.
  if (const std::string* given = json::StringMember(doc, "id")) {
    id = *given;
  } else {
    id = json::ObjectID::New().Hex();
    doc["id"] = json::Value(id);
  }
  // 2.-3.
  NB_TRY(addFormatedList(doc));
  const std::string* t = json::StringMember(doc, "tableInfo");
  if (!t) return errors::Err(errors::New400Response(kCodeRecordNoTable, "传入参数不含关联的工作表字段"));
  const std::string* r = json::StringMember(doc, "tableData");
  if (!r) return errors::Err(errors::New400Response(kCodeRecordNoRow, "传入参数不含关联的设备字段"));
  // Copies, because doc is taken apart and moved further down, which would leave t and r dangling.
  const std::string tableId = *t, rowId = *r;
  // the definition; the caller must be allowed to edit the row
  auto def = Definition(c, tableId);
  NB_TRY(def);
  // A table without functions is no device table. For a device table the data point columns are
  // written together with the record.
  bool device = def->Function && std::find(def->Function->begin(), def->Function->end(), "device") != def->Function->end();
  auto existing = checkTableNodePost(c, tableId, rowId);
  NB_TRY(existing);
  NB_TRY(EditAdmits(c, *def, rowId));
  // 4.
  d_.TableRecordModel->DropRowCache(c.Ctx, c.ProjectID, tableId, rowId);
  if (!existing->empty()) return merge(c, *existing, doc, *def, device);

  // the row's first record
  json::Map sent = doc;  // for a merge the one-per-row index may still send it to
  doc["creator"] = json::Value(c.UserID);
  // dotted keys name values inside the features the record starts with
  {
    // Dotted keys are taken out first, so that the plain keys are in place before the paths are
    // set. Example: "device" with {"a":1} and "device.b" with 2 become "device" with
    // {"a":1,"b":2}.
    std::vector<std::pair<std::string, json::Value>> dotted;
    for (auto it = doc.begin(); it != doc.end();)
      if (it->first.find('.') != std::string::npos) {
        dotted.emplace_back(it->first, std::move(it->second));
        it = doc.erase(it);
      } else {
        ++it;
      }
    json::Value whole(std::move(doc));
    for (auto& [path, value] : dotted)
      NB_TRY(formatx::BaseSet(whole, path, ".", value));
    doc = std::move(*whole.if_map());
  }
  // no record to keep a secret from: a mask is no secret
  if (HoldsMask(json::Value(doc))) KeepMaskedSecrets(doc, {});
  // Set for a device table alone; it selects the form of the save and whether the definition cache
  // is dropped.
  std::optional<json::Map> columns;
  if (device) {
    auto cols = DataPointColumns(*def, doc, nullptr);
    NB_TRY(cols);
    columns = std::move(*cols);
  }
  auto row = d_.TableRecordModel->GetExtStruct(c.Ctx, c.ProjectID, tableId, doc);
  if (!row) return errors::Err(errors::Wrap400Err(row.error(), kCodeRecordWriteLayout));
  errors::Result<void> saved;
  if (columns)
    saved = d_.TableRecordModel->WriteWithDefinition(c.Ctx, c.ProjectID, tableId, &*columns, id, *row, false);
  else
    saved = d_.TableRecordModel->Save(c.Ctx, c.ProjectID, *row);
  if (!saved) {
    // another request gave the row its record first: merge into that one
    if (!model::TableRecord::PairTaken(saved.error())) return errors::Err(saved.error());
    // The pair was free at the first lookup, so the winner's id has to be fetched now. If that
    // record is gone again, the error of the save stands.
    auto now = checkTableNodePost(c, tableId, rowId);
    NB_TRY(now);
    if (now->empty()) return errors::Err(saved.error());
    // Passes the copy made before the dotted keys were folded in. With doc, a dotted key would
    // have become a whole feature and would replace the stored one instead of changing one value
    // in it.
    return merge(c, *now, sent, *def, device);
  }
  if (columns) d_.TableRecordModel->DropDefinitionCache(c.Ctx, c.ProjectID, tableId);
  // Dropped a second time, since a read between the first drop and the save may have cached the
  // earlier state.
  d_.TableRecordModel->DropRowCache(c.Ctx, c.ProjectID, tableId, rowId);
  return id;
}

errors::Result<std::string> TableRecord::merge(const Caller& c, const std::string& existing, json::Map& doc,
                                               const entitys::TableSchema& def, bool device) {
  // Brings the sent document into the row's existing record as an update: plain keys replace whole
  // features, dotted keys change single values of the stored ones.
  const std::string* t = json::StringMember(doc, "tableInfo");
  const std::string* r = json::StringMember(doc, "tableData");
  const std::string tableId = t ? *t : "", rowId = r ? *r : "";
  doc["id"] = json::Value(existing);
  // the record as it is, not narrowed and not masked (the caller's rights
  // were tested by the create)
  auto current = read(c, "", existing, false);
  NB_TRY(current);
  json::Value rec(std::move(*current));
  // Copied before the dotted keys change rec, because the comparison of scheduled points and the
  // data point columns need the record as it was.
  json::Value old = formatx::DeepCopy(rec);
  // dotted keys change single values of the stored features
  std::vector<std::pair<std::string, json::Value>> dotted;
  for (auto it = doc.begin(); it != doc.end();) {
    if (it->first.find('.') != std::string::npos) {
      dotted.emplace_back(it->first, std::move(it->second));
      it = doc.erase(it);
    } else {
      ++it;
    }
  }
  // The first parts of the dotted paths. Since write stores whole features, the changed feature is
  // copied into doc complete: "device.b" brings along all of "device", with its other stored
  // values.
  std::set<std::string> heads;
  for (auto& [path, value] : dotted) {
    NB_TRY(formatx::BaseSet(rec, path, ".", value));
    heads.insert(path.substr(0, path.find('.')));
  }
  for (const auto& h : heads)
    if (const json::Value* v = rec.find(h)) doc[h] = *v;

  std::optional<json::Map> columns;
  if (device) {
    // the work table's own data points
    QueryOption q;
    q.Filter["id"] = json::Value(tableId);
    q.Project = json::Map{{"schema", json::Value(1)}, {"function", json::Value(1)}, {"device", json::Value(1)},
                          {"computed", json::Value(1)}};
    auto rows = d_.TableModel->Query(c.Ctx, c.ProjectID, std::move(q));
    NB_TRY(rows);
    if (rows->second.empty())
      return errors::Err(errors::New400Response(kCodeRecordNoDefinition, "未查询到对应的工作表定义"));
    entitys::TableSchema typed;
    NB_TRY(typed.FromEntity(&rows->second.front()));
    auto stored = d_.TableModel->GetDynamic(c.Ctx, c.ProjectID, tableId, typed);
    NB_TRY(stored);
    NB_TRY(model::DecodeDefinitionRow(*stored, nullptr, true));
    json::Value devicePoints = stored->count("device") ? (*stored)["device"] : json::Value::Object();
    json::Value computedPoints = stored->count("computed") ? (*stored)["computed"] : json::Value::Object();
    internal::pkg::ctag::StringSet a, b, cc, d;
    // The answer says whether the points' schedule matters at all; the four sets are required by
    // the call and not read afterwards.
    auto scheduled = internal::pkg::ctag::CheckTags(devicePoints, computedPoints, a, b, cc, d);
    NB_TRY(scheduled);
    if (*scheduled) {
      auto same = ::nb::pkg::utils::IsEqualObject(ScheduledPoints(*old.if_map()), ScheduledPoints(doc));
      NB_TRY(same);
      if (!*same) ScheduleReload(c);
    }
    // Passes the earlier record along, where Create passes null for a first one.
    auto cols = DataPointColumns(def, doc, old.if_map());
    NB_TRY(cols);
    columns = std::move(*cols);
  }
  // Goes through the full path of an update, so the pair and the edit rights are tested again and
  // the creator stays. For a device table the columns are saved in the same call as the record.
  NB_TRY(write(c, existing, doc, false, columns ? &*columns : nullptr));
  d_.TableRecordModel->DropRowCache(c.Ctx, c.ProjectID, tableId, rowId);
  return existing;
}

}  // namespace nb::internal::app::bll
