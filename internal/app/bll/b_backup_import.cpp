// The restore of a backup folder into the caller's project: every file the
// rules name read and checked first, then each module's records written
// back through that module's own logic, then the file trees.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include "internal/app/bll/b_backup.h"

#include "apiclient/client/client.h"
#include "internal/app/bll/b_backup_copy.h"
#include "internal/app/bll/b_backup_restore.h"
#include "internal/app/bll/b_catalog.h"
#include "internal/app/bll/b_component.h"
#include "internal/app/bll/b_cycle.h"
#include "internal/app/bll/b_cycle_plan.h"
#include "internal/app/bll/b_dashboard.h"
#include "internal/app/bll/b_data_record.h"
#include "internal/app/bll/b_dept.h"
#include "internal/app/bll/b_log_writer.h"
#include "internal/app/bll/b_message.h"
#include "internal/app/bll/b_oauth_app.h"
#include "internal/app/bll/b_role.h"
#include "internal/app/bll/b_row_bulk.h"
#include "internal/app/bll/b_setting.h"
#include "internal/app/bll/b_site.h"
#include "internal/app/bll/b_system_variable.h"
#include "internal/app/bll/b_row_writes.h"
#include "internal/app/bll/b_table_record.h"
#include "internal/app/bll/b_table_schema.h"
#include "internal/app/bll/b_user.h"
#include "internal/app/executor/executor.h"
#include "logger/logger.h"
#include "pkg/filex/filex.h"
#include "service/entitys/cycle_config.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace fs = std::filesystem;
using Records = std::vector<json::Map>;

namespace {

// True for a text that names exactly one entry of a folder: "t1" and "a..b" pass, "", "..", "a/b"
// and "a\b" do not. A NUL is refused because c_str() would end the path there, and the path opened
// would differ from the one checked.
bool PlainElement(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

// Gives "" both for a missing id and for one that is not a text, so callers need only one test for
// emptiness.
std::string IdOf(const json::Map& doc) {
  auto it = doc.find("id");
  const std::string* s = it == doc.end() ? nullptr : it->second.if_string();
  return s ? *s : std::string();
}

// A module file: a JSON array of objects, each with a text "id". Missing,
// unreadable or of another shape is a failure naming the file.
errors::Result<Records> ReadModuleFile(const std::string& mongo, const std::string& file) {
  // lstat does not follow symbolic links, so a link in place of the file counts as not existing,
  // as a folder does.
  const std::string path = ::nb::pkg::filex::Join({mongo, file});
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return errors::Err(errors::Errorf("备份文件[%s]不存在", file));
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // A file that could not be opened has its fail bit set without the end-of-file bit, which this
  // test catches; the text is then empty and must not reach the parser.
  if (!in.good() && !in.eof()) return errors::Err(errors::Errorf("读取备份文件[%s]失败", file));
  auto v = json::Parse(text);
  if (!v) return errors::Err(errors::Errorf("解析备份文件[%s]失败: %s", file, v.error().Error()));
  const json::Array* list = v->if_list();
  if (!list) return errors::Err(errors::Errorf("解析备份文件[%s]失败: 不是数组", file));
  Records out;
  // One bad record refuses the whole file. An empty array is valid and gives no records; under the
  // clearing rule that still empties a module whose step removes the project's records.
  for (const auto& e : *list) {
    const json::Map* m = e.if_map();
    if (!m || IdOf(*m).empty())
      return errors::Err(errors::Errorf("解析备份文件[%s]失败: 记录缺少文本id", file));
    out.push_back(*m);
  }
  return out;
}

std::string TextOf(const json::Map& doc, const char* key) {
  auto it = doc.find(key);
  const std::string* s = it == doc.end() ? nullptr : it->second.if_string();
  return s ? *s : std::string();
}

// The record as the module's own type, as its routes decode it.
template <class S>
errors::Result<S> Decode(const json::Map& m) {
  // Used twice per record: by check before the first write, where the result is thrown away, and
  // again by create or replace, which need a value of their own to hand over.
  S s{};
  NB_TRY(json::Read(json::Value(m), s));
  return s;
}

template <class S>
errors::Result<json::Map> AsMap(const S& s) {
  NB_ASSIGN_OR_RETURN(json::Value v, json::ToValue(s));
  json::Map* m = v.if_map();
  if (!m) return errors::Err(errors::New("not an object"));
  return std::move(*m);
}

// Drops the value of a result and keeps its error, so that calls with different results fit the
// one signature the steps use.
template <class T>
errors::Result<void> Void(errors::Result<T> r) {
  NB_TRY(r);
  return {};
}

// For logic calls that return a text next to their outcome: a restore uses only the outcome.
errors::Result<void> Second(std::pair<std::string, errors::Result<void>> r) { return std::move(r.second); }

// A plan of the file (a stored row) in the plan logic's form, with every
// member counted as given, so that a change writes them all.
errors::Result<logplan::CycleConfigSchema> PlanOf(const json::Map& m) {
  // Goes from the row to the view, to JSON and back, because it is FromJSON that notes which
  // members were given. The id is then set from the row directly, whatever the JSON carried.
  NB_ASSIGN_OR_RETURN(auto row, Decode<entitys::CycleConfig>(m));
  logplan::CycleConfigSchema view;
  view.FromEntity(row);
  NB_ASSIGN_OR_RETURN(auto plan, logplan::CycleConfigSchema::FromJSON(view.ToJSON()));
  plan.ID = row.ID;
  return plan;
}

// A user of the file with his role and department ids as the links the
// user logic takes.
json::Map UserDoc(json::Map doc) {
  // Turns rolesIds ["r1","r2"] into roles [{"id":"r1"},{"id":"r2"}]. A list of objects already in
  // the record wins if it is not empty; an id member that is missing or not a list leaves the
  // record as it is. The new list is complete before doc gets the key, so the insertion cannot
  // disturb the loop.
  auto links = [&](const char* ids, const char* objects) {
    auto it = doc.find(ids);
    if (it == doc.end() || !it->second.if_list()) return;
    auto given = doc.find(objects);
    if (given != doc.end() && given->second.if_list() && !given->second.if_list()->empty()) return;
    json::Array list;
    for (const auto& id : *it->second.if_list()) list.push_back(json::Value(json::Map{{"id", id}}));
    doc[objects] = json::Value::List(std::move(list));
  };
  links("rolesIds", "roles");
  links("departmentIds", "department");
  return doc;
}

// What one module's step did.
struct Counts {
  int created = 0, replaced = 0, deleted = 0, failed = 0, skipped = 0;
  std::string firstError;
  // Counts each failure but keeps only the first text, such as "[u7] ..." for a record u7, so the
  // stored log stays short however many records fail.
  void Fail(const std::string& id, const errors::ResponseError& e) {
    ++failed;
    if (firstError.empty()) firstError = "[" + id + "] " + e.Error();
  }
};

// One module of a restore: its file and the calls of its own logic.
struct Step {
  // key is the module's name in para.ModuleRules and, for these steps, also the key of its records
  // in the files map; file is its name in the backup's mongo folder.
  std::string key, file;
  // The project's records of the module, each with its "id" (and what a
  // skip or a removal needs).
  std::function<errors::Result<Records>()> existing;
  // Decodes a record as the create would, before anything is written.
  std::function<errors::Result<void>(const json::Map&)> check;
  std::function<errors::Result<void>(const json::Map&)> create;
  // The setting step leaves this and remove empty: with alwaysCreate set, runStep calls neither.
  // The members runStep or the reading tests before use are check, clear and skip.
  std::function<errors::Result<void>(const std::string&, const json::Map&)> replace;
  // Rule 2: removes one existing record ...
  std::function<errors::Result<void>(const json::Map&)> remove;
  // ... or all of them at once (the count removed).
  std::function<errors::Result<int>(const Records&)> clear;
  // Records that no restore writes nor removes.
  std::function<bool(const json::Map&)> skip;
  // Rule 2 removes the file's records that the project holds, not the
  // project's (catalogs: a removal takes the catalogs below with it).
  bool removeFileRecords = false;
  // Every write is a create (the one setting record keeps its stored id).
  bool alwaysCreate = false;
};

// A module kept by a peer service: its records go as JSON, new ones in
// batches of kPeerBatch.
struct PeerStep {
  std::string key, file;
  using Call = std::function<errors::Result<apiclient::Reply>(const std::string& arg, const std::string& text)>;
  // The four calls share one signature so that importRun can treat the peers alike; each ignores
  // the argument it has no use for. All four are empty when no peer client is wired, which the
  // reading phase tests through query.
  Call query;    // ("", option)
  Call create;   // ("", list)
  Call replace;  // (id, record)
  Call remove;   // (id, "")
};
constexpr std::size_t kPeerBatch = 50;

template <class S, class L>
void TypedCheck(Step& s) {
  s.check = [](const json::Map& m) -> errors::Result<void> { return Void(Decode<S>(m)); };
}

}  // namespace

// The keys a restore accepts. importRun refuses a rule with any other key, but a key added here
// without a step there would pass that check and then restore nothing.
const std::vector<std::string>& Backup::RestoreModules() {
  static const std::vector<std::string> kKeys{
      "catalog", "dashboard",      "component", "site",    "cron",  "data_record",     "dept",
      "message", "oauth_app",      "resource_type", "user", "role", "script_setting", "setting",
      "style",   "system_variable", "theme",    "table",   "table_data", "table_record",
      "data_interface", "rule", "report", "flow"};
  return kKeys;
}

// Checks the rights, takes the gate and hands the work to the runner, then returns the new run's
// id without waiting. The id is also that of the backup record importRun stores, so the outcome is
// found there and in the log, not in this result.
errors::Result<std::string> Backup::Import(const Caller& c, const entitys::ImportPara& para) {
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  // the HTML folder is one for all projects
  if (para.Item.Html && c.UserID != d_.RootUserName) return errors::Err(errors::ErrNoPerm);
  NB_TRY(configured());
  if (!d_.Runner) return errors::Err(errors::New("备份还原未启用"));
  const std::string id = json::ObjectID::New().Hex();
  // The gate is taken here, not in the background, so a second request is refused at once. From
  // this point it has to be given back on every path: importRun does so through its Held, and a
  // refused submission does so below.
  if (!gate_->TryTake(id)) return errors::Err(errors::New(kBackupBusy));
  // The run gets its own copy of the caller because it outlives the request. The deadline belongs
  // to the request and would otherwise end a long restore halfway.
  Caller run = c;
  run.Deadline.reset();
  // Keeps this object alive until the background run is over, even if its other owners let go of
  // it.
  auto self = shared_from_this();
  auto submitted = d_.Runner->Submit([self, run, id, para]() mutable {
    auto r = self->importRun(run, id, para);
    entitys::LogSchema log;
    log.RemoteAddr = run.RemoteAddr;
    log.Type = log.Message = "还原数据";
    log.User = std::make_shared<entitys::UserSchema>();
    log.User->ID = run.UserID;
    if (!r) {
      logger::WithContext(run.Ctx).Errorf("项目[%s]导入备份失败:%s", run.ProjectID, r.error().Error());
      log.Diff = errors::Sprintf("还原备份[%s]失败，%s", para.Name, r.error().Error());
    } else {
      log.Diff = errors::Sprintf("还原备份[%s]成功！%s", para.Name, *r);
    }
    // A log entry that cannot be stored is only reported: the restore itself has already ended,
    // and its outcome does not change.
    if (auto w = self->d_.Logs->Store(run.Ctx, run.ProjectID, log); !w)
      logger::WithContext(run.Ctx).Errorf("项目[%s]存储备份日志失败:%s", run.ProjectID, w.error().Error());
  });
  if (!submitted) {
    gate_->Release(id);
    return errors::Err(submitted.error());
  }
  return id;
}

// Runs in the background in three phases: read and check everything, write the records module by
// module, copy the file trees. Failures of single records are counted and the run goes on; a
// failed check, an interruption or a failed copy ends it. On success it returns the counts text
// that Import puts into the log.
errors::Result<std::string> Backup::importRun(const Caller& c, const std::string& id,
                                              const entitys::ImportPara& para) {
  BackupGate::Held held(*gate_, id);

  // Stored as running before the checks, so a restore refused by one of them has a record too.
  entitys::Backup record;
  record.ID = id;
  record.Name = para.Name;
  record.Type = "import";
  record.Status = "running";
  record.ProjectId = c.ProjectID;
  auto item = json::Marshal(para.Item);
  if (!item) return errors::Err(errors::Errorf("序列化备份配置项错误: %s", item.error().Error()));
  record.Item = *item;
  if (auto r = d_.BackupModel->Save(c.Ctx, c.ProjectID, record); !r)
    return errors::Err(errors::Errorf("存导入日志到数据库错误: %s", r.error().Error()));
  // Ends the run through failRun and passes the text on to Import for the log. If failRun itself
  // fails, its error is returned in place of the text.
  auto fail = [&](const std::string& text) -> errors::Result<std::string> {
    NB_TRY(failRun(c, record, text, ""));
    return errors::Err(errors::New(text));
  };

  // ---- every check before the first write ----
  if (!PlainElement(para.ID)) return fail(errors::Sprintf("备份ID[%s]不合法", para.ID));
  // para.ID is joined to the path only after it was found to be a single element, which keeps the
  // folder directly below the caller's project.
  const std::string backup = ::nb::pkg::filex::Join({ProjectFolder(c.ProjectID), para.ID});
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(errors::Sprintf("备份文件夹[%s]不存在", para.ID));
  const std::string mongo = ::nb::pkg::filex::Join({backup, "mongo"});
  const auto& known = RestoreModules();
  for (const auto& [key, rule] : para.ModuleRules)
    if (std::find(known.begin(), known.end(), key) == known.end())
      return fail(errors::Sprintf("不支持还原的模块[%s]", key));

  // The calls run as the caller; where the modules' own roads would log
  // each record or narrow by the caller, as a service call of his (the
  // caller passed the administrator gate above). Roles are written as the
  // root user, whoever restores.
  Caller svc = c;
  svc.RequestType = "service";
  Caller root = svc;
  root.UserID = d_.RootUserName;
  root.RemoteAddr.clear();
  // Stands in when no restore logic is wired: its pointers are all null, so want reports the first
  // requested module as not enabled and no separate case is needed.
  static const RestoreLogic::Deps kNone;
  const RestoreLogic::Deps& L = d_.Restore ? d_.Restore->Targets() : kNone;
  // Makes the existing call of a module that needs nothing but ids. Its records carry only "id",
  // so a step whose skip or clear looks at a name has to bring its own query.
  auto ids = [this, &c](const std::string& table) {
    return [this, c, table]() -> errors::Result<Records> {
      NB_ASSIGN_OR_RETURN(auto found, d_.Source->Ids(c.Ctx, c.ProjectID, table));
      Records out;
      for (auto& i : found) out.push_back(json::Map{{"id", json::Value(std::move(i))}});
      return out;
    };
  };
  // The steps of the rules' keys in the order of the run; a module whose
  // logic is not wired is refused here.
  std::vector<Step> steps;
  std::string missingLogic;
  // False has two meanings: the rules do not name the module, or its logic or the record source is
  // missing. Only the second sets missingLogic, which keeps the first such key; it is reported
  // once after all steps are built, before any file is read.
  auto want = [&](const char* key, const void* logic) {
    if (!para.ModuleRules.count(key)) return false;
    if (!logic || !d_.Source) {
      if (missingLogic.empty()) missingLogic = key;
      return false;
    }
    return true;
  };
  // The order of these blocks is the order of the run, since steps are executed as they were
  // pushed. The lambdas hold references to the logic and to the callers of this function, which is
  // enough because they are run and dropped within it.
  if (want("catalog", L.CatalogBll.get())) {
    auto& b = *L.CatalogBll;
    Step s{.key = "catalog", .file = "catalog.json", .existing = ids("catalog")};
    TypedCheck<entitys::CatalogSchema, Catalog>(s);
    s.create = [&b, &c](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::CatalogSchema>(m));
      return Second(b.Create(c, rec));
    };
    s.replace = [&b, &c](const std::string& id, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::CatalogSchema>(m));
      return Second(b.Replace(c, id, std::move(rec)));
    };
    s.remove = [&b, &c](const json::Map& m) -> errors::Result<void> { return Void(b.Delete(c, IdOf(m), "true")); };
    // The removal goes over the file's records, so catalogs that only the project has are not
    // removed by name; see runStep for the ones a parent takes with it.
    s.removeFileRecords = true;
    steps.push_back(std::move(s));
  }
  if (want("dashboard", L.DashboardBll.get())) {
    auto& b = *L.DashboardBll;
    Step s{.key = "dashboard", .file = "dashboard.json", .existing = ids("dashboard")};
    TypedCheck<entitys::DashboardSchema, Dashboard>(s);
    // A dashboard is created live; one that was in the recycle bin goes
    // back into it through the replace, as its own move would.
    s.create = [&b, &svc](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::DashboardSchema>(m));
      const bool binned = rec.IsDelete.value_or(false);
      // The document is made before Create receives the record, so the replace writes what the
      // file said, not what the create may have filled in.
      NB_ASSIGN_OR_RETURN(auto doc, AsMap(rec));
      NB_TRY(Second(b.Create(svc, rec)));
      if (!binned) return {};
      // Uses rec.ID after the create, so the replace addresses the record just made.
      return Second(b.Replace(svc, rec.ID, std::move(doc)));
    };
    s.replace = [&b, &svc](const std::string& id, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::DashboardSchema>(m));
      NB_ASSIGN_OR_RETURN(auto doc, AsMap(rec));
      return Second(b.Replace(svc, id, std::move(doc)));
    };
    s.remove = [&b, &svc](const json::Map& m) { return b.Delete(svc, IdOf(m)); };
    steps.push_back(std::move(s));
  }
  if (want("component", L.ComponentBll.get())) {
    auto& b = *L.ComponentBll;
    Step s{.key = "component", .file = "component.json", .existing = ids("component")};
    TypedCheck<entitys::ComponentSchema, Component>(s);
    s.create = [&b, &c](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::ComponentSchema>(m));
      return Second(b.Create(c, rec));
    };
    s.replace = [&b, &c](const std::string& id, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::ComponentSchema>(m));
      return Second(b.Replace(c, id, std::move(rec)));
    };
    s.remove = [&b, &c](const json::Map& m) { return b.Delete(c, IdOf(m)); };
    steps.push_back(std::move(s));
  }
  if (want("site", L.SiteBll.get())) {
    auto& b = *L.SiteBll;
    Step s{.key = "site", .file = "site.json", .existing = ids("site")};
    TypedCheck<entitys::SiteSchema, Site>(s);
    s.create = [&b, &c](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::SiteSchema>(m));
      return Second(b.Create(c, rec));
    };
    s.replace = [&b, &c](const std::string& id, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::SiteSchema>(m));
      return Second(b.Replace(c, id, std::move(rec)));
    };
    // the site's record alone: the dashboards restored before stay
    s.remove = [&b, &c](const json::Map& m) { return b.DeleteAlone(c, IdOf(m)); };
    steps.push_back(std::move(s));
  }
  if (want("cron", L.CycleBll.get())) {
    auto& b = *L.CycleBll;
    Step s{.key = "cron", .file = "cron.json"};
    // Queried through the plan logic instead of ids, because clear needs each plan's name and kind
    // besides its id.
    s.existing = [&b, &svc]() -> errors::Result<Records> {
      NB_ASSIGN_OR_RETURN(auto found, b.Query(svc, {}));
      Records out;
      for (const auto& p : found.second)
        out.push_back(json::Map{{"id", json::Value(p.ID)},
                                {"name", json::Value(p.PlanName)},
                                {"task_type", json::Value(p.TaskType)}});
      return out;
    };
    s.check = [](const json::Map& m) -> errors::Result<void> { return Void(PlanOf(m)); };
    s.create = [&b, &svc](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto plan, PlanOf(m));
      return b.Create(svc, plan);
    };
    // The id is ignored: the plan logic finds a plan by its name. The name is copied first, since
    // plan is moved away in the same call.
    s.replace = [&b, &svc](const std::string&, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto plan, PlanOf(m));
      const std::string name = plan.PlanName;
      return Void(b.UpdateCron(svc, name, std::move(plan)));
    };
    // the plan logic removes plans by name, one request per kind
    s.clear = [&b, &svc](const Records& existing) -> errors::Result<int> {
      std::map<std::string, json::Array> byKind;
      for (const auto& p : existing) byKind[TextOf(p, "task_type")].push_back(json::Value(TextOf(p, "name")));
      int n = 0;
      for (auto& [kind, names] : byKind) {
        service::reldb::QueryOption q;
        // Counted before the names are moved into the filter, when the array still holds them.
        const int count = static_cast<int>(names.size());
        q.Filter["name"] = json::Value(json::Map{{"$in", json::Value::List(std::move(names))}});
        q.Filter["task_type"] = json::Value(kind);
        NB_TRY(b.DeleteMany(svc, std::move(q)));
        n += count;
      }
      return n;
    };
    steps.push_back(std::move(s));
  }
  if (want("data_record", L.DataRecordBll.get())) {
    auto& b = *L.DataRecordBll;
    Step s{.key = "data_record", .file = "data_record.json", .existing = ids("data_record")};
    TypedCheck<entitys::DataRecordSchema, DataRecord>(s);
    s.create = [&b, &c](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::DataRecordSchema>(m));
      return Second(b.Create(c, rec));
    };
    s.replace = [&b, &c](const std::string& id, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::DataRecordSchema>(m));
      return Second(b.Replace(c, id, std::move(rec)));
    };
    s.remove = [&b, &c](const json::Map& m) { return b.Delete(c, IdOf(m)); };
    steps.push_back(std::move(s));
  }
  if (want("dept", L.DeptBll.get())) {
    auto& b = *L.DeptBll;
    Step s{.key = "dept", .file = "dept.json", .existing = ids("dept")};
    TypedCheck<Dept::Doc, Dept>(s);
    s.create = [&b, &c](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<Dept::Doc>(m));
      return b.Create(c, rec);
    };
    s.replace = [&b, &c](const std::string& id, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<Dept::Doc>(m));
      return b.Replace(c, id, std::move(rec));
    };
    s.remove = [&b, &c](const json::Map& m) { return b.Delete(c, IdOf(m), ""); };
    steps.push_back(std::move(s));
  }
  if (want("message", L.MessageBll.get())) {
    auto& b = *L.MessageBll;
    Step s{.key = "message", .file = "message.json", .existing = ids("message")};
    TypedCheck<entitys::MessageSchema, Message>(s);
    s.create = [&b, &c](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::MessageSchema>(m));
      return b.Create(c, rec);
    };
    s.replace = [&b, &c](const std::string& id, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::MessageSchema>(m));
      return b.Replace(c, id, rec);
    };
    s.remove = [&b, &c](const json::Map& m) { return b.Delete(c, IdOf(m)); };
    steps.push_back(std::move(s));
  }
  if (want("oauth_app", L.OauthAppBll.get())) {
    auto& b = *L.OauthAppBll;
    Step s{.key = "oauth_app", .file = "oauth_app.json", .existing = ids("oauth_app")};
    TypedCheck<OauthApp::Schema, OauthApp>(s);
    s.create = [&b, &c](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<OauthApp::Schema>(m));
      return b.Create(c, rec);
    };
    s.replace = [&b, &c](const std::string& id, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<OauthApp::Schema>(m));
      return b.Replace(c, id, rec);
    };
    s.remove = [&b, &c](const json::Map& m) { return b.Delete(c, IdOf(m)); };
    steps.push_back(std::move(s));
  }
  // The four display kinds share one logic.
  auto display = [&](const char* key, const char* table, auto* logic) {
    if (!want(key, logic)) return;
    using Logic = std::remove_pointer_t<decltype(logic)>;
    using Form = typename Logic::Form;
    auto& b = *logic;
    Step s{.key = key, .file = std::string(table) + ".json", .existing = ids(table)};
    TypedCheck<Form, Logic>(s);
    s.create = [&b, &c](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<Form>(m));
      return Second(b.Create(c, rec));
    };
    s.replace = [&b, &c](const std::string& id, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<Form>(m));
      return Second(b.Replace(c, id, std::move(rec)));
    };
    s.remove = [&b, &c](const json::Map& m) { return b.Delete(c, IdOf(m)); };
    steps.push_back(std::move(s));
  };
  display("resource_type", "resource_type", L.ResourceTypeBll.get());
  if (want("user", L.UserBll.get())) {
    auto& b = *L.UserBll;
    Step s{.key = "user", .file = "user.json", .existing = ids("user")};
    TypedCheck<entitys::UserSchemaNoStruct, User>(s);
    s.create = [&b, &svc](const json::Map& m) {
      // UserDoc returns a changed copy, so the record in files stays as read and the logic gets a
      // document it may alter.
      json::Map doc = UserDoc(m);
      return b.CreateRestored(svc, doc);
    };
    s.replace = [&b, &svc](const std::string& id, const json::Map& m) {
      json::Map doc = UserDoc(m);
      return b.ReplaceRestored(svc, id, doc);
    };
    s.remove = [&b, &svc](const json::Map& m) { return b.Delete(svc, IdOf(m)); };
    // the built-in application and the root user stay the target's
    s.skip = [root = d_.RootUserName](const json::Map& m) {
      const std::string id = IdOf(m);
      return id == kDefaultAppID || (!root.empty() && id == root);
    };
    steps.push_back(std::move(s));
  }
  if (want("role", L.RoleBll.get())) {
    auto& b = *L.RoleBll;
    Step s{.key = "role", .file = "role.json"};
    // Carries the name as well as the id, because skip recognises the administrator role by name:
    // its id differs between projects.
    s.existing = [&b, &root]() -> errors::Result<Records> {
      NB_ASSIGN_OR_RETURN(auto found, b.Query(root, {}));
      Records out;
      for (const auto& r : found.second)
        out.push_back(json::Map{{"id", json::Value(r.ID)}, {"name", json::Value(r.Name)}});
      return out;
    };
    TypedCheck<entitys::RoleSchema, Role>(s);
    s.create = [&b, &root](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::RoleSchema>(m));
      return b.Create(root, rec);
    };
    s.replace = [&b, &root](const std::string& id, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::RoleSchema>(m));
      return b.Replace(root, RoleChange{id, std::move(rec)});
    };
    s.remove = [&b, &root](const json::Map& m) { return b.Delete(root, IdOf(m)); };
    // every project has its own super-administrator role
    s.skip = [](const json::Map& m) { return TextOf(m, "name") == model::kAdminRoleName; };
    steps.push_back(std::move(s));
  }
  display("script_setting", "script_setting", L.ScriptSettingBll.get());
  if (want("setting", L.SettingBll.get())) {
    auto& b = *L.SettingBll;
    Step s{.key = "setting", .file = "setting.json"};
    s.existing = [&b, &c]() -> errors::Result<Records> {
      NB_ASSIGN_OR_RETURN(auto found, b.Query(c, {}));
      // No stored setting comes back as a count of 0 with an empty id, and must give an empty
      // list, not a record without id.
      if (found.first == 0 && found.second.ID.empty()) return Records{};
      return Records{json::Map{{"id", json::Value(found.second.ID)}}};
    };
    TypedCheck<entitys::SettingSchemaNoStruct, Setting>(s);
    // The file's secrets are masked: the setting logic keeps the target's.
    s.create = [&b, &c](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::SettingSchemaNoStruct>(m));
      return Void(b.Create(c, std::move(rec)));
    };
    s.alwaysCreate = true;
    steps.push_back(std::move(s));
  }
  display("style", "style", L.StyleBll.get());
  if (want("system_variable", L.SystemVariableBll.get())) {
    auto& b = *L.SystemVariableBll;
    Step s{.key = "system_variable", .file = "system_variable.json", .existing = ids("system_variable")};
    TypedCheck<entitys::SystemVariableSchema, SystemVariable>(s);
    s.create = [&b, &svc](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::SystemVariableSchema>(m));
      return Second(b.Create(svc, rec));
    };
    s.replace = [&b, &svc](const std::string& id, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::SystemVariableSchema>(m));
      return Second(b.Replace(svc, id, std::move(rec)));
    };
    s.remove = [&b, &svc](const json::Map& m) { return b.Delete(svc, IdOf(m)); };
    steps.push_back(std::move(s));
  }
  display("theme", "theme", L.ThemeBll.get());
  if (want("table", L.TableSchemaBll.get())) {
    auto& b = *L.TableSchemaBll;
    Step s{.key = "table", .file = "table.json", .existing = ids("table")};
    s.create = [&b, &svc](const json::Map& m) -> errors::Result<void> {
      // Works on a copy because the logic takes the document by a changeable reference. Tables
      // have no check: apart from their array form and id, their content is first judged by this
      // call.
      json::Map doc = m;
      return Void(b.Create(svc, doc));
    };
    s.replace = [&b, &svc](const std::string& id, const json::Map& m) {
      json::Map doc = m;
      return b.Replace(svc, id, doc);
    };
    s.remove = [&b, &svc](const json::Map& m) { return b.Delete(svc, IdOf(m)); };
    steps.push_back(std::move(s));
  }
  // Needs two logics, one for single rows and one for the bulk delete; if either is missing, null
  // is passed and the module counts as not enabled.
  const bool wantRows = want("table_data", L.Writes && L.RowBulkBll ? L.Writes.get() : nullptr);
  const bool wantRecords = want("table_record", L.TableRecordBll.get());
  if (!missingLogic.empty()) return fail(errors::Sprintf("模块[%s]的还原未启用", missingLogic));

  std::vector<PeerStep> peerSteps;
  {
    auto* P = d_.Peers.get();
    const std::string project = c.ProjectID;
    const logger::Context ctx = c.Ctx;
    // Binds four client methods to the caller's context and project. Without a client the step is
    // still added, with empty calls, so that the run fails naming its file instead of passing over
    // the module.
    auto add = [&](const char* key, const char* file, auto query, auto create, auto replace, auto remove) {
      if (!para.ModuleRules.count(key)) return;
      PeerStep s{.key = key, .file = file};
      if (P) {
        s.query = [=](const std::string&, const std::string& t) { return (P->*query)(ctx, project, t); };
        s.create = [=](const std::string&, const std::string& t) { return (P->*create)(ctx, project, t); };
        s.replace = [=](const std::string& id, const std::string& t) { return (P->*replace)(ctx, project, id, t); };
        s.remove = [=](const std::string& id, const std::string&) { return (P->*remove)(ctx, project, id); };
      }
      peerSteps.push_back(std::move(s));
    };
    using C = apiclient::Client;
    // One rule key covers two files here, groups first and interfaces after them, both under the
    // same rule. That is why a peer's records are kept under the file name, not the key.
    add("data_interface", "data_group.json", &C::QueryDataGroup, &C::CreateDataGroups, &C::ReplaceDataGroup,
        &C::DeleteDataGroup);
    add("data_interface", "data_interface.json", &C::QueryDataInterface, &C::CreateDataInterfaces,
        &C::ReplaceDataInterface, &C::DeleteDataInterface);
    add("rule", "rule.json", &C::QueryRule, &C::BatchCreateRule, &C::ReplaceRule, &C::DeleteRule);
    add("report", "report.json", &C::QueryReport, &C::BatchCreateReport, &C::ReplaceReport, &C::DeleteReport);
    add("flow", "flow.json", &C::QueryFlow, &C::BatchCreateFlow, &C::ReplaceFlow, &C::DeleteFlow);
    add("flow", "flow_task.json", &C::QueryFlowTask, &C::BatchCreateFlowTask, &C::ReplaceFlowTask, &C::DeleteFlowTask);
  }

  std::map<std::string, Records> files;  // by rule key (peers': by file)
  std::map<std::string, Records> peerHeld;  // what each peer holds, by file
  std::vector<std::pair<std::string, Records>> rows;  // by work table, in the order of "table.json"
  // Kept out of steps because it has to run after the rows of the work tables, which do not fit
  // the Step form.
  Step recordStep;
  if (wantRecords) {
    auto& b = *L.TableRecordBll;
    recordStep = Step{.key = "table_record", .file = "table_record.json", .existing = ids("table_record")};
    recordStep.create = [&b, &svc](const json::Map& m) {
      json::Map doc = m;
      return Void(b.Create(svc, doc));
    };
    recordStep.replace = [&b, &svc](const std::string& id, const json::Map& m) {
      json::Map doc = m;
      return b.Replace(svc, id, doc);
    };
    recordStep.remove = [&b, &svc](const json::Map& m) { return b.Delete(svc, IdOf(m)); };
  }
  if (para.Item.Mongodb) {
    // Reads a step's file and tries every record with check, so a record that does not decode
    // stops the restore while the project is still unchanged.
    auto read = [&](const Step& s) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto list, ReadModuleFile(mongo, s.file));
      if (s.check)
        for (const auto& m : list)
          if (auto r = s.check(m); !r)
            return errors::Err(errors::Errorf("解析备份文件[%s]失败: 记录[%s]: %s", s.file, IdOf(m), r.error().Error()));
      files[s.key] = std::move(list);
      return {};
    };
    for (const auto& s : steps)
      if (auto r = read(s); !r) return fail(r.error().Error());
    // The work tables whose rows come back are those of "table.json",
    // whatever the rule of the definitions.
    if (wantRows && files.count("table"))
      for (const auto& t : files["table"]) {
        const std::string tid = IdOf(t);
        // The table's id becomes a file name, t1 giving t1.json, so it must pass the same test as
        // the backup's id.
        if (!PlainElement(tid)) return fail(errors::Sprintf("备份文件[table.json]中的工作表ID[%s]不合法", tid));
        auto r = ReadModuleFile(mongo, tid + ".json");
        if (!r) return fail(r.error().Error());
        rows.emplace_back(tid, std::move(*r));
      }
    if (wantRecords)
      if (auto r = read(recordStep); !r) return fail(r.error().Error());
    // A peer's records: its file, and what the peer holds, both known
    // before the first write (a peer that does not answer is named).
    for (const auto& p : peerSteps) {
      auto list = ReadModuleFile(mongo, p.file);
      if (!list) return fail(list.error().Error());
      files[p.file] = std::move(*list);
      if (!p.query) return fail(errors::Sprintf("还原[%s]失败: 获取客户端错误,未连接对端服务", p.file));
      auto held = p.query("", R"({"project":{"id":1}})");
      if (!held) return fail(errors::Sprintf("还原[%s]失败: 查询旧数据失败:%s", p.file, held.error().Error()));
      // An empty answer means the peer holds nothing. Any other answer has to be a list: taking an
      // unreadable one for empty would turn replacements into creates.
      auto v = json::Parse(held->result.empty() ? "[]" : held->result);
      const json::Array* arr = v ? v->if_list() : nullptr;
      if (!arr) return fail(errors::Sprintf("还原[%s]失败: 查询旧数据的结果不是数组", p.file));
      Records ids;
      for (const auto& e : *arr)
        if (const json::Map* m = e.if_map(); m && !IdOf(*m).empty()) ids.push_back(json::Map{{"id", json::Value(IdOf(*m))}});
      peerHeld[p.file] = std::move(ids);
    }
  }
  if (para.Item.FileServer) {
    // Looked at now, although the copying comes last, so that a backup without its trees is
    // refused before records are changed.
    for (const std::string& part : {std::string("fileServer"), d_.MediaLibraryPath}) {
      const std::string p = ::nb::pkg::filex::Join({backup, part});
      if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(errors::Sprintf("备份文件夹[%s]中没有[%s]", para.ID, part));
    }
  }
  if (para.Item.Html) {
    const std::string p = ::nb::pkg::filex::Join({backup, "html"});
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail(errors::Sprintf("备份文件夹[%s]中没有[html]", para.ID));
  }

  // ---- the module steps, each record through its module's logic ----
  std::vector<std::pair<std::string, Counts>> done;
  bool interrupted = false;
  // A rule with any other value makes a step that writes nothing; it still appears in the summary
  // with zero counts.
  auto writes = [](std::int64_t r) {
    return r == entitys::CoverThenAdd || r == entitys::DoNotCoverButAdd || r == entitys::ClearThenAdd;
  };
  // With a and b in the project and b and c in the file, CoverThenAdd replaces b and creates c;
  // DoNotCoverButAdd only creates c; ClearThenAdd removes a and b, then creates b and c. Under the
  // first two rules a stays. Failures are counted in the result, never returned as an error.
  auto runStep = [&](const Step& s, const Records& list) {
    Counts n;
    // Cannot throw: a step is only built for a key that the rules contain.
    const std::int64_t r = para.ModuleRules.at(s.key);
    if (!writes(r)) return n;
    auto existing = s.existing();
    // Without the project's ids it is unknown which records to create and which to replace, so the
    // module is left alone.
    if (!existing) {
      n.Fail(s.file, existing.error());
      return n;
    }
    std::set<std::string> have;
    for (const auto& e : *existing) have.insert(IdOf(e));
    // A step that always creates is not cleared, so its stored record, and what its logic keeps
    // from it, survives this rule too.
    if (r == entitys::ClearThenAdd && !s.alwaysCreate) {
      if (s.clear) {
        // clear takes its records in one go and knows nothing of skip, so they are filtered here
        // first.
        Records removable;
        for (const auto& e : *existing)
          if (!s.skip || !s.skip(e)) removable.push_back(e);
        if (!removable.empty()) {
          if (auto k = s.clear(removable); !k) n.Fail(s.file, k.error());
          else n.deleted += *k;
        }
      } else if (s.removeFileRecords) {
        for (const auto& m : list) {
          // The assignment is intended: it sets the flag of importRun, so the loops over the
          // modules stop as well, and the counts so far are still returned.
          if ((interrupted = stopped(c))) return n;
          const std::string rid = IdOf(m);
          if (!have.count(rid)) continue;
          // one removal may have taken later ones with it
          auto now = s.existing();
          if (!now) {
            n.Fail(rid, now.error());
            continue;
          }
          if (std::none_of(now->begin(), now->end(), [&](const json::Map& e) { return IdOf(e) == rid; })) {
            ++n.deleted;
            continue;
          }
          if (auto w = s.remove(m); !w) n.Fail(rid, w.error());
          else ++n.deleted;
        }
      } else {
        for (const auto& e : *existing) {
          if ((interrupted = stopped(c))) return n;
          if (s.skip && s.skip(e)) {
            ++n.skipped;
            continue;
          }
          if (auto w = s.remove(e); !w) n.Fail(IdOf(e), w.error());
          else ++n.deleted;
        }
      }
      // From here on no record counts as existing, so each one of the file goes to create.
      have.clear();
    }
    for (const auto& m : list) {
      if ((interrupted = stopped(c))) return n;
      if (s.skip && s.skip(m)) {
        ++n.skipped;
        continue;
      }
      const std::string rid = IdOf(m);
      const bool exists = have.count(rid) > 0;
      // The record in the project wins under this rule and is not counted anywhere.
      if (exists && r == entitys::DoNotCoverButAdd) continue;
      if (exists && !s.alwaysCreate) {
        if (auto w = s.replace(rid, m); !w) n.Fail(rid, w.error());
        else ++n.replaced;
      } else if (auto w = s.create(m); !w) {
        n.Fail(rid, w.error());
      } else {
        // Reached with exists set only for a step that always creates: writing over the stored
        // setting is reported as a replacement.
        ++(exists ? n.replaced : n.created);
      }
    }
    return n;
  };

  if (para.Item.Mongodb) {
    for (const auto& s : steps) {
      if (interrupted) break;
      done.emplace_back(s.key, runStep(s, files[s.key]));
    }
    if (wantRows && !interrupted) {
      Counts n;
      const std::int64_t r = para.ModuleRules.at("table_data");
      auto& b = *L.Writes;
      for (const auto& [tid, docs] : rows) {
        // The flag is tested here because an interruption inside the row loop below leaves only
        // that inner loop.
        if (interrupted || !writes(r)) break;
        auto existing = d_.Source->Ids(c.Ctx, c.ProjectID, tid);
        if (!existing) {
          n.Fail(tid, existing.error());
          continue;
        }
        // A set, as it is asked once for each row of the file.
        std::set<std::string> have(existing->begin(), existing->end());
        if (r == entitys::ClearThenAdd) {
          // one delete of every row of the table
          service::reldb::QueryOption all;
          auto removed = L.RowBulkBll->DeleteMany(svc, tid, all);
          if (!removed) {
            n.Fail(tid, removed.error());
            // A table that could not be emptied gets no rows from the file; the next table is
            // still tried.
            continue;
          }
          n.deleted += static_cast<int>(*removed);
          have.clear();
        }
        for (const auto& doc : docs) {
          if ((interrupted = stopped(c))) break;
          entity::InputParam in;
          in.ProjectID = c.ProjectID;
          in.UserID = c.UserID;
          in.RemoteAddr = c.RemoteAddr;
          in.RequestType = svc.RequestType;
          in.TableId = tid;
          // at cannot throw, because ReadModuleFile refused every record without a text id.
          in.ID = doc.at("id");
          in.Doc = doc;
          const std::string rid = IdOf(doc);
          if (have.count(rid)) {
            if (r == entitys::DoNotCoverButAdd) continue;
            // Failures are named table/row, such as t1/r5, since one count covers the rows of all
            // tables.
            if (auto w = b.Replace(svc, in); !w) n.Fail(tid + "/" + rid, w.error());
            else ++n.replaced;
          } else if (auto w = b.Create(svc, in); !w) {
            n.Fail(tid + "/" + rid, w.error());
          } else {
            ++n.created;
          }
        }
      }
      // Added even after an interruption, so the text of a stopped run shows how far it came.
      done.emplace_back("table_data", n);
    }
    if (wantRecords && !interrupted) done.emplace_back("table_record", runStep(recordStep, files["table_record"]));
    for (const auto& p : peerSteps) {
      if (interrupted) break;
      Counts n;
      const std::int64_t r = para.ModuleRules.at(p.key);
      const Records& list = files[p.file];
      std::set<std::string> have;
      // Uses the ids asked for in the checking phase; the peer is not queried again.
      for (const auto& e : peerHeld[p.file]) have.insert(IdOf(e));
      // Collects the new records while replacements are sent one at a time, because only the
      // create call takes a list.
      Records fresh;
      if (writes(r)) {
        if (r == entitys::ClearThenAdd) {
          for (const auto& e : peerHeld[p.file]) {
            if ((interrupted = stopped(c))) break;
            if (auto w = p.remove(IdOf(e), ""); !w) n.Fail(IdOf(e), w.error());
            else ++n.deleted;
          }
          have.clear();
        }
        for (const auto& m : list) {
          // Tests the old value first: the removal loop above may have been interrupted, and
          // asking again must not overwrite that.
          if (interrupted || (interrupted = stopped(c))) break;
          const std::string rid = IdOf(m);
          if (!have.count(rid)) {
            fresh.push_back(m);
            continue;
          }
          if (r == entitys::DoNotCoverButAdd) continue;
          auto text = json::MarshalValue(json::Value(m));
          if (!text) {
            n.Fail(rid, text.error());
            continue;
          }
          if (auto w = p.replace(rid, *text); !w) n.Fail(rid, w.error());
          else ++n.replaced;
        }
        // 120 new records go out as 0 to 50, 50 to 100 and 100 to 120; end is exclusive and cut to
        // the size by min. The stop is asked for once per batch.
        for (std::size_t at = 0; at < fresh.size() && !interrupted; at += kPeerBatch) {
          if ((interrupted = stopped(c))) break;
          const std::size_t end = std::min(fresh.size(), at + kPeerBatch);
          json::Array batch;
          for (std::size_t i = at; i < end; ++i) batch.push_back(json::Value(fresh[i]));
          auto text = json::MarshalValue(json::Value::List(std::move(batch)));
          // A batch that cannot be written as JSON takes the same path as one the peer refused.
          auto w = text ? p.create("", *text) : errors::Result<apiclient::Reply>(errors::Err(text.error()));
          if (!w) {
            // The peer answers for the batch as a whole, so all its records count as failed, and
            // the message gives the range instead of an id.
            n.failed += static_cast<int>(end - at);
            if (n.firstError.empty())
              n.firstError = errors::Sprintf("[%d]到[%d] %s", at, end, w.error().Error());
          } else {
            n.created += static_cast<int>(end - at);
          }
        }
      }
      done.emplace_back(p.file, n);
    }
  }

  std::string counts;
  bool anyFailed = false;
  std::string firstError;
  for (const auto& [key, n] : done) {
    // One entry per module, as in role[创建2,替换1,删除0,失败0]; skipped records are not shown.
    counts += errors::Sprintf("%s[创建%d,替换%d,删除%d,失败%d];", key, n.created, n.replaced, n.deleted, n.failed);
    if (n.failed > 0) {
      anyFailed = true;
      if (firstError.empty()) firstError = key + ": " + n.firstError;
    }
  }
  // Tested before the failures, so a stopped run is reported as stopped even when some records had
  // failed as well.
  if (interrupted) return fail(std::string(kRestoreStopped) + counts);
  if (anyFailed) {
    // Some records may have been written by now, so the record keeps the folder they came from.
    // The file trees are not copied after a failed record.
    record.Path = backup;
    return fail(counts + firstError);
  }

  // ---- the file trees ----
  if (para.Item.FileServer) {
    // For project p1 the files go to p1 below the file server, and the media library to p1 below
    // its own folder there, so the project's name sits at a different depth in the two targets.
    if (auto r = Dir(::nb::pkg::filex::Join({backup, "fileServer"}), ::nb::pkg::filex::Join({d_.FileServer, c.ProjectID})); !r)
      return fail(errors::Sprintf("复制备份数据到FileServer错误: %s", r.error().Error()));
    if (auto r = Dir(::nb::pkg::filex::Join({backup, d_.MediaLibraryPath}),
                     ::nb::pkg::filex::Join({d_.FileServer, d_.MediaLibraryPath, c.ProjectID}));
        !r)
      return fail(errors::Sprintf("复制备份数据到mediaLibrary错误: %s", r.error().Error()));
  }
  if (para.Item.Html)
    if (auto r = Dir(::nb::pkg::filex::Join({backup, "html"}), d_.Html); !r)
      return fail(errors::Sprintf("复制备份数据到HTML错误: %s", r.error().Error()));

  record.Log = kRestoreDone + counts;
  record.Status = "succeed";
  record.Path = backup;
  // Released before the final status is stored, so whoever reads "succeed" does not find the gate
  // still held by this run.
  gate_->Release(record.ID);
  if (auto r = d_.BackupModel->UpdateByID(c.Ctx, c.ProjectID, record); !r)
    return errors::Err(errors::Errorf("更新[%s]日志到数据库错误: %s", kRestoreDone, r.error().Error()));
  return counts;
}

}  // namespace nb::internal::app::bll
