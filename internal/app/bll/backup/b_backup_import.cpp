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
#include <type_traits>

#include "internal/app/bll/backup/b_backup.h"

#include "apiclient/client/client.h"
#include "internal/app/bll/backup/detail/b_backup_copy.h"
#include "internal/app/bll/backup/b_backup_restore.h"
#include "internal/app/bll/b_catalog.h"
#include "internal/app/bll/dashboards/b_component.h"
#include "internal/app/bll/b_cycle.h"
#include "internal/app/bll/b_cycle_plan.h"
#include "internal/app/bll/dashboards/b_dashboard.h"
#include "internal/app/bll/b_data_record.h"
#include "internal/app/bll/b_dept.h"
#include "internal/app/bll/logs/b_log_writer.h"
#include "internal/app/bll/b_message.h"
#include "internal/app/bll/b_oauth_app.h"
#include "internal/app/bll/b_role.h"
#include "internal/app/bll/rows/b_row_bulk.h"
#include "internal/app/bll/b_setting.h"
#include "internal/app/bll/dashboards/b_site.h"
#include "internal/app/bll/b_system_variable.h"
#include "internal/app/bll/rows/b_row_writes.h"
#include "internal/app/bll/records/b_table_record.h"
#include "internal/app/bll/definitions/b_table_schema.h"
#include "internal/app/bll/users/b_user.h"
#include "internal/app/executor/executor.h"
#include "logger/logger.h"
#include "pkg/filex/filex.h"
#include "service/entitys/cycle_config.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace fs = std::filesystem;
using Records = std::vector<json::Map>;

namespace {

bool PlainElement(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

std::string IdOf(const json::Map& doc) {
  auto it = doc.find("id");
  const std::string* s = it == doc.end() ? nullptr : it->second.if_string();
  return s ? *s : std::string();
}

// A module file: a JSON array of objects, each with a text "id". Missing,
// unreadable or of another shape is a failure naming the file.
errors::Result<Records> ReadModuleFile(const std::string& mongo, const std::string& file) {
  const std::string path = ::nb::pkg::filex::Join({mongo, file});
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return errors::Err(errors::Errorf("备份文件[%s]不存在", file));
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof()) return errors::Err(errors::Errorf("读取备份文件[%s]失败", file));
  auto v = json::Parse(text);
  if (!v) return errors::Err(errors::Errorf("解析备份文件[%s]失败: %s", file, v.error().Error()));
  const json::Array* list = v->if_list();
  if (!list) return errors::Err(errors::Errorf("解析备份文件[%s]失败: 不是数组", file));
  Records out;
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
  if constexpr (std::is_same_v<S, json::Map>) {
    return m;
  } else {
    S s{};
    NB_TRY(json::Read(json::Value(m), s));
    return s;
  }
}

template <class S>
errors::Result<json::Map> AsMap(const S& s) {
  NB_ASSIGN_OR_RETURN(json::Value v, json::ToValue(s));
  json::Map* m = v.if_map();
  if (!m) return errors::Err(errors::New("not an object"));
  return std::move(*m);
}

template <class T>
errors::Result<void> Void(errors::Result<T> r) {
  NB_TRY(r);
  return {};
}

// A plan of the file (a stored row) in the plan logic's form, with every
// member counted as given, so that a change writes them all.
errors::Result<logplan::CycleConfigSchema> PlanOf(const json::Map& m) {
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
  void Fail(const std::string& id, const errors::ResponseError& e) {
    ++failed;
    if (firstError.empty()) firstError = "[" + id + "] " + e.Error();
  }
};

// One module of a restore: its file and the calls of its own logic.
struct Step {
  std::string key, file;
  // False when the module's logic is not wired: the run is refused.
  bool wired = false;
  // The project's records of the module, each with its "id" (and what a
  // skip or a removal needs).
  std::function<errors::Result<Records>()> existing;
  // Decodes a record as the create would, before anything is written.
  std::function<errors::Result<void>(const json::Map&)> check;
  std::function<errors::Result<void>(const json::Map&)> create;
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

// The step of a module whose records decode as Schema: each record goes
// through the logic's own Create, Replace and Delete, as caller c, where
// the logic has them in that form; a module that differs sets its own
// calls over these. Both references outlive the step.
template <class Schema, class Logic>
Step StepOf(const std::string& key, const std::shared_ptr<Logic>& logic, const Caller& c) {
  Step s{.key = key, .file = key + ".json", .wired = logic != nullptr};
  if (!logic) return s;
  Logic& b = *logic;
  // a document module is checked by its own create
  if constexpr (!std::is_same_v<Schema, json::Map>)
    s.check = [](const json::Map& m) { return Void(Decode<Schema>(m)); };
  if constexpr (requires(Schema& rec) { b.Create(c, rec); })
    s.create = [&b, &c](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<Schema>(m));
      return Void(b.Create(c, rec));
    };
  if constexpr (requires(Schema& rec, const std::string& id) { b.Replace(c, id, rec); })
    s.replace = [&b, &c](const std::string& id, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<Schema>(m));
      return Void(b.Replace(c, id, rec));
    };
  if constexpr (requires(const std::string& id) { b.Delete(c, id); })
    s.remove = [&b, &c](const json::Map& m) { return Void(b.Delete(c, IdOf(m))); };
  return s;
}

// A module kept by a peer service: its records go as JSON, new ones in
// batches of kPeerBatch.
struct PeerStep {
  std::string key, file;
  using Call = std::function<errors::Result<apiclient::Reply>(const std::string& arg, const std::string& text)>;
  Call query;    // ("", option)
  Call create;   // ("", list)
  Call replace;  // (id, record)
  Call remove;   // (id, "")
};
constexpr std::size_t kPeerBatch = 50;

bool Writes(std::int64_t rule) {
  return rule == entitys::CoverThenAdd || rule == entitys::DoNotCoverButAdd || rule == entitys::ClearThenAdd;
}

// One restore's modules: planned from the rules, every file read and
// checked, then written module by module. The steps hold references to
// the run's callers, so a run stays where it was made.
class RestoreRun {
 public:
  struct Inputs {
    const entitys::ImportPara& para;
    const Caller& caller;
    const RestoreLogic::Deps& logic;
    model::BackupSource* source;
    apiclient::Client* peers;
    std::string rootUser;
    std::string mongo;  // the folder of the module files
    std::function<bool()> stopped;
  };
  explicit RestoreRun(Inputs in) : in_(std::move(in)), c_(in_.caller), svc_(in_.caller), root_(in_.caller) {
    // The calls run as the caller; where the modules' own roads would log
    // each record or narrow by the caller, as a service call of his (the
    // caller passed the administrator gate). Roles are written as the root
    // user, whoever restores.
    svc_.RequestType = "service";
    root_ = svc_;
    root_.UserID = in_.rootUser;
    root_.RemoteAddr.clear();
  }
  RestoreRun(const RestoreRun&) = delete;
  RestoreRun& operator=(const RestoreRun&) = delete;

  // The steps of the rules' keys in the order of the run; the key of the
  // first module whose logic is not wired, else "".
  std::string Plan();
  // Every file the steps name, read and checked, and what each peer
  // holds; the first failure names its file.
  errors::Result<void> Read();
  // The writes, module by module; each module's counts.
  std::vector<std::pair<std::string, Counts>> Run();
  // A stop ended the run between two records.
  bool Interrupted() const { return interrupted_; }

 private:
  std::vector<Step> moduleTable();
  void planPeers();
  std::function<errors::Result<Records>()> ids(const std::string& table) const;
  errors::Result<void> readStep(const Step& s);
  errors::Result<void> readPeer(const PeerStep& p);
  bool stop() { return interrupted_ = in_.stopped(); }
  Counts runStep(const Step& s, const Records& list);
  void clearStep(const Step& s, const Records& list, const Records& existing, const std::set<std::string>& have,
                 Counts& n);
  Counts runRows();
  Counts runPeer(const PeerStep& p);

  Inputs in_;
  const Caller& c_;
  Caller svc_, root_;
  std::vector<Step> steps_;
  bool wantRows_ = false;
  Step recordStep_;  // wired when the work-table records come back
  std::vector<PeerStep> peerSteps_;
  std::map<std::string, Records> files_;               // by rule key (peers': by file)
  std::map<std::string, Records> peerHeld_;            // what each peer holds, by file
  std::vector<std::pair<std::string, Records>> rows_;  // by work table, in the order of "table.json"
  bool interrupted_ = false;
};

std::function<errors::Result<Records>()> RestoreRun::ids(const std::string& table) const {
  return [source = in_.source, ctx = c_.Ctx, project = c_.ProjectID, table]() -> errors::Result<Records> {
    NB_ASSIGN_OR_RETURN(auto found, source->Ids(ctx, project, table));
    Records out;
    for (auto& i : found) out.push_back(json::Map{{"id", json::Value(std::move(i))}});
    return out;
  };
}

// The module steps in the order of the run, one per module, wired or not.
std::vector<Step> RestoreRun::moduleTable() {
  const RestoreLogic::Deps& L = in_.logic;
  const Caller& c = c_;
  const Caller& svc = svc_;
  const Caller& root = root_;
  std::vector<Step> t;
  // A module's own calls over those of its step, when its logic is wired.
  auto add = [&t](Step s, const auto& own) {
    if (s.wired) own(s);
    t.push_back(std::move(s));
  };
  auto plain = [](Step&) {};
  add(StepOf<entitys::CatalogSchema>("catalog", L.CatalogBll, c), [&](Step& s) {
    s.remove = [&b = *L.CatalogBll, &c](const json::Map& m) { return Void(b.Delete(c, IdOf(m), "true")); };
    s.removeFileRecords = true;
  });
  add(StepOf<entitys::DashboardSchema>("dashboard", L.DashboardBll, svc), [&](Step& s) {
    auto& b = *L.DashboardBll;
    // A dashboard is created live; one that was in the recycle bin goes
    // back into it through the replace, as its own move would.
    s.create = [&b, &svc](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::DashboardSchema>(m));
      const bool binned = rec.IsDelete.value_or(false);
      NB_ASSIGN_OR_RETURN(auto doc, AsMap(rec));
      NB_TRY(b.Create(svc, rec));
      if (!binned) return {};
      return b.Replace(svc, rec.ID, std::move(doc));
    };
    s.replace = [&b, &svc](const std::string& id, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::DashboardSchema>(m));
      NB_ASSIGN_OR_RETURN(auto doc, AsMap(rec));
      return b.Replace(svc, id, std::move(doc));
    };
  });
  add(StepOf<entitys::ComponentSchema>("component", L.ComponentBll, c), plain);
  add(StepOf<entitys::SiteSchema>("site", L.SiteBll, c), [&](Step& s) {
    // the site's record alone: the dashboards restored before stay
    s.remove = [&b = *L.SiteBll, &c](const json::Map& m) { return b.DeleteAlone(c, IdOf(m)); };
  });
  add(StepOf<entitys::CycleConfig>("cron", L.CycleBll, svc), [&](Step& s) {
    auto& b = *L.CycleBll;
    s.existing = [&b, &svc]() -> errors::Result<Records> {
      NB_ASSIGN_OR_RETURN(auto found, b.Query(svc, {}));
      Records out;
      for (const auto& p : found.second)
        out.push_back(json::Map{{"id", json::Value(p.ID)},
                                {"name", json::Value(p.PlanName)},
                                {"task_type", json::Value(p.TaskType)}});
      return out;
    };
    // the file holds stored rows, written in the plan logic's form
    s.check = [](const json::Map& m) { return Void(PlanOf(m)); };
    s.create = [&b, &svc](const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto plan, PlanOf(m));
      return b.Create(svc, plan);
    };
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
        const int count = static_cast<int>(names.size());
        q.Filter["name"] = json::Value(json::Map{{"$in", json::Value::List(std::move(names))}});
        q.Filter["task_type"] = json::Value(kind);
        NB_TRY(b.DeleteMany(svc, std::move(q)));
        n += count;
      }
      return n;
    };
  });
  add(StepOf<entitys::DataRecordSchema>("data_record", L.DataRecordBll, c), plain);
  add(StepOf<Dept::Doc>("dept", L.DeptBll, c), [&](Step& s) {
    s.remove = [&b = *L.DeptBll, &c](const json::Map& m) { return b.Delete(c, IdOf(m), ""); };
  });
  add(StepOf<entitys::MessageSchema>("message", L.MessageBll, c), plain);
  add(StepOf<OauthApp::Schema>("oauth_app", L.OauthAppBll, c), plain);
  add(StepOf<ResourceType::Form>("resource_type", L.ResourceTypeBll, c), plain);
  add(StepOf<entitys::UserSchemaNoStruct>("user", L.UserBll, svc), [&](Step& s) {
    auto& b = *L.UserBll;
    s.create = [&b, &svc](const json::Map& m) {
      json::Map doc = UserDoc(m);
      return b.CreateRestored(svc, doc);
    };
    s.replace = [&b, &svc](const std::string& id, const json::Map& m) {
      json::Map doc = UserDoc(m);
      return b.ReplaceRestored(svc, id, doc);
    };
    // the built-in application and the root user stay the target's
    s.skip = [rootUser = in_.rootUser](const json::Map& m) {
      const std::string id = IdOf(m);
      return id == kDefaultAppID || (!rootUser.empty() && id == rootUser);
    };
  });
  add(StepOf<entitys::RoleSchema>("role", L.RoleBll, root), [&](Step& s) {
    auto& b = *L.RoleBll;
    s.existing = [&b, &root]() -> errors::Result<Records> {
      NB_ASSIGN_OR_RETURN(auto found, b.Query(root, {}));
      Records out;
      for (const auto& r : found.second)
        out.push_back(json::Map{{"id", json::Value(r.ID)}, {"name", json::Value(r.Name)}});
      return out;
    };
    s.replace = [&b, &root](const std::string& id, const json::Map& m) -> errors::Result<void> {
      NB_ASSIGN_OR_RETURN(auto rec, Decode<entitys::RoleSchema>(m));
      return b.Replace(root, RoleChange{id, std::move(rec)});
    };
    // every project has its own super-administrator role
    s.skip = [](const json::Map& m) { return TextOf(m, "name") == model::kAdminRoleName; };
  });
  add(StepOf<ScriptSetting::Form>("script_setting", L.ScriptSettingBll, c), plain);
  add(StepOf<entitys::SettingSchemaNoStruct>("setting", L.SettingBll, c), [&](Step& s) {
    s.existing = [&b = *L.SettingBll, &c]() -> errors::Result<Records> {
      NB_ASSIGN_OR_RETURN(auto found, b.Query(c, {}));
      if (found.first == 0 && found.second.ID.empty()) return Records{};
      return Records{json::Map{{"id", json::Value(found.second.ID)}}};
    };
    // The file's secrets are masked: the setting logic keeps the target's.
    s.alwaysCreate = true;
  });
  add(StepOf<Style::Form>("style", L.StyleBll, c), plain);
  add(StepOf<entitys::SystemVariableSchema>("system_variable", L.SystemVariableBll, svc), plain);
  add(StepOf<Theme::Form>("theme", L.ThemeBll, c), plain);
  add(StepOf<json::Map>("table", L.TableSchemaBll, svc), plain);
  return t;
}

std::string RestoreRun::Plan() {
  const auto& rules = in_.para.ModuleRules;
  std::string missing;
  auto want = [&](const std::string& key, bool wired) {
    if (!rules.count(key)) return false;
    if (!wired || !in_.source) {
      if (missing.empty()) missing = key;
      return false;
    }
    return true;
  };
  for (auto& s : moduleTable()) {
    if (!want(s.key, s.wired)) continue;
    if (!s.existing) s.existing = ids(s.key);
    steps_.push_back(std::move(s));
  }
  wantRows_ = want("table_data", in_.logic.Writes && in_.logic.RowBulkBll);
  Step records = StepOf<json::Map>("table_record", in_.logic.TableRecordBll, svc_);
  if (want(records.key, records.wired)) {
    records.existing = ids(records.key);
    recordStep_ = std::move(records);
  }
  if (!missing.empty()) return missing;
  planPeers();
  return "";
}

void RestoreRun::planPeers() {
  auto* P = in_.peers;
  const std::string project = c_.ProjectID;
  const logger::Context ctx = c_.Ctx;
  auto add = [&](const char* key, const char* file, auto query, auto create, auto replace, auto remove) {
    if (!in_.para.ModuleRules.count(key)) return;
    PeerStep s{.key = key, .file = file};
    if (P) {
      s.query = [=](const std::string&, const std::string& t) { return (P->*query)(ctx, project, t); };
      s.create = [=](const std::string&, const std::string& t) { return (P->*create)(ctx, project, t); };
      s.replace = [=](const std::string& id, const std::string& t) { return (P->*replace)(ctx, project, id, t); };
      s.remove = [=](const std::string& id, const std::string&) { return (P->*remove)(ctx, project, id); };
    }
    peerSteps_.push_back(std::move(s));
  };
  using C = apiclient::Client;
  add("data_interface", "data_group.json", &C::QueryDataGroup, &C::CreateDataGroups, &C::ReplaceDataGroup,
      &C::DeleteDataGroup);
  add("data_interface", "data_interface.json", &C::QueryDataInterface, &C::CreateDataInterfaces,
      &C::ReplaceDataInterface, &C::DeleteDataInterface);
  add("rule", "rule.json", &C::QueryRule, &C::BatchCreateRule, &C::ReplaceRule, &C::DeleteRule);
  add("report", "report.json", &C::QueryReport, &C::BatchCreateReport, &C::ReplaceReport, &C::DeleteReport);
  add("flow", "flow.json", &C::QueryFlow, &C::BatchCreateFlow, &C::ReplaceFlow, &C::DeleteFlow);
  add("flow", "flow_task.json", &C::QueryFlowTask, &C::BatchCreateFlowTask, &C::ReplaceFlowTask, &C::DeleteFlowTask);
}

errors::Result<void> RestoreRun::readStep(const Step& s) {
  NB_ASSIGN_OR_RETURN(auto list, ReadModuleFile(in_.mongo, s.file));
  if (s.check)
    for (const auto& m : list)
      if (auto r = s.check(m); !r)
        return errors::Err(errors::Errorf("解析备份文件[%s]失败: 记录[%s]: %s", s.file, IdOf(m), r.error().Error()));
  files_[s.key] = std::move(list);
  return {};
}

// A peer's records: its file, and what the peer holds, both known before
// the first write (a peer that does not answer is named).
errors::Result<void> RestoreRun::readPeer(const PeerStep& p) {
  NB_ASSIGN_OR_RETURN(auto list, ReadModuleFile(in_.mongo, p.file));
  files_[p.file] = std::move(list);
  if (!p.query) return errors::Err(errors::Errorf("还原[%s]失败: 获取客户端错误,未连接对端服务", p.file));
  auto reply = p.query("", R"({"project":{"id":1}})");
  if (!reply) return errors::Err(errors::Errorf("还原[%s]失败: 查询旧数据失败:%s", p.file, reply.error().Error()));
  auto v = json::Parse(reply->result.empty() ? "[]" : reply->result);
  const json::Array* arr = v ? v->if_list() : nullptr;
  if (!arr) return errors::Err(errors::Errorf("还原[%s]失败: 查询旧数据的结果不是数组", p.file));
  Records held;
  for (const auto& e : *arr)
    if (const json::Map* m = e.if_map(); m && !IdOf(*m).empty()) held.push_back(json::Map{{"id", json::Value(IdOf(*m))}});
  peerHeld_[p.file] = std::move(held);
  return {};
}

errors::Result<void> RestoreRun::Read() {
  for (const auto& s : steps_) NB_TRY(readStep(s));
  // The work tables whose rows come back are those of "table.json",
  // whatever the rule of the definitions.
  if (wantRows_ && files_.count("table"))
    for (const auto& t : files_["table"]) {
      const std::string tid = IdOf(t);
      if (!PlainElement(tid))
        return errors::Err(errors::Errorf("备份文件[table.json]中的工作表ID[%s]不合法", tid));
      NB_ASSIGN_OR_RETURN(auto docs, ReadModuleFile(in_.mongo, tid + ".json"));
      rows_.emplace_back(tid, std::move(docs));
    }
  if (recordStep_.wired) NB_TRY(readStep(recordStep_));
  for (const auto& p : peerSteps_) NB_TRY(readPeer(p));
  return {};
}

// Rule 2's removals before the writes: all at once, the file's records
// one by one, or every record the project holds.
void RestoreRun::clearStep(const Step& s, const Records& list, const Records& existing,
                           const std::set<std::string>& have, Counts& n) {
  if (s.clear) {
    Records removable;
    for (const auto& e : existing)
      if (!s.skip || !s.skip(e)) removable.push_back(e);
    if (removable.empty()) return;
    if (auto k = s.clear(removable); !k) n.Fail(s.file, k.error());
    else n.deleted += *k;
    return;
  }
  if (s.removeFileRecords) {
    for (const auto& m : list) {
      if (stop()) return;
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
    return;
  }
  for (const auto& e : existing) {
    if (stop()) return;
    if (s.skip && s.skip(e)) {
      ++n.skipped;
      continue;
    }
    if (auto w = s.remove(e); !w) n.Fail(IdOf(e), w.error());
    else ++n.deleted;
  }
}

Counts RestoreRun::runStep(const Step& s, const Records& list) {
  Counts n;
  const std::int64_t r = in_.para.ModuleRules.at(s.key);
  if (!Writes(r)) return n;
  auto existing = s.existing();
  if (!existing) {
    n.Fail(s.file, existing.error());
    return n;
  }
  std::set<std::string> have;
  for (const auto& e : *existing) have.insert(IdOf(e));
  if (r == entitys::ClearThenAdd && !s.alwaysCreate) {
    clearStep(s, list, *existing, have, n);
    if (interrupted_) return n;
    have.clear();
  }
  for (const auto& m : list) {
    if (stop()) return n;
    if (s.skip && s.skip(m)) {
      ++n.skipped;
      continue;
    }
    const std::string rid = IdOf(m);
    const bool exists = have.count(rid) > 0;
    if (exists && r == entitys::DoNotCoverButAdd) continue;
    if (exists && !s.alwaysCreate) {
      if (auto w = s.replace(rid, m); !w) n.Fail(rid, w.error());
      else ++n.replaced;
    } else if (auto w = s.create(m); !w) {
      n.Fail(rid, w.error());
    } else {
      ++(exists ? n.replaced : n.created);
    }
  }
  return n;
}

// The rows of each work table of "table.json", one by one through the row
// writes; rule 2 first clears the table in one delete.
Counts RestoreRun::runRows() {
  Counts n;
  const std::int64_t r = in_.para.ModuleRules.at("table_data");
  auto& b = *in_.logic.Writes;
  for (const auto& [tid, docs] : rows_) {
    if (interrupted_ || !Writes(r)) break;
    auto existing = in_.source->Ids(c_.Ctx, c_.ProjectID, tid);
    if (!existing) {
      n.Fail(tid, existing.error());
      continue;
    }
    std::set<std::string> have(existing->begin(), existing->end());
    if (r == entitys::ClearThenAdd) {
      service::reldb::QueryOption all;
      auto removed = in_.logic.RowBulkBll->DeleteMany(svc_, tid, all);
      if (!removed) {
        n.Fail(tid, removed.error());
        continue;
      }
      n.deleted += static_cast<int>(*removed);
      have.clear();
    }
    for (const auto& doc : docs) {
      if (stop()) break;
      entity::InputParam in;
      in.ProjectID = c_.ProjectID;
      in.UserID = c_.UserID;
      in.RemoteAddr = c_.RemoteAddr;
      in.RequestType = svc_.RequestType;
      in.TableId = tid;
      in.ID = doc.at("id");
      in.Doc = doc;
      const std::string rid = IdOf(doc);
      if (have.count(rid)) {
        if (r == entitys::DoNotCoverButAdd) continue;
        if (auto w = b.Replace(svc_, in); !w) n.Fail(tid + "/" + rid, w.error());
        else ++n.replaced;
      } else if (auto w = b.Create(svc_, in); !w) {
        n.Fail(tid + "/" + rid, w.error());
      } else {
        ++n.created;
      }
    }
  }
  return n;
}

// A peer's module: rule 2 removes what the peer holds, a record it holds
// is replaced one by one, new ones go in batches.
Counts RestoreRun::runPeer(const PeerStep& p) {
  Counts n;
  const std::int64_t r = in_.para.ModuleRules.at(p.key);
  if (!Writes(r)) return n;
  const Records& list = files_[p.file];
  std::set<std::string> have;
  for (const auto& e : peerHeld_[p.file]) have.insert(IdOf(e));
  if (r == entitys::ClearThenAdd) {
    for (const auto& e : peerHeld_[p.file]) {
      if (stop()) break;
      if (auto w = p.remove(IdOf(e), ""); !w) n.Fail(IdOf(e), w.error());
      else ++n.deleted;
    }
    have.clear();
  }
  Records fresh;
  for (const auto& m : list) {
    if (interrupted_ || stop()) break;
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
  for (std::size_t at = 0; at < fresh.size() && !interrupted_; at += kPeerBatch) {
    if (stop()) break;
    const std::size_t end = std::min(fresh.size(), at + kPeerBatch);
    json::Array batch;
    for (std::size_t i = at; i < end; ++i) batch.push_back(json::Value(fresh[i]));
    auto text = json::MarshalValue(json::Value::List(std::move(batch)));
    auto w = text ? p.create("", *text) : errors::Result<apiclient::Reply>(errors::Err(text.error()));
    if (!w) {
      n.failed += static_cast<int>(end - at);
      if (n.firstError.empty()) n.firstError = errors::Sprintf("[%d]到[%d] %s", at, end, w.error().Error());
    } else {
      n.created += static_cast<int>(end - at);
    }
  }
  return n;
}

std::vector<std::pair<std::string, Counts>> RestoreRun::Run() {
  std::vector<std::pair<std::string, Counts>> done;
  for (const auto& s : steps_) {
    if (interrupted_) break;
    done.emplace_back(s.key, runStep(s, files_[s.key]));
  }
  if (wantRows_ && !interrupted_) done.emplace_back("table_data", runRows());
  if (recordStep_.wired && !interrupted_)
    done.emplace_back(recordStep_.key, runStep(recordStep_, files_[recordStep_.key]));
  for (const auto& p : peerSteps_) {
    if (interrupted_) break;
    done.emplace_back(p.file, runPeer(p));
  }
  return done;
}

}  // namespace

const std::vector<std::string>& Backup::RestoreModules() {
  static const std::vector<std::string> kKeys{
      "catalog", "dashboard",      "component", "site",    "cron",  "data_record",     "dept",
      "message", "oauth_app",      "resource_type", "user", "role", "script_setting", "setting",
      "style",   "system_variable", "theme",    "table",   "table_data", "table_record",
      "data_interface", "rule", "report", "flow"};
  return kKeys;
}

errors::Result<std::string> Backup::Import(const Caller& c, const entitys::ImportPara& para) {
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  // the HTML folder is one for all projects
  if (para.Item.Html && c.UserID != d_.RootUserName) return errors::Err(errors::ErrNoPerm);
  NB_TRY(configured());
  if (!d_.Runner) return errors::Err(errors::New("备份还原未启用"));
  const std::string id = json::ObjectID::New().Hex();
  if (!gate_->TryTake(id)) return errors::Err(errors::New(kBackupBusy));
  Caller run = c;
  run.Deadline.reset();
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
    if (auto w = self->d_.Logs->Store(run.Ctx, run.ProjectID, log); !w)
      logger::WithContext(run.Ctx).Errorf("项目[%s]存储备份日志失败:%s", run.ProjectID, w.error().Error());
  });
  if (!submitted) {
    gate_->Release(id);
    return errors::Err(submitted.error());
  }
  return id;
}

errors::Result<std::string> Backup::importRun(const Caller& c, const std::string& id,
                                              const entitys::ImportPara& para) {
  BackupGate::Held held(*gate_, id);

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
  auto fail = [&](const std::string& text) -> errors::Result<std::string> {
    NB_TRY(failRun(c, record, text, ""));
    return errors::Err(errors::New(text));
  };

  // ---- every check before the first write ----
  if (!PlainElement(para.ID)) return fail(errors::Sprintf("备份ID[%s]不合法", para.ID));
  const std::string backup = ::nb::pkg::filex::Join({ProjectFolder(c.ProjectID), para.ID});
  auto isDir = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (!isDir(backup)) return fail(errors::Sprintf("备份文件夹[%s]不存在", para.ID));
  const auto& known = RestoreModules();
  for (const auto& [key, rule] : para.ModuleRules)
    if (std::find(known.begin(), known.end(), key) == known.end())
      return fail(errors::Sprintf("不支持还原的模块[%s]", key));

  static const RestoreLogic::Deps kNone;
  RestoreRun run({.para = para,
                  .caller = c,
                  .logic = d_.Restore ? d_.Restore->Targets() : kNone,
                  .source = d_.Source.get(),
                  .peers = d_.Peers.get(),
                  .rootUser = d_.RootUserName,
                  .mongo = ::nb::pkg::filex::Join({backup, "mongo"}),
                  .stopped = [this, &c] { return stopped(c); }});
  if (auto missing = run.Plan(); !missing.empty()) return fail(errors::Sprintf("模块[%s]的还原未启用", missing));
  if (para.Item.Mongodb)
    if (auto r = run.Read(); !r) return fail(r.error().Error());
  if (para.Item.FileServer)
    for (const std::string& part : {std::string("fileServer"), d_.MediaLibraryPath})
      if (!isDir(::nb::pkg::filex::Join({backup, part})))
        return fail(errors::Sprintf("备份文件夹[%s]中没有[%s]", para.ID, part));
  if (para.Item.Html && !isDir(::nb::pkg::filex::Join({backup, "html"})))
    return fail(errors::Sprintf("备份文件夹[%s]中没有[html]", para.ID));

  // ---- the module steps, each record through its module's logic ----
  std::vector<std::pair<std::string, Counts>> done;
  if (para.Item.Mongodb) done = run.Run();
  std::string counts;
  std::string firstError;
  for (const auto& [key, n] : done) {
    counts += errors::Sprintf("%s[创建%d,替换%d,删除%d,失败%d];", key, n.created, n.replaced, n.deleted, n.failed);
    if (n.failed > 0 && firstError.empty()) firstError = key + ": " + n.firstError;
  }
  if (run.Interrupted()) return fail(std::string(kRestoreStopped) + counts);
  if (!firstError.empty()) {
    record.Path = backup;
    return fail(counts + firstError);
  }

  // ---- the file trees ----
  if (para.Item.FileServer) {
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
  gate_->Release(record.ID);
  if (auto r = d_.BackupModel->UpdateByID(c.Ctx, c.ProjectID, record); !r)
    return errors::Err(errors::Errorf("更新[%s]日志到数据库错误: %s", kRestoreDone, r.error().Error()));
  return counts;
}

}  // namespace nb::internal::app::bll
