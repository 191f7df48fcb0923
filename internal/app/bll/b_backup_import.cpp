// The restore of a backup folder into the caller's project: every file the
// rules name read and checked first, then each module's records written
// back through that module's own logic, then the file trees.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "internal/app/bll/b_backup.h"
#include "internal/app/bll/b_backup_copy.h"
#include "internal/app/bll/b_log_writer.h"
#include "internal/app/bll/b_table_data.h"
#include "internal/app/bll/b_table_schema.h"
#include "internal/app/executor/executor.h"
#include "logger/logger.h"
#include "pkg/filex/filex.h"

namespace nb::internal::app::bll {

namespace entitys = service::entitys;
namespace fs = std::filesystem;

namespace {

bool PlainElement(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\\') == std::string::npos && s.find('\0') == std::string::npos;
}

// A module file: a JSON array of objects. Missing, unreadable or of
// another shape is a failure naming the file.
errors::Result<std::vector<json::Map>> ReadModuleFile(const std::string& mongo, const std::string& file) {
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
  std::vector<json::Map> out;
  for (const auto& e : *list) {
    const json::Map* m = e.if_map();
    if (!m || !m->count("id")) return errors::Err(errors::Errorf("解析备份文件[%s]失败: 记录缺少id", file));
    out.push_back(*m);
  }
  return out;
}

std::string IdOf(const json::Map& doc) {
  auto it = doc.find("id");
  return it == doc.end() ? std::string() : json::ToDisplayString(it->second);
}

// What one module's step did.
struct Counts {
  int created = 0, replaced = 0, deleted = 0, failed = 0;
  std::string firstError;
  void Fail(const std::string& id, const errors::ResponseError& e) {
    ++failed;
    if (firstError.empty()) firstError = "[" + id + "] " + e.Error();
  }
};

}  // namespace

const std::vector<std::string>& Backup::RestoreModules() {
  static const std::vector<std::string> kKeys{"table", "table_data"};
  return kKeys;
}

errors::Result<std::string> Backup::Import(const Caller& c, const entitys::ImportPara& para) {
  NB_TRY(CheckBackupRights(*d_.RoleModel, d_.RootUserName, c));
  // the HTML folder is one for all projects
  if (para.Item.Html && c.UserID != d_.RootUserName) return errors::Err(errors::ErrNoPerm);
  NB_TRY(configured());
  if (!d_.Runner) return errors::Err(errors::New("备份还原未启用"));
  if (!gate_->TryTake()) return errors::Err(errors::New(kBackupBusy));
  const std::string id = json::ObjectID::New().Hex();
  Caller run = c;
  run.Deadline.reset();
  auto self = shared_from_this();
  auto submitted = d_.Runner->Submit([self, run, id, para]() mutable {
    run.Deadline = Caller::Clock::now() + kBackupRunLimit;
    auto r = self->importRun(run, id, para);
    entitys::LogSchema log;
    log.RemoteAddr = run.RemoteAddr;
    log.Type = log.Message = "还原数据";
    log.User = std::make_shared<entitys::UserSchema>();
    log.User->ID = run.UserID;
    if (!r) {
      logger::WithContext(run.Ctx).Errorf("项目[%s]还原失败:%s", run.ProjectID, r.error().Error());
      log.Diff = errors::Sprintf("还原备份[%s]失败，%s", para.Name, r.error().Error());
    } else {
      log.Diff = errors::Sprintf("还原备份[%s]成功，%s", para.Name, *r);
    }
    if (auto w = self->d_.Logs->Store(run.Ctx, run.ProjectID, log); !w)
      logger::WithContext(run.Ctx).Errorf("项目[%s]存储还原日志失败:%s", run.ProjectID, w.error().Error());
  });
  if (!submitted) {
    gate_->Release();
    return errors::Err(submitted.error());
  }
  return id;
}

errors::Result<std::string> Backup::importRun(const Caller& c, const std::string& id,
                                              const entitys::ImportPara& para) {
  struct Release {
    BackupGate& g;
    ~Release() { g.Release(); }
  } release{*gate_};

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
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(errors::Sprintf("备份文件夹[%s]不存在", para.ID));
  const std::string mongo = ::nb::pkg::filex::Join({backup, "mongo"});
  const auto& known = RestoreModules();
  for (const auto& [key, rule] : para.ModuleRules)
    if (std::find(known.begin(), known.end(), key) == known.end())
      return fail(errors::Sprintf("不支持还原的模块[%s]", key));
  const bool wantTables = para.ModuleRules.count("table") > 0, wantRows = para.ModuleRules.count("table_data") > 0;
  if (para.Item.Mongodb && (wantTables || wantRows) && (!d_.TableSchemaBll || !d_.TableDataBll))
    return fail("工作表还原未启用");
  std::vector<json::Map> tables;
  std::map<std::string, std::vector<json::Map>> rows;  // by table id
  if (para.Item.Mongodb && (wantTables || wantRows)) {
    // the table list comes from "table.json" whatever the rule
    auto read = ReadModuleFile(mongo, "table.json");
    if (!read) return fail(read.error().Error());
    tables = std::move(*read);
    if (wantRows)
      for (const auto& t : tables) {
        const std::string tid = IdOf(t);
        if (!PlainElement(tid)) return fail(errors::Sprintf("备份文件[table.json]中的工作表ID[%s]不合法", tid));
        auto r = ReadModuleFile(mongo, tid + ".json");
        if (!r) return fail(r.error().Error());
        rows[tid] = std::move(*r);
      }
  }
  if (para.Item.FileServer) {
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
  auto rule = [&](const char* key) { return para.ModuleRules.at(key); };
  if (para.Item.Mongodb && wantTables) {
    Counts n;
    const std::int64_t r = rule("table");
    if (r == entitys::CoverThenAdd || r == entitys::DoNotCoverButAdd || r == entitys::ClearThenAdd) {
      auto existing = d_.Source->Ids(c.Ctx, c.ProjectID, "table");
      if (!existing) return fail(errors::Sprintf("查询工作表配置失败: %s", existing.error().Error()));
      std::set<std::string> have(existing->begin(), existing->end());
      if (r == entitys::ClearThenAdd) {
        for (const auto& tid : *existing) {
          if ((interrupted = stopped(c))) break;
          if (auto d = d_.TableSchemaBll->Delete(c, tid); !d) n.Fail(tid, d.error());
          else ++n.deleted;
        }
        have.clear();
      }
      for (auto doc : tables) {
        if (interrupted || (interrupted = stopped(c))) break;
        const std::string tid = IdOf(doc);
        if (have.count(tid)) {
          if (r == entitys::DoNotCoverButAdd) continue;
          if (auto w = d_.TableSchemaBll->Replace(c, tid, doc); !w) n.Fail(tid, w.error());
          else ++n.replaced;
        } else if (auto w = d_.TableSchemaBll->Create(c, doc); !w) {
          n.Fail(tid, w.error());
        } else {
          ++n.created;
        }
      }
    }
    done.emplace_back("table", n);
  }
  if (para.Item.Mongodb && wantRows && !interrupted) {
    Counts n;
    const std::int64_t r = rule("table_data");
    if (r == entitys::CoverThenAdd || r == entitys::DoNotCoverButAdd || r == entitys::ClearThenAdd) {
      for (const auto& [tid, docs] : rows) {
        if (interrupted) break;
        auto existing = d_.Source->Ids(c.Ctx, c.ProjectID, tid);
        if (!existing) {
          n.Fail(tid, existing.error());
          continue;
        }
        std::set<std::string> have(existing->begin(), existing->end());
        if (r == entitys::ClearThenAdd) {
          // one delete of every row of the table
          service::reldb::QueryOption all;
          auto removed = d_.TableDataBll->DeleteMany(c, tid, all);
          if (!removed) {
            n.Fail(tid, removed.error());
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
          in.RequestType = c.RequestType;
          in.TableId = tid;
          in.ID = doc.at("id");
          in.Doc = doc;
          const std::string rid = IdOf(doc);
          if (have.count(rid)) {
            if (r == entitys::DoNotCoverButAdd) continue;
            if (auto w = d_.TableDataBll->Replace(c, in); !w) n.Fail(tid + "/" + rid, w.error());
            else ++n.replaced;
          } else if (auto w = d_.TableDataBll->Create(c, in); !w) {
            n.Fail(tid + "/" + rid, w.error());
          } else {
            ++n.created;
          }
        }
      }
    }
    done.emplace_back("table_data", n);
  }

  std::string counts;
  bool anyFailed = false;
  std::string firstError;
  for (const auto& [key, n] : done) {
    counts += errors::Sprintf("%s[创建%d,替换%d,删除%d,失败%d];", key, n.created, n.replaced, n.deleted, n.failed);
    if (n.failed > 0) {
      anyFailed = true;
      if (firstError.empty()) firstError = key + ": " + n.firstError;
    }
  }
  if (interrupted) return fail(std::string(kRestoreStopped) + counts);
  if (anyFailed) {
    record.Path = backup;
    return fail(counts + firstError);
  }

  // ---- the file trees ----
  if (para.Item.FileServer) {
    if (auto r = Dir(::nb::pkg::filex::Join({backup, "fileServer"}), ::nb::pkg::filex::Join({d_.FileServer, c.ProjectID})); !r)
      return fail(errors::Sprintf("复制备份目录FileServer数据错误: %s", r.error().Error()));
    if (auto r = Dir(::nb::pkg::filex::Join({backup, d_.MediaLibraryPath}),
                     ::nb::pkg::filex::Join({d_.FileServer, d_.MediaLibraryPath, c.ProjectID}));
        !r)
      return fail(errors::Sprintf("复制备份目录mediaLibrary数据错误: %s", r.error().Error()));
  }
  if (para.Item.Html)
    if (auto r = Dir(::nb::pkg::filex::Join({backup, "html"}), d_.Html); !r)
      return fail(errors::Sprintf("复制备份目录HTML数据错误: %s", r.error().Error()));

  record.Log = kRestoreDone + counts;
  record.Status = "succeed";
  record.Path = backup;
  if (auto r = d_.BackupModel->UpdateByID(c.Ctx, c.ProjectID, record); !r)
    return errors::Err(errors::Errorf("更新[%s]日志到数据库错误: %s", kRestoreDone, r.error().Error()));
  return counts;
}

}  // namespace nb::internal::app::bll
